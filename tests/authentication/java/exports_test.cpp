// What the bindings export: exactly the natives their tables mark, under
// the version node VERSION; the others built but internal; nothing that
// would keep a library mapped or bind the loader's stubs from outside.
#include <set>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "TestSupport.h"

namespace {

// Holds full symbol names, already mangled, so they compare directly with what nm prints.
struct Table {
    std::set<std::string> exported;
    std::set<std::string> internal;
};

// Applies the JNI escapes for names of plain letters, digits, '_' and '/': "a/b_c" becomes
// "a_b_1c". Other characters pass unchanged.
std::string mangle(const std::string& s)
{
    std::string out;
    for (char c : s)
        out += c == '_' ? "_1" : c == '/' ? "_" : std::string(1, c);
    return out;
}

// Each row is four words split by white space. Flag "1" marks an exported native, any other value
// an internal one. The descriptor is read only to keep the columns in step, so overloads of one
// method fall together into one name.
Table readTable(const std::string& path)
{
    Table t;
    std::istringstream in(zebtest::readFile(path));
    std::string cls, method, descriptor, flag;
    while (in >> cls >> method >> descriptor >> flag)
        (flag == "1" ? t.exported : t.internal).insert("Java_" + mangle(cls) + "_" + mangle(method));
    return t;
}

std::set<std::string> words(const std::string& commandLine)
{
    std::set<std::string> out;
    std::istringstream in(zebtest::shellOutput(commandLine));
    for (std::string w; in >> w;)
        out.insert(w);
    return out;
}

void checkLibrary(const std::string& lib, const std::string& tablePath, size_t exported, size_t internal)
{
    Table t = readTable(tablePath);
    // Fixed sizes catch a table that is missing or cut short, which would otherwise shrink the
    // expected set unnoticed.
    ASSERT_EQ(exported, t.exported.size());
    ASSERT_EQ(internal, t.internal.size());
    std::set<std::string> want;
    for (const std::string& name : t.exported)
        want.insert(name + "@@VERSION");
    // Every defined dynamic symbol but the version node itself.
    const std::string file = zebtest::shellWord(lib);
    std::set<std::string> dynamic = words("nm -D --defined-only " + file + " | awk '$2 != \"A\" {print $3}'");
    EXPECT_EQ(want, dynamic);
    // Lower-case t marks a local function in the full symbol table, so this check needs a library
    // that still has that table.
    std::set<std::string> local = words("nm " + file + " | awk '$2 == \"t\" {print $3}'");
    for (const std::string& name : t.internal)
        EXPECT_EQ(1u, local.count(name)) << name << " is built and kept internal";
    // A unique symbol makes the dynamic loader keep the library mapped after dlclose.
    EXPECT_EQ("", zebtest::shellOutput("readelf -sW " + file + " | grep UNIQUE"));
    EXPECT_EQ("", zebtest::shellOutput("readelf -d " + file + " | grep -i nodelete"));
    EXPECT_EQ("", zebtest::shellOutput("readelf -d " + file + " | grep libnsl"));
    EXPECT_NE("", zebtest::shellOutput("readelf -d " + file + " | grep 'RUNPATH.*\\$ORIGIN'"));
}

}  // namespace

TEST(BridgeExports, AtBridgeExportsItsNativesOnly)
{
    checkLibrary(ATBRIDGE_PATH, ATBRIDGE_NATIVES, 106, 6);
}

TEST(BridgeExports, UidBridgeExportsItsThreeNatives)
{
    checkLibrary(UIDBRIDGE_PATH, UIDBRIDGE_NATIVES, 3, 0);
}

TEST(BridgeExports, NoStubOrHostUuidFunctionIsVisible)
{
    // Natives are filtered out first, because their own names could match the patterns that
    // follow.
    for (const char* lib : {ATBRIDGE_PATH, UIDBRIDGE_PATH})
        EXPECT_EQ("", zebtest::shellOutput("nm -D --defined-only " + zebtest::shellWord(lib) +
                                           " | awk '{print $3}' | grep -v '^Java_' | grep -E 'zelkAt|_JOQReg|uuid|osuuid'"));
}
