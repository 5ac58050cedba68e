// The HTTP client over a secure connection of the authentication library:
// the daemon credential is presented, the peer must present one that the
// library verifies, and after the handshake the peer must be the expected
// business-services cluster.
#pragma once

#include <string>

#include "HTTPClient.h"
#include "zelkat_public_types.h"

class HTTPClientTulAT : public HTTPClient {
public:
    // The domain and type of every business-services daemon's credential.
    static const char* const PEER_DOMAIN;
    static const char* const PEER_TYPE;

    // zeb.conf's key for the client deadline, in seconds.
    static const char* const DEADLINE_KEY;

    // The deadline is the host configuration's setting (DEADLINE_KEY;
    // absent, 0 or not a number: 300 seconds).
    HTTPClientTulAT(const char* uri, zelkat_credential_t* cred);

    void do_ssl_connect() override;
    void do_ssl_close() override;
    int ssl_write(const void* buf, unsigned len) override;
    int ssl_read(void* buf, unsigned len) override;
    ~HTTPClientTulAT() override;
    bool write_needed() override;

    // The cluster whose daemon must answer: its uuid, or none for any
    // cluster identity of the business-services domain (the default).
    void expect_peer(const char* cluster_uuid);
    const std::string& expected_peer() const { return m_expected; }

private:
    // Null when the handshake's peer credential names the expected cluster;
    // else the reason.
    const char* peer_mismatch();
    void handshake_failed(int rc, const char* reason);

    zelkat_credential_t* m_cred;
    zelkat_connhandle_t session;
    zelkat_credential_t peercred;
    bool wnsc;
    bool rnsc;
    std::string m_expected;
    std::string m_reason;
};
