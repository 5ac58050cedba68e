/*
 * Splits security and domain URIs into slices, and builds, compares and merges security URIs. The
 * parsers copy nothing: their records point into the caller's text, which must outlive them.
 * Merging parses a default and a user URI into two such records, chooses between them part by part
 * and writes the result through a growable stream, whose buffer becomes the returned string. A
 * separate path reads the resolver file to find a default broker.
 */
#include "tul_uri.h"

#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "conf_store.h"
#include "tul_stream.h"
#include "tul_string.h"

namespace {

const char kTulss[] = "tulss://";
const size_t kTulssLen = sizeof kTulss - 1;
const char kOs[] = "os://";
const char kLocalhost[] = "localhost";
const char kDefaultResolv[] = "/etc/default/kolq_resolv.conf";
const size_t kMaxPath = 4096;
const size_t kMaxPortText = 31;

bool starts_with(const char* s, const char* prefix) { return strncmp(s, prefix, strlen(prefix)) == 0; }

tul_utstring slice(const char* from, const char* to)
{
    if (to == from)
        return {nullptr, 0};
    return {from, static_cast<size_t>(to - from)};
}

const char* skip_os(const char* s) { return starts_with(s, kOs) ? s + strlen(kOs) : s; }

// The text up to the next "/" or the end as a field; p moves past the "/".
tul_utstring field(const char** p)
{
    const char* start = *p;
    // At the end of the text p stays on the terminator, so further calls yield absent parts
    // instead of reading on.
    const char* end = start + strcspn(start, "/");
    *p = *end == '/' ? end + 1 : end;
    return slice(start, end);
}

// The decimal number of the characters from p to the next "/", at most max of them.
int number_until_slash(const char* p, size_t max)
{
    size_t n = strcspn(p, "/");
    if (n > max)
        n = max;
    // The copy limits strtol to these n characters; a failed copy or text that does not start with
    // a number gives 0.
    char* text = my_strndup(p, n);
    long v = text ? strtol(text, nullptr, 10) : 0;
    free(text);
    return static_cast<int>(v);
}

bool begins_localhost(const tul_utstring& s)
{
    return s.len >= strlen(kLocalhost) && strncmp(s.ptr, kLocalhost, strlen(kLocalhost)) == 0;
}

// Whether "localhost" matches over the broker's whole length (an absent
// broker counts as local).
bool local_broker(const tul_utstring& b)
{
    return b.len == 0 || strncmp(b.ptr, kLocalhost, b.len) == 0;
}

// An absent part has a null ptr, so "" stands in for it and nothing is written.
void put_slice(tul_stream* s, const tul_utstring& u) { tul_write_stream(s, u.ptr ? u.ptr : "", u.len); }

char* stream_text(tul_stream* s)
{
    // The buffer must be taken out first; deleting the stream would otherwise take the text with
    // it.
    char* out = reinterpret_cast<char*>(tul_get_data_stream(s, nullptr));
    tul_delete_stream(s);
    return out;
}

}  // namespace

tul_security_info* tul_uri_to_security(const char* uri, tul_security_info* info)
{
    if (!uri)
        return nullptr;
    memset(info, 0, sizeof *info);
    info->url = uri;
    static const struct {
        const char* prefix;
        int type;
    } schemes[] = {{"tulss://", 1}, {"https://", 2}, {"kolq://", 3}};
    const char* p = nullptr;
    for (const auto& s : schemes) {
        if (starts_with(uri, s.prefix)) {
            info->auth_type = s.type;
            p = uri + strlen(s.prefix);
            break;
        }
    }
    if (!p) {
        const char* user = skip_os(uri);
        info->user = slice(user, user + strlen(user));
        return info;
    }
    if (*p == '/') {
        p++;
    } else {
        const char* end = p + strcspn(p, ":/");
        info->broker = slice(p, end);
        p = end;
        if (*p == ':') {
            p++;
            info->port = static_cast<s16>(number_until_slash(p, kMaxPortText));
            // Skips the whole port text, including characters beyond the 31 that were converted,
            // so that the fields start after the right slash.
            p += strcspn(p, "/");
        }
        if (*p == '/')
            p++;
    }
    info->user = field(&p);
    info->domain_name = field(&p);
    info->domain_type = field(&p);
    if (begins_localhost(info->broker))
        info->port = 0;
    return info;
}

tul_domain_info* tul_uri_to_domain(const char* uri, tul_domain_info* info)
{
    if (!uri)
        return nullptr;
    // The first colon must open "://", so "host:80" is rejected, and info is not written in that
    // case.
    const char* colon = strchr(uri, ':');
    if (!colon || strncmp(colon, "://", 3) != 0)
        return nullptr;
    memset(info, 0, sizeof *info);
    info->url = uri;
    info->qualifier = slice(uri, colon);
    const char* p = colon + 3;
    const char* end = p + strcspn(p, ":/");
    info->domain = slice(p, end);
    if (*end == ':')
        info->port = static_cast<s16>(number_until_slash(end + 1, static_cast<size_t>(-1)));
    return info;
}

char* tul_security_to_uri(int protocol, const char* broker, int port, const char* user, const char* domain_name,
                          const char* domain_type)
{
    if (protocol != 1)
        return user ? my_strdup(user) : nullptr;
    tul_stream* s = new_tul_stream(0);
    tul_write_stream(s, kTulss, kTulssLen);
    if (broker && !starts_with(broker, kLocalhost)) {
        tul_write_stream(s, broker, strlen(broker));
        if (port)
            tul_vprintf_stream(s, ":%d", port);
    }
    for (const char* part : {user, domain_name, domain_type}) {
        if (part)
            tul_vprintf_stream(s, "/%s", part);
    }
    return stream_text(s);
}

int tul_isequal_sec_uri(const char* uri1, const char* uri2, int flags)
{
    if (uri1 == uri2)
        return 1;
    if (!uri1 || !uri2)
        return 0;
    if (!(flags & 1)) {
        // Only the parts after the scheme and the broker count.
        auto rest = [](const char* u) {
            // The prefix is stepped over only when the text is longer than it; a shorter text
            // gives an empty rest instead of a pointer beyond its terminator.
            const char* p = strlen(u) > kTulssLen ? u + kTulssLen : u + strlen(u);
            const char* slash = strchr(p, '/');
            return slash ? slash : "";
        };
        return strcmp(rest(uri1), rest(uri2)) == 0;
    }
    if (starts_with(uri1, kTulss) && starts_with(uri2, kTulss)) {
        const char* h1 = uri1 + kTulssLen;
        const char* h2 = uri2 + kTulssLen;
        size_t l1 = strcspn(h1, ":/");
        size_t l2 = strcspn(h2, ":/");
        if (strncmp(h1, h2, l1 < l2 ? l1 : l2) != 0)
            return 0;
        const char* r1 = strchr(h1 + l1, '/');
        const char* r2 = strchr(h2 + l2, '/');
        return strcmp(r1 ? r1 : "", r2 ? r2 : "") == 0;
    }
    return strcmp(skip_os(uri1), skip_os(uri2)) == 0;
}

namespace {

// The resolver file to read: file, else $KOLQ_RESOLV (unless empty or too
// long), else the default path; at most kMaxPath - 1 characters.
void resolver_path(const char* file, char* out)
{
    const char* path = file;
    if (!path) {
        const char* env = getenv("KOLQ_RESOLV");
        path = env && *env && strlen(env) <= kMaxPath ? env : kDefaultResolv;
    }
    my_strlcpy(out, path, kMaxPath);
}

// The primary broker of the last domain in key order marked primary, or null.
char* primary_broker(parser* p)
{
    tul_vector* domains = nullptr;
    if (p->enum_keys(p, "domains", &domains) != PARSE_OK)
        return nullptr;
    char* found = nullptr;
    for (int i = 0; i < tul_vector_size(domains); i++) {
        const char* domain = static_cast<const char*>(tul_vector_at(domains, i));
        char* primary = nullptr;
        if (p->get(p, domain, "primary", &primary) != PARSE_OK)
            continue;
        char* broker = nullptr;
        if (starts_with(primary, "true") && p->get(p, domain, "primary_broker", &broker) == PARSE_OK) {
            // A later match replaces an earlier one, which is freed here because this function
            // owns the values it got.
            free(found);
            found = broker;
        }
        free(primary);
    }
    tul_vector_destroy(domains);
    return found;
}

}  // namespace

char* get_default_user(const char* file)
{
    char path[kMaxPath];
    resolver_path(file, path);
    struct stat st;
    if (stat(path, &st) != 0)
        return nullptr;
    parser* p = nullptr;
    if (parse_open(path, nullptr, &p) != PARSE_OK)
        return nullptr;
    char* broker = primary_broker(p);
    p->close(p);
    return broker;
}

char* tul_sec_overlay(const char* default_uri, const char* user_uri)
{
    tul_security_info def = {};
    tul_security_info usr = {};
    if (default_uri)
        tul_uri_to_security(default_uri, &def);
    if (user_uri)
        tul_uri_to_security(user_uri, &usr);
    // Without a "tulss" user URI the result is just a user name: the user's own, else the
    // default's, else an empty string.
    if (usr.auth_type != 1) {
        const tul_utstring& u = usr.user.len ? usr.user : def.user;
        return my_strndup(u.ptr ? u.ptr : "", u.len);
    }
    tul_stream* s = new_tul_stream(0);
    tul_write_stream(s, kTulss, kTulssLen);
    const tul_utstring& broker = usr.broker.len ? usr.broker : def.broker;
    bool local = local_broker(broker);
    put_slice(s, broker);
    int port = usr.port ? usr.port : def.port;
    if (!local && port)
        tul_vprintf_stream(s, ":%d", port);
    auto pick = [&](const tul_utstring& mine, const tul_utstring& theirs) -> tul_utstring {
        if (mine.len)
            return mine;
        // With a local broker nothing is borrowed from the default; a missing part leaves an empty
        // field between its slashes.
        return local ? tul_utstring{nullptr, 0} : theirs;
    };
    tul_write_stream(s, "/", 1);
    put_slice(s, pick(usr.user, def.user));
    tul_write_stream(s, "/", 1);
    put_slice(s, pick(usr.domain_name, def.domain_name));
    tul_write_stream(s, "/", 1);
    // The domain type of a local result is fixed, even when the user's URI names another.
    if (local)
        tul_write_stream(s, kLocalhost, strlen(kLocalhost));
    else
        put_slice(s, pick(usr.domain_type, def.domain_type));
    return stream_text(s);
}
