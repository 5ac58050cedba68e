/*
 * Tests the stored OS UUID through the library's C interface, working on real files under a
 * scratch root. The identity lives in three files: a primary and a redundant copy, each "OS_UUID:"
 * followed by the text, and a hash file with a keyed digest of that text. The tests create an
 * identity, damage, remove or block some of the files, and then check which copy answers a read
 * and whether the next creation keeps or replaces the identity. A creation that succeeds must
 * leave all three files in agreement, which expectStored() checks.
 */
#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "ChildProcess.h"
#include "TestSupport.h"
#include "UuidTestRoot.h"
#include "hostuid.h"
#include "uuid_registry.h"
#include "uuid_store.h"
#include "uuid_text.h"

namespace {

const char* const kPrimary = "/etc/.osuuid";
// The debug lines expected further down show the library opening this path with its double slash.
// On Linux it names the same file as "/.osuuid", the form some tests use.
const char* const kRedundant = "//.osuuid";
const char* const kHash = "/etc/.hashosuuid";
const char* const kInventory = "/etc/xensource-inventory";

// HMAC-SHA1 of text under the library's key, computed here independently.
std::string digestOf(const std::string& text) {
    char key[8];
    hostuid::build_key(key);
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    // The key is the first seven bytes of the buffer, passed with an explicit length. SHA-1 yields
    // 20 bytes, and the result is built from pointer and length because a digest may contain zero
    // bytes.
    HMAC(EVP_sha1(), key, 7, reinterpret_cast<const unsigned char*>(text.data()), text.size(), out, &length);
    return std::string(reinterpret_cast<char*>(out), length);
}

std::string textOf(const os_uuid_t* u) {
    // Two braces, 32 digits and four hyphens make 38 characters, plus one for the terminating NUL.
    char text[39];
    hostuid::format_uuid(*u, text);
    return text;
}

struct Created {
    int rc;
    std::string text;  // of the handed-out record; empty when none
};

// Copies the text out before the record is freed, so callers hold no library memory. The tests
// expect 0 when a new identity was stored, 4 when a valid one was kept and 7 when a file could not
// be written. The pointer, not the code, decides whether there is a text, because code 7 still
// comes with a record.
Created create(int force) {
    os_uuid_t* record = nullptr;
    int rc = create_os_uuid(nullptr, &record, force);
    Created out{rc, record ? textOf(record) : ""};
    uuid_free(nullptr, record);
    return out;
}

struct Read {
    int rc;
    std::string text;
    int length;
};

// Takes the text whatever the code says, since a read that fails the hash check with 11 still
// hands out what it read. Code 7 stands for a file that could not be opened and 13 for a value
// that is no UUID text.
Read getText() {
    char* text = nullptr;
    int length = -1;
    int rc = get_os_uuid_str(nullptr, &text, &length);
    Read out{rc, text ? text : "", length};
    uuid_free(nullptr, text);
    return out;
}

// The comparisons are exact, so a trailing newline in a copy or extra bytes after the digest fail
// here, even though a read accepts a hash file that is too long.
void expectStored(const std::string& text) {
    EXPECT_EQ("OS_UUID:" + text, zebtest::readFile(kPrimary));
    EXPECT_EQ("OS_UUID:" + text, zebtest::readFile(kRedundant));
    EXPECT_EQ(digestOf(text), zebtest::readFile(kHash));
}

// A file put in place by a rename has a different inode from the one it replaces, so equal numbers
// before and after show that no file was replaced. A failed stat gives 0.
ino_t inodeOf(const char* path) {
    struct stat info;
    return stat(path, &info) == 0 ? info.st_ino : 0;
}

bool exists(const char* path) { return access(path, F_OK) == 0; }

// Leftover temporary files beside the stored ones.
std::vector<std::string> strays(const char* directory) {
    std::vector<std::string> out;
    if (DIR* d = opendir(directory)) {
        while (dirent* e = readdir(d)) {
            std::string name = e->d_name;
            // The dot that ends each prefix keeps the stored files themselves out of the list:
            // ".osuuid" does not match, while ".osuuid.x" does.
            if (name.rfind(".osuuid.", 0) == 0 || name.rfind(".hashosuuid.", 0) == 0 ||
                name.rfind(".stateosuuid.", 0) == 0)
                out.push_back(name);
        }
        closedir(d);
    }
    return out;
}

TEST(OsUuidStore, CreateWritesThreeFilesThatReadBack) {
    uuidtest::inScratchRoot([] {
        Created c = create(0);
        ASSERT_EQ(0, c.rc);
        ASSERT_EQ(38u, c.text.size());
        os_uuid_t u;
        hostuid::parse_uuid_text(c.text.c_str(), &u);
        // The top four bits of this field are the UUID version. 0x1000 means version 1, the
        // time-based kind that the library generates when no inventory supplies a UUID.
        EXPECT_EQ(0x1000, u.time_hi_and_version & 0xF000) << "generated UUID expected: " << c.text;
        expectStored(c.text);
        // Eight characters of "OS_UUID:" and 38 of text, with no newline after them.
        EXPECT_EQ(46u, zebtest::readFile(kPrimary).size());
        for (const char* path : {kPrimary, "/.osuuid", kHash}) {
            struct stat info;
            ASSERT_EQ(0, stat(path, &info)) << path;
            // The mask drops the file type but keeps the setuid, setgid and sticky bits, so these
            // must be clear as well.
            EXPECT_EQ(0644u, info.st_mode & 07777) << path;
        }
        Read r = getText();
        EXPECT_EQ(0, r.rc);
        EXPECT_EQ(c.text, r.text);
        EXPECT_EQ(38, r.length);
        os_uuid_t* record = nullptr;
        EXPECT_EQ(0, get_os_uuid(nullptr, &record));
        ASSERT_NE(nullptr, record);
        EXPECT_EQ(c.text, textOf(record));
        uuid_free(nullptr, record);
        EXPECT_TRUE(strays("/etc").empty());
        EXPECT_TRUE(strays("/").empty());
    });
}

TEST(OsUuidStore, CreateWithoutForceKeepsAValidUuid) {
    uuidtest::inScratchRoot([] {
        Created first = create(0);
        ASSERT_EQ(0, first.rc);
        ino_t before[3] = {inodeOf(kPrimary), inodeOf(kRedundant), inodeOf(kHash)};
        Created again = create(0);
        EXPECT_EQ(4, again.rc);
        EXPECT_EQ(first.text, again.text);
        ino_t after[3] = {inodeOf(kPrimary), inodeOf(kRedundant), inodeOf(kHash)};
        EXPECT_EQ(0, std::memcmp(before, after, sizeof before)) << "a file was rewritten";
        expectStored(first.text);

        Created forced = create(1);
        EXPECT_EQ(0, forced.rc);
        EXPECT_NE(first.text, forced.text);
        expectStored(forced.text);
        EXPECT_EQ(forced.text, getText().text);
    });
}

TEST(OsUuidStore, TamperedCopiesOrHashGiveElevenAndCreateReplacesThem) {
    uuidtest::inScratchRoot([] {
        const std::string text = create(0).text;
        ASSERT_FALSE(text.empty());
        std::string changed = text;
        // Index 5 lies within the first group of digits, so the result is still well-formed UUID
        // text and only the hash can expose it. Choosing between a and b makes sure that the
        // character really changes.
        changed[5] = changed[5] == 'a' ? 'b' : 'a';
        // One changed copy: the other one still matches and serves.
        ASSERT_TRUE(zebtest::writeFile(kPrimary, "OS_UUID:" + changed));
        Read r = getText();
        EXPECT_EQ(0, r.rc);
        EXPECT_EQ(text, r.text);
        // One matching copy is enough to keep the identity, and the changed primary is left as it
        // is. Had it been repaired here, the read after the next write would give 0 instead of 11.
        EXPECT_EQ(4, create(0).rc);
        // Both copies changed.
        ASSERT_TRUE(zebtest::writeFile(kRedundant, "OS_UUID:" + changed));
        r = getText();
        EXPECT_EQ(11, r.rc);
        EXPECT_EQ(changed, r.text) << "the text read stays handed out";
        os_uuid_t* record = nullptr;
        EXPECT_EQ(11, get_os_uuid(nullptr, &record));
        // Unlike the text call, the record call hands out nothing when the hash does not match.
        EXPECT_EQ(nullptr, record);
        Created c = create(0);
        EXPECT_EQ(0, c.rc);
        EXPECT_NE(text, c.text);
        expectStored(c.text);
        EXPECT_EQ(0, getText().rc);

        // A changed byte in the hash file.
        std::string hash = zebtest::readFile(kHash);
        // Flipping one bit guarantees a different digest, so neither copy can match although both
        // are intact.
        hash[0] = static_cast<char>(hash[0] ^ 1);
        ASSERT_TRUE(zebtest::writeFile(kHash, hash));
        EXPECT_EQ(11, getText().rc);
        EXPECT_EQ(0, create(0).rc);
        EXPECT_EQ(0, getText().rc);
    });
}

struct DamagedCase {
    const char* name;
    std::string value;  // after "OS_UUID:", with a matching hash file
};

class OsUuidDamagedValue : public ::testing::TestWithParam<DamagedCase> {};

// A value that is no UUID text is refused as damaged even when the hash
// file matches it, and nothing of it is handed out.
TEST_P(OsUuidDamagedValue, IsRefusedAsDamaged) {
    const DamagedCase c = GetParam();
    uuidtest::inScratchRoot([&] {
        const std::string good = create(0).text;
        ASSERT_TRUE(zebtest::writeFile(kPrimary, "OS_UUID:" + c.value));
        ASSERT_TRUE(zebtest::writeFile(kHash, digestOf(c.value)));
        // The redundant copy still holds a UUID text, but not the one hashed.
        Read r = getText();
        // The primary's value is no UUID text, so the redundant copy is read too. Its text is well
        // formed but is not the one hashed, which gives 11 together with that text.
        EXPECT_EQ(11, r.rc) << c.name;
        EXPECT_EQ(good, r.text) << c.name;

        ASSERT_TRUE(zebtest::writeFile(kRedundant, "OS_UUID:" + c.value));
        char* text = nullptr;
        int length = -1;
        // With both copies damaged the code changes from 11 to 13: a matching digest does not make
        // up for a value of the wrong form.
        EXPECT_EQ(13, get_os_uuid_str(nullptr, &text, &length)) << c.name;
        EXPECT_EQ(nullptr, text) << c.name;
        uuid_free(nullptr, text);
        os_uuid_t* record = nullptr;
        EXPECT_EQ(13, get_os_uuid(nullptr, &record)) << c.name;
        EXPECT_EQ(nullptr, record);

        Created replaced = create(0);
        EXPECT_EQ(0, replaced.rc) << c.name;
        expectStored(replaced.text);
        EXPECT_EQ(replaced.text, getText().text);
    });
}

// Has the right length of 38, so only its content can rule it out. The bytes start at zero and
// step by seven, wrapping past 255: the last one is 37 * 7 = 259, stored as 3. The leading zero
// byte would make the value look empty to code that treats it as a C string.
std::string binaryValue() {
    std::string out;
    for (int i = 0; i < 38; ++i) out.push_back(static_cast<char>(i * 7));
    return out;
}

const std::string kWellFormed = "{0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0}";

// Changes one character and keeps the length at 38. Positions 0 and 37 are the braces, 9, 14, 19
// and 24 the hyphens, and the rest are digits, so each edited row below breaks a single rule.
std::string edited(size_t at, char c) {
    std::string out = kWellFormed;
    out[at] = c;
    return out;
}

// The short row has 37 characters and the two trailing rows have 39, one past the valid length.
// The large row is 30 * 1048576 = 31457280 bytes of digits. The names become parts of the gtest
// test names, so they must be unique and use only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Table, OsUuidDamagedValue,
    ::testing::Values(DamagedCase{"empty", ""}, DamagedCase{"binary", binaryValue()},
                      DamagedCase{"thirty_megabytes", std::string(30u << 20, '7')},
                      DamagedCase{"short", kWellFormed.substr(0, 37)},
                      DamagedCase{"trailing_newline", kWellFormed + "\n"},
                      DamagedCase{"trailing_nul", kWellFormed + std::string(1, '\0')},
                      DamagedCase{"no_opening_brace", edited(0, '(')}, DamagedCase{"no_closing_brace", edited(37, ')')},
                      DamagedCase{"hyphen_moved", edited(9, '0')}, DamagedCase{"not_a_digit", edited(3, 'g')},
                      DamagedCase{"digit_for_hyphen", edited(24, 'a')}),
    [](const ::testing::TestParamInfo<DamagedCase>& info) { return info.param.name; });

TEST(OsUuidStore, UpperCaseDigitsAreAUuidText) {
    uuidtest::inScratchRoot([] {
        const std::string upper = "{0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0}";
        for (const char* path : {kPrimary, kRedundant}) ASSERT_TRUE(zebtest::writeFile(path, "OS_UUID:" + upper));
        // The digest covers the characters as stored. Folding the text to lower case before
        // hashing would turn this valid store into a mismatch.
        ASSERT_TRUE(zebtest::writeFile(kHash, digestOf(upper)));
        Read r = getText();
        EXPECT_EQ(0, r.rc);
        EXPECT_EQ(upper, r.text);
    });
}

struct HashCase {
    const char* name;
    int bytes;       // length of the hash file
    bool digest;     // starts with the right digest
    int expected;
};

class OsUuidHashFile : public ::testing::TestWithParam<HashCase> {};

// A hash file passes when its first 20 bytes match, and bytes after those are ignored. A shorter
// file, even an empty one, fails with 11 like a wrong digest, whereas a missing file gives 7.
TEST_P(OsUuidHashFile, OnlyTwentyMatchingBytesAreAccepted) {
    const HashCase c = GetParam();
    uuidtest::inScratchRoot([&] {
        const std::string text = create(0).text;
        std::string content = c.digest ? digestOf(text) : std::string(20, 'x');
        // Cuts or pads the content: 19 bytes lose the end of the digest, 25 keep all of it and add
        // five z.
        content.resize(static_cast<size_t>(c.bytes), 'z');
        ASSERT_TRUE(zebtest::writeFile(kHash, content));
        EXPECT_EQ(c.expected, getText().rc) << c.name;
    });
}

INSTANTIATE_TEST_SUITE_P(Table, OsUuidHashFile,
                         ::testing::Values(HashCase{"empty", 0, true, 11}, HashCase{"short", 19, true, 11},
                                           HashCase{"exact", 20, true, 0}, HashCase{"longer", 25, true, 0},
                                           HashCase{"wrong", 20, false, 11}),
                         [](const ::testing::TestParamInfo<HashCase>& info) { return info.param.name; });

TEST(OsUuidStore, MissingHashFileGivesSeven) {
    uuidtest::inScratchRoot([] {
        ASSERT_EQ(0, create(0).rc);
        ASSERT_EQ(0, unlink(kHash));
        EXPECT_EQ(7, getText().rc);
        // Without its hash file an identity cannot be confirmed, so even a creation without force
        // stores one anew and answers 0 rather than 4.
        EXPECT_EQ(0, create(0).rc) << "an unreadable store is created again";
        EXPECT_EQ(0, getText().rc);
    });
}

TEST(OsUuidStore, RedundantCopyServesWhenPrimaryIsMissingOrHoldsNoRecord) {
    uuidtest::inScratchRoot([] {
        const std::string text = create(0).text;
        ASSERT_EQ(0, unlink(kPrimary));
        Read r = getText();
        EXPECT_EQ(0, r.rc);
        EXPECT_EQ(text, r.text);
        EXPECT_FALSE(exists(kPrimary)) << "reading must not repair the primary copy";

        // A file without the "OS_UUID:" marker counts as holding no record, like the empty file
        // below, and the read moves on to the redundant copy.
        ASSERT_TRUE(zebtest::writeFile(kPrimary, "SOMETHING_ELSE:{x}"));
        r = getText();
        EXPECT_EQ(0, r.rc);
        EXPECT_EQ(text, r.text);

        ASSERT_TRUE(zebtest::writeFile(kPrimary, ""));
        EXPECT_EQ(0, getText().rc);

        // Neither copy: the redundant copy's failure is reported.
        ASSERT_EQ(0, unlink(kPrimary));
        ASSERT_EQ(0, unlink(kRedundant));
        EXPECT_EQ(7, getText().rc);
        os_uuid_t* record = nullptr;
        EXPECT_EQ(7, get_os_uuid(nullptr, &record));
        EXPECT_EQ(nullptr, record);
    });
}

TEST(OsUuidStore, RecordIsFoundAnywhereAndRunsToTheEnd) {
    uuidtest::inScratchRoot([] {
        const std::string text = create(0).text;
        // A trailing newline becomes part of the value, which then is no UUID text...
        for (const char* path : {kPrimary, kRedundant})
            ASSERT_TRUE(zebtest::writeFile(path, "OS_UUID:" + text + "\n"));
        // Eight for the marker, 38 for the text and one for the newline. The value has no end mark
        // of its own, so it is 39 characters long here.
        ASSERT_EQ(47u, zebtest::readFile(kPrimary).size());
        EXPECT_EQ(13, getText().rc);
        // ...and creating again leaves exactly the 46-byte record.
        Created c = create(0);
        EXPECT_EQ(0, c.rc);
        EXPECT_EQ("OS_UUID:" + c.text, zebtest::readFile(kPrimary));
        // A record after other text is still found.
        for (const char* path : {kPrimary, kRedundant})
            ASSERT_TRUE(zebtest::writeFile(path, "junk OS_UUID:" + c.text));
        // The hash file still holds the digest of c.text from the creation above. The digest
        // covers the value alone, so text ahead of the marker does not disturb the match.
        Read r = getText();
        EXPECT_EQ(0, r.rc);
        EXPECT_EQ(c.text, r.text);
    });
}

TEST(OsUuidRegistry, ValueWrittenThroughAnOpenedKeyReplacesTheWholeFile) {
    uuidtest::inScratchRoot([] {
        const std::string text = "{0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0}";
        // Longer than the new record on purpose: writing over it in place without truncation would
        // leave a tail behind. The mode set next is narrower than 0644, so the check at the end
        // also shows that the old mode is not carried over.
        ASSERT_TRUE(zebtest::writeFile(kPrimary, "OS_UUID:{an older and much longer value}\n"));
        ASSERT_EQ(0, chmod(kPrimary, 0600));
        hostuid::RegKey key;
        ASSERT_EQ(0, hostuid::reg_open_key("/etc", ".osuuid", &key, 1));
        EXPECT_EQ(0, hostuid::reg_uuid_set_string_value(&key, "OS_UUID", text.c_str()));
        hostuid::reg_close_key(&key);
        EXPECT_EQ("OS_UUID:" + text, zebtest::readFile(kPrimary));
        struct stat info;
        ASSERT_EQ(0, stat(kPrimary, &info));
        EXPECT_EQ(0644u, info.st_mode & 07777);
        EXPECT_TRUE(strays("/etc").empty());
    });
}

TEST(OsUuidStore, PrimaryThatCannotBeWrittenGivesSevenAndTouchesNothingElse) {
    uuidtest::inScratchRoot([] {
        // A directory under the file's name blocks the write even for root, whom permission bits
        // would not stop. With no earlier identity to protect, the creation must end there and
        // leave neither of the other two files.
        ASSERT_EQ(0, mkdir(kPrimary, 0755));
        Created c = create(0);
        EXPECT_EQ(7, c.rc);
        EXPECT_FALSE(c.text.empty()) << "the new record stays handed out";
        EXPECT_FALSE(exists("/.osuuid"));
        EXPECT_FALSE(exists(kHash));
        EXPECT_TRUE(strays("/etc").empty());
    });
}

TEST(OsUuidStore, CopyThatCannotBeWrittenKeepsTheOldIdentity) {
    uuidtest::inScratchRoot([] {
        const std::string old = create(0).text;
        ASSERT_EQ(0, unlink("/.osuuid"));
        ASSERT_EQ(0, mkdir("/.osuuid", 0755));
        // The copy without the identity is written first and fails; the
        // primary copy and the hash file keep the old one.
        Created c = create(1);
        EXPECT_EQ(7, c.rc);
        EXPECT_FALSE(c.text.empty()) << "the new record stays handed out";
        EXPECT_EQ("OS_UUID:" + old, zebtest::readFile(kPrimary));
        EXPECT_EQ(digestOf(old), zebtest::readFile(kHash));
        Read r = getText();
        EXPECT_EQ(0, r.rc);
        EXPECT_EQ(old, r.text);
        ASSERT_EQ(0, rmdir("/.osuuid"));
        // With the directory gone the redundant copy is merely missing. The primary and the hash
        // still agree on the old identity, so a creation without force keeps it.
        EXPECT_EQ(4, create(0).rc);
        Created forced = create(1);
        EXPECT_EQ(0, forced.rc);
        expectStored(forced.text);
        EXPECT_TRUE(strays("/etc").empty());
        EXPECT_TRUE(strays("/").empty());
    });
}

// The mirror image of the test above: the order of writing depends on which copy still matches the
// hash. If the redundant copy went first here, the blocked primary would stop the creation with
// new text beside the old hash, and no copy would match any more.
TEST(OsUuidStore, ForcedCreationWritesTheCopyWithoutTheIdentityFirst) {
    uuidtest::inScratchRoot([] {
        const std::string old = create(0).text;
        // Only the redundant copy matches: the primary one goes first, so a
        // primary that cannot be written leaves the redundant copy and the hash.
        ASSERT_EQ(0, unlink(kPrimary));
        ASSERT_EQ(0, mkdir(kPrimary, 0755));
        Created c = create(1);
        EXPECT_EQ(7, c.rc);
        EXPECT_EQ("OS_UUID:" + old, zebtest::readFile(kRedundant));
        EXPECT_EQ(digestOf(old), zebtest::readFile(kHash));
        EXPECT_EQ(old, getText().text);
        ASSERT_EQ(0, rmdir(kPrimary));
        Created forced = create(1);
        EXPECT_EQ(0, forced.rc);
        expectStored(forced.text);
    });
}

TEST(OsUuidStore, XenInventoryGivesTheUuid) {
    uuidtest::inScratchRoot([] {
        ASSERT_TRUE(zebtest::writeFile(kInventory,
                                       "PRODUCT_BRAND='XenServer'\n"
                                       "CONTROL_DOMAIN_UUID='0F1E2D3C-4b5a-6978-8796-a5b4c3d2e1f0'\n"
                                       "INSTALLATION_UUID='11111111-2222-3333-4444-555555555555'\n"));
        Created c = create(0);
        EXPECT_EQ(0, c.rc);
        // The record holds numbers, so formatting it gives lower-case digits, while the files and
        // the digest keep the inventory's 0F1E2D3C. The two texts differ only in case and name the
        // same UUID.
        EXPECT_EQ("{0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0}", c.text);
        // The stored text keeps the inventory's characters.
        expectStored("{0F1E2D3C-4b5a-6978-8796-a5b4c3d2e1f0}");
        Read r = getText();
        EXPECT_EQ(0, r.rc);
        EXPECT_EQ("{0F1E2D3C-4b5a-6978-8796-a5b4c3d2e1f0}", r.text);
        os_uuid_t* record = nullptr;
        EXPECT_EQ(0, get_os_uuid(nullptr, &record));
        ASSERT_NE(nullptr, record);
        EXPECT_EQ(0x0f1e2d3cu, record->time_low);
        uuid_free(nullptr, record);
    });
}

struct InventoryCase {
    const char* name;
    std::string content;
};

class OsUuidUnusableInventory : public ::testing::TestWithParam<InventoryCase> {};

// An inventory without a usable UUID must not make the creation fail; the library generates one as
// if the file were absent. The version and variant bits checked below tell a generated UUID from
// text taken out of the file.
TEST_P(OsUuidUnusableInventory, GeneratesTheUuidInstead) {
    const InventoryCase c = GetParam();
    uuidtest::inScratchRoot([&] {
        ASSERT_TRUE(zebtest::writeFile(kInventory, c.content));
        Created created = create(0);
        EXPECT_EQ(0, created.rc) << c.name;
        os_uuid_t u;
        hostuid::parse_uuid_text(created.text.c_str(), &u);
        EXPECT_EQ(0x1000, u.time_hi_and_version & 0xF000) << c.name << ": " << created.text;
        // The top two bits, binary 10, mark the standard UUID variant, so this byte lies between
        // 0x80 and 0xBF.
        EXPECT_EQ(0x80, u.clock_seq_hi_and_reserved & 0xC0) << c.name;
        expectStored(created.text);
    });
}

// The not_a_uuid and binary rows are quoted correctly, so the value is found and only its form
// rules it out. The empty, no_key and unterminated rows offer no complete value at all.
INSTANTIATE_TEST_SUITE_P(
    Table, OsUuidUnusableInventory,
    ::testing::Values(InventoryCase{"empty", ""}, InventoryCase{"no_key", "PRODUCT_BRAND='XenServer'\n"},
                      InventoryCase{"unterminated", "CONTROL_DOMAIN_UUID='0f1e2d3c-4b5a"},
                      InventoryCase{"too_long", "CONTROL_DOMAIN_UUID='" + std::string(1100, 'a') + "'\n"},
                      InventoryCase{"not_a_uuid", "CONTROL_DOMAIN_UUID='0f1e2d3c-4b5a-6978-8796'\n"},
                      InventoryCase{"binary", "CONTROL_DOMAIN_UUID='\x01\x02\x03\x7f'\n"}),
    [](const ::testing::TestParamInfo<InventoryCase>& info) { return info.param.name; });

TEST(OsUuidStore, ReadingWithNoCopyWritesItsLevelOneLines) {
    uuidtest::inScratchRoot([] {
        zebtest::TempDir dir("hostuid-lines");
        const std::string log = dir.file("debug.log");
        // Both variables must be set before uuid_initialize, whose own "Done." line already has to
        // appear in the log.
        setenv("UUID_API_DEBUG_LEVEL", "1", 1);
        setenv("UUID_API_DEBUG_FILE", log.c_str(), 1);
        void* handle = nullptr;
        uuid_initialize(nullptr, 0, &handle);
        EXPECT_EQ(7, getText().rc);
        // Comparing the whole log pins the order as well as the wording: the primary is tried
        // first, its open fails, and then the redundant copy goes through the same steps. One more
        // or reworded line at level one breaks the test.
        EXPECT_EQ("uuid_initialize(): Done.\n"
                  "get_os_uuid_str: Entered.\n"
                  "reg_open_key: Entered.\n"
                  "\topenFile: Error in fopen: mode /etc/.osuuid:0\n"
                  "\tget_os_uuid_str: could not get reg_open_key .osuuid.\n"
                  "get_os_uuid_str_red: Entered.\n"
                  "reg_open_key: Entered.\n"
                  "\topenFile: Error in fopen: mode //.osuuid:0\n"
                  "\tget_os_uuid_str_red: could not get reg_open_key .osuuid.\n",
                  zebtest::readFile(log));
    });
}

TEST(OsUuidStore, ConcurrentCreatorsEndWithOneUuid) {
    uuidtest::inScratchRoot([] {
        constexpr int kProcesses = 8;
        zebtest::TempDir dir("hostuid-race");
        for (int round = 0; round < 5; ++round) {
            // Each round starts from an empty store, so the processes race to create an identity
            // and not merely to find one. In the first round there is nothing to remove, and the
            // failed unlink calls do not matter.
            for (const char* path : {kPrimary, kRedundant, kHash}) unlink(path);
            std::vector<pid_t> pids;
            for (int p = 0; p < kProcesses; ++p) {
                // Each process writes to an output file of its own, so results cannot interleave.
                // They are read after all the processes have ended.
                pids.push_back(uuidtest::startTool(dir.file("out" + std::to_string(p)), {"create", "0"}));
            }
            for (pid_t pid : pids) EXPECT_EQ(0, authbase_test::waitExit(pid));
            int created = 0, found = 0;
            std::set<std::string> texts;
            for (int p = 0; p < kProcesses; ++p) {
                std::istringstream in(zebtest::readFile(dir.file("out" + std::to_string(p))));
                // If a process printed nothing, the extraction leaves this value alone and the run
                // counts as neither created nor found. Its empty text also joins the set, where it
                // shows up as an extra entry.
                int rc = -100;
                std::string text;
                in >> rc >> text;
                if (rc == 0) ++created;
                if (rc == 4) ++found;
                texts.insert(text);
            }
            // One process stores the identity and answers 0, and the other seven must find it and
            // answer 4. Two zeros would mean that a UUID already handed out had been replaced by
            // another.
            EXPECT_EQ(1, created) << "round " << round;
            EXPECT_EQ(kProcesses - 1, found) << "round " << round;
            ASSERT_EQ(1u, texts.size()) << "round " << round << ": different UUIDs handed out";
            Read r = getText();
            EXPECT_EQ(0, r.rc);
            EXPECT_EQ(*texts.begin(), r.text);
        }
    });
}

}  // namespace
