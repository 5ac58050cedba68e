// Who sent a request: the peer's verified credential, a Basic login checked
// by the authentication library, or a web credential.
#include <arpa/inet.h>
#include <grp.h>
#include <pwd.h>
#include <strings.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "ehttpd_internal.h"
#include "tul_string.h"

namespace {

// A character's position is its 6-bit value, for decoding and encoding alike.
const char B64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int b64_value(char ch)
{
    // strchr would find the terminator for a zero character and return 64, so zero is ruled out
    // first.
    const char* p = ch != '\0' ? std::strchr(B64, ch) : nullptr;
    return p != nullptr ? (int)(p - B64) : -1;
}

bool is_space(char ch) { return ch == ' ' || ch == '\t' || ch == '\r' || ch == '\n' || ch == '\f' || ch == '\v'; }

// Writing through a volatile pointer keeps the clearing from being optimised away on a buffer that
// is not read again.
void wipe(void* p, size_t n)
{
    volatile unsigned char* v = static_cast<volatile unsigned char*>(p);
    while (n-- > 0)
        *v++ = 0;
}

bool is_loopback_peer(const conn* c)
{
    if (c->sa.sa.sa_family == AF_INET)
        return (ntohl(c->sa.sin.sin_addr.s_addr) >> 24) == 127;
    if (c->sa.sa.sa_family == AF_INET6) {
        const in6_addr& a = c->sa.sin6.sin6_addr;
        // An IPv4 peer on an IPv6 socket appears as a mapped address, with the IPv4 address in its
        // last four bytes; byte 12 is the first of these.
        return IN6_IS_ADDR_LOOPBACK(&a) || (IN6_IS_ADDR_V4MAPPED(&a) && a.s6_addr[12] == 127);
    }
    return false;
}

bool is_secure(const conn* c) { return c->rem.io_class == &io_zelkat; }

// Cuts the text in place, so line needs room for len + 1 characters and both results point into
// it. "bob:a:b" gives user "bob" and password "a:b", as the first colon parts them; without a
// colon the password is empty.
void parse_authorization(char* line, int len, char** user, char** passwd)
{
    line[len] = '\0';
    char* colon = std::strchr(line, ':');
    *user = line;
    if (colon == nullptr) {
        *passwd = line + len;
    } else {
        *colon = '\0';
        *passwd = colon + 1;
    }
}

char* sec_uton(const zelkat_userinfo_t* u)
{
    const char* type = u->domain.domaintype != nullptr ? u->domain.domaintype : "";
    const char* name = u->name != nullptr ? u->name : "";
    char* out;
    if (std::strcmp(type, "localhost") == 0) {
        out = my_strdup(name);
    } else {
        const char* domain = u->domain.domainname != nullptr ? u->domain.domainname : "";
        size_t n = std::strlen(name) + std::strlen(domain) + std::strlen(type) + 3;
        out = static_cast<char*>(std::malloc(n));
        if (out != nullptr)
            std::snprintf(out, n, "%s@%s.%s", name, domain, type);
    }
    if (out == nullptr)
        std::exit(1);
    return out;
}

// Requesters' names by the exact text of their credentials: the same few
// peers connect again and again, and reading a certificate's details costs
// more than the rest of a request besides the handshake.
struct known_name {
    std::string credential;
    std::string name;
};
const int KNOWN_NAMES = 8;
// Guards both the table and known_next.
std::mutex known_lock;
known_name known[KNOWN_NAMES];
int known_next = 0;

// Returns a copy made under the lock, since another thread may overwrite the slot afterwards, or
// null when the credential is not known. Unfilled slots are skipped.
char* known_name_of(const char* credential)
{
    std::lock_guard<std::mutex> g(known_lock);
    for (const known_name& k : known)
        if (!k.credential.empty() && k.credential == credential)
            return my_strdup(k.name.c_str());
    return nullptr;
}

void remember_name(const char* credential, const char* name)
{
    std::lock_guard<std::mutex> g(known_lock);
    known[known_next].credential = credential;
    known[known_next].name = name;
    // The slots are filled in a ring, so the ninth name replaces the first.
    known_next = (known_next + 1) % KNOWN_NAMES;
}

// Names the requester from the credential and checks the role.
int is_authorized_at(conn* c, zelkat_credential_t credential)
{
    if (c->user_name == nullptr && credential != nullptr)
        c->user_name = known_name_of(credential);
    if (c->user_name == nullptr) {
        // The details are needed only for a name not in the table. They are freed on both ways
        // out, and the name is copied out of them before that.
        zelkat_credential_details_t* d = nullptr;
        if (zelkAtExtractInfo(c->ctx->at_handle, credential, &d) != 0 || d == nullptr ||
            d->userinfo == nullptr) {
            zelkAtFree(d);
            return 2;
        }
        c->user_name = sec_uton(d->userinfo);
        zelkAtFree(d);
        remember_name(credential, c->user_name);
    }
    // The request's user field borrows the connection's string, so it is valid only as long as
    // user_name is.
    c->ch.user.v_vec.ptr = c->user_name;
    c->ch.user.v_vec.len = (int)std::strlen(c->user_name);
    // 1 means admitted and 2 means refused; 0 is left to the callers, for a login that failed and
    // should be asked for again.
    return is_authorized(c) == 1 ? 1 : 2;
}

int authenticate(conn* c, const char* user, const char* passwd)
{
    // "CORP\bob" logs in bob in domain CORP; without a backslash the domain comes from the
    // server's security context, or is empty when there is none.
    const char* slash = std::strchr(user, '\\');
    char* domain = slash != nullptr ? my_strndup(user, (size_t)(slash - user))
                                    : my_strdup(c->ctx->sec != nullptr ? c->ctx->sec->lh_domain : "");
    zelkat_userinfo_t u;
    std::memset(&u, 0, sizeof u);
    u.domain.domaintype = const_cast<char*>("localhost");
    u.domain.domainname = domain;
    u.name = const_cast<char*>(slash != nullptr ? slash + 1 : user);
    u.passwd = const_cast<char*>(passwd);
    zelkat_credential_t cred = nullptr;
    int rc = zelkAtAuthenticate(c->ctx->at_handle, &u, nullptr, &cred);
    std::free(domain);
    if (rc != 0)
        return 0;
    // The connection takes over the new credential and frees the one it had. From then on
    // authorize uses it at once, without another login.
    zelkAtFree(c->at_ctx.peer_credential);
    c->at_ctx.peer_credential = cred;
    return 1;
}

int basic_login(conn* c, const char* value, int len)
{
    // A password never crosses the network in the clear.
    if (!is_secure(c) && !is_loopback_peer(c))
        return 0;
    // The extra byte is for the terminator that parse_authorization writes at position n, which
    // can be 64 at most.
    unsigned char decoded[65];
    int n = base64_decode(decoded, 64, value, len);
    if (n < 0)
        return 0;
    char* user;
    char* passwd;
    parse_authorization(reinterpret_cast<char*>(decoded), n, &user, &passwd);
    int result = 0;
    if (*user != '\0' && std::strlen(user) <= 64 && std::strlen(passwd) <= 64 && authenticate(c, user, passwd))
        result = is_authorized_at(c, c->at_ctx.peer_credential);
    // Done last because user and passwd point into this buffer.
    wipe(decoded, sizeof decoded);
    return result;
}

int web_credential(conn* c, const char* value, int len)
{
    std::vector<unsigned char> decoded(8192);
    int n = base64_decode(decoded.data(), 8191, value, len);
    if (n < 0)
        return 0;
    // The decoder writes no terminator. It was given one byte less than the buffer holds, so there
    // is room for this one.
    decoded[(size_t)n] = '\0';
    const char* text = reinterpret_cast<const char*>(decoded.data());
    // The check must come first: is_authorized_at only takes a name from the text and does not
    // test whether it is genuine.
    if (zelkAtWebCredentialVerify(c->ctx->at_handle, text, c->at_ctx.credential) != 0)
        return 0;
    return is_authorized_at(c, const_cast<char*>(text));
}

// A credential already held by the connection decides alone, and the headers are then not looked
// at. Otherwise the Authorization scheme chooses the way, and 0 means nothing usable was sent.
int authorize(conn* c)
{
    if (c->at_ctx.peer_credential != nullptr)
        return is_authorized_at(c, c->at_ctx.peer_credential);
    const char* auth = c->ch.auth.v_vec.ptr;
    int len = c->ch.auth.v_vec.len;
    // The least length leaves one base64 group after the scheme: 10 - 6 = 4 characters here, and
    // 15 - 11 = 4 below.
    if (auth != nullptr && len >= 10 && strncasecmp(auth, "Basic ", 6) == 0)
        return basic_login(c, auth + 6, len - 6);
    if (auth != nullptr && len > 14 && strncasecmp(auth, "X-Web-Cert ", 11) == 0)
        return web_credential(c, auth + 11, len - 11);
    return 0;
}

void send_authorization_request(conn* c)
{
    char header[512];
    // The text starts with the reason phrase of the status line; the challenge that makes a
    // browser ask for a login follows as a header line of its own.
    my_snprintf(header, sizeof header, "Unauthorized\r\nWWW-Authenticate: Basic realm=\"%s\"",
                c->ctx->auth_realm != nullptr ? c->ctx->auth_realm : "");
    send_server_error_with_header(
        c, 401, header,
        "<html><head> <title>401 Authorization Required</title> </head><body> <h1>Authorization Required</h1> "
        "<p>This server could not verify that you are authorized to access the document requested.  Either you "
        "supplied the wrong credentials (e.g., bad password), or your browser doesn't understand how to supply "
        "the credentials required.</p> </body></html>\r\n");
}

// The account's log-in groups, by name, without touching the server's own.
void get_groups(conn* c, const char* name)
{
    passwd pw;
    passwd* found = nullptr;
    std::vector<char> buf(16384);
    if (::getpwnam_r(name, &pw, buf.data(), buf.size(), &found) != 0 || found == nullptr)
        return;
    int n = 1024;
    std::vector<gid_t> gids((size_t)n);
    // With more than 1024 groups the call fails and sets n to the number needed, beyond the end of
    // the vector. Resetting n keeps the loop to the entries there is room for.
    if (::getgrouplist(name, pw.pw_gid, gids.data(), &n) < 0)
        n = 1024;
    std::vector<char> gbuf(16384);
    for (int i = 0; i < n; ++i) {
        group gr;
        group* g = nullptr;
        // A group number without a name is passed over; the others still count.
        if (::getgrgid_r(gids[(size_t)i], &gr, gbuf.data(), gbuf.size(), &g) != 0 || g == nullptr ||
            g->gr_name == nullptr)
            continue;
        if (c->groups == nullptr)
            c->groups = new_tul_vector(8, std::free);
        // Copied because the next turn of the loop reuses gbuf.
        tul_vector_pushback(c->groups, my_strdup(g->gr_name));
    }
}

}  // namespace

void read_groups(conn* c)
{
    // Runs at most once for a connection that has a name. The flag is set before the look-up, so
    // an account that is not found is not searched for again.
    if (c->groups_read || c->user_name == nullptr)
        return;
    c->groups_read = 1;
    get_groups(c, c->user_name);
}

// Only 0 is answered here, with the 401 reply. For 2, a known requester without the role, nothing
// is sent and the caller has to reply.
int check_authorization(conn* c, const char*)
{
    int r = authorize(c);
    if (r == 0)
        send_authorization_request(c);
    return r;
}

// Returns the number of bytes written, or -1 for malformed text or too small a buffer; dest may be
// partly filled by then. No terminator is added.
int base64_decode(unsigned char* dest, int destlen, const char* src, int srclen)
{
    while (srclen > 0 && is_space(*src))
        ++src, --srclen;
    while (srclen > 0 && is_space(src[srclen - 1]))
        --srclen;
    // The room is reckoned as if there were no padding, so up to two bytes more than needed may be
    // asked for: "QQ==" requires 3 and yields 1.
    if (destlen < (srclen / 4) * 3 || srclen % 4 != 0)
        return -1;
    int out = 0;
    for (int i = 0; i < srclen; i += 4) {
        const char* g = src + i;
        int v[4];
        // Padding becomes -2 and a foreign character -1, so that a negative value can be refused
        // except where padding may stand.
        for (int k = 0; k < 4; ++k)
            v[k] = g[k] == '=' ? -2 : b64_value(g[k]);
        if (v[0] < 0 || v[1] < 0)
            return -1;
        // Two padding signs leave one byte: "QQ==" has the values 16 and 16, and 16 << 2 | 16 >> 4
        // is 65, "A". Padding ends the decoding.
        if (v[2] == -2 && v[3] == -2) {
            dest[out++] = (unsigned char)(v[0] << 2 | v[1] >> 4);
            return out;
        }
        if (v[2] < 0)
            return -1;
        // One padding sign leaves two bytes: "QUI=" gives "AB".
        if (v[3] == -2) {
            dest[out++] = (unsigned char)(v[0] << 2 | v[1] >> 4);
            dest[out++] = (unsigned char)((v[1] & 15) << 4 | v[2] >> 2);
            return out;
        }
        if (v[3] < 0)
            return -1;
        dest[out++] = (unsigned char)(v[0] << 2 | v[1] >> 4);
        dest[out++] = (unsigned char)((v[1] & 15) << 4 | v[2] >> 2);
        dest[out++] = (unsigned char)((v[2] & 3) << 6 | v[3]);
    }
    return out;
}

int base64_encode(char* dest, int destlen, const unsigned char* src, int srclen)
{
    // Each started group of three bytes takes four characters, plus the terminator: 4 bytes need 2
    // * 4 + 1 = 9. The length returned leaves the terminator out.
    if (destlen < ((srclen + 2) / 3) * 4 + 1)
        return -1;
    int out = 0;
    for (int i = 0; i < srclen; i += 3) {
        int rest = srclen - i;
        // Missing bytes of the last group count as zero bits, and "=" replaces the characters that
        // would hold nothing else. The single byte 65 becomes "QQ==".
        unsigned b = (unsigned)src[i] << 16 | (rest > 1 ? (unsigned)src[i + 1] << 8 : 0) | (rest > 2 ? src[i + 2] : 0);
        dest[out++] = B64[b >> 18 & 63];
        dest[out++] = B64[b >> 12 & 63];
        dest[out++] = rest > 1 ? B64[b >> 6 & 63] : '=';
        dest[out++] = rest > 2 ? B64[b & 63] : '=';
    }
    dest[out] = '\0';
    return out;
}
