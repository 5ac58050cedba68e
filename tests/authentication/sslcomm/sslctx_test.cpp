// Contexts of a handle: their settings, the cipher list from the
// configuration, the data slots, stored session texts and the trust
// refresh decision.
#include "at_log.h"
#include "at_memory.h"
#include "atssl_config.h"
#include "sslcomm_status.h"
#include "SslTestEnv.h"

using namespace ssltest;

namespace {

// test_clock() reads this variable at each call, so a test moves time by assigning to it. The
// value outlives a test, which is why SetUp() sets it back.
time_t g_now = 1893456000;
time_t test_clock() { return g_now; }

class SslCtxTest : public SslPairFixture {
protected:
    void SetUp() override
    {
        SslPairFixture::SetUp();
        g_now = 1893456000;
        at_cert_set_clock(test_clock);
    }
};

TEST_F(SslCtxTest, ContextSettings)
{
    SSL_CTX* ctx = sslctxhandler_getctxobject(client);
    ASSERT_NE(ctx, nullptr);
    const uint64_t opts = SSL_CTX_get_options(ctx);
    EXPECT_TRUE(opts & SSL_OP_NO_TICKET) << "tickets stay off until a session cache is built";
    EXPECT_TRUE(opts & SSL_OP_NO_ENCRYPT_THEN_MAC) << "a handed-over record layer is MAC-then-encrypt";
    EXPECT_EQ(SSL_CTX_get_min_proto_version(ctx), TLS1_VERSION);
    EXPECT_EQ(SSL_CTX_get_max_proto_version(ctx), TLS1_2_VERSION);
    EXPECT_EQ(SSL_CTX_get_verify_mode(ctx), SSL_VERIFY_NONE);
    // OpenSSL keeps the callback apart from the mode, so it is registered here although the mode
    // asks for no verification.
    EXPECT_EQ(SSL_CTX_get_verify_callback(ctx), &verify_callback);
    EXPECT_EQ(SSL_CTX_get_session_cache_mode(ctx), SSL_SESS_CACHE_OFF);
    // The default cipher list was written back to the configuration.
    Str ciphers;
    // The fourth argument tells the type of the output: 0 reads a string, 1 an int.
    ASSERT_EQ(atssl_get_keyval(client, "SSL", "SSLCipherSuite", 0, &ciphers.s), 0);
    EXPECT_EQ(ciphers.str(), "HIGH:MEDIUM:!eNULL:!aNULL:!SSLv2");
    SSL_CTX_free(ctx);
}

TEST_F(SslCtxTest, CipherListTheLibraryCannotUseFailsTheContext)
{
    ASSERT_EQ(set_str(client, "SSL", "SSLCipherSuite", "NO-SUCH-CIPHER"), 0);
    EXPECT_EQ(sslctxhandler_getctxobject(client), nullptr);
    // The rejected cipher list leaves its error in OpenSSL's per-thread queue, where a later call
    // could be blamed for it.
    ERR_clear_error();
    // A later change affects contexts made afterwards.
    ASSERT_EQ(set_str(client, "SSL", "SSLCipherSuite", "AES128-SHA"), 0);
    SSL_CTX* ctx = sslctxhandler_getctxobject(client);
    ASSERT_NE(ctx, nullptr);
    SSL_CTX_free(ctx);
}

TEST_F(SslCtxTest, DataSlots)
{
    EXPECT_EQ(sslutl_get_at_data_index(0), 0);
    for (int which : {1, 2, 3})
        EXPECT_GE(sslutl_get_at_data_index(which), 0) << which;
    EXPECT_EQ(sslutl_get_at_data_index(4), -1);
    // A second registration would hand out a new index, so an equal number shows that the slot was
    // remembered.
    const int first = sslutl_get_at_data_index(1);
    EXPECT_EQ(sslutl_get_at_data_index(0), 0);
    EXPECT_EQ(sslutl_get_at_data_index(1), first) << "registered once";
}

// Makes the PEM text of a TLS 1.2 session without any handshake, with its creation time and
// lifetime chosen by the caller.
std::string session_text(time_t created, long timeout)
{
    SSL_SESSION* s = SSL_SESSION_new();
    const unsigned char id[4] = {1, 2, 3, 4}, master[48] = {7};
    SSL_SESSION_set1_id(s, id, sizeof id);
    SSL_SESSION_set1_master_key(s, master, sizeof master);
    SSL_SESSION_set_protocol_version(s, TLS1_2_VERSION);
    SSL_CTX* ctx = SSL_CTX_new(TLS_method());
    SSL* ssl = SSL_new(ctx);
    // OpenSSL does not encode a session that has no cipher. The lookup takes the two-byte wire id
    // and needs an SSL only for its method; the cipher found is static and outlives it.
    SSL_SESSION_set_cipher(s, SSL_CIPHER_find(ssl, reinterpret_cast<const unsigned char*>("\x00\x2f")));
    SSL_free(ssl);
    SSL_CTX_free(ctx);
    SSL_SESSION_set_time(s, long(created));
    SSL_SESSION_set_timeout(s, timeout);
    BIO* b = BIO_new(BIO_s_mem());
    PEM_write_bio_SSL_SESSION(b, s);
    char* d = nullptr;
    // d points into the BIO's own buffer, so the text is copied before BIO_free.
    long n = BIO_get_mem_data(b, &d);
    std::string out(d, size_t(n));
    BIO_free(b);
    SSL_SESSION_free(s);
    return out;
}

TEST_F(SslCtxTest, StoredSessionTexts)
{
    // Made 7200 seconds ago with a lifetime of 3600, so it ran out 3600 seconds ago.
    std::string old = session_text(g_now - 7200, 3600);
    zelkat_session_t* rec = nullptr;
    EXPECT_EQ(sslutl_get_session_t(&old[0], &rec, nullptr, SSLUTL_REFUSE_EXPIRED), 0x607f);
    EXPECT_EQ(rec, nullptr);
    // Without SSLUTL_REFUSE_EXPIRED the same expired text is parsed.
    ASSERT_EQ(sslutl_get_session_t(&old[0], &rec, nullptr, 0), 0);
    // The record points into the caller's buffer and holds no copy, so old must live as long as
    // rec.
    EXPECT_EQ(rec->text, &old[0]);
    EXPECT_EQ(rec->session_id_len, 4);
    EXPECT_EQ(rec->session_id[3], 4);
    EXPECT_EQ(rec->time, int(g_now - 7200));
    EXPECT_EQ(rec->timeout, 3600);
    EXPECT_EQ(rec->peer_credential, nullptr);
    EXPECT_EQ(rec->next, nullptr);
    // A second record chained to the first goes with it.
    zelkat_session_t* child = nullptr;
    std::string fresh = session_text(g_now, 3600);
    // Passing rec as the parent ties child to it; child must not be freed by itself.
    ASSERT_EQ(sslutl_get_session_t(&fresh[0], &child, &rec, SSLUTL_REFUSE_EXPIRED), 0);
    at_free(rec);

    SSL_SESSION* s = nullptr;
    // Text that holds no session and text that is null or empty give different codes: 0x6079 and
    // 0x6002.
    EXPECT_EQ(sslutl_get_session("no session here", -1, &s), 0x6079);
    EXPECT_EQ(sslutl_get_session(nullptr, -1, &s), 0x6002);
    char empty[] = "";
    EXPECT_EQ(sslutl_get_session_t(empty, &rec, nullptr, 0), 0x6002);
}

TEST_F(SslCtxTest, TrustRefreshIsDueAfterItsInterval)
{
    EXPECT_EQ(chk_refresh(client), 0) << "no settings: no refresh";
    ASSERT_EQ(set_str(client, "TrustRefresh", "PrimaryBrokerHost", "broker.example"), 0);
    // The section's name ends in the value of PrimaryBrokerHost; the two must agree for the
    // settings to be found.
    const char* section = "TrustRefresh\\broker.example";
    ASSERT_EQ(set_int(client, section, "AutoRefresh", 1), 0);
    ASSERT_EQ(set_int(client, section, "RefreshInterval", 3600), 0);
    struct Case {
        long ago;
        int expect;
    } cases[] = {{3601, 1}, {600, 0}};
    // With an interval of 3600, a refresh 3601 seconds ago makes the next one due and one 600
    // seconds ago does not.
    for (const Case& k : cases) {
        SCOPED_TRACE(k.ago);
        // Despite its name this key holds a point in time, not a length.
        ASSERT_EQ(set_int(client, section, "LastRefreshInterval", int(g_now - k.ago)), 0);
        EXPECT_EQ(chk_refresh(client), k.expect);
    }
}

} // namespace
