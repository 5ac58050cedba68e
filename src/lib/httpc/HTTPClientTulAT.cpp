/*
 * Runs the secure handshake of one HTTP client and decides whether the peer that answered is the
 * expected one. While the state is SSL_CONNECTING, do_ssl_connect can be called again and again;
 * each call records which direction the handshake waits for, and write_needed reports that to the
 * poll. When the library reports success, peer_mismatch must still accept the peer's credential
 * before the state becomes SSL_CONNECTED. After that ssl_read and ssl_write work on the session
 * the handshake set up.
 */
#include "HTTPClientTulAT.h"

#include <errno.h>
#include <strings.h>
#include <unistd.h>

#include <cstring>

#include "HostConfig.h"
#include "Log.h"
#include "zelkat_api.h"

namespace {
// Results of the client handshake that ask to be called again.
const int HANDSHAKE_WANTS_READ = 28689;
const int HANDSHAKE_WANTS_WRITE = 28690;
}  // namespace

const char* const HTTPClientTulAT::PEER_DOMAIN = "zeb_domain";
const char* const HTTPClientTulAT::PEER_TYPE = "tul";
const char* const HTTPClientTulAT::DEADLINE_KEY = "HTTP_CLIENT_TIMEOUT";

namespace {
// The business-services domain, plain or qualified by the broker that
// issued the credential ("zeb_domain@<broker>"), as the access list names it.
bool is_peer_domain(const char* domain)
{
    const size_t n = strlen(HTTPClientTulAT::PEER_DOMAIN);
    if (strncasecmp(domain, HTTPClientTulAT::PEER_DOMAIN, n) != 0)
        return false;
    // What follows the prefix decides: "zeb_domain" and "zeb_domain@b" match, "zeb_domain2" and a
    // bare "zeb_domain@" do not. The byte after the @ is read only when the @ is there, so the
    // test stays within the string.
    return domain[n] == '\0' || (domain[n] == '@' && domain[n + 1] != '\0');
}
}  // namespace

HTTPClientTulAT::HTTPClientTulAT(const char* uri, zelkat_credential_t* cred)
    : HTTPClient(uri), m_cred(cred), session(nullptr), peercred(nullptr), wnsc(true), rnsc(true)
{
    // An absent key reads as all bits set, a value that is not a number as 0.
    u32 seconds = HostConfig::instance()->get_unsigned_value(DEADLINE_KEY);
    if (seconds != 0 && seconds != 0xFFFFFFFFu)
        set_deadline(seconds);
}

HTTPClientTulAT::~HTTPClientTulAT()
{
    if (session != nullptr)
        zelkAtSecConnClose(&session);
    if (peercred != nullptr)
        zelkAtFree(peercred);
}

void HTTPClientTulAT::expect_peer(const char* cluster_uuid) { m_expected = cluster_uuid != nullptr ? cluster_uuid : ""; }

bool HTTPClientTulAT::write_needed()
{
    // During the handshake the library's last answer counts. After a wait for input this is false,
    // so a socket that is writable all along does not wake the poll for nothing.
    if (m_state == SSL_CONNECTING)
        return wnsc;
    return HTTPClient::write_needed();
}

const char* HTTPClientTulAT::peer_mismatch()
{
    zelkat_credential_details_t* d = nullptr;
    zelkat_handle_t h = HostConfig::instance()->sec_handle;
    if (peercred == nullptr || zelkAtExtractInfo(h, peercred, &d) != 0 || d == nullptr || d->userinfo == nullptr) {
        zelkAtFree(d);
        return "The peer's credential cannot be read";
    }
    const zelkat_userinfo_t* u = d->userinfo;
    const char* type = u->domain.domaintype;
    const char* domain = u->domain.domainname;
    const char* user = u->name;
    bool ok = type != nullptr && domain != nullptr && user != nullptr && user[0] != '\0' &&
              strcasecmp(type, PEER_TYPE) == 0 && is_peer_domain(domain) &&
              (m_expected.empty() || strcasecmp(user, m_expected.c_str()) == 0);
    if (!ok) {
        // Built before d is freed, since type, domain and user point into it. The text is kept in
        // m_reason because the caller gets a pointer to it.
        m_reason = std::string("The peer is ") + (type != nullptr ? type : "-") + " " + (domain != nullptr ? domain : "-") +
                   " " + (user != nullptr ? user : "-") + ", not " +
                   (m_expected.empty() ? std::string("a business-services cluster") : "cluster " + m_expected);
    }
    zelkAtFree(d);
    return ok ? nullptr : m_reason.c_str();
}

void HTTPClientTulAT::handshake_failed(int rc, const char* reason)
{
    // Saved first, because closing the session and the socket can change errno before it is
    // logged.
    int e = errno;
    do_ssl_close();
    ZEB_LOG(SEV_ERR, 25, 32224, "Secure connect to %s failed. %s", m_addr, reason != nullptr ? reason : std::strerror(e));
    ZEB_DBG(DBG_NETWORK1, "URI is '%s',pointer is '%p'. SSL connect failed %d %d", m_uri, (void*)this, rc, e);
    m_state = FAILED;
}

void HTTPClientTulAT::do_ssl_connect()
{
    if (m_state != SSL_CONNECTING)
        return;
    ZEB_DBG(DBG_NETWORK1, "[uri=%s, ptr=%p]Attempting secure handshake on socket %d", m_uri, (void*)this, m_sock);
    wnsc = rnsc = false;
    // Read through the pointer at each step, so a credential replaced in the host configuration is
    // the one presented next. Without a pointer the library gets a null credential.
    zelkat_credential_t cred = m_cred != nullptr ? *m_cred : nullptr;
    int rc = zelkAtSecConnConnectEx(HostConfig::instance()->sec_handle, m_sock, cred, ZELKAT_COMM_VERIFY_ENCRYPT,
                                    nullptr, 0, &session, &peercred);
    if (rc == 0) {
        const char* mismatch = peer_mismatch();
        if (mismatch != nullptr) {
            // The handshake itself succeeded here, so rc is 0 and the mismatch text is logged
            // instead of an errno text.
            handshake_failed(rc, mismatch);
            return;
        }
        m_state = SSL_CONNECTED;
    } else if (rc == HANDSHAKE_WANTS_READ) {
        rnsc = true;
    } else if (rc == HANDSHAKE_WANTS_WRITE) {
        wnsc = true;
    } else {
        handshake_failed(rc, nullptr);
    }
}

void HTTPClientTulAT::do_ssl_close()
{
    if (session != nullptr)
        zelkAtSecConnClose(&session);
    close_socket();
}

int HTTPClientTulAT::ssl_read(void* buf, unsigned len) { return zelkAtSecConnRead(session, buf, (int)len); }

int HTTPClientTulAT::ssl_write(const void* buf, unsigned len) { return zelkAtSecConnWrite(session, buf, (int)len); }
