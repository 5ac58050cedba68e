// The plug-in frame: which object a domain type gets, how often a plug-in
// library is opened, what happens to libraries that cannot be used, the
// stop, the generic object and the dispatchers. Plug-ins are the stand-ins
// of tests/standins/plugins, found through YUB_USE_LIBPATH.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>
#include <string>

#include <openssl/err.h>

#include "TestSupport.h"
#include "at_memory.h"
#include "at_msgpacket.h"
#include "at_plugin_frame.h"
#include "at_records.h"

namespace {

struct Stats {
    int initialized;
    int terminated;
    int objects;
};

std::string pluginFile(const std::string& base)
{
    return "lib" + base + BUILD_SUFFIX + ".so";
}

std::string standinPath(const std::string& base)
{
    return std::string(STANDIN_PLUGIN_DIR) + "/" + pluginFile(base);
}

// The counters of a plug-in that is mapped now, or NULL.
Stats* statsOf(const std::string& path)
{
    // RTLD_NOLOAD returns a handle only if the library is already in the process, so asking never
    // loads it. A successful call still adds a reference, which the dlclose below gives back.
    void* h = dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (!h)
        return nullptr;
    auto fn = reinterpret_cast<Stats* (*)()>(dlsym(h, "standin_plugin_stats"));
    // A library that is mapped but does not export the function gives NULL as well. The pointer
    // leads into the library's own memory and is good only until the frame unloads it.
    Stats* s = fn ? fn() : nullptr;
    dlclose(h);   // the frame still holds its own reference
    return s;
}

bool mapped(const std::string& path)
{
    return statsOf(path) != nullptr;
}

std::string lastErrorText()
{
    const char* data = nullptr;
    int flags = 0;
    // Peeks at the newest entry and leaves it queued, so it has to be read right after the call
    // under test. An empty queue or an entry without text gives "".
    unsigned long code = ERR_peek_last_error_data(&data, &flags);
    return code && data ? data : "";
}

// Starts the frame before each test and unloads it afterwards, so that no plug-in mapping, and
// with it no counter, carries over into the next test.
class Frame : public ::testing::Test {
protected:
    void SetUp() override
    {
        setenv("YUB_USE_LIBPATH", STANDIN_PLUGIN_DIR, 1);
        unsetenv("STANDIN_PLUGIN_INIT_RESULT");
        unsetenv("STANDIN_PLUGIN_TERMINATED");
        ASSERT_EQ(setup_plugins_lock(), 0);
    }
    void TearDown() override
    {
        unload_plugins_dlls();
        unsetenv("YUB_USE_LIBPATH");
        // The OpenSSL error queue belongs to the thread and outlives the test; a leftover entry
        // could be mistaken for a new one by lastErrorText.
        ERR_clear_error();
    }

    // The object's name; the object is released.
    static std::string nameOf(authenticate_t* auth)
    {
        // A missing object becomes ordinary text, so a comparison with "pam" fails with a readable
        // message.
        if (!auth)
            return "(null)";
        // The name is copied before the object goes. Only this function's own copy of the pointer
        // is cleared by auth_finalize, so callers pass a fresh result and do not keep it.
        std::string name = auth->name;
        EXPECT_EQ(auth_finalize(&auth), 0);
        return name;
    }
};

TEST_F(Frame, TypesWithoutPluginGetTheGenericObject)
{
    // Matching is case-sensitive: "PAM" and "Localhost" are not plug-in types. The cast on the
    // last entry is needed because a bare nullptr has another type than the strings and the list
    // would not compile.
    for (const char* type : {"PAM", "Localhost", "unixpwd", "", static_cast<const char*>(nullptr)}) {
        authenticate_t* auth = get_authenticate_t(type, nullptr);
        ASSERT_NE(auth, nullptr) << (type ? type : "NULL");
        EXPECT_STREQ(auth->name, "generic");
        EXPECT_EQ(auth->prpl_gid, -1);      // the generic initialize ran
        EXPECT_EQ(auth->auth_info, nullptr);
        auth_finalize(&auth);
    }
    // Asking for an unknown type must not load a plug-in on the way to the generic object.
    EXPECT_FALSE(mapped(standinPath("pamgate")));
    EXPECT_FALSE(mapped(standinPath("hostpass")));
}

TEST_F(Frame, EachPluginLibraryIsOpenedOnce)
{
    EXPECT_EQ(nameOf(get_authenticate_t("pam", nullptr)), "pam");
    EXPECT_EQ(nameOf(get_authenticate_t("pam", nullptr)), "pam");
    // Usable for the rest of the test, since the frame keeps the library mapped between requests.
    Stats* pam = statsOf(standinPath("pamgate"));
    ASSERT_NE(pam, nullptr);
    EXPECT_EQ(pam->initialized, 1);
    EXPECT_FALSE(mapped(standinPath("hostpass")));

    EXPECT_EQ(nameOf(get_authenticate_t("localhost", nullptr)), "localhost");
    EXPECT_EQ(nameOf(get_authenticate_t("pam", nullptr)), "pam");
    Stats* localhost = statsOf(standinPath("hostpass"));
    ASSERT_NE(localhost, nullptr);
    EXPECT_EQ(localhost->initialized, 1);
    EXPECT_EQ(pam->initialized, 1);
    // Three "pam" requests were made, two before and one after the "localhost" one. nameOf has
    // released each object, so this counts objects created, not objects alive.
    EXPECT_EQ(pam->objects, 3);
}

TEST_F(Frame, ARefusingPluginIsClosedAndTriedAgainLater)
{
    setenv("STANDIN_PLUGIN_INIT_RESULT", "24579", 1);
    EXPECT_EQ(nameOf(get_authenticate_t("pam", nullptr)), "generic");
    EXPECT_FALSE(mapped(standinPath("pamgate")));

    unsetenv("STANDIN_PLUGIN_INIT_RESULT");
    EXPECT_EQ(nameOf(get_authenticate_t("pam", nullptr)), "pam");
    Stats* pam = statsOf(standinPath("pamgate"));
    ASSERT_NE(pam, nullptr);
    EXPECT_EQ(pam->initialized, 1);   // a fresh mapping: the refused one was closed
}

TEST_F(Frame, AMissingLibraryIsTriedAgainLater)
{
    zebtest::TempDir dir("pluginframe");
    // Removes write permission for group and others; when the tests run as root, the frame would
    // otherwise ignore the directory and the second half would fail.
    chmod(dir.path().c_str(), 0755);
    // Set after setup_plugins_lock has run, so the test also relies on the search path being read
    // when a plug-in is requested.
    setenv("YUB_USE_LIBPATH", dir.path().c_str(), 1);
    EXPECT_EQ(nameOf(get_authenticate_t("pam", nullptr)), "generic");

    std::string copy = dir.file(pluginFile("pamgate"));
    ASSERT_TRUE(zebtest::writeFile(copy, zebtest::readFile(standinPath("pamgate"))));
    // The earlier failure must not be remembered: the same request now finds the file and gets the
    // plug-in's object.
    EXPECT_EQ(nameOf(get_authenticate_t("pam", nullptr)), "pam");
    EXPECT_TRUE(mapped(copy));
}

TEST_F(Frame, ALibraryWithoutGetAuthenticationGivesNoObject)
{
    // Here the result is NULL and not the generic object, so callers have to check for it. The
    // generic fallback covers unknown types and libraries that could not be taken into use.
    EXPECT_EQ(get_authenticate_t("gssapi", nullptr), nullptr);
    EXPECT_TRUE(mapped(standinPath("gssgate")));   // loaded and kept all the same
}

TEST_F(Frame, StopTerminatesAndClosesEveryPluginInLoadOrder)
{
    zebtest::TempDir dir("pluginframe");
    std::string mark = dir.file("terminated");
    setenv("STANDIN_PLUGIN_TERMINATED", mark.c_str(), 1);
    // Loads "localhost" first, the reverse of the order used in EachPluginLibraryIsOpenedOnce, so
    // the expected "localhost\npam\n" follows the requests and not a fixed order of types.
    EXPECT_EQ(nameOf(get_authenticate_t("localhost", nullptr)), "localhost");
    EXPECT_EQ(nameOf(get_authenticate_t("pam", nullptr)), "pam");

    EXPECT_EQ(unload_plugins_dlls(), 0);
    EXPECT_EQ(zebtest::readFile(mark), "localhost\npam\n");
    EXPECT_FALSE(mapped(standinPath("hostpass")));
    EXPECT_FALSE(mapped(standinPath("pamgate")));

    // A later start loads them again.
    ASSERT_EQ(setup_plugins_lock(), 0);
    EXPECT_EQ(nameOf(get_authenticate_t("pam", nullptr)), "pam");
}

// For root, a plug-in is used only when root owns it and its directory and
// neither is writable by group or others.
TEST_F(Frame, RootLoadsOnlyPluginsNobodyElseCanChange)
{
    // Only root can give the file to another user, and the ownership rule is stated for root, so
    // other users skip the test.
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root";
    struct Case {
        const char* what;
        mode_t dirMode;
        mode_t fileMode;
        uid_t fileOwner;
        const char* expected;
    };
    // Each refused case differs from the first in one property only. 0775 adds the write bit for
    // group, 0757 the one for others, and 4242 is merely an owner other than 0.
    const Case cases[] = {
        {"safe", 0755, 0755, 0, "pam"},
        {"group-writable directory", 0775, 0755, 0, "generic"},
        {"world-writable directory", 0757, 0755, 0, "generic"},
        {"group-writable file", 0755, 0775, 0, "generic"},
        {"world-writable file", 0755, 0757, 0, "generic"},
        {"file of another user", 0755, 0755, 4242, "generic"},
    };
    for (const Case& c : cases) {
        // A new directory per case gives every copy its own path, so mapped(copy) cannot report
        // the library of an earlier round.
        zebtest::TempDir dir("pluginframe");
        std::string copy = dir.file(pluginFile("pamgate"));
        ASSERT_TRUE(zebtest::writeFile(copy, zebtest::readFile(standinPath("pamgate"))));
        ASSERT_EQ(chmod(copy.c_str(), c.fileMode), 0);
        ASSERT_EQ(chown(copy.c_str(), c.fileOwner, 0), 0);
        ASSERT_EQ(chmod(dir.path().c_str(), c.dirMode), 0);
        setenv("YUB_USE_LIBPATH", dir.path().c_str(), 1);
        EXPECT_EQ(nameOf(get_authenticate_t("pam", nullptr)), c.expected) << c.what;
        // A refused file must not be mapped at all; falling back to the generic object alone would
        // not show that.
        EXPECT_EQ(mapped(copy), std::strcmp(c.expected, "pam") == 0) << c.what;
        // Without this restart the "pam" library loaded in the first case would go on answering,
        // and the later cases would never be put to the test. The last round leaves the frame
        // started for TearDown.
        unload_plugins_dlls();
        setup_plugins_lock();
    }
}

// ---- the generic object and the dispatchers -------------------------------------

struct Packet {
    // Owned by the Packet and deleted in its destructor, so a Packet must not be copied.
    at_msgpacket_t* p;
    Packet(int type, const std::string& bytes) : p(at_msgpacket_new(type, 0))
    {
        // An empty string leaves the packet as at_msgpacket_new made it. Tests use this for a
        // reply that has no prepared text.
        if (!bytes.empty())
            p->ops->set_data(p, bytes.data(), int(bytes.size()));
    }
    ~Packet() { at_msgpacket_delete(p); }
    std::string bytes() const
    {
        const char* d = static_cast<const char*>(p->ops->get_data(p));
        return d ? std::string(d, size_t(p->ops->get_size(p))) : "";
    }
};

// Plays the application behind zelkat_authinfo1_t. The callbacks are static because the frame
// takes plain function pointers; ctx carries the instance, which records what it was given.
struct TokenApp {
    std::string answer;
    int status = 0;
    std::string seen;
    std::string released;
    // Hands out a strdup copy that release later frees, or NULL with size 0 when answer is empty.
    // The returned status is how the application reports failure.
    static int token(void* ctx, const char* in, int n, char** out, int* out_n)
    {
        auto* app = static_cast<TokenApp*>(ctx);
        app->seen.assign(in ? in : "", in ? size_t(n) : 0);
        *out = app->answer.empty() ? nullptr : strdup(app->answer.c_str());
        *out_n = int(app->answer.size());
        return app->status;
    }
    // Needs a non-null answer, as it builds a string from it, and copies the text before freeing
    // it.
    static void release(void* ctx, char* answer)
    {
        static_cast<TokenApp*>(ctx)->released = answer;
        free(answer);
    }
};

class Generic : public Frame {
protected:
    authenticate_t* auth = nullptr;
    void SetUp() override
    {
        // The frame has to be started before an object is requested, and TearDown goes the
        // opposite way: object first, then the frame.
        Frame::SetUp();
        auth = get_authenticate_t("unixpwd", nullptr);
        ASSERT_NE(auth, nullptr);
    }
    void TearDown() override
    {
        // FinalizeClearsTheCallersPointer has already released the object and left NULL here.
        if (auth)
            auth_finalize(&auth);
        Frame::TearDown();
    }
};

TEST_F(Generic, Defaults)
{
    int size = 0;
    EXPECT_EQ(get_max_token_size(auth, &size), 0);
    EXPECT_EQ(size, 1024);

    at_string_t out{nullptr, 0};
    // Two refusals are told apart: 0x6016 where the generic object has no user or domain to give,
    // 0x6002 where the operation itself is absent.
    EXPECT_EQ(get_user_information(auth, &out), 0x6016);
    EXPECT_EQ(get_domain_information(auth, &out), 0x6016);
    // Slots the generic object does not have.
    EXPECT_EQ(curr_proc_prpl_context(auth, &out, &out), 0x6002);
    EXPECT_EQ(lastErrorText(), "invalid auth");
    EXPECT_EQ(get_prpl_groups(auth, &out), 0x6002);
    EXPECT_EQ(generate_server_context(auth, nullptr, nullptr, nullptr), 0x6002);

    at_string_t name{nullptr, 0};
    at_strinit(&name, "Ann");
    EXPECT_EQ(get_displayable_name(auth, &name, &out), 0);
    EXPECT_STREQ(at_str(&out), "Ann");
    at_strfini(&name);
    // at_strfini has emptied name, so the second call passes no text and is refused, where "Ann"
    // was returned as it stood.
    EXPECT_EQ(get_displayable_name(auth, &name, &out), 0x6002);
    at_strfini(&out);

    EXPECT_EQ(set_auth_data_type(auth, 100), 0);
    EXPECT_EQ(auth->auth_data_type, 100);
    EXPECT_EQ(set_auth_data_type(nullptr, 100), 0x6002);
}

TEST_F(Generic, ClientContextEchoesTheInputAndCompletes)
{
    // The reply starts with type 0 and no bytes; afterwards it has type 5 and "n1", so the packet
    // type is carried over along with the data.
    Packet in(5, "n1"), out(0, "");
    EXPECT_EQ(generate_client_context(auth, in.p, out.p), 0);
    EXPECT_EQ(out.bytes(), "n1");
    EXPECT_EQ(out.p->type, 5);
    int complete = 0;
    is_operation_complete(auth, &complete);
    EXPECT_EQ(complete, 1);
}

TEST_F(Generic, APreparedFirstTokenGoesOutUnchanged)
{
    // A reply that already holds text wins over the input, and the exchange stays open. With an
    // empty reply, as in the test above, the input is echoed and the object is complete.
    Packet in(5, "from broker"), out(5, "<command=\"Authenticate\">");
    EXPECT_EQ(generate_client_context(auth, in.p, out.p), 0);
    EXPECT_EQ(out.bytes(), "<command=\"Authenticate\">");
    EXPECT_EQ(auth->complete, 0);
}

TEST_F(Generic, TheTokenFunctionAnswers)
{
    TokenApp app;
    zelkat_authinfo1_t info{};
    info.context = &app;
    info.callback = TokenApp::token;
    info.release = TokenApp::release;
    // With a callback in place, the generic client step asks the application for the answer
    // instead of echoing the input.
    auth->auth_info = &info;

    app.answer = "r1";
    Packet in(5, "n1"), out(5, "");
    EXPECT_EQ(generate_client_context(auth, in.p, out.p), 0);
    EXPECT_EQ(app.seen, "n1");
    EXPECT_EQ(out.bytes(), "r1");
    EXPECT_EQ(app.released, "r1");
    EXPECT_EQ(auth->complete, 0);

    // A zero-size answer sends an empty token and stays incomplete.
    app.answer.clear();
    // A new reply is needed each time: the first one now holds "r1" and would be taken for a
    // prepared token, so the callback would not be asked.
    Packet out2(5, "");
    EXPECT_EQ(generate_client_context(auth, in.p, out2.p), 0);
    EXPECT_EQ(out2.p->ops->get_size(out2.p), 0);
    EXPECT_EQ(auth->complete, 0);

    // A nonzero status from the application must come back unchanged as the result of the call.
    app.status = 0x6010;
    Packet out3(5, "");
    EXPECT_EQ(generate_client_context(auth, in.p, out3.p), 0x6010);
}

TEST_F(Generic, FinalizeClearsTheCallersPointer)
{
    // Gives the object a string and a block of its own, so that finalize has something to release.
    at_strinit(&auth->user, "u");
    auth->token_block = at_alloc(32);
    EXPECT_EQ(auth_finalize(&auth), 0);
    EXPECT_EQ(auth, nullptr);
    // auth is NULL by now, so this passes the address of a null pointer, and the next line passes
    // no address at all. Both must be refused without being followed.
    EXPECT_EQ(auth_finalize(&auth), 0x6002);
    EXPECT_EQ(auth_finalize(nullptr), 0x6002);
}

TEST_F(Frame, DispatchersRefuseObjectsWithoutTable)
{
    // All fields are zero, so methods is NULL. The dispatchers must check for that as well as for
    // a null object before they look up a slot.
    authenticate_t bare{};
    int size = 0;
    at_string_t out{nullptr, 0};
    EXPECT_EQ(get_max_token_size(nullptr, &size), 0x6002);
    EXPECT_EQ(lastErrorText(), "invalid auth");
    EXPECT_EQ(get_user_information(&bare, &out), 0x6002);
    EXPECT_EQ(curr_proc_prpl_context(&bare, &out, &out), 0x6002);
    EXPECT_EQ(auth_initialize(&bare, 0), 0x6002);
}

// A plug-in fills only its own slots; the others run the generic operations.
TEST_F(Frame, PluginObjectsUseGenericOperationsForEmptySlots)
{
    authenticate_t* auth = get_authenticate_t("pam", nullptr);
    ASSERT_NE(auth, nullptr);
    // The same -1 as on a generic object: the generic initialize ran, because the plug-in left
    // that slot empty.
    EXPECT_EQ(auth->prpl_gid, -1);
    Packet token(5, "<command=\"Authenticate\" username=\"ann\" password=\"secret\" domain=\"\">");
    Packet reply(5, "");
    EXPECT_EQ(generate_server_context(auth, nullptr, token.p, reply.p), 0);
    int complete = 0;
    is_operation_complete(auth, &complete);
    EXPECT_EQ(complete, 1);
    at_string_t user{nullptr, 0}, groups{nullptr, 0};
    EXPECT_EQ(get_user_information(auth, &user), 0);
    EXPECT_STREQ(at_str(&user), "ann");
    EXPECT_EQ(get_prpl_groups(auth, &groups), 0);
    EXPECT_STREQ(at_str(&groups), "g1,g2");
    at_strfini(&user);
    at_strfini(&groups);
    auth_finalize(&auth);
}

// ---- the foundation's callers reach the frame ----------------------------------

TEST_F(Frame, LoginContextComesFromThePlugin)
{
    at_string_t type{nullptr, 0}, name{nullptr, 0}, domain{nullptr, 0};
    at_strinit(&type, "localhost");
    ASSERT_EQ(fill_login_context(&type, &name, &domain), 0);
    EXPECT_STREQ(at_str(&domain), "standin.example");
    EXPECT_EQ(std::string(at_str(&name)).empty(), false);
    EXPECT_TRUE(mapped(standinPath("hostpass")));
    at_strfini(&name);
    at_strfini(&domain);

    // The generic object cannot name the process's principal.
    at_strassign(&type, "unixpwd");
    // The same 0x6002 that Defaults gets from curr_proc_prpl_context, passed on by
    // fill_login_context.
    EXPECT_EQ(fill_login_context(&type, &name, &domain), 0x6002);
    at_strfini(&type);
}

// Only types other than "localhost" and "pam" are completed; those get the
// generic object here, which names no principal, so the copy stays as given.
TEST_F(Frame, UpdatedUserinfoWithoutAPrincipalKeepsTheRecord)
{
    // The casts only satisfy the char* fields; the texts are literals and must not be written to.
    // The name is left NULL because that is what the call would try to fill in.
    zelkat_userinfo_t u{{const_cast<char*>("unixpwd"), nullptr}, nullptr, const_cast<char*>("pw")};
    zelkat_userinfo_t* out = nullptr;
    ASSERT_EQ(get_updated_userinfo(&u, &out), 0);
    EXPECT_EQ(out->name, nullptr);   // the generic object has no principal
    EXPECT_STREQ(out->passwd, "pw");
    at_free(out);
}

// The object's fields in the order and at the offsets plug-ins built on
// their own are written to: word-sized integers, pointers of eight bytes,
// a counted string as its text pointer and its length, and an unused fifth
// word between the auth data type and complete.
TEST(ObjectLayout, FieldsSitAtTheirTableOffsets)
{
    struct Field {
        const char* name;
        size_t offset;
        size_t size;
    };
    // Rows pair by index with kOffsets and kSizes, so a new row needs an entry at the same place
    // in both. Strings take two rows, which also pins the layout inside at_string_t.
    const Field kTable[] = {
        {"owner", offsetof(authenticate_t, owner), sizeof(authenticate_t::owner)},
        {"methods", offsetof(authenticate_t, methods), sizeof(authenticate_t::methods)},
        {"name", offsetof(authenticate_t, name), sizeof(authenticate_t::name)},
        {"auth data type", offsetof(authenticate_t, auth_data_type), sizeof(authenticate_t::auth_data_type)},
        {"fifth word", offsetof(authenticate_t, reserved), sizeof(authenticate_t::reserved)},
        {"complete", offsetof(authenticate_t, complete), sizeof(authenticate_t::complete)},
        {"token callback", offsetof(authenticate_t, auth_info), sizeof(authenticate_t::auth_info)},
        {"user text", offsetof(authenticate_t, user) + offsetof(at_string_t, data), sizeof(at_string_t::data)},
        {"user length", offsetof(authenticate_t, user) + offsetof(at_string_t, length), sizeof(at_string_t::length)},
        {"domain text", offsetof(authenticate_t, domain) + offsetof(at_string_t, data), sizeof(at_string_t::data)},
        {"domain length", offsetof(authenticate_t, domain) + offsetof(at_string_t, length),
         sizeof(at_string_t::length)},
        {"group id", offsetof(authenticate_t, prpl_gid), sizeof(authenticate_t::prpl_gid)},
        {"work block", offsetof(authenticate_t, token_block), sizeof(authenticate_t::token_block)},
    };
    // Three 8-byte fields end at 24 and three 4-byte ones at 36; the next pointer is aligned up to
    // 40. Each string takes 16 bytes, 8 for the pointer, 4 for the length and 4 of padding, so
    // user at 48 puts domain at 64 and the group id at 80. That ends at 84, and the block starts
    // at 88.
    const size_t kOffsets[] = {0, 8, 16, 24, 28, 32, 40, 48, 56, 64, 72, 80, 88};
    const size_t kSizes[] = {8, 8, 8, 4, 4, 4, 8, 8, 4, 8, 4, 4, 8};
    for (size_t i = 0; i < sizeof kTable / sizeof kTable[0]; ++i) {
        EXPECT_EQ(kTable[i].offset, kOffsets[i]) << "field " << i + 1 << ", " << kTable[i].name;
        EXPECT_EQ(kTable[i].size, kSizes[i]) << "field " << i + 1 << ", " << kTable[i].name;
    }
    // The last pointer at 88 plus its 8 bytes. A field appended after it would pass the table
    // above but change this total.
    EXPECT_EQ(sizeof(authenticate_t), 96u);
}

} // namespace
