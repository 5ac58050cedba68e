// The four plug-in libraries as files: exactly the three entries under the
// VERSION node, no unique symbols, no NODELETE, an $ORIGIN run path to the
// matching library build, hidden internals, and a clean unload. Then what a
// plug-in hands out before any verification.
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "PluginDriver.h"
#include "TestSupport.h"

namespace {

using zebtest::shellOutput;

// Runs the PluginLibrary tests once for each row of kBuilds. The first three treat the plug-in as
// a file: nm or readelf prints its symbols and dynamic section, words() splits what must be
// compared name by name, and nothing is loaded. The others load it and call its entries through
// dlsym. Those that use dlopen themselves close their handle at the end, because a reference left
// open in the same process would keep the file mapped and fail a later unmapped() check.
std::vector<std::string> words(const std::string& text)
{
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string w; in >> w;)
        out.push_back(w);
    return out;
}

// zelkat and otherZelkat must differ, since the same readelf output has to contain the first and
// lack the second. zelkat also picks the library file: "libzelkat_t.so" leads to ZELKAT_T_PATH,
// anything else to ZELKAT_ST_PATH.
struct Build {
    const char* plugin;
    const char* zelkat;      // the library build it must use
    const char* otherZelkat;
    const char* name;        // the object's name
};

const Build kBuilds[] = {
    {PAMGATE_T_PATH, "libzelkat_t.so", "libzelkat.so", "pam"},
    {PAMGATE_ST_PATH, "libzelkat.so", "libzelkat_t.so", "pam"},
    {HOSTPASS_T_PATH, "libzelkat_t.so", "libzelkat.so", "localhost"},
    {HOSTPASS_ST_PATH, "libzelkat.so", "libzelkat_t.so", "localhost"},
};

class PluginLibrary : public ::testing::TestWithParam<Build> {};

TEST_P(PluginLibrary, ExportsExactlyTheThreeEntriesUnderVersion)
{
    std::string lib = GetParam().plugin;
    // Each symbol yields two words, its type letter and its name, so three functions and the
    // version node make eight words.
    std::vector<std::string> names = words(shellOutput("nm -D --defined-only '" + lib + "' | awk '{print $2, $3}'"));
    // A multiset keeps the three "T" words apart and ignores the order in which nm lists symbols.
    // A fourth exported function would add one more "T" and its name, and the comparison would
    // fail.
    std::multiset<std::string> got(names.begin(), names.end());
    std::multiset<std::string> want = {"A", "VERSION", "T", "initialize_plugin_lib@@VERSION",
                                       "T", "get_authentication@@VERSION",
                                       "T", "terminate_plugin_lib@@VERSION"};
    EXPECT_EQ(got, want) << shellOutput("nm -D --defined-only '" + lib + "'");
}

TEST_P(PluginLibrary, NoUniqueSymbolsNoNodeleteAndOriginRunPath)
{
    const Build& b = GetParam();
    std::string syms = shellOutput(std::string("readelf -sW '") + b.plugin + "'");
    // Without this check a readelf that printed nothing would pass the search for UNIQUE below.
    ASSERT_FALSE(syms.empty());
    EXPECT_EQ(syms.find("UNIQUE"), std::string::npos) << "unique symbols keep the library mapped";
    std::string dyn = shellOutput(std::string("readelf -dW '") + b.plugin + "'");
    EXPECT_EQ(dyn.find("NODELETE"), std::string::npos);
    // The brackets belong to the match: a second directory in the run path would stand before the
    // closing one and fail the test. An old-style RPATH is printed under another label and fails
    // too.
    EXPECT_NE(dyn.find("Library runpath: [$ORIGIN]"), std::string::npos) << dyn;
    EXPECT_NE(dyn.find(std::string("Shared library: [") + b.zelkat + "]"), std::string::npos) << dyn;
    EXPECT_EQ(dyn.find(std::string("Shared library: [") + b.otherZelkat + "]"), std::string::npos) << dyn;
}

TEST_P(PluginLibrary, TakesOnlyTheLogFunctionsFromTheLibrary)
{
    const Build& b = GetParam();
    std::string zelkat = std::string(b.zelkat) == "libzelkat_t.so" ? ZELKAT_T_PATH : ZELKAT_ST_PATH;
    // Defined symbols are printed as address, type and name, so the name is column three.
    // Undefined ones have no address, which makes it column two below; sed then cuts off the
    // version suffix so that the names can be compared.
    std::vector<std::string> exported = words(shellOutput("nm -D --defined-only '" + zelkat + "' | awk '{print $3}'"));
    std::set<std::string> library(exported.begin(), exported.end());
    std::vector<std::string> imports = words(shellOutput(std::string("nm -D --undefined-only '") + b.plugin +
                                                         "' | awk '{print $2}' | sed 's/@.*//'"));
    std::set<std::string> fromLibrary;
    for (const auto& n : imports)
        if (library.count(n))
            fromLibrary.insert(n);
    // This import is required, which also shows that both lists were read: with an empty list the
    // intersection would be empty and the last check would pass for nothing. yublog_msg is merely
    // tolerated.
    EXPECT_TRUE(fromLibrary.count("zelkAtLogMessage"));
    fromLibrary.erase("zelkAtLogMessage");
    fromLibrary.erase("yublog_msg");
    // Dereferencing begin() is valid here because the message is evaluated just when the
    // expectation fails, that is, when the set holds a name.
    EXPECT_TRUE(fromLibrary.empty()) << "imports " << *fromLibrary.begin() << " from the library";
}

TEST_P(PluginLibrary, InternalsHiddenAndUnloadsCompletely)
{
    const Build& b = GetParam();
    // RTLD_NOW resolves the undefined functions at once, so a missing one fails here and not at a
    // later call.
    void* h = dlopen(b.plugin, RTLD_NOW | RTLD_GLOBAL);
    ASSERT_NE(h, nullptr) << dlerror();
    EXPECT_NE(dlsym(h, "get_authentication"), nullptr);
    // dlsym on a handle also searches the libraries the object depends on, so a null result means
    // that neither the plug-in nor its dependencies export the name.
    for (const char* hidden : {"at_alloc", "at_free", "lock_new", "parse_input_stream", "get_token",
                               "at_unix_get_user_groups", "zelkat_pam_callback", "generate_server_context",
                               "at_get_fqhostname"})
        EXPECT_EQ(dlsym(h, hidden), nullptr) << hidden << " is visible";
    ASSERT_EQ(dlclose(h), 0);
    // A zero from dlclose says that the reference was dropped, not that the file is gone, hence
    // the look at the mappings. The library must go as well, as nothing but the plug-in should
    // have brought it in.
    EXPECT_TRUE(plugintest::unmapped(b.plugin)) << "still mapped after the last dlclose";
    std::string zelkat = std::string(b.zelkat) == "libzelkat_t.so" ? ZELKAT_T_PATH : ZELKAT_ST_PATH;
    EXPECT_TRUE(plugintest::unmapped(zelkat)) << "the plug-in kept the library mapped";
}

TEST_P(PluginLibrary, FreshObjectAndMethodTable)
{
    const Build& b = GetParam();
    std::string error;
    auto plugin = plugintest::Plugin::open(b.plugin, &error);
    ASSERT_TRUE(plugin) << error;
    // Its address serves as a marker: the object must carry the same pointer back in its owner
    // field.
    int owner = 0;
    auto get = reinterpret_cast<get_authentication_fn>(dlsym(plugin->handle(), "get_authentication"));
    ASSERT_NE(get, nullptr);
    authenticate_t* auth = get(&owner);
    ASSERT_NE(auth, nullptr);
    EXPECT_EQ(auth->owner, &owner);
    EXPECT_STREQ(auth->name, b.name);
    EXPECT_EQ(auth->auth_data_type, 0);
    EXPECT_EQ(auth->reserved, 0);
    EXPECT_EQ(auth->complete, 0);
    EXPECT_EQ(auth->auth_info, nullptr);
    EXPECT_EQ(auth->user.data, nullptr);
    EXPECT_EQ(auth->user.length, 0u);
    EXPECT_EQ(auth->domain.data, nullptr);
    EXPECT_EQ(auth->prpl_gid, 0);
    EXPECT_EQ(auth->token_block, nullptr);
    const at_auth_methods_t* m = auth->methods;
    ASSERT_NE(m, nullptr);
    // Three of the entries are filled, generate_server_context, curr_proc_prpl_context and
    // get_prpl_groups. Code that uses this table has to test the others for null before a call.
    EXPECT_EQ(m->initialize, nullptr);
    EXPECT_EQ(m->finalize, nullptr);
    EXPECT_EQ(m->get_max_token_size, nullptr);
    EXPECT_EQ(m->generate_client_context, nullptr);
    EXPECT_NE(m->generate_server_context, nullptr);
    EXPECT_NE(m->curr_proc_prpl_context, nullptr);
    EXPECT_EQ(m->get_user_information, nullptr);
    EXPECT_NE(m->get_prpl_groups, nullptr);
    EXPECT_EQ(m->get_domain_information, nullptr);
    EXPECT_EQ(m->get_supported_domains, nullptr);
    EXPECT_EQ(m->get_displayable_name, nullptr);
    EXPECT_EQ(m->generate_server_context(nullptr, nullptr, nullptr, nullptr), 0x6002);
    plugintest::releaseObject(auth);
}

// terminate_plugin_lib must return 0 in any state: before initialize, after it, and again when
// already terminated. A second initialize after that has to work, and none of this may keep the
// file mapped.
TEST_P(PluginLibrary, TerminateTwiceOrWithoutInitialize)
{
    const Build& b = GetParam();
    void* h = dlopen(b.plugin, RTLD_NOW | RTLD_GLOBAL);
    ASSERT_NE(h, nullptr) << dlerror();
    auto init = reinterpret_cast<initialize_plugin_lib_fn>(dlsym(h, "initialize_plugin_lib"));
    auto term = reinterpret_cast<terminate_plugin_lib_fn>(dlsym(h, "terminate_plugin_lib"));
    ASSERT_TRUE(init && term);
    EXPECT_EQ(term(), 0) << "without initialize";
    EXPECT_EQ(init(0, 0, 0), 0);
    EXPECT_EQ(term(), 0);
    EXPECT_EQ(term(), 0) << "a second time";
    EXPECT_EQ(init(0, 0, 0), 0) << "again after terminate";
    EXPECT_EQ(term(), 0);
    dlclose(h);
    EXPECT_TRUE(plugintest::unmapped(b.plugin));
}

TEST_P(PluginLibrary, GroupsWithoutInitializeAreRefused)
{
    // No plug-in lock yet: the group scan is refused rather than run unlocked.
    const Build& b = GetParam();
    void* h = dlopen(b.plugin, RTLD_NOW | RTLD_GLOBAL);
    ASSERT_NE(h, nullptr) << dlerror();
    auto get = reinterpret_cast<get_authentication_fn>(dlsym(h, "get_authentication"));
    authenticate_t* auth = get(nullptr);
    ASSERT_NE(auth, nullptr);
    // A name is set so that the refusal cannot come from an empty user, for which the group lookup
    // gives the same 0x6002.
    at_strinit(&auth->user, "root");
    at_string_t groups{nullptr, 0};
    EXPECT_EQ(auth->methods->get_prpl_groups(auth, &groups), 0x6002);
    EXPECT_EQ(groups.data, nullptr);
    plugintest::releaseObject(auth);
    dlclose(h);
}

INSTANTIATE_TEST_SUITE_P(Builds, PluginLibrary, ::testing::ValuesIn(kBuilds));

}  // namespace
