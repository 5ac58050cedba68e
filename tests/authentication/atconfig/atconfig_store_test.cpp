// The configuration store's front end: sections, handles, enumeration,
// removal and grouping, in one process.
#include <gtest/gtest.h>

#include <openssl/err.h>

#include <sys/stat.h>

#include <string>

#include "ConfigTestUtil.h"
#include "TestSupport.h"
#include "atconfig.h"

using cfgtest::Str;
using cfgtest::Store;

namespace {

// Each test opens a Store on a small configuration file, calls the atconfig functions and compares
// return codes, results and the exact text left on disk. The fixture gives every test its own
// temporary directory holding an empty s.conf; a test that needs content overwrites the file
// before it opens the Store. The result of opening is in rc and is asserted before the store is
// used. Section handles come from atconfig_get_section and go back through
// atconfig_release_section before the test ends. Several tests open a second store on the same
// path to stand for another writer.
class ConfigStore : public ::testing::Test {
protected:
    zebtest::TempDir dir{"atstore"};
    // Built from dir, so dir has to stay declared first: members are initialised in declaration
    // order.
    std::string path = dir.file("s.conf");
    void SetUp() override { ASSERT_TRUE(zebtest::writeFile(path, "")); }
};

// Only [A] exists at the start, so asking for A\B\C has to add two levels. The parent [A\B] gets
// its own header line, and [A] is not written twice.
TEST_F(ConfigStore, GetSectionCreatesPathAndWritesOnce) {
    ASSERT_TRUE(zebtest::writeFile(path, "[A]\n"));
    Store s(path);
    ASSERT_EQ(0, s.rc);
    struct stat before;
    ASSERT_EQ(0, stat(path.c_str(), &before));
    atconfig_handle_t h = nullptr;
    Str p("A\\B\\C");
    // A null parent handle makes the path start at the root. The 1 permits missing sections to be
    // created; with 0 a missing section gives 0x6016, as PathRules checks.
    ASSERT_EQ(0, atconfig_get_section(s.get(), nullptr, &p, 1, &h));
    ASSERT_NE(nullptr, h);
    EXPECT_EQ("[A]\n[A\\B]\n[A\\B\\C]\n", zebtest::readFile(path));
    struct stat after;
    ASSERT_EQ(0, stat(path.c_str(), &after));
    EXPECT_NE(before.st_ino, after.st_ino);   // replaced, not edited in place
    // The handle names C: a value set through it lands there.
    Str n("v");
    EXPECT_EQ(0, atconfig_set_integer_value(s.get(), &h, &n, 7));
    // An integer is written as eight hex digits, so 7 becomes dword:00000007.
    EXPECT_EQ("[A]\n[A\\B]\n[A\\B\\C]\n\"v\"=dword:00000007\n", zebtest::readFile(path));
    EXPECT_EQ(0, atconfig_release_section(s.get(), &h));
    // Release also sets the caller's handle to null.
    EXPECT_EQ(nullptr, h);
}

// A leading separator and an empty path are refused with 0x6002 even when creation is permitted. A
// trailing separator is accepted, and "A\" names the same section as "A".
TEST_F(ConfigStore, PathRules) {
    Store s(path);
    ASSERT_EQ(0, s.rc);
    atconfig_handle_t h = nullptr;
    Str lead("\\A"), trailing("A\\"), empty(""), missing("Nope");
    EXPECT_EQ(0x6002, atconfig_get_section(s.get(), nullptr, &lead, 1, &h));
    EXPECT_EQ(0x6002, atconfig_get_section(s.get(), nullptr, &empty, 1, &h));
    EXPECT_EQ(0x6016, atconfig_get_section(s.get(), nullptr, &missing, 0, &h));
    // None of the three failed lookups stored anything in the handle.
    EXPECT_EQ(nullptr, h);
    ASSERT_EQ(0, atconfig_get_section(s.get(), nullptr, &trailing, 1, &h));
    atconfig_handle_t again = nullptr;
    Str a("A");
    ASSERT_EQ(0, atconfig_get_section(s.get(), nullptr, &a, 0, &again));
    // Two lookups of one section give equal handles, yet each lookup is paired with its own
    // release below.
    EXPECT_EQ(h, again);
    EXPECT_EQ(0, atconfig_is_section_key_exists(s.get(), nullptr, &a));
    // The result is a status, not a truth value: 0 means the section exists and 1 means it does
    // not.
    EXPECT_EQ(1, atconfig_is_section_key_exists(s.get(), nullptr, &missing));
    atconfig_release_section(s.get(), &h);
    atconfig_release_section(s.get(), &again);
}

// A zero-filled atconfig_t that was never opened is recognised as such: reading and writing both
// return 0x6076, and the initialised query answers 0.
TEST_F(ConfigStore, UnusableStoreIsRefused) {
    atconfig_t none = {};
    int v = 0;
    EXPECT_EQ(0x6076, cfgtest::getInt(&none, "A", "v", &v));
    EXPECT_EQ(0x6076, cfgtest::setInt(&none, "A", "v", 1));
    EXPECT_EQ(0, atconfig_is_initialized(&none));
    ERR_clear_error();
}

// The values are placed as b, a, c so that sorting by name would show up. The types come back as 0
// for a string, 1 for a dword and 2 for hex data.
TEST_F(ConfigStore, EnumerationFollowsFileOrderAndRestarts) {
    ASSERT_TRUE(zebtest::writeFile(path, "[S]\n\"b\"=\"1\"\n\"a\"=dword:2\n\"c\"=hex:00\n[S\\X]\n[S\\Y]\n"));
    Store s(path);
    ASSERT_EQ(0, s.rc);
    atconfig_handle_t h = nullptr;
    Str p("S");
    ASSERT_EQ(0, atconfig_get_section(s.get(), nullptr, &p, 0, &h));
    std::string seen;
    // The first pass uses 0 to start at the first value and later passes use 1 to continue. 0x604f
    // marks the end; any other nonzero code fails the assertion, which also keeps the loop from
    // running on.
    for (int cont = 0;; cont = 1) {
        Str name;
        int type = -1;
        int rc = atconfig_enumerate_values(s.get(), &h, cont, &name, &type);
        if (rc == 0x604f) break;
        ASSERT_EQ(0, rc);
        seen += name.str() + std::to_string(type) + " ";
    }
    EXPECT_EQ("b0 a1 c2 ", seen);
    Str name;
    int type = -1;
    // Continuing past the end reports the end again and does not wrap round. Passing 0 puts the
    // cursor back on "b".
    EXPECT_EQ(0x604f, atconfig_enumerate_values(s.get(), &h, 1, &name, &type));
    EXPECT_EQ(0, atconfig_enumerate_values(s.get(), &h, 0, &name, &type));
    EXPECT_EQ("b", name.str());

    Str sec;
    ASSERT_EQ(0, atconfig_enumerate_sections(s.get(), &h, 0, &sec));
    EXPECT_EQ("X", sec.str());
    // The cursor never points at a removed entry.
    Str y("Y"), x("X");
    // The cursor stands on X and Y would be next. With Y removed, the following step reports the
    // end and not a stale name.
    ASSERT_EQ(0, atconfig_remove_section(s.get(), &h, &y, 0));
    EXPECT_EQ(0x604f, atconfig_enumerate_sections(s.get(), &h, 1, &sec));
    // Enumerating sections needs a real handle; null does not stand for the root here as it does
    // in atconfig_get_section.
    EXPECT_EQ(0x6002, atconfig_enumerate_sections(s.get(), nullptr, 0, &sec));
    ERR_clear_error();
    atconfig_release_section(s.get(), &h);
}

// The last argument of atconfig_remove_section decides whether a section with subsections may go.
// C holds D, so 0 is refused with 0x6002 and the file stays as it was, while 1 removes the whole
// branch.
TEST_F(ConfigStore, RemovalRules) {
    ASSERT_TRUE(zebtest::writeFile(path, "[P]\n[P\\C]\n[P\\C\\D]\n\"v\"=\"1\"\n"));
    Store s(path);
    ASSERT_EQ(0, s.rc);
    Str c("C"), pp("P"), v("v"), none("none");
    atconfig_handle_t h = nullptr;
    ASSERT_EQ(0, atconfig_get_section(s.get(), nullptr, &pp, 0, &h));
    std::string before = zebtest::readFile(path);
    EXPECT_EQ(0x6002, atconfig_remove_section(s.get(), &h, &c, 0));
    EXPECT_EQ(before, zebtest::readFile(path));
    EXPECT_EQ(0x6016, atconfig_remove_section(s.get(), &h, &none, 1));
    // "v" exists, but in P\C\D. Removing a value looks only in the section the handle names, which
    // is P.
    EXPECT_EQ(0x6016, atconfig_remove_value(s.get(), &h, &v));
    EXPECT_EQ(0, atconfig_remove_section(s.get(), &h, &c, 1));
    // D and its value went together with C, and the section the handle names stays.
    EXPECT_EQ("[P]\n", zebtest::readFile(path));
    ERR_clear_error();
    atconfig_release_section(s.get(), &h);
}

// A name holds one value of one type: setting "v" as a string replaces the earlier integer, so the
// file has a single line for it.
TEST_F(ConfigStore, TypesReplaceAndCrossRead) {
    Store s(path);
    ASSERT_EQ(0, s.rc);
    ASSERT_EQ(0, cfgtest::setInt(s.get(), "T", "v", 30));
    ASSERT_EQ(0, cfgtest::setStr(s.get(), "T", "v", "thirty"));
    EXPECT_EQ("[T]\n\"v\"=\"thirty\"\n", zebtest::readFile(path));
    ASSERT_EQ(0, cfgtest::setInt(s.get(), "T", "d", 5));
    // Starts as "x" so that the empty result below proves the read assigned it.
    std::string text = "x";
    EXPECT_EQ(0, cfgtest::getStr(s.get(), "T", "d", &text));
    EXPECT_EQ("", text);   // a dword read as a string is empty
    unsigned char* bytes = nullptr;
    int len = -1;
    Str p("T"), n("v");
    ASSERT_EQ(0, atconfig_get_binary_value_rec(s.get(), nullptr, &p, &n, &bytes, &len));
    // Reading a string as binary gives its characters. The length 6 for "thirty" leaves out the
    // terminator, but a zero byte still follows at index 6. The caller owns the buffer and frees
    // it with at_free.
    EXPECT_EQ(6, len);
    EXPECT_EQ(0, bytes[6]);
    EXPECT_EQ("thirty", std::string(reinterpret_cast<char*>(bytes), 6));
    at_free(bytes);
    // Null data is refused even with length 0.
    EXPECT_EQ(0x6002, atconfig_set_binary_value_rec(s.get(), nullptr, &p, &n, nullptr, 0));
    ERR_clear_error();
}

// A missing value is an ordinary answer, given by the return code alone. Callers that look up
// optional settings need not clean the OpenSSL error queue afterwards.
TEST_F(ConfigStore, AbsentValueLeavesErrorQueueEmpty) {
    Store s(path);
    ASSERT_EQ(0, s.rc);
    ASSERT_EQ(0, cfgtest::setInt(s.get(), "T", "v", 1));
    atconfig_handle_t h = nullptr;
    Str p("T"), n("absent");
    ASSERT_EQ(0, atconfig_get_section(s.get(), nullptr, &p, 0, &h));
    // Empties the queue first, so the peek below sees only what the lookup itself adds.
    ERR_clear_error();
    int v = 0;
    EXPECT_EQ(0x6016, atconfig_get_value(s.get(), &h, &n, ATCONFIG_DWORD, &v, nullptr));
    EXPECT_EQ(0UL, ERR_peek_error());
    // The name is absent here too, but the unknown type 7 is what gets reported: 0x6002 and not
    // 0x6016.
    EXPECT_EQ(0x6002, atconfig_get_value(s.get(), &h, &n, 7, &v, nullptr));
    ERR_clear_error();
    atconfig_release_section(s.get(), &h);
}

// Merging two open stores returns 0x6001, and naming an unopened one returns 0x6076. Both files
// are compared in full to show that neither call wrote anything.
TEST_F(ConfigStore, MergeNeverChangesEitherStore) {
    ASSERT_TRUE(zebtest::writeFile(path, "[A]\n\"v\"=\"1\"\n"));
    std::string other = dir.file("o.conf");
    ASSERT_TRUE(zebtest::writeFile(other, "[B]\n"));
    Store a(path), b(other);
    ASSERT_EQ(0, a.rc);
    ASSERT_EQ(0, b.rc);
    EXPECT_EQ(0x6001, atconfig_merge_configs(a.get(), b.get()));
    atconfig_t none = {};
    EXPECT_EQ(0x6076, atconfig_merge_configs(a.get(), &none));
    EXPECT_EQ("[A]\n\"v\"=\"1\"\n", zebtest::readFile(path));
    EXPECT_EQ("[B]\n", zebtest::readFile(other));
    ERR_clear_error();
}

// A handle behaves as if tied to the path and not to one instance of the section. While A\B is
// gone, reads through h give 0x6016; once another call creates A\B again, the same handle reads
// the new value 9.
TEST_F(ConfigStore, HandleFollowsRemovalAndRecreation) {
    Store s(path);
    ASSERT_EQ(0, s.rc);
    atconfig_handle_t h = nullptr;
    Str ab("A\\B"), b("B"), a("A"), n("v");
    ASSERT_EQ(0, atconfig_get_section(s.get(), nullptr, &ab, 1, &h));
    atconfig_handle_t ha = nullptr;
    ASSERT_EQ(0, atconfig_get_section(s.get(), nullptr, &a, 0, &ha));
    ASSERT_EQ(0, atconfig_remove_section(s.get(), &ha, &b, 1));
    int v = 0;
    EXPECT_EQ(0x6016, atconfig_get_value(s.get(), &h, &n, ATCONFIG_DWORD, &v, nullptr));
    ASSERT_EQ(0, cfgtest::setInt(s.get(), "A\\B", "v", 9));
    EXPECT_EQ(0, atconfig_get_value(s.get(), &h, &n, ATCONFIG_DWORD, &v, nullptr));
    EXPECT_EQ(9, v);
    atconfig_release_section(s.get(), &h);
    atconfig_release_section(s.get(), &ha);
}

// The lock nests, so it takes as many unlocks as locks before another store can write. Here that
// is two: after the first unlock one level remains and the other store still gets 0x6303, and
// after the second its write succeeds.
TEST_F(ConfigStore, GroupedOperationsKeepTheRecordLock) {
    Store s(path);
    Store other(path);   // a second open file description of the same lock file
    ASSERT_EQ(0, s.rc);
    ASSERT_EQ(0, other.rc);
    ASSERT_EQ(0, atconfig_lock_config(s.get()));
    ASSERT_EQ(0, atconfig_lock_config(s.get()));
    ASSERT_EQ(0, cfgtest::setInt(s.get(), "G", "a", 1));   // inner operation must not drop the lock
    EXPECT_EQ(0x6303, cfgtest::setInt(other.get(), "G", "b", 2));
    ASSERT_EQ(0, atconfig_unlock_config(s.get()));
    EXPECT_EQ(0x6303, cfgtest::setInt(other.get(), "G", "b", 2));
    ASSERT_EQ(0, atconfig_unlock_config(s.get()));
    EXPECT_EQ(0, cfgtest::setInt(other.get(), "G", "b", 2));
    int v = 0;
    // Each store now reads the value the other one wrote, so neither works from an outdated tree.
    EXPECT_EQ(0, cfgtest::getInt(s.get(), "G", "b", &v));
    EXPECT_EQ(2, v);
    EXPECT_EQ(0, cfgtest::getInt(other.get(), "G", "a", &v));
    EXPECT_EQ(1, v);
    ERR_clear_error();
}

TEST_F(ConfigStore, BrokenReplacementFailsOnceThenKeepsTheTree) {
    ASSERT_TRUE(zebtest::writeFile(path, "[A]\n\"v\"=dword:00000001\n"));
    Store s(path);
    ASSERT_EQ(0, s.rc);
    int v = 0;
    ASSERT_EQ(0, cfgtest::getInt(s.get(), "A", "v", &v));
    // Someone else puts a file in place whose value comes before any header.
    std::string other = dir.file("other");
    ASSERT_TRUE(zebtest::writeFile(other, "\"x\"=\"1\"\n[A]\n\"v\"=dword:00000002\n"));
    // rename swaps the complete file in at once, so the store cannot meet it half written.
    ASSERT_EQ(0, rename(other.c_str(), path.c_str()));
    EXPECT_EQ(0x6002, cfgtest::getInt(s.get(), "A", "v", &v));
    // Not retried until the file changes again; the tree stays usable.
    EXPECT_EQ(0, cfgtest::getInt(s.get(), "A", "v", &v));
    // The value is still 1 from the tree read earlier, not the 2 in the file that failed to load.
    EXPECT_EQ(1, v);
    ERR_clear_error();
}

TEST_F(ConfigStore, FailedWriteLeavesTheFileAlone) {
    ASSERT_TRUE(zebtest::writeFile(path, "[A]\n"));
    Store s(path);
    ASSERT_EQ(0, s.rc);
    // A temporary file that cannot be removed stops the write.
    std::string tmp = path + ".tmp";
    // unlink does not remove a directory, and rmdir does not remove one with an entry in it, so
    // this blocks the temporary name without relying on permissions, which root would bypass.
    ASSERT_EQ(0, mkdir(tmp.c_str(), 0700));
    ASSERT_TRUE(zebtest::writeFile(tmp + "/busy", "x"));
    // An error from a set does not mean the value was dropped: the change is not rolled back, as
    // the last comparison shows.
    EXPECT_EQ(0x601b, cfgtest::setInt(s.get(), "A", "v", 5));
    EXPECT_EQ("[A]\n", zebtest::readFile(path));
    ASSERT_EQ(0, unlink((tmp + "/busy").c_str()));
    ASSERT_EQ(0, rmdir(tmp.c_str()));
    // The change stayed in memory and goes out with the next write.
    EXPECT_EQ(0, cfgtest::setInt(s.get(), "A", "w", 6));
    // "v" is here although its own call failed; the later write of "w" saved both.
    EXPECT_EQ("[A]\n\"v\"=dword:00000005\n\"w\"=dword:00000006\n", zebtest::readFile(path));
    ERR_clear_error();
}

// A cursor has to survive changes made by another store between two steps. After "a" the next
// entry would have been "b"; with "b" gone, the step yields "c" and then the end.
TEST_F(ConfigStore, CursorSkipsEntriesAReloadRemoved) {
    ASSERT_TRUE(zebtest::writeFile(path, "[S]\n\"a\"=\"1\"\n\"b\"=\"2\"\n\"c\"=\"3\"\n"));
    Store s(path), other(path);
    ASSERT_EQ(0, s.rc);
    ASSERT_EQ(0, other.rc);
    atconfig_handle_t h = nullptr;
    Str p("S");
    ASSERT_EQ(0, atconfig_get_section(s.get(), nullptr, &p, 0, &h));
    Str name;
    int type = -1;
    ASSERT_EQ(0, atconfig_enumerate_values(s.get(), &h, 0, &name, &type));
    EXPECT_EQ("a", name.str());
    // The other writer removes "b", the entry under the cursor.
    atconfig_handle_t oh = nullptr;
    ASSERT_EQ(0, atconfig_get_section(other.get(), nullptr, &p, 0, &oh));
    Str b("b");
    ASSERT_EQ(0, atconfig_remove_value(other.get(), &oh, &b));
    atconfig_release_section(other.get(), &oh);
    ASSERT_EQ(0, atconfig_enumerate_values(s.get(), &h, 1, &name, &type));
    EXPECT_EQ("c", name.str());
    EXPECT_EQ(0x604f, atconfig_enumerate_values(s.get(), &h, 1, &name, &type));
    atconfig_release_section(s.get(), &h);
}

// The source name is the path the store was opened with. A key name counts as recursive when it
// starts with a backslash.
TEST_F(ConfigStore, SourceNameAndRecursiveKeyname) {
    Store s(path);
    ASSERT_EQ(0, s.rc);
    Str name;
    ASSERT_EQ(0, atconfig_get_source_name(s.get(), &name));
    EXPECT_EQ(path, name.str());
    Str rec("\\x"), plain("x");
    EXPECT_EQ(1, atconfig_is_recursive_keyname(s.get(), &rec));
    EXPECT_EQ(0, atconfig_is_recursive_keyname(s.get(), &plain));
}

}  // namespace

// The version a reader keeps derived values under: the same while neither
// the store nor its file changed, new after a write here, a write by another
// store of the same file (as by another process) or a file put in its place.
TEST_F(ConfigStore, VersionMovesWithEveryChangeOfTheStoreOrItsFile) {
    Store s(path), other(path);
    ASSERT_EQ(0, s.rc);
    ASSERT_EQ(0, other.rc);
    // Uses EXPECT because the fatal ASSERT macros return without a value, which a lambda returning
    // a number does not allow.
    auto version = [](atconfig_t* c) {
        uint64_t v = 0;
        EXPECT_EQ(0, atconfig_get_version(c, &v));
        return v;
    };
    // Versions are compared only for being equal or different. The test relies on no order between
    // them, and neither should a reader that caches by version.
    const uint64_t first = version(s.get());
    EXPECT_EQ(first, version(s.get())) << "nothing changed";
    ASSERT_EQ(0, cfgtest::setInt(s.get(), "A", "v", 1));
    const uint64_t written = version(s.get());
    EXPECT_NE(first, written);
    EXPECT_EQ(written, version(s.get()));
    ASSERT_EQ(0, cfgtest::setInt(other.get(), "A", "v", 2));
    const uint64_t by_other = version(s.get());
    EXPECT_NE(written, by_other) << "the other store's write is seen";
    int v = 0;
    ASSERT_EQ(0, cfgtest::getInt(s.get(), "A", "v", &v));
    EXPECT_EQ(2, v);
    // Made in the same directory, so the rename stays within one file system.
    const std::string next = path + ".next";
    ASSERT_TRUE(zebtest::writeFile(next, "[A]\n\"v\"=dword:00000003\n"));
    ASSERT_EQ(0, rename(next.c_str(), path.c_str()));
    EXPECT_NE(by_other, version(s.get())) << "a file put in its place is seen";
    ASSERT_EQ(0, cfgtest::getInt(s.get(), "A", "v", &v));
    EXPECT_EQ(3, v);
}
