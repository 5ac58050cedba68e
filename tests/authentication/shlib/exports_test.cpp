/*
 * Inspects each library build named by a test parameter from outside, first with nm and readelf
 * and then by loading it. The symbol tests hold the exports to a fixed list of patterns and keep
 * the loading program from supplying functions in the library's place. The others check that
 * nothing pins the library in memory and that dlclose really unmaps it. Most look for the absence
 * of something, so they first require that the tool printed anything at all.
 */
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <fnmatch.h>
#include <sstream>
#include <string>
#include <vector>

#include "TestSupport.h"

namespace {

using zebtest::shellOutput;

// Empty lines are dropped because awk prints one for input that lacks the wanted field, and it
// would count as a symbol name.
std::vector<std::string> lines(const std::string& text)
{
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);)
        if (!l.empty())
            out.push_back(l);
    return out;
}

// The names the version script exports.
const char* const kExported[] = {"zelkAt*", "_JOQReg*", "yublog_msg", "library_init", "library_fini", "make_cert"};

// fnmatch returns 0 on a match. Patterns without a star must equal the whole name, so
// library_init2 would not pass.
bool exported(const std::string& name)
{
    for (const char* pattern : kExported)
        if (fnmatch(pattern, name.c_str(), 0) == 0)
            return true;
    return false;
}

class SharedLibrary : public ::testing::TestWithParam<const char*> {};

TEST_P(SharedLibrary, DynamicSymbolTableHoldsOnlyTheExportedNames)
{
    std::string lib = GetParam();
    // Defined symbols are listed as address, type and name, so the name is the third field. The
    // single quotes keep a path with blanks in one piece.
    std::vector<std::string> names = lines(shellOutput("nm -D --defined-only '" + lib + "' | awk '{print $3}'"));
    ASSERT_FALSE(names.empty()) << "nm found no symbols in " << lib;
    bool logs = false;
    for (const auto& n : names) {
        EXPECT_TRUE(exported(n)) << lib << " exports " << n;
        logs = logs || n == "yublog_msg";
    }
    EXPECT_TRUE(logs) << "yublog_msg is not exported";
}

TEST_P(SharedLibrary, NoOptionalReferenceThatAProgramCouldSatisfy)
{
    // A weak undefined dynamic symbol is bound to whatever the loading
    // program or an earlier library defines under that name. Only the
    // toolchain's own may remain.
    std::string lib = GetParam();
    // Undefined symbols have no address, which moves the type to the first field and the name to
    // the second. A lower-case w marks a weak reference without a definition.
    std::vector<std::string> weak =
        lines(shellOutput("nm -D --undefined-only '" + lib + "' | awk '$1==\"w\"{print $2}'"));
    ASSERT_FALSE(weak.empty()) << "nm found no weak references in " << lib;
    for (const auto& n : weak) {
        // rfind with position 0 can match only at the start, so it tests for a prefix. For
        // __cxa_finalize this also admits a version suffix after the name.
        bool toolchain = n.rfind("_ITM_", 0) == 0 || n == "__gmon_start__" || n.rfind("__cxa_finalize", 0) == 0;
        EXPECT_TRUE(toolchain) << lib << " leaves the weak reference " << n << " to the loading program";
    }
}

TEST_P(SharedLibrary, NoUniqueSymbolsAndNoNodelete)
{
    std::string lib = GetParam();
    std::string syms = shellOutput("readelf -sW '" + lib + "'");
    ASSERT_FALSE(syms.empty());
    EXPECT_EQ(syms.find("UNIQUE"), std::string::npos) << "unique symbols keep the library mapped";
    std::string dyn = shellOutput("readelf -dW '" + lib + "'");
    // A shared library with dependencies lists them as NEEDED. Seeing one proves that the dynamic
    // section was printed, so the missing NODELETE below carries weight.
    ASSERT_NE(dyn.find("NEEDED"), std::string::npos);
    EXPECT_EQ(dyn.find("NODELETE"), std::string::npos);
}

TEST_P(SharedLibrary, CallsToItsOwnExportsAreNotInterposable)
{
    // With -Bsymbolic-functions no relocation refers to a function the
    // library defines itself, so a program's function of the same name is
    // never called in its place.
    std::string lib = GetParam();
    // Type T selects global functions in the text section; exported data is left out, since the
    // linker option covers functions alone.
    std::vector<std::string> names =
        lines(shellOutput("nm -D --defined-only '" + lib + "' | awk '$2==\"T\"{print $3}'"));
    std::string relocs = shellOutput("readelf -rW '" + lib + "'");
    ASSERT_FALSE(relocs.empty());
    // The blanks around the name keep it from matching inside a longer symbol.
    for (const auto& n : names)
        EXPECT_EQ(relocs.find(" " + n + " "), std::string::npos) << "relocation against " << n;
}

TEST_P(SharedLibrary, UnloadsCompletely)
{
    std::string lib = GetParam();
    // RTLD_NOW resolves all references at load time, so a function that cannot be found fails here
    // and not at a later call.
    void* h = dlopen(lib.c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(h, nullptr) << dlerror();
    EXPECT_NE(dlsym(h, "yublog_msg"), nullptr);
    // Internal functions stay hidden.
    EXPECT_EQ(dlsym(h, "at_alloc"), nullptr);
    EXPECT_EQ(dlsym(h, "lock_new"), nullptr);
    ASSERT_EQ(dlclose(h), 0);
    // RTLD_NOLOAD returns a handle only for a library that is already loaded, so null means the
    // dlclose above removed it. Another handle left open in this process would make this fail.
    EXPECT_EQ(dlopen(lib.c_str(), RTLD_NOW | RTLD_NOLOAD), nullptr) << "still mapped after the last dlclose";
}

INSTANTIATE_TEST_SUITE_P(Builds, SharedLibrary, ::testing::Values(ZELKAT_T_PATH, ZELKAT_ST_PATH));

} // namespace
