// Completion of user records through the authentication plug-in of a
// domain type. The plug-in frame is a higher layer; a stand-in plays it.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include <openssl/err.h>

#include "at_memory.h"
#include "at_records.h"
#include "at_status.h"

namespace {

// Answers of the replaced plug-in: a non-zero status makes curr_proc_prpl_context fail before it
// writes either name, and otherwise user and domain are what it reports.
struct StandInPlugin {
    const char* user;
    const char* domain;
    int status;
};

StandInPlugin g_plugin;
// Objects handed out and objects given back; equal counts after a call mean that no plug-in object
// was left over.
int g_made, g_finalized;
std::string g_asked_type;

} // namespace

extern "C" {
typedef struct at_auth_object_s at_auth_object_t;

at_auth_object_t* get_authenticate_t(const char* domaintype, void*)
{
    // The type is noted before the refusal below, so it is recorded even when no object is handed
    // out.
    g_asked_type = domaintype;
    if (strcmp(domaintype, "noplugin") == 0)
        return nullptr;
    ++g_made;
    return static_cast<at_auth_object_t*>(at_calloc(16, nullptr));
}

int curr_proc_prpl_context(at_auth_object_t*, at_string_t* name, at_string_t* domain)
{
    if (g_plugin.status != 0)
        return g_plugin.status;
    at_strinit(name, g_plugin.user);
    at_strinit(domain, g_plugin.domain);
    return 0;
}

int auth_finalize(at_auth_object_t** auth)
{
    ++g_finalized;
    at_free(*auth);
    *auth = nullptr;
    return 0;
}
}

namespace {

class Completion : public ::testing::Test {
protected:
    // The C functions above have no link to the fixture and talk to it through globals, so each
    // test must start them afresh or it would count the calls of the one before.
    void SetUp() override
    {
        g_plugin = {"procuser", "procdomain", 0};
        g_made = g_finalized = 0;
        g_asked_type.clear();
    }
    void TearDown() override { ERR_clear_error(); }
};

TEST_F(Completion, MissingNameAndDomainComeFromTheCallingProcess)
{
    // The record borrows string literals and lives on the stack, so only the copy in out is freed.
    zelkat_userinfo_t u{{const_cast<char*>("unixpwd"), nullptr}, nullptr, const_cast<char*>("pw")};
    zelkat_userinfo_t* out = nullptr;
    ASSERT_EQ(get_updated_userinfo(&u, &out), 0);
    EXPECT_EQ(g_asked_type, "unixpwd");
    EXPECT_STREQ(out->name, "procuser");
    EXPECT_STREQ(out->domain.domainname, "procdomain");
    EXPECT_STREQ(out->passwd, "pw");
    EXPECT_EQ(g_made, 1);
    EXPECT_EQ(g_finalized, 1);   // the plug-in object never outlives the call
    at_free(out);                // one chain
}

TEST_F(Completion, AGivenDomainNameIsKept)
{
    zelkat_userinfo_t u{{const_cast<char*>("unixpwd"), const_cast<char*>("mine")}, nullptr, nullptr};
    zelkat_userinfo_t* out = nullptr;
    ASSERT_EQ(get_updated_userinfo(&u, &out), 0);
    EXPECT_STREQ(out->name, "procuser");
    EXPECT_STREQ(out->domain.domainname, "mine");
    at_userinfo_free(out);
}

TEST_F(Completion, LocalhostPamAndNamedUsersAreNotAsked)
{
    for (const char* type : {"localhost", "pam"}) {
        zelkat_userinfo_t u{{const_cast<char*>(type), nullptr}, nullptr, nullptr};
        zelkat_userinfo_t* out = nullptr;
        ASSERT_EQ(get_updated_userinfo(&u, &out), 0);
        EXPECT_EQ(out->name, nullptr);
        at_free(out);
    }
    zelkat_userinfo_t named{{const_cast<char*>("unixpwd"), nullptr}, const_cast<char*>("given"), nullptr};
    zelkat_userinfo_t* out = nullptr;
    ASSERT_EQ(get_updated_userinfo(&named, &out), 0);
    EXPECT_STREQ(out->name, "given");
    at_free(out);
    // Covers all three calls of this test: neither the two types in the loop nor the record that
    // already has a name got as far as making an object.
    EXPECT_EQ(g_made, 0);
}

TEST_F(Completion, PluginFailuresLeaveTheCopyAsItWas)
{
    // With this status the object is made but the name query fails. Completion still returns 0
    // with the name unset, and the object is finalized once all the same.
    g_plugin.status = 0x6010;
    zelkat_userinfo_t u{{const_cast<char*>("unixpwd"), nullptr}, nullptr, nullptr};
    zelkat_userinfo_t* out = nullptr;
    ASSERT_EQ(get_updated_userinfo(&u, &out), 0);
    EXPECT_EQ(out->name, nullptr);
    EXPECT_EQ(g_finalized, 1);
    at_free(out);
    zelkat_userinfo_t none{{const_cast<char*>("noplugin"), nullptr}, nullptr, nullptr};
    ASSERT_EQ(get_updated_userinfo(&none, &out), 0);
    EXPECT_EQ(out->name, nullptr);
    at_free(out);
}

TEST_F(Completion, LoginContextArguments)
{
    at_string_t type{nullptr, 0}, name{nullptr, 0}, dom{nullptr, 0};
    EXPECT_EQ(fill_login_context(&type, &name, &dom), ZELKAT_ERR_INVALIDARG);
    at_strinit(&type, "noplugin");
    EXPECT_EQ(fill_login_context(&type, &name, &dom), ZELKAT_ERR_INVALIDARG);
    // The text belongs to the error queue, so it is read in place and not freed; the peek leaves
    // it queued until TearDown clears it.
    const char* data = nullptr;
    int flags = 0;
    ERR_peek_last_error_data(&data, &flags);
    EXPECT_STREQ(data, "Invalid DomainType. Unable to get plugin for it.");
    // type already holds "noplugin", so the value is replaced with at_strassign rather than
    // initialised a second time.
    at_strassign(&type, "unixpwd");
    ASSERT_EQ(fill_login_context(&type, &name, &dom), 0);
    EXPECT_STREQ(name.data, "procuser");
    EXPECT_STREQ(dom.data, "procdomain");
    at_strfini(&type);
    at_strfini(&name);
    at_strfini(&dom);
}

} // namespace
