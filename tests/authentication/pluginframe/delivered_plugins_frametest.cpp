// The delivered plug-ins (libpamgate, libhostpass) through the library's
// plug-in frame, in a child that sees pam_wrapper, nss_wrapper and a
// private /etc: the objects of "pam" and "localhost", password checks and
// group lists through the dispatchers, the process's principal, and the
// stop that unmaps both libraries.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <stdlib.h>

#include <string>

#include <openssl/err.h>

#include "LogRecorder.h"
#include "PluginEnv.h"
#include "PluginFixtures.h"
#include "at_memory.h"
#include "at_msgpacket.h"
#include "at_plugin_frame.h"
#include "at_localhost.h"
#include "at_records.h"

namespace {

using namespace plugintest;

SystemFiles frameSystem()
{
    SystemFiles f = baseSystem();
    f.etcGroup = "root:x:0:\nusers:x:100:\n";
    auto days = [](long d) { return std::to_string(today() + d); };
    f.shadow = "alice:" + hashOf("alice-pw") + ":" + days(-10) + ":0:99999:7:::\n"
               "bob:" + hashOf("bob-pw") + ":" + days(-10) + ":0:99999:7:::\n"
               "dave:" + hashOf("dave-pw") + ":" + days(-10) + ":0:99999:7::" + days(-1) + ":\n";
    f.pamLogin = "auth required " + pamMatrixPath() + " passdb=PAMPASSWD\n"
                 "account required " + testModulePath() + " newtok=bob acctexp=dave\n";
    f.pamPasswd = "alice:alice-pw:login\nbob:bob-pw:login\ndave:dave-pw:login\n";
    return f;
}

TEST(DeliveredPlugins, ThroughTheFrame)
{
    EXPECT_EQ(runInSystem("FrameChild.*", frameSystem()), 0);
}

std::string stream(const std::string& user, const std::string& password)
{
    return "<command=\"Authenticate\" username=\"" + user + "\" password=\"" + password + "\" domain=\"\">";
}

struct Check {
    int result = -1;
    std::string user, domain, groups;
};

// One password check as the local-host validation makes it: the generic
// client object hands the prepared command text on, the plug-in verifies it.
Check verify(const char* type, const std::string& text)
{
    Check c;
    authenticate_t* client = get_authenticate_t("generic-client", nullptr);
    authenticate_t* server = get_authenticate_t(type, nullptr);
    EXPECT_STREQ(server ? server->name : "", type);
    at_msgpacket_t* token = at_msgpacket_new(5, 0);
    at_msgpacket_t* reply = at_msgpacket_new(5, 0);
    token->ops->set_data(token, text.data(), int(text.size()));
    reply->ops->set_data(reply, text.data(), int(text.size()));
    c.result = generate_client_context(client, reply, token);
    if (c.result == 0)
        c.result = generate_server_context(server, nullptr, token, reply);
    int complete = 0;
    is_operation_complete(server, &complete);
    if (c.result == 0 && complete) {
        at_string_t s{nullptr, 0};
        if (get_user_information(server, &s) == 0)
            c.user = at_str(&s);
        at_strfini(&s);
        if (get_domain_information(server, &s) == 0)
            c.domain = at_str(&s);
        at_strfini(&s);
        if (get_prpl_groups(server, &s) == 0)
            c.groups = at_str(&s) ? at_str(&s) : "";
        at_strfini(&s);
    }
    at_msgpacket_delete(token);
    at_msgpacket_delete(reply);
    auth_finalize(&client);
    auth_finalize(&server);
    return c;
}

bool mapped(const char* path)
{
    void* h = dlopen(path, RTLD_NOW | RTLD_NOLOAD);
    if (h)
        dlclose(h);
    return h != nullptr;
}

class FrameChild : public ::testing::Test {
protected:
    void SetUp() override
    {
        PLUGINTEST_CHILD_ONLY();
        setenv("YUB_USE_LIBPATH", PLUGIN_DIR, 1);
        ASSERT_EQ(setup_plugins_lock(), 0);
        clearLog();
    }
    void TearDown() override
    {
        unload_plugins_dlls();
        ERR_clear_error();
    }
};

TEST_F(FrameChild, PamVerifiesThePasswordAndListsGroups)
{
    Check c = verify("pam", stream("alice", "alice-pw"));
    EXPECT_EQ(c.result, 0) << logText();
    EXPECT_EQ(c.user, "alice");
    EXPECT_EQ(c.domain, "myhost.example.org");
    EXPECT_EQ(c.groups, "users,staff");
    EXPECT_TRUE(mapped(PAMGATE_PATH));
    EXPECT_FALSE(mapped(HOSTPASS_PATH));
}

TEST_F(FrameChild, RejectedPasswordsAndRefusedAccounts)
{
    EXPECT_EQ(verify("pam", stream("alice", "nope")).result, 0x600a) << logText();
    EXPECT_EQ(verify("localhost", stream("alice", "nope")).result, 0x600a) << logText();
    // An expired account is refused by both plug-ins.
    EXPECT_NE(verify("pam", stream("dave", "dave-pw")).result, 0) << logText();
    EXPECT_NE(verify("localhost", stream("dave", "dave-pw")).result, 0) << logText();
}

TEST_F(FrameChild, LocalhostVerifiesAgainstTheShadowFile)
{
    Check c = verify("localhost", stream("alice", "alice-pw"));
    EXPECT_EQ(c.result, 0) << logText();
    EXPECT_EQ(c.user, "alice");
    EXPECT_EQ(c.groups, "users,staff");
}

TEST_F(FrameChild, TheProcessPrincipalComesFromTheLocalhostPlugin)
{
    at_string_t type{nullptr, 0}, name{nullptr, 0}, domain{nullptr, 0};
    at_strinit(&type, "localhost");
    ASSERT_EQ(fill_login_context(&type, &name, &domain), 0) << logText();
    EXPECT_STREQ(at_str(&name), "root");
    EXPECT_STREQ(at_str(&domain), "myhost.example.org");
    at_strfini(&type);
    at_strfini(&name);
    at_strfini(&domain);
}

struct Sequence {
    int rc;
    std::string user, domain, groups;
};

Sequence runSequence(const std::string& text)
{
    at_string_t u{nullptr, 0}, d{nullptr, 0}, g{nullptr, 0};
    Sequence s{at_localhost_verify(nullptr, nullptr, "pam localhost", text.c_str(), &u, &d, &g), "", "", ""};
    s.user = at_str(&u) ? at_str(&u) : "";
    s.domain = at_str(&d) ? at_str(&d) : "";
    s.groups = at_str(&g) ? at_str(&g) : "";
    at_strfini(&u);
    at_strfini(&d);
    at_strfini(&g);
    return s;
}

// The local-host validation's sequence "pam localhost" over both plug-ins.
TEST_F(FrameChild, LocalhostSequence)
{
    Sequence ok = runSequence(stream("alice", "alice-pw"));
    EXPECT_EQ(ok.rc, 0) << logText();
    EXPECT_EQ(ok.user, "alice");
    EXPECT_EQ(ok.domain, "myhost.example.org");
    EXPECT_EQ(ok.groups, "users,staff");
    // A wrong PAM password ends the sequence: the local-host plug-in is
    // never opened.
    EXPECT_EQ(unload_plugins_dlls(), 0);
    ASSERT_EQ(setup_plugins_lock(), 0);
    EXPECT_EQ(runSequence(stream("alice", "nope")).rc, 0x600b);
    EXPECT_FALSE(mapped(HOSTPASS_PATH));
    // PAM says the password must change (1): refused, localhost not asked.
    EXPECT_EQ(runSequence(stream("bob", "bob-pw")).rc, 0x600b) << logText();
    EXPECT_FALSE(mapped(HOSTPASS_PATH));
    // An expired account: PAM's refusal ends the sequence too (the
    // local-host plug-in refuses it on its own, see above).
    Sequence expired = runSequence(stream("dave", "dave-pw"));
    EXPECT_EQ(expired.rc, 0x600b) << logText();
    EXPECT_EQ(expired.user, "");
    EXPECT_FALSE(mapped(HOSTPASS_PATH));
}

TEST_F(FrameChild, StopUnmapsBothPlugins)
{
    EXPECT_EQ(verify("pam", stream("alice", "alice-pw")).result, 0) << logText();
    EXPECT_EQ(verify("localhost", stream("alice", "alice-pw")).result, 0) << logText();
    ASSERT_TRUE(mapped(PAMGATE_PATH));
    ASSERT_TRUE(mapped(HOSTPASS_PATH));
    unload_plugins_dlls();
    EXPECT_FALSE(mapped(PAMGATE_PATH));
    EXPECT_FALSE(mapped(HOSTPASS_PATH));
}

} // namespace
