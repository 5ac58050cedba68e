/*
 * Finds this host's full name, compares host names, converts base64, and wraps user,
 * certificate-name and file checks for callers. The full name comes from a chain of sources tried
 * in order: the system's host name, the resolver, the host database, the suffixes of resolv.conf
 * and the domain name. The first source that succeeds fills the result and ends the search. An
 * address kept from the host database is what the two suffix steps test their guesses against, so
 * that step has to run before them. The comparison falls back on the full name when one side is a
 * localhost name.
 */
#include "at_utils.h"

#include <arpa/inet.h>
#include <ctype.h>
#include <netdb.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <unistd.h>

#include <openssl/evp.h>

#include "at_error.h"
#include "at_memory.h"
#include "at_os.h"
#include "at_os_user.h"
#include "at_status.h"
#include "at_trace.h"

#define UTILS_ERROR(status, text) AT_ERROR(AT_ERRMOD_UTILS, (status), (text))

namespace {

// copy_name takes no size and writes up to this many bytes, so a buffer handed to it must be at
// least this large.
constexpr size_t kNameMax = 1024;
const char kLocalhostLocaldomain[] = "localhost.localdomain";

// Accepts null because the resolver may leave the canonical name unset.
bool has_dot(const char* s)
{
    return s && strchr(s, '.');
}

void copy_name(char* dst, const char* src)
{
    snprintf(dst, kNameMax, "%s", src);
}

// Host-database entry with its own storage (the plain lookup is not re-entrant).
struct HostEntry {
    // The pointers in he lead into buf, so names and addresses must be copied out before the entry
    // goes, and a copied HostEntry would still point into the first one.
    struct hostent he;
    char buf[8192];
    bool found = false;

    explicit HostEntry(const char* name)
    {
        struct hostent* res = nullptr;
        int herr = 0;
        // A name that is not found can also return 0, with res left null, so both are tested. An
        // entry too large for buf counts as not found.
        found = gethostbyname_r(name, &he, buf, sizeof buf, &res, &herr) == 0 && res;
    }
};

struct KeptAddress {
    unsigned char bytes[16];
    // 0 means no address was kept, and candidate_matches then refuses every candidate.
    int length = 0;
};

// Step 3: the resolver's canonical name, or a dotted reverse name of one of
// its IPv4 addresses.
bool fqhn_from_resolver(const char* shortname, char* result)
{
    struct addrinfo hints;
    memset(&hints, 0, sizeof hints);
    hints.ai_family = AF_UNSPEC;
    // Naming one socket type keeps the resolver from listing each address once per type.
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_CANONNAME;
    struct addrinfo* list = nullptr;
    if (getaddrinfo(shortname, nullptr, &hints, &list) != 0) {
        yublog_msg(3, "getaddrinfo failed. Try alternate methods...\n");
        return false;
    }
    // The resolver sets the canonical name on the first list element only.
    if (has_dot(list->ai_canonname)) {
        copy_name(result, list->ai_canonname);
        freeaddrinfo(list);
        return true;
    }
    for (struct addrinfo* ai = list; ai; ai = ai->ai_next) {
        char name[kNameMax];
        // Only IPv4 addresses are asked back, and a name is required: a
        // numeric answer would look like a dotted host name.
        if (ai->ai_family != AF_INET)
            continue;
        if (getnameinfo(ai->ai_addr, sizeof(struct sockaddr_in), name, sizeof name, nullptr, 0, NI_NAMEREQD) == 0 &&
            has_dot(name)) {
            copy_name(result, name);
            freeaddrinfo(list);
            return true;
        }
    }
    // Even a name without a dot is accepted here, so the later steps run only when getaddrinfo
    // itself failed.
    yublog_msg(3, "Using default canonname as fqhn \n");
    copy_name(result, list->ai_canonname ? list->ai_canonname : shortname);
    freeaddrinfo(list);
    return true;
}

// Step 4: the host database's official name or a dotted alias. Returns true
// when the search ends here; otherwise kept holds the entry's first address.
bool fqhn_from_hostdb(const char* shortname, char* result, KeptAddress* kept)
{
    yublog_msg(3, "Attempting gethostbyname\n");
    HostEntry e(shortname);
    if (!e.found) {
        // A host unknown to the database has no address to test suffixes with, so the search ends
        // with the short name.
        copy_name(result, shortname);
        return true;
    }
    // "localhost.localdomain" has a dot but tells nothing about which host this is, so it is
    // passed over here and among the aliases.
    if (has_dot(e.he.h_name) && strcmp(e.he.h_name, kLocalhostLocaldomain) != 0) {
        copy_name(result, e.he.h_name);
        return true;
    }
    for (char** a = e.he.h_aliases; a && *a; ++a) {
        if (has_dot(*a) && strcmp(*a, kLocalhostLocaldomain) != 0) {
            copy_name(result, *a);
            return true;
        }
    }
    // The upper bound of 16 keeps the copy inside kept->bytes, which has room for an IPv6 address.
    if (e.he.h_addr_list && e.he.h_addr_list[0] && e.he.h_length > 0 && e.he.h_length <= 16) {
        memcpy(kept->bytes, e.he.h_addr_list[0], size_t(e.he.h_length));
        kept->length = e.he.h_length;
    }
    return false;
}

// A candidate "short.suffix" counts when one of its addresses is the kept one.
bool candidate_matches(const char* shortname, const char* suffix, const KeptAddress& kept, char* result)
{
    char cand[kNameMax];
    int n = snprintf(cand, sizeof cand, "%s.%s", shortname, suffix);
    // A truncated candidate would be a different name, so it is refused rather than looked up.
    if (n < 0 || size_t(n) >= sizeof cand || kept.length == 0)
        return false;
    HostEntry e(cand);
    if (!e.found)
        return false;
    for (char** a = e.he.h_addr_list; a && *a; ++a) {
        // Lengths are compared first, so a 4-byte IPv4 address is never matched against part of a
        // 16-byte IPv6 one.
        if (e.he.h_length == kept.length && memcmp(*a, kept.bytes, size_t(kept.length)) == 0) {
            copy_name(result, cand);
            return true;
        }
    }
    return false;
}

// Step 5: the suffixes of resolv.conf ("search" list, else "domain").
int fqhn_from_resolv_conf(const char* shortname, const KeptAddress& kept, char* result)
{
    yublog_msg(3, "Attempting resolve_domainname\n");
    FILE* f = nullptr;
    // Without a readable file the answer is 0, and the caller goes on to the domain name.
    if (at_os_fopen_r("/etc/resolv.conf", "r", &f) != AT_OK)
        return 0;
    char line[1024];
    char domain[1024] = "";
    char search[1024] = "";
    while (fgets(line, sizeof line, f)) {
        line[strcspn(line, "\r\n")] = '\0';
        // A later line of the same kind replaces an earlier one. "domain" keeps its first word
        // only, while "search" keeps the rest of the line, whose leading blanks strtok_r skips
        // later.
        if (strncmp(line, "domain", 6) == 0) {
            const char* p = line + 6;
            while (*p == ' ' || *p == '\t')
                ++p;
            size_t n = strcspn(p, " \t");
            snprintf(domain, sizeof domain, "%.*s", int(n), p);
        } else if (strncmp(line, "search", 6) == 0) {
            snprintf(search, sizeof search, "%s", line + 6);
        }
    }
    fclose(f);
    // A search list wins over a domain wherever the two stand in the file.
    const char* list = search[0] ? search : domain;
    if (!list[0])
        return 0;
    char* clean = static_cast<char*>(malloc(strlen(list) + 1));
    if (!clean) {
        yublog_msg(1, "(%P|%t) Unable to resolve the domain name suffix\n");
        copy_name(result, shortname);
        // Out of memory still counts as found: the short name is the final result and the domain
        // name is not tried.
        return 1;
    }
    size_t j = 0;
    // Tabs become spaces, the only separator used below, and control characters and bytes above
    // 0x7f are dropped. The text can only shrink, so the allocation suffices: "\ta.b\tc.d" becomes
    // " a.b c.d", giving the suffixes "a.b" and "c.d".
    for (const char* p = list; *p; ++p) {
        char c = *p == '\t' ? ' ' : *p;
        if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) > 0x7f)
            continue;
        clean[j++] = c;
    }
    clean[j] = '\0';
    char* save = nullptr;
    int found = 0;
    for (char* tok = strtok_r(clean, " ", &save); tok; tok = strtok_r(nullptr, " ", &save)) {
        // Suffixes are tried in file order, and the first whose host has the kept address wins.
        if (candidate_matches(shortname, tok, kept, result)) {
            found = 1;
            break;
        }
    }
    free(clean);
    return found;
}

bool fqhn_from_domainname(const char* shortname, const KeptAddress& kept, char* result)
{
    char dom[kNameMax];
    if (getdomainname(dom, sizeof dom) != 0)
        return false;
    // A truncated domain name may come back without a terminator.
    dom[sizeof dom - 1] = '\0';
    // Linux reports "(none)" when no domain name is set.
    return dom[0] && strcmp(dom, "(none)") != 0 && candidate_matches(shortname, dom, kept, result);
}

// For IPv4 and IPv6 only the address bytes count, not the port or the IPv6 scope; other families
// are compared as whole socket addresses.
bool same_address(const struct addrinfo* a, const struct addrinfo* b)
{
    if (a->ai_family != b->ai_family)
        return false;
    if (a->ai_family == AF_INET)
        return memcmp(&reinterpret_cast<const sockaddr_in*>(a->ai_addr)->sin_addr,
                      &reinterpret_cast<const sockaddr_in*>(b->ai_addr)->sin_addr, sizeof(in_addr)) == 0;
    if (a->ai_family == AF_INET6)
        return memcmp(&reinterpret_cast<const sockaddr_in6*>(a->ai_addr)->sin6_addr,
                      &reinterpret_cast<const sockaddr_in6*>(b->ai_addr)->sin6_addr, sizeof(in6_addr)) == 0;
    return a->ai_addrlen == b->ai_addrlen && memcmp(a->ai_addr, b->ai_addr, a->ai_addrlen) == 0;
}

bool is_localhost_name(const char* s)
{
    return strcmp(s, "localhost") == 0 || strcmp(s, kLocalhostLocaldomain) == 0;
}

// Steps 1-3 of the comparison: 0 same, 1 one missing, 0x606c unresolved,
// -1 undecided.
int compare_names(const char* a, const char* b)
{
    if (a == b)
        return 0;
    if (!a || !b)
        return 1;
    if (strcasecmp(a, b) == 0)
        return 0;
    size_t la = strlen(a), lb = strlen(b);
    const char* shorter = la < lb ? a : b;
    const char* longer = la < lb ? b : a;
    size_t ls = la < lb ? la : lb;
    // A short name equals its own full name: for "web1" and "web1.corp" ls is 4 and longer[4] is
    // '.'. For "web" and "web1.corp" longer[3] is '1', so the addresses must decide.
    if (strncasecmp(shorter, longer, ls) == 0 && longer[ls] == '.')
        return 0;
    struct addrinfo* la_list = nullptr;
    struct addrinfo* lb_list = nullptr;
    if (getaddrinfo(a, nullptr, nullptr, &la_list) != 0 || !la_list) {
        if (la_list)
            freeaddrinfo(la_list);
        return ZELKAT_ERR_ADDRESS;
    }
    if (getaddrinfo(b, nullptr, nullptr, &lb_list) != 0 || !lb_list) {
        freeaddrinfo(la_list);
        if (lb_list)
            freeaddrinfo(lb_list);
        return ZELKAT_ERR_ADDRESS;
    }
    // Stays -1 unless the two hosts share at least one address; the break leaves the inner loop
    // and rc ends the outer one.
    int rc = -1;
    for (struct addrinfo* x = la_list; x && rc != 0; x = x->ai_next)
        for (struct addrinfo* y = lb_list; y; y = y->ai_next)
            if (same_address(x, y)) {
                rc = 0;
                break;
            }
    freeaddrinfo(la_list);
    freeaddrinfo(lb_list);
    return rc;
}

} // namespace

extern "C" {

int at_get_fqhostname(at_string_t* out)
{
    if (!out)
        return ZELKAT_ERR_INVALIDARG;
    char shortname[kNameMax];
    if (gethostname(shortname, sizeof shortname) != 0)
        return -1;
    shortname[sizeof shortname - 1] = '\0';
    char result[kNameMax];
    KeptAddress kept;
    // The empty branches below are intended: a step that returns true has already written result.
    // kept is filled only when the host-database step ran and returned false, which holds whenever
    // the suffix steps are reached.
    if (has_dot(shortname))
        copy_name(result, shortname);
    else if (fqhn_from_resolver(shortname, result) || fqhn_from_hostdb(shortname, result, &kept)) {
    } else if (fqhn_from_resolv_conf(shortname, kept, result) || fqhn_from_domainname(shortname, kept, result)) {
    } else {
        copy_name(result, shortname);
    }
    for (char* p = result; *p; ++p)
        *p = char(tolower(static_cast<unsigned char>(*p)));
    return at_strassign(out, result) == AT_OK ? AT_OK : ZELKAT_ERR_NOMEM;
}

int utils_compare_ips(const char* a, const char* b)
{
    // Past this point both names are non-null, since a missing one has already given 0 or 1.
    int rc = compare_names(a, b);
    if (rc != -1)
        return rc;
    // "localhost" stands for this host: compare once more with its full name.
    bool a_local = is_localhost_name(a);
    if (!a_local && !is_localhost_name(b))
        return ZELKAT_ERR_NOTFOUND;
    at_string_t fq{nullptr, 0};
    if (at_get_fqhostname(&fq) != AT_OK || !fq.data) {
        at_strfini(&fq);
        return ZELKAT_ERR_NOTFOUND;
    }
    // Only the localhost side is replaced. A result still undecided becomes ZELKAT_ERR_NOTFOUND,
    // so -1 stays internal.
    rc = a_local ? compare_names(fq.data, b) : compare_names(a, fq.data);
    at_strfini(&fq);
    return rc == -1 ? ZELKAT_ERR_NOTFOUND : rc;
}

int b64_encode(const void* data, int length, char** out, int* out_length)
{
    if (!data || length < 0 || !out || !out_length)
        return ZELKAT_ERR_INVALIDARG;
    *out = nullptr;
    *out_length = 0;
    // Four characters for each started group of three bytes, plus the terminator: 5 bytes give 4 *
    // 2 + 1 = 9.
    size_t size = 4 * ((size_t(length) + 2) / 3) + 1;
    char* b = static_cast<char*>(at_alloc(size));
    if (!b)
        return ZELKAT_ERR_NOMEM;
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(b), static_cast<const unsigned char*>(data), length);
    if (n < 0) {
        at_free(b);
        return -1;
    }
    b[n] = '\0';
    *out = b;
    *out_length = n;
    return AT_OK;
}

int b64_decode(const char* text, int length, char** out, int* out_length)
{
    if (!text || length < 0 || !out || !out_length)
        return ZELKAT_ERR_INVALIDARG;
    *out = nullptr;
    *out_length = 0;
    // The decoder writes 3 bytes per 4 characters, never more than the input.
    char* b = static_cast<char*>(at_alloc(size_t(length) + 1));
    if (!b)
        return ZELKAT_ERR_NOMEM;
    int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(b), reinterpret_cast<const unsigned char*>(text), length);
    // Text with characters outside the alphabet, or whose trimmed length is not a multiple of 4,
    // ends here.
    if (n < 0) {
        at_free(b);
        return -1;
    }
    // EVP_DecodeBlock counts padding as decoded zero bytes, so one is taken off per trailing '=':
    // "TQ==" gives 3, then 1.
    for (int i = length - 1; i >= 0 && text[i] == '=' && n > 0; --i)
        --n;
    b[n] = '\0';
    *out = b;
    *out_length = n;
    return AT_OK;
}

int utils_get_effective_user_name(char* buffer, int size)
{
    if (!buffer || size <= 0)
        return -1;
    // Clearing first leaves an empty string in the buffer when a later step fails.
    memset(buffer, 0, size_t(size));
    at_os_userinfo_t* info = nullptr;
    if (at_get_os_userinfo(int(geteuid()), &info) != AT_OK || !info) {
        UTILS_ERROR(ZELKAT_ERR_PROFILEDIR, "failed to get userid");
        return ZELKAT_ERR_PROFILEDIR;
    }
    size_t len = strlen(info->name);
    // The terminator needs a byte too: a size of 8 takes names of up to 7 characters.
    if (len >= size_t(size)) {
        yublog_msg(1, "Insufficient buffer len (%d) for username\n", size);
        UTILS_ERROR(ZELKAT_ERR_BUFFER, "Insufficient buffer");
        at_free(info);
        return ZELKAT_ERR_BUFFER;
    }
    memcpy(buffer, info->name, len + 1);
    at_free(info);
    return AT_OK;
}

int utils_make_file_filter(X509_NAME* name, at_string_t* out)
{
    if (!name || !out)
        return ZELKAT_ERR_INVALIDARG;
    char stem[16];
    // Zero-padded to eight hex digits, the stem OpenSSL uses for hashed certificate directories:
    // 0x1a2b gives "00001a2b".
    snprintf(stem, sizeof stem, "%08lx", X509_NAME_hash_ex(name, nullptr, nullptr, nullptr));
    return at_strassign(out, stem) == AT_OK ? AT_OK : ZELKAT_ERR_NOMEM;
}

int utils_set_file_perms(const at_string_t* path, int kind, int flags)
{
    if (!path || !path->data)
        return ZELKAT_ERR_INVALIDARG;
    return at_os_set_file_perms(path->data, kind, flags);
}

int utils_check_owner(const at_string_t* path, const at_string_t* user, const at_string_t* reserved)
{
    if (!path || !user || !reserved || !path->data || !user->data)
        return ZELKAT_ERR_INVALIDARG;
    // Ownership is decided by account name, not uid, so both strings must be set.
    return at_os_check_owner(path->data, user->data);
}

} // extern "C"
