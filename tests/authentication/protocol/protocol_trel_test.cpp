// Port-exchange resolution of broker records against a profile's
// "BrokerTRELConfig" settings.
#include <gtest/gtest.h>

#include <string>

#include <openssl/err.h>

#include "CredTestPki.h"
#include "TestSupport.h"
#include "at_protocol_trel.h"
#include "atconfig.h"
#include "atlocal_config.h"
#include "credmgr.h"

namespace {

// Owns an at_string_t for the length of a scope. Copying one would leave two destructors releasing
// the same data, so it is passed on by the address of its s member.
struct S {
    at_string_t s{nullptr, 0};
    explicit S(const std::string& v = "") { at_strinit(&s, v.c_str()); }
    ~S() { at_strfini(&s); }
    std::string str() const { return s.data ? s.data : ""; }
};

class Trel : public ::testing::Test {
protected:
    zebtest::TempDir dir{"trel"};
    atconfig_t* cfg = nullptr;
    zelkat_credmgr_t cm{};

    void SetUp() override
    {
        S p(dir.path() + "/profile");
        cfg = atconfig_create_local_config(&p.s);
        ASSERT_NE(cfg, nullptr);
        // The local-host store beside the profile, never the machine's.
        ASSERT_EQ(credtest::setString(cfg, "LHCDirectory", dir.path() + "/lhc"), 0);
        // The store directory has to be set before this call, so that the manager starts with it
        // already in the profile.
        ASSERT_EQ(zelkat_credmgr_t_initialize(&cm, cfg, nullptr), 0);
    }
    void TearDown() override
    {
        // Reverse order of SetUp: the manager was initialized on the configuration, so it is
        // finalized while that still exists.
        cm.method->finalize(&cm);
        atconfig_localconfig_cleanup(cfg);
        ERR_clear_error();
    }
    // Writes the port and service id either into BrokerTRELConfig itself, which holds the
    // defaults, or into a subsection named after the host, as in BrokerTRELConfig\brk.example.
    void settings(const std::string& sub, int port, const std::string& id)
    {
        std::string path = std::string(CREDMGR_SECTION) + "\\BrokerTRELConfig" + (sub.empty() ? "" : "\\" + sub);
        S p(path), portName("TRELPort"), idName("TRELServiceID"), idValue(id);
        ASSERT_EQ(atconfig_set_integer_value_rec(cfg, nullptr, &p.s, &portName.s, port), 0);
        ASSERT_EQ(atconfig_set_string_value_rec(cfg, nullptr, &p.s, &idName.s, &idValue.s), 0);
    }

    struct Result {
        int rc;
        std::string host;
        int port;
        std::string id;
    };
    // A null host together with port 0 means no broker at all, and get_trel_info then gets a null
    // pointer. The port starts at -1, so a result of 0 shows that the call stored it.
    Result resolve(const char* host, int port)
    {
        zelkat_brokerinfo_t b{const_cast<char*>(host), port};
        S h, id;
        int p = -1;
        int rc = get_trel_info(&cm, host || port ? &b : nullptr, &h.s, &p, &id.s);
        return {rc, h.str(), p, id.str()};
    }
};

// The text splits at its exclamation marks into host, port and service id. The configured 1556
// must not replace the 5000 from the text.
TEST_F(Trel, AHostTextNamingThePortExchangeNeedsNoSettings)
{
    settings("", 1556, "fromconfig");
    Result r = resolve("brk.example!5000!svc", 0);
    EXPECT_EQ(r.rc, 0);
    EXPECT_EQ(r.host, "brk.example");
    EXPECT_EQ(r.port, 5000);
    EXPECT_EQ(r.id, "svc");
}

// Any settings for the host are passed over once the broker has its own port. The output is the
// port of the exchange and not the broker's, so direct is reported as 0 with an empty id, and 2821
// does not appear.
TEST_F(Trel, APlainHostWithAPortIsDirect)
{
    settings("brk.example", 1556, "perhost");
    Result r = resolve("brk.example", 2821);
    EXPECT_EQ(r.rc, 0);
    EXPECT_EQ(r.host, "brk.example");
    EXPECT_EQ(r.port, 0);
    EXPECT_EQ(r.id, "");
}

TEST_F(Trel, APlainHostWithoutPortReadsItsSectionThenTheDefault)
{
    settings("", 1700, "default");
    Result r = resolve("brk.example", 0);
    EXPECT_EQ(r.rc, 0);
    EXPECT_EQ(r.host, "brk.example");
    EXPECT_EQ(r.port, 1700);
    EXPECT_EQ(r.id, "default");

    // The default section is still present here, so the change from 1700 to 1800 shows that the
    // host's own section wins.
    settings("brk.example", 1800, "perhost");
    r = resolve("brk.example", 0);
    EXPECT_EQ(r.port, 1800);
    EXPECT_EQ(r.id, "perhost");
    // Another host falls back to the default.
    r = resolve("other.example", 0);
    EXPECT_EQ(r.port, 1700);
    EXPECT_EQ(r.id, "default");
}

TEST_F(Trel, WithoutBrokerOrSettings)
{
    // This has to run before the settings are written, as it checks the outcome with none present.
    Result r = resolve(nullptr, 0);
    EXPECT_EQ(r.rc, 0);   // no settings: a direct connection
    EXPECT_EQ(r.port, 0);
    EXPECT_EQ(r.id, "");
    settings("", 1700, "default");
    r = resolve(nullptr, 0);
    EXPECT_EQ(r.port, 1700);
    EXPECT_EQ(r.id, "default");
    // An empty host text reads the default section and stays empty.
    r = resolve("", 0);
    EXPECT_EQ(r.port, 1700);
    EXPECT_EQ(r.host, "");
}

TEST_F(Trel, Refusals)
{
    // A text with an exclamation mark must have all three parts and a numeric port. It is not
    // taken as a plain host name when it falls short.
    EXPECT_EQ(resolve("brk!5000", 0).rc, 0x6002);
    EXPECT_EQ(resolve("brk!x!svc", 0).rc, 0x6002);
    S h, id;
    int port = 0;
    zelkat_brokerinfo_t b{const_cast<char*>("brk"), 0};
    EXPECT_EQ(get_trel_info(nullptr, &b, &h.s, &port, &id.s), 0x6002);
    EXPECT_EQ(get_trel_info(&cm, &b, nullptr, &port, &id.s), 0x6002);
    EXPECT_EQ(get_trel_info(&cm, &b, &h.s, nullptr, &id.s), 0x6002);
    const char* data = nullptr;
    int flags = 0;
    ERR_peek_last_error_data(&data, &flags);
    // Peeking returns the newest entry, so this is the message of the last call above, the one
    // without a port pointer.
    EXPECT_STREQ(data, "credmgr or trel_port or service_id or hoststr NULL");
}

} // namespace
