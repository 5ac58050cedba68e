/*
 * Checks the built UUID shared library from the outside, first as a file on disk and then as a
 * loaded module. The first two tests search the text that nm and readelf print, fetched through
 * run(), for the exported names, symbol bindings and dependencies. The last one loads, calls and
 * unloads the library with dlopen and dlclose, so it can pass only while nothing else in the test
 * process keeps the library mapped.
 */
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <set>
#include <sstream>
#include <string>

#include "TestSupport.h"
#include "UuidTestRoot.h"

namespace {

std::string run(const std::vector<std::string>& argv) {
    std::string output;
    EXPECT_EQ(0, zebtest::runProgram(argv, &output)) << argv[0] << ": " << output;
    return output;
}

TEST(HostUuidLibrary, ExportsExactlyTheTenFunctionsUnderVersion) {
    std::istringstream in(run({"nm", "-D", "--defined-only", uuidtest::kLibraryPath}));
    std::set<std::string> names;
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string address, type, name;
        fields >> address >> type >> name;
        if (name == "VERSION") continue;  // the version node itself
        names.insert(name);
    }
    const std::set<std::string> expected = {
        "uuid_initialize@@VERSION",     "uuid_terminate@@VERSION",   "uuid_free@@VERSION",
        "os_uuid_to_string@@VERSION",   "get_os_uuid_str@@VERSION",  "get_os_uuid@@VERSION",
        "create_os_uuid@@VERSION",      "get_os_uuid_str_new@@VERSION", "create_host_uuid@@VERSION",
        "get_host_uuid_str@@VERSION"};
    EXPECT_EQ(expected, names);
}

TEST(HostUuidLibrary, NoUniqueSymbolsAndNoNodelete) {
    std::string symbols = run({"readelf", "-sW", uuidtest::kLibraryPath});
    // A symbol of UNIQUE binding makes the glibc loader keep its library mapped after dlclose, as
    // the NODELETE flag does, so either one would break UnloadsCompletely.
    EXPECT_EQ(std::string::npos, symbols.find("UNIQUE"));
    std::string dynamic = run({"readelf", "-d", uuidtest::kLibraryPath});
    EXPECT_EQ(std::string::npos, dynamic.find("NODELETE"));
    EXPECT_NE(std::string::npos, dynamic.find("libcrypto")) << dynamic;
}

TEST(HostUuidLibrary, UnloadsCompletely) {
    for (int period = 0; period < 2; ++period) {
        void* lib = dlopen(uuidtest::kLibraryPath, RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(nullptr, lib) << dlerror();
        using Trivial = int (*)(void);
        auto create = reinterpret_cast<Trivial>(dlsym(lib, "create_host_uuid"));
        ASSERT_NE(nullptr, create);
        EXPECT_EQ(0, create());
        EXPECT_EQ(nullptr, dlsym(lib, "os_string_to_uuid")) << "internal function exported";
        ASSERT_EQ(0, dlclose(lib));
        // RTLD_NOLOAD gives a handle only for a library that is already resident, so null shows
        // that dlclose dropped the last reference.
        EXPECT_EQ(nullptr, dlopen(uuidtest::kLibraryPath, RTLD_NOW | RTLD_NOLOAD)) << "library stayed mapped";
    }
}

}  // namespace
