// Stand-in for the authentication library's calls that the web server and
// the daemon make: no TLS and no certificates. A connecting client first
// sends one identity line, "ZEBID <type> <domain> <user>\n" (or "ZEBID -\n"
// for none), then talks plain text. A client that wants to know who answered
// (zelkAtSecConnConnectEx) sends "ZEBHELLO <type> <domain> <user>\n" instead,
// and the server answers with its own "ZEBID ...\n" line. Credentials are the
// texts "cred|<type>|<domain>|<user>"; web credentials
// "web|<type>|<domain>|<user>"; a peer of type "untrusted" stands for a
// certificate chain that does not verify. Logins are checked against a fixed
// table of local accounts.
#include <errno.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "zelkat_api.h"

namespace {

struct account {
    const char* domain;
    const char* name;
    const char* password;
};

// The local host's accounts the tests log in with.
const account accounts[] = {
    {"zebhost", "root", "rootpw"},
    {"zebhost", "alice", "alicepw"},
    {"dom1", "alice", "dom1pw"},
    {"zebhost", "bob", "bobpw"},
};

struct standin_conn {
    int sock;
    std::string pending;  // bytes read past the identity line
    std::string line;
    bool identified;
    std::string out;  // client: the hello line still to send
};

// The user of the local host's own credential (a test switch).
std::string host_user = "local-host";
std::string host_domain = "zeb_domain";  // and the domain it names

// "ZEBID <type> <domain> <user>\n" for a credential, "ZEBID -\n" for none.
std::string identity_line(const char* prefix, const char* credential);

// Sends what fits of text; false (errno set) on a failure other than would-block.
bool send_some(int sock, std::string& text)
{
    while (!text.empty()) {
        ssize_t n = ::send(sock, text.data(), text.size(), MSG_NOSIGNAL);
        if (n < 0)
            return errno == EAGAIN || errno == EWOULDBLOCK;
        text.erase(0, (size_t)n);
    }
    return true;
}

char* dup_text(const std::string& s)
{
    char* p = static_cast<char*>(std::malloc(s.size() + 1));
    std::memcpy(p, s.c_str(), s.size() + 1);
    return p;
}

// Splits "kind|type|domain|user" into its parts.
bool split(const char* text, std::string parts[4])
{
    std::string s = text != nullptr ? text : "";
    for (int i = 0; i < 3; ++i) {
        size_t bar = s.find('|');
        if (bar == std::string::npos)
            return false;
        parts[i] = s.substr(0, bar);
        s = s.substr(bar + 1);
    }
    parts[3] = s;
    return !parts[3].empty() && s.find('|') == std::string::npos;
}

std::string identity_line(const char* prefix, const char* credential)
{
    std::string parts[4];
    if (credential == nullptr || !split(credential, parts))
        return std::string(prefix) + " -\n";
    return std::string(prefix) + " " + parts[1] + " " + parts[2] + " " + parts[3] + "\n";
}

}  // namespace

extern "C" {

// Test switch: the user name of the local host's own credential.
void zelkat_standin_set_host_user(const char* user) { host_user = user != nullptr ? user : "local-host"; }

// The same switch for a whole program: ZEB_STANDIN_HOST_USER, read once.
struct host_user_from_environment {
    host_user_from_environment()
    {
        const char* u = std::getenv("ZEB_STANDIN_HOST_USER");
        if (u != nullptr && *u != '\0')
            host_user = u;
        const char* d = std::getenv("ZEB_STANDIN_HOST_DOMAIN");
        if (d != nullptr && *d != '\0')
            host_domain = d;
    }
} host_user_from_environment_;

int zelkAtInit(zelkat_version_t*, zelkat_handle_t* handle)
{
    if (handle == nullptr)
        return 24578;
    static int the_handle;
    *handle = &the_handle;
    return 0;
}

// Profile directories are not looked at; the handle is the same as zelkAtInit's.
int zelkAtInitEx(zelkat_version_t* version, zelkat_handle_t* handle, zelkat_profile_t*, int, int, int)
{
    return zelkAtInit(version, handle);
}

// The host's stored credentials of a domain: one, the local host's own, for
// the business-services domain; none for any other.
int zelkAtGetCredentials(zelkat_handle_t handle, zelkat_userinfo_t* user, zelkat_brokerinfo_t*,
                         zelkat_credential_t** credentials, int* count)
{
    if (handle == nullptr || user == nullptr || credentials == nullptr || count == nullptr)
        return 24578;
    *credentials = nullptr;
    *count = 0;
    const char* type = user->domain.domaintype != nullptr ? user->domain.domaintype : "";
    const char* domain = user->domain.domainname != nullptr ? user->domain.domainname : "";
    if (std::strcmp(type, "tul") != 0 || std::strcmp(domain, "zeb_domain") != 0 || std::getenv("ZEB_STANDIN_NO_CRED"))
        return 24598;
    zelkat_credential_t* list = static_cast<zelkat_credential_t*>(std::calloc(1, sizeof *list));
    list[0] = dup_text("cred|tul|" + host_domain + "|" + host_user);
    *credentials = list;
    *count = 1;
    return 0;
}

int zelkAtAuthenticate(zelkat_handle_t handle, zelkat_userinfo_t* user, zelkat_brokerinfo_t*,
                       zelkat_credential_t* credential)
{
    if (handle == nullptr || user == nullptr || credential == nullptr)
        return 24578;
    if (user->name == nullptr) {  // the local host's own credential
        *credential = dup_text("cred|tul|" + host_domain + "|" + host_user);
        return 0;
    }
    const char* domain = user->domain.domainname != nullptr ? user->domain.domainname : "";
    for (const account& a : accounts)
        if (std::strcmp(a.domain, domain) == 0 && std::strcmp(a.name, user->name) == 0 &&
            user->passwd != nullptr && std::strcmp(a.password, user->passwd) == 0) {
            *credential = dup_text(std::string("cred|localhost|") + a.domain + "|" + a.name);
            return 0;
        }
    return 24590;
}

int zelkAtGetDomainInfos(zelkat_handle_t handle, zelkat_brokerinfo_t*, zelkat_domaininfo_t** domains, int* count)
{
    if (handle == nullptr || domains == nullptr || count == nullptr)
        return 24578;
    // One block: the record and its texts.
    char* block = static_cast<char*>(std::calloc(1, sizeof(zelkat_domaininfo_t) + 32));
    zelkat_domaininfo_t* d = reinterpret_cast<zelkat_domaininfo_t*>(block);
    char* texts = block + sizeof(zelkat_domaininfo_t);
    std::strcpy(texts, "localhost");
    std::strcpy(texts + 16, "zebhost");
    d->domaintype = texts;
    d->domainname = texts + 16;
    *domains = d;
    *count = 1;
    return 0;
}

int zelkAtExtractInfo(zelkat_handle_t handle, zelkat_credential_t credential, zelkat_credential_details_t** details)
{
    if (handle == nullptr || credential == nullptr || details == nullptr)
        return 24578;
    std::string parts[4];
    if (!split(credential, parts) || (parts[0] != "cred" && parts[0] != "web"))
        return 24599;
    size_t texts = parts[1].size() + parts[2].size() + parts[3].size() + 3;
    char* block =
        static_cast<char*>(std::calloc(1, sizeof(zelkat_credential_details_t) + sizeof(zelkat_userinfo_t) + texts));
    zelkat_credential_details_t* d = reinterpret_cast<zelkat_credential_details_t*>(block);
    zelkat_userinfo_t* u = reinterpret_cast<zelkat_userinfo_t*>(block + sizeof *d);
    char* p = block + sizeof *d + sizeof *u;
    char** fields[3] = {&u->domain.domaintype, &u->domain.domainname, &u->name};
    for (int i = 0; i < 3; ++i) {
        std::strcpy(p, parts[i + 1].c_str());
        *fields[i] = p;
        p += parts[i + 1].size() + 1;
    }
    d->userinfo = u;
    *details = d;
    return 0;
}

int zelkAtWebCredentialVerify(zelkat_handle_t handle, const char* web_credential, const char* server)
{
    if (handle == nullptr || web_credential == nullptr)
        return 24578;
    std::string parts[4];
    if (server == nullptr || !split(web_credential, parts) || parts[0] != "web")
        return 24599;
    return 0;
}

int zelkAtSecConnAccept(int socket, zelkat_credential_t credential, zelkat_secservice_t, zelkat_connhandle_t* conn,
                        zelkat_credential_t* peer)
{
    if (conn == nullptr || peer == nullptr)
        return 24578;
    standin_conn* c = static_cast<standin_conn*>(*conn);
    if (c == nullptr) {
        c = new standin_conn{socket, {}, {}, false};
        *conn = c;
    }
    char buf[512];
    while (c->line.find('\n') == std::string::npos) {
        ssize_t n = ::recv(socket, buf, sizeof buf, 0);
        if (n == 0) {
            errno = ECONNRESET;
            return -1;
        }
        if (n < 0)
            return -1;  // errno from recv, EAGAIN included
        c->line.append(buf, (size_t)n);
        if (c->line.size() > 4096) {
            errno = EPROTO;
            return -1;
        }
    }
    size_t eol = c->line.find('\n');
    c->pending = c->line.substr(eol + 1);
    std::string id = c->line.substr(0, eol);
    c->identified = true;
    std::string rest;
    if (id.compare(0, 6, "ZEBID ") == 0) {
        rest = id.substr(6);
    } else if (id.compare(0, 9, "ZEBHELLO ") == 0) {
        rest = id.substr(9);
        std::string answer = identity_line("ZEBID", credential);
        if (!send_some(socket, answer) || !answer.empty()) {
            errno = EPROTO;
            return -1;
        }
    } else {
        errno = EPROTO;
        return -1;
    }
    if (rest == "-")
        return -2;
    size_t a = rest.find(' '), b = a == std::string::npos ? a : rest.find(' ', a + 1);
    if (b == std::string::npos)
        return -2;
    *peer = dup_text("cred|" + rest.substr(0, a) + "|" + rest.substr(a + 1, b - a - 1) + "|" + rest.substr(b + 1));
    return 0;
}

// Client side: 28690 while the hello line is being written, 28689 while the
// server's identity line is awaited, 0 with the server's credential.
int zelkAtSecConnConnectEx(zelkat_handle_t, int socket, zelkat_credential_t credential, zelkat_secservice_t service,
                           const char*, unsigned, zelkat_connhandle_t* conn, zelkat_credential_t* peer)
{
    if (conn == nullptr || peer == nullptr)
        return 24578;
    standin_conn* c = static_cast<standin_conn*>(*conn);
    if (c == nullptr) {
        c = new standin_conn{socket, {}, {}, false, identity_line("ZEBHELLO", credential)};
        *conn = c;
    }
    if (!send_some(socket, c->out))
        return 28672;
    if (!c->out.empty())
        return 28690;
    char buf[512];
    while (c->line.find('\n') == std::string::npos) {
        ssize_t n = ::recv(socket, buf, sizeof buf, 0);
        if (n == 0) {
            errno = ECONNRESET;
            return 28672;
        }
        if (n < 0)
            return errno == EAGAIN || errno == EWOULDBLOCK ? 28689 : 28672;
        c->line.append(buf, (size_t)n);
        if (c->line.size() > 4096)
            return 28672;
    }
    size_t eol = c->line.find('\n');
    c->pending = c->line.substr(eol + 1);
    std::string id = c->line.substr(0, eol);
    c->identified = true;
    std::string rest = id.compare(0, 6, "ZEBID ") == 0 ? id.substr(6) : std::string();
    size_t a = rest.find(' '), b = a == std::string::npos ? a : rest.find(' ', a + 1);
    if (b == std::string::npos) {
        // No credential: refused when one is required.
        return service == ZELKAT_COMM_VERIFY_ENCRYPT ? 28700 : 0;
    }
    if (rest.substr(0, a) == "untrusted")
        return 28701;
    *peer = dup_text("cred|" + rest.substr(0, a) + "|" + rest.substr(a + 1, b - a - 1) + "|" + rest.substr(b + 1));
    return 0;
}

int zelkAtSecConnRead(zelkat_connhandle_t conn, void* buffer, int length)
{
    standin_conn* c = static_cast<standin_conn*>(conn);
    if (c == nullptr || buffer == nullptr || length <= 0)
        return -1;
    if (!c->pending.empty()) {
        size_t n = c->pending.size() < (size_t)length ? c->pending.size() : (size_t)length;
        std::memcpy(buffer, c->pending.data(), n);
        c->pending.erase(0, n);
        return (int)n;
    }
    ssize_t n = ::recv(c->sock, buffer, (size_t)length, 0);
    if (n == 0) {
        errno = ECONNRESET;
        return -1;
    }
    return (int)n;
}

int zelkAtSecConnWrite(zelkat_connhandle_t conn, const void* buffer, int length)
{
    standin_conn* c = static_cast<standin_conn*>(conn);
    if (c == nullptr || buffer == nullptr)
        return -1;
    return (int)::send(c->sock, buffer, (size_t)length, MSG_NOSIGNAL);
}

int zelkAtSecConnClose(zelkat_connhandle_t* conn)
{
    if (conn == nullptr)
        return 24578;
    delete static_cast<standin_conn*>(*conn);
    *conn = nullptr;
    return 0;
}

int zelkAtSecConnCloseEx(zelkat_connhandle_t* conn, int) { return zelkAtSecConnClose(conn); }

int zelkAtDataPending(zelkat_connhandle_t conn)
{
    standin_conn* c = static_cast<standin_conn*>(conn);
    return c != nullptr ? (int)c->pending.size() : 0;
}

int zelkAtFree(void* block)
{
    std::free(block);
    return 0;
}

}  // extern "C"
