// Local-host authentication with the stand-in plug-ins of
// tests/standins/plugins: the plug-in sequence, and the local-host
// credential (made, stored, reused, renewed after a UUID or group change,
// handed out unstored for another principal). Credential tests run in a
// scratch root, since the host UUID lives under /etc and /.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "CredTestPki.h"
#include "TestSupport.h"
#include "UuidTestRoot.h"
#include "at_cert.h"
#include "at_localhost.h"
#include "at_memory.h"
#include "at_plugin_frame.h"
#include "at_protocol_attrs.h"
#include "at_protocol_logon.h"
#include "atconfig.h"
#include "atlocal_config.h"
#include "credmgr.h"
#include "hostuid.h"

namespace {

// The user-info records take plain char pointers, so literals need this cast. Nothing may write
// through the result, since changing a string literal is undefined.
char* c(const char* s)
{
    return const_cast<char*>(s);
}

// Both values are pasted in without escaping, so callers must pass text free of double quotes. The
// domain is left empty, and the tests expect the plug-in to supply it.
std::string command(const std::string& user, const std::string& password)
{
    return "<command=\"Authenticate\" username=\"" + user + "\" password=\"" + password + "\" domain=\"\">";
}

// The environment belongs to the whole process, so SetUp has to establish it again for each test
// and TearDown has to unload the plug-ins before another test picks its own directory.
class Plugins : public ::testing::Test {
protected:
    zebtest::TempDir tmp{"localhost"};
    std::string tried;
    void SetUp() override
    {
        // The overwrite flag matters: NoLocalhostPluginNoCredential points this variable at its
        // scratch directory and leaves it there, and the next SetUp has to replace that value.
        setenv("YUB_USE_LIBPATH", STANDIN_PLUGIN_DIR, 1);
        tried = tmp.file("tried");
        setenv("STANDIN_PLUGIN_TRIED", tried.c_str(), 1);
        // A group list set by an earlier test would otherwise replace the default "g1,g2" that
        // later tests compare with.
        unsetenv("STANDIN_PLUGIN_GROUPS");
        setup_plugins_lock();
    }
    void TearDown() override
    {
        unload_plugins_dlls();
        unsetenv("STANDIN_PLUGIN_TRIED");
        // OpenSSL's error queue belongs to the thread and outlives a test, so errors left by an
        // expected failure are dropped here.
        ERR_clear_error();
    }
    std::string triedNames()
    {
        std::string t = zebtest::readFile(tried);
        unlink(tried.c_str());
        return t;
    }
};

struct Verified {
    int rc;
    std::string user, domain, groups;
};

Verified verify(const char* sequence, const std::string& text)
{
    at_string_t u{nullptr, 0}, d{nullptr, 0}, g{nullptr, 0};
    // The call runs inside the initializer and fills u, d and g through their addresses. The three
    // strings start empty and are copied in afterwards.
    Verified v{at_localhost_verify(nullptr, nullptr, sequence, text.c_str(), &u, &d, &g), "", "", ""};
    // at_str may yield null for a string that was not filled, and building a std::string from null
    // is undefined, hence the test before each copy.
    v.user = at_str(&u) ? at_str(&u) : "";
    v.domain = at_str(&d) ? at_str(&d) : "";
    v.groups = at_str(&g) ? at_str(&g) : "";
    at_strfini(&u);
    at_strfini(&d);
    at_strfini(&g);
    return v;
}

// The domains the local host serves come from the "localhost" plug-in's
// list, last piece first.
TEST_F(Plugins, LocalDomainsInReverseListOrder)
{
    // Empty pieces count as names. "a,,b," splits into a, empty, b, empty, and comes back reversed
    // as empty, b, empty, a. An empty list is an error, while "!fail" reports status 0 with no
    // names.
    struct Case {
        const char* list;
        int status;
        std::vector<std::string> names;
    } cases[] = {
        {"a,b,c", 0, {"c", "b", "a"}},
        {"a,,b,", 0, {"", "b", "", "a"}},
        {"only", 0, {"only"}},
        {"", 0x6002, {}},
        {"!fail", 0, {}},   // a failing call hands out nothing
    };
    for (const Case& c : cases) {
        setenv("STANDIN_PLUGIN_DOMAINS", c.list, 1);
        zelkat_domaininfo_t* d = nullptr;
        int n = 0;
        EXPECT_EQ(get_domain_infos(nullptr, &d, &n), c.status) << c.list;
        std::vector<std::string> got;
        for (int i = 0; d && i < n; ++i) {
            EXPECT_STREQ(d[i].domaintype, "localhost");
            // A null name is recorded as an empty one, so the comparison below does not tell the
            // two apart.
            got.push_back(d[i].domainname ? d[i].domainname : "");
        }
        EXPECT_EQ(got, c.names) << c.list;
        at_free(d);
    }
    unsetenv("STANDIN_PLUGIN_DOMAINS");
}

// Display names come from the plug-in of the user's domain type; one
// without its own conversion shows the exported name unchanged.
TEST_F(Plugins, DisplayNameThroughThePlugin)
{
    // Only the address of this integer is used, as a handle that is not null. The call with a null
    // handle further down is expected to give 0x6002.
    int handle_stand_in = 0;
    zelkat_userinfo_t user{{c("localhost"), c("dom")}, c("alice"), nullptr};
    char* shown = nullptr;
    ASSERT_EQ(get_display_name(&handle_stand_in, &user, "alice@EXAMPLE", &shown), 0);
    EXPECT_STREQ(shown, "alice@EXAMPLE");
    at_free(shown);
    // at_free leaves the old address in the variable. Clearing it lets the check after the next
    // call show that a failure hands out no text.
    shown = nullptr;
    EXPECT_EQ(get_display_name(&handle_stand_in, &user, "", &shown), 0x6002);
    EXPECT_EQ(shown, nullptr);
    EXPECT_EQ(get_display_name(nullptr, &user, "alice", &shown), 0x6002);
    user.domain.domaintype = nullptr;
    EXPECT_EQ(get_display_name(&handle_stand_in, &user, "alice", &shown), 0x6002);
}

TEST_F(Plugins, TheFirstPluginThatVerifiesWins)
{
    Verified v = verify(AT_LOCALHOST_DEFAULT_SEQUENCE, command("alice", "secret"));
    EXPECT_EQ(v.rc, 0);
    EXPECT_EQ(v.user, "alice");
    EXPECT_EQ(v.domain, "standin.example");
    EXPECT_EQ(v.groups, "g1,g2");
    EXPECT_EQ(triedNames(), "pam\n");   // pam is tried before localhost
}

TEST_F(Plugins, SequenceOrderAndBlanks)
{
    // The tried field lists the plug-ins in the order they were asked, one per line, so each row
    // checks the order as well as the result.
    struct Case {
        const char* sequence;
        const char* user;
        int rc;
        const char* tried;
    };
    // The user "unknown-pam" is not known to pam, so the next plug-in is asked;
    // "unknown-localhost" works the same way for localhost. When none is left the result is
    // 0x600b, which a blank sequence gives too.
    const Case cases[] = {
        {"  localhost   pam  ", "unknown-localhost", 0, "localhost\npam\n"},
        {"pam localhost", "unknown-pam", 0, "pam\nlocalhost\n"},
        {"pam localhost", "unknown-pam", 0, "pam\nlocalhost\n"},
        // A plug-in that cannot be loaded (generic object: no server context,
        // 0x6002) lets the next one try.
        {"nosuch localhost", "alice", 0, "localhost\n"},
        {"nosuch", "alice", 0x6002, ""},
        {"   ", "alice", 0x600b, ""},
        {"pam", "unknown-pam", 0x600b, "pam\n"},
    };
    for (const Case& cs : cases) {
        EXPECT_EQ(verify(cs.sequence, command(cs.user, "secret")).rc, cs.rc) << cs.sequence << " " << cs.user;
        EXPECT_EQ(triedNames(), cs.tried) << cs.sequence << " " << cs.user;
    }
}

// Unlike an unknown user, a refusal is final. The default sequence would go on to localhost, so a
// record holding just pam shows that the refusal stopped it.
TEST_F(Plugins, ARejectedPasswordOrRefusedAccountEndsTheSequence)
{
    for (const char* password : {"wrong", "expired"}) {
        Verified v = verify(AT_LOCALHOST_DEFAULT_SEQUENCE, command("alice", password));
        EXPECT_EQ(v.rc, 0x600b) << password;
        EXPECT_EQ(v.user, "") << password;
        EXPECT_EQ(triedNames(), "pam\n") << password;
    }
}

// ---- the local-host credential -------------------------------------------------

struct Profile {
    // Declared first and therefore destroyed last: the directory is still there while the
    // destructor finalizes the credential manager and cleans up the configuration.
    zebtest::TempDir dir{"lhcprofile"};
    atconfig_t* cfg = nullptr;
    zelkat_credmgr_t cm{};
    // A constructor has no return value, so a failed set-up shows only here. Tests must check it
    // before they use cm or cfg.
    bool ok = false;
    Profile()
    {
        register_OIDs();
        at_string_t p{nullptr, 0};
        at_strinit(&p, (dir.path() + "/profile").c_str());
        cfg = atconfig_create_local_config(&p);
        at_strfini(&p);
        // The local-host store beside the profile, never the machine's.
        ok = cfg && credtest::setString(cfg, "LHCDirectory", dir.path() + "/lhc") == 0 &&
             zelkat_credmgr_t_initialize(&cm, cfg, nullptr) == 0;
    }
    ~Profile()
    {
        // cm starts zeroed, so a null method means initialization was never reached. The manager
        // is finalized before the configuration it was given is cleaned up.
        if (cm.method)
            cm.method->finalize(&cm);
        if (cfg)
            atconfig_localconfig_cleanup(cfg);
    }
    // Counts the certificate chains the manager finds for this user. A failed lookup also counts
    // as 0, so a result of 0 means nothing could be fetched.
    int stored(const char* user, const char* domain)
    {
        zelkat_userinfo_t u{{c("localhost"), c(domain)}, c(user), nullptr};
        STACK_OF_STACK_OF_X509* list = nullptr;
        zelkat_userinfo_t* uout = nullptr;
        int rc = cm.method->get_credentials(&cm, &u, nullptr, &list, &uout, 0);
        int n = rc == 0 && list ? sk_STACK_OF_X509_num(list) : 0;
        sk_STACK_OF_STACK_OF_X509_free(list);
        at_free(uout);
        ERR_clear_error();
        return n;
    }
};

struct Logon {
    int rc;
    std::string pem;
};

// A null user asks for the process's own principal: neither user info nor a command is passed on.
// Otherwise the name and password are first turned into a command.
Logon logon(Profile& p, const char* user, const char* password)
{
    zelkat_userinfo_t u{{c("localhost"), nullptr}, c(user), c(password)};
    zelkat_authinfo1_t info{};
    info.userinfo = &u;
    at_protocol_cmd_t* cmd = nullptr;
    // The value -1 marks a command that could not be built, as distinct from a status returned by
    // the validation itself.
    if (user && fill_auth_cmd(&u, &cmd) != 0)
        return {-1, ""};
    zelkat_credential_t out = nullptr;
    // Braced initializers are evaluated from left to right, so out is read only after the
    // validation has had the chance to set it.
    Logon l{at_localhost_validate(nullptr, user ? &info : nullptr, cmd, &p.cm, &out), out ? out : ""};
    at_protocol_cmd_free(cmd);
    at_free(out);
    return l;
}

// Returns the first certificate in the text, or null if there is none; the caller frees it. The
// BIO reads straight from pem, which has to stay alive until the parse is done.
X509* parse(const std::string& pem)
{
    BIO* b = BIO_new_mem_buf(pem.data(), int(pem.size()));
    X509* x = PEM_read_bio_X509(b, nullptr, nullptr, nullptr);
    BIO_free(b);
    return x;
}

// Takes one of the certificate's text readers and turns a failure or a null string into "(none)",
// so that a comparison fails visibly instead of touching null.
std::string ext(int (*reader)(const X509*, at_string_t*), X509* x)
{
    at_string_t s{nullptr, 0};
    std::string t = reader(x, &s) == 0 && at_str(&s) ? at_str(&s) : "(none)";
    at_strfini(&s);
    return t;
}

// The text is copied before it is released, and it is released before its handle is terminated. An
// empty result means no UUID could be read.
std::string hostUuid()
{
    void* h = nullptr;
    uuid_initialize(nullptr, 0, &h);
    char* s = nullptr;
    int n = 0;
    std::string t = get_os_uuid_str(h, &s, &n) == 0 && s ? s : "";
    uuid_free(h, s);
    uuid_terminate(h);
    return t;
}

void newHostUuid()
{
    void* h = nullptr;
    uuid_initialize(nullptr, 0, &h);
    os_uuid_t* u = nullptr;
    EXPECT_EQ(create_os_uuid(h, &u, 1), 0);
    uuid_free(h, u);
    uuid_terminate(h);
}

TEST_F(Plugins, TheProcessPrincipalGetsAStoredSelfIssuedCredential)
{
    // The body is a lambda, so a failing ASSERT leaves only the lambda and not the test function.
    uuidtest::inScratchRoot([&] {
        Profile p;
        ASSERT_TRUE(p.ok);
        Logon first = logon(p, nullptr, nullptr);
        ASSERT_EQ(first.rc, 0);
        X509* x = parse(first.pem);
        ASSERT_NE(x, nullptr);
        at_string_t s{nullptr, 0};
        get_subject_name(x, &s);
        EXPECT_STREQ(at_str(&s), "/CN=root/OU=standin.example/O=localhost");
        at_strfini(&s);
        EXPECT_EQ(X509_NAME_cmp(X509_get_subject_name(x), X509_get_issuer_name(x)), 0);
        EXPECT_EQ(ext(get_cert_type, x), "localbroker");
        EXPECT_EQ(ext(get_groups, x), "g1,g2");
        std::string uuid = hostUuid();
        EXPECT_FALSE(uuid.empty());   // made by the logon
        EXPECT_EQ(ext(get_uuid_name, x), uuid);
        // Subject and issuer are the same and the certificate's own key verifies it, yet it must
        // not pass as a certificate authority.
        EXPECT_EQ(X509_check_ca(x), 0);
        EXPECT_EQ(X509_verify(x, X509_get0_pubkey(x)), 1);
        int days = 0, secs = 0;
        ASSERT_EQ(ASN1_TIME_diff(&days, &secs, X509_get0_notBefore(x), X509_get0_notAfter(x)), 1);
        // The span is 2920 days of 86400 seconds, which is 252288000, plus 4500 seconds.
        EXPECT_EQ(long(days) * 86400 + secs, 252292500L);
        X509_free(x);
        EXPECT_EQ(p.stored("root", "standin.example"), 1);

        std::string file = "/tmp/lhc.pem";
        ASSERT_TRUE(zebtest::writeFile(file, first.pem));
        std::string out;
        // With -partial_chain the certificate found in the CA file is itself accepted as the trust
        // anchor, so the same file serves as both anchor and subject.
        EXPECT_EQ(zebtest::runProgram({"openssl", "verify", "-partial_chain", "-CAfile", file, file}, &out), 0) << out;

        // The same principal again: the stored credential.
        EXPECT_EQ(logon(p, nullptr, nullptr).pem, first.pem);

        // Other groups: a new credential, stored in place of the old.
        setenv("STANDIN_PLUGIN_GROUPS", "g3", 1);
        Logon regrouped = logon(p, nullptr, nullptr);
        ASSERT_EQ(regrouped.rc, 0);
        EXPECT_NE(regrouped.pem, first.pem);
        // Getting the regrouped credential back, and not a third one, shows that it was stored and
        // is now the one found.
        EXPECT_EQ(logon(p, nullptr, nullptr).pem, regrouped.pem);

        // A new host UUID: a new credential again.
        newHostUuid();
        Logon moved = logon(p, nullptr, nullptr);
        ASSERT_EQ(moved.rc, 0);
        EXPECT_NE(moved.pem, regrouped.pem);
        X509* y = parse(moved.pem);
        EXPECT_EQ(ext(get_uuid_name, y), hostUuid());
        X509_free(y);
    });
}

// The clock hook is a plain function without an argument for state, so the time it reports has to
// live in a global.
time_t g_now = 1893456000;
time_t testClock()
{
    return g_now;
}

// A stored credential past its end (beyond the profile's tolerance) is not
// handed out again.
TEST_F(Plugins, AnExpiredCredentialIsReplaced)
{
    uuidtest::inScratchRoot([&] {
        // The test clock has to be in place before the first logon, because the expected end of
        // the certificate is worked out from g_now.
        at_cert_set_clock(testClock);
        Profile p;
        ASSERT_TRUE(p.ok);
        g_now = 1893456000;
        Logon first = logon(p, nullptr, nullptr);
        ASSERT_EQ(first.rc, 0);
        // Validity begins 4500 seconds before the moment of issue, so the end is counted from that
        // earlier start.
        time_t end = g_now - 4500 + AT_LHC_VALIDITY;

        at_string_t section{nullptr, 0}, name{nullptr, 0};
        at_strinit(&section, CREDMGR_SECTION);
        at_strinit(&name, "ValidAfterExpiry");
        // The tolerance of 7200 seconds is set after the manager was initialized, and the logons
        // below still have to honour it.
        ASSERT_EQ(atconfig_set_integer_value_rec(p.cfg, nullptr, &section, &name, 7200), 0);
        at_strfini(&section);
        at_strfini(&name);

        g_now = end + 3600;   // within the tolerance
        EXPECT_EQ(logon(p, nullptr, nullptr).pem, first.pem);
        // One second past the tolerance: 7201 is more than 7200, whereas the 3600 tried above was
        // still inside it.
        g_now = end + 7201;
        Logon renewed = logon(p, nullptr, nullptr);
        ASSERT_EQ(renewed.rc, 0);
        EXPECT_NE(renewed.pem, first.pem);
        at_cert_set_clock(nullptr);
    });
}

TEST_F(Plugins, AnotherUsersCredentialIsHandedOutButNotStored)
{
    uuidtest::inScratchRoot([&] {
        Profile p;
        ASSERT_TRUE(p.ok);
        Logon l = logon(p, "alice", "secret");
        ASSERT_EQ(l.rc, 0);
        X509* x = parse(l.pem);
        ASSERT_NE(x, nullptr);
        at_string_t s{nullptr, 0};
        get_subject_name(x, &s);
        EXPECT_STREQ(at_str(&s), "/CN=alice/OU=standin.example/O=localhost");
        at_strfini(&s);
        X509_free(x);
        EXPECT_EQ(p.stored("alice", "standin.example"), 0);

        // A rejected password must leave the output pointer null, which logon reports as empty
        // text.
        Logon wrong = logon(p, "alice", "nope");
        EXPECT_EQ(wrong.rc, 0x600b);
        EXPECT_EQ(wrong.pem, "");
    });
}

TEST_F(Plugins, NoLocalhostPluginNoCredential)
{
    // The scratch directory holds no plug-ins, so every load fails. The path is changed before the
    // first logon, when a plug-in is first needed.
    setenv("YUB_USE_LIBPATH", tmp.path().c_str(), 1);
    Profile p;
    ASSERT_TRUE(p.ok);
    // The generic object cannot name the process's principal.
    EXPECT_EQ(logon(p, nullptr, nullptr).rc, 0x6002);
}

} // namespace
