// Catalogue map: entry syntax and the catalogue table built from it.
#include "CatalogueFiles.h"
#include "bmc.h"
#include "bmcmap.h"
#include "i18n_status.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <string>
#include <utility>
#include <vector>

namespace {

using Entries = std::vector<std::pair<std::string, std::string>>;

// Collects the pairs that get_next_entry yields, in file order, until it returns something other
// than I18N_OK. That last code must be I18N_EEOF, so a read that stops early for another reason
// fails the calling test.
Entries readEntries(const std::string& text)
{
    // The stream reads the string's own bytes, so text has to outlive it. Mode "r" means nothing
    // is written through the const_cast.
    FILE* fp = fmemopen(const_cast<char*>(text.data()), text.size(), "r");
    EXPECT_NE(fp, nullptr);
    Entries out;
    // get_next_entry is given no sizes, so both arrays need the dimensions that bmcmap.h names.
    char name[BMCMAP_NAME_SIZE], value[BMCMAP_VALUE_SIZE];
    int rc;
    while ((rc = get_next_entry(fp, name, value)) == I18N_OK)
        out.emplace_back(name, value);
    EXPECT_EQ(rc, I18N_EEOF);
    fclose(fp);
    return out;
}

TEST(MapEntries, Syntax)
{
    // A run of separators counts as one, and a second run ends the value, except on continued
    // lines, where separators are plain text. The three-line case pins the exact blanks of the
    // join: one between a and b, two between b and c.
    struct Case {
        const char* what;
        std::string text;
        Entries expected;
    } cases[] = {
        {"equals and colon", "a=1\nb:2\n", {{"a", "1"}, {"b", "2"}}},
        {"repeated separators", "a:=:1\n", {{"a", "1"}}},
        {"value ends at the next separator", "a=1=2:3\n", {{"a", "1"}}},
        {"blanks around the separator are kept", "  a = 1  \n", {{"a ", " 1"}}},
        {"no separator", "lonely\n", {{"lonely", ""}}},
        {"comments and blank lines", "# c\n  ! c\n\n \t \r\na=1\n", {{"a", "1"}}},
        {"carriage returns trimmed", "a=1\r\n", {{"a", "1"}}},
        {"no final line feed", "a=1", {{"a", "1"}}},
        {"continuation with blank", "m=x y \\\nz\n", {{"m", "x y z"}}},
        {"continuation without blank", "m=x y\\\nz\n", {{"m", "x yz"}}},
        {"continuation over three lines", "m=a \\\n  b \\\nc\nn=1\n", {{"m", "a b  c"}, {"n", "1"}}},
        {"continuation skips comments", "m=a \\\n# note\n\nb\n", {{"m", "a b"}}},
        {"continued lines keep separators", "m=a \\\nb=c:d\n", {{"m", "a b=c:d"}}},
        {"continuation at end of file", "m=a \\\n", {{"m", "a "}}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(readEntries(c.text), c.expected) << c.what;
}

TEST(MapEntries, LongLinesAreReadInPieces)
{
    // The first piece takes 511 characters and holds no separator, so it becomes a name with an
    // empty value. The other 89 (600 - 511) are read as the start of a new entry, and that one
    // gets the "=v".
    std::string name(600, 'n');
    Entries e = readEntries(name + "=v\n");
    ASSERT_EQ(e.size(), 2u);
    EXPECT_EQ(e[0].first, std::string(511, 'n'));
    EXPECT_EQ(e[0].second, "");
    EXPECT_EQ(e[1].first, std::string(89, 'n'));
    EXPECT_EQ(e[1].second, "v");
}

TEST(MapEntries, JoinedValueIsBounded)
{
    // Twenty pieces of 401 bytes (400 letters and a blank) plus "end" make 8023 bytes. The value
    // is cut at 4095 characters, and the surplus is dropped rather than returned as further
    // entries.
    std::string text = "m=";
    for (int i = 0; i < 20; ++i)
        text += std::string(400, 'a') + " \\\n";
    text += "end\n";
    Entries e = readEntries(text);
    ASSERT_EQ(e.size(), 1u);
    EXPECT_EQ(e[0].second.size(), 4095u);
}

// Gives each test its own root directory with messages/en in it. process() writes a map there and
// builds table_ and count_ from it; the table belongs to the fixture and is released before each
// rebuild and in TearDown.
class MapFile : public ::testing::Test {
protected:
    void SetUp() override
    {
        // mkdir makes one level at a time, so messages has to come before messages/en.
        mkdir((dir_.path() + "/messages").c_str(), 0755);
        mkdir((dir_.path() + "/messages/en").c_str(), 0755);
    }
    void TearDown() override { bmc_destroy_table(&table_, &count_); }

    // The map goes to messages/en whatever lang says; lang only picks the language asked for.
    // Destroying the old table first lets one test call this several times without leaking, and
    // leaves count_ and table_ to show the latest result only.
    int process(const std::string& map, const char* lang = "en")
    {
        EXPECT_TRUE(zebtest::writeFile(dir_.path() + "/messages/en/KOVE.bmcmap", map));
        bmc_destroy_table(&table_, &count_);
        return bmc_create_table(dir_.path().c_str(), lang, "KOVE", &table_, &count_);
    }

    zebtest::TempDir dir_{"bmcmap"};
    bmc_t* table_ = nullptr;
    int count_ = 0;
};

// Two groups of four entries, read by position: file and version, category, lowest number, highest
// number. The names of the last three do not matter and may even be empty, as in ":=1000". The
// file name ends at the first dot, so "second.anything.else" gives second.bmc.
const char kGroups[] =
    "first.bmc=1.0\nx=10\ny=1\nz=99\n"
    "second.anything.else=2.5\nwhatever=25\n:=1000\n===11086\n";

TEST_F(MapFile, BuildsTheTableInMapOrder)
{
    // The module line lists two names, so two groups are read and the trailing entry is never
    // taken for a third.
    ASSERT_EQ(process(std::string("language=en\nKOVE=first second\n") + kGroups + "ignored=after the groups\n"),
              I18N_OK);
    ASSERT_EQ(count_, 2);
    std::string langdir = dir_.path() + "/messages/en/";
    EXPECT_EQ(std::string(table_[0]._pathp), langdir + "first.bmc");
    EXPECT_EQ(std::string(table_[0]._versionp), "1.0");
    EXPECT_EQ(table_[0]._category, 10u);
    EXPECT_EQ(table_[0]._msg_id_min, 1u);
    EXPECT_EQ(table_[0]._msg_id_max, 99u);
    EXPECT_EQ(std::string(table_[1]._pathp), langdir + "second.bmc");
    EXPECT_EQ(std::string(table_[1]._versionp), "2.5");
    EXPECT_EQ(table_[1]._category, 25u);
    EXPECT_EQ(table_[1]._msg_id_min, 1000u);
    EXPECT_EQ(table_[1]._msg_id_max, 11086u);
    for (int i = 0; i < count_; ++i) {
        // A new row has no cache slot and no ranges; -1 is needed for "no slot" because 0 is a
        // valid slot index.
        EXPECT_EQ(table_[i]._mru_ndx, -1);
        EXPECT_EQ(table_[i]._is_initialized, 0);
        EXPECT_EQ(table_[i]._range_table, nullptr);
    }
}

TEST_F(MapFile, NumbersAreReadAsSignedDecimal)
{
    // Leading blanks and a sign are accepted and reading stops at the first other character: "
    // +65534x" gives 65534 and "  12 34" gives 12. The fields are compared as unsigned, so -1
    // appears as 0xFFFFFFFF.
    ASSERT_EQ(process("language=en\nKOVE=a\na.bmc=v\nc= +65534x\nmin=-1\nmax=  12 34\n"), I18N_OK);
    ASSERT_EQ(count_, 1);
    EXPECT_EQ(table_[0]._category, 65534u);
    EXPECT_EQ(table_[0]._msg_id_min, 0xFFFFFFFFu);
    EXPECT_EQ(table_[0]._msg_id_max, 12u);
}

TEST_F(MapFile, BaseNameWithoutDot)
{
    // The list says "a" but the path says "plain": the path comes from the group's first entry,
    // and the list only tells how many groups to read.
    ASSERT_EQ(process("language=en\nKOVE=a\nplain=v\nc=1\nl=1\nh=1\n"), I18N_OK);
    ASSERT_EQ(count_, 1);
    EXPECT_EQ(std::string(table_[0]._pathp), dir_.path() + "/messages/en/plain.bmc");
}

TEST_F(MapFile, CapitalsMatch)
{
    // Case is ignored in the word "language", in its value and in the module name.
    EXPECT_EQ(process(std::string("LANGUAGE=EN\nkove=first second\n") + kGroups), I18N_OK);
    EXPECT_EQ(count_, 2);
}

TEST_F(MapFile, ModuleListContinuation)
{
    std::string groups3 = std::string(kGroups) + "third.bmc=1\nc=30\nl=1\nh=2\n";
    EXPECT_EQ(process("language=en\nKOVE=first second \\\nthird\n" + groups3), I18N_OK);
    EXPECT_EQ(count_, 3);
    // Without the blank, "second" and "third" run together: two names, and the
    // third group is never read.
    EXPECT_EQ(process("language=en\nKOVE=first second\\\nthird\n" + groups3), I18N_OK);
    EXPECT_EQ(count_, 2);
}

TEST_F(MapFile, MalformedMaps)
{
    struct Case {
        const char* what;
        std::string map;
        int rc;
    } cases[] = {
        {"blank before the separator", std::string("language =en\nKOVE=first second\n") + kGroups, I18N_EBADFILE},
        {"first entry not the language", std::string("KOVE=first second\nlanguage=en\n") + kGroups, I18N_EBADFILE},
        {"other language", std::string("language=de\nKOVE=first second\n") + kGroups, I18N_EWRONGLANG},
        {"other module", std::string("language=en\nOTHER=first second\n") + kGroups, I18N_EBADFILE},
        {"empty module list", std::string("language=en\nKOVE=\n") + kGroups, I18N_EBADFILE},
        {"incomplete group", "language=en\nKOVE=first second\nfirst.bmc=1.0\nx=10\ny=1\nz=99\nsecond.bmc=1\n",
         I18N_EBADFILE},
        {"empty value", "language=en\nKOVE=first\nfirst.bmc=1.0\nx=\ny=1\nz=99\n", I18N_EBADFILE},
        {"empty version", "language=en\nKOVE=first\nfirst.bmc\nx=1\ny=1\nz=99\n", I18N_EBADFILE},
        {"empty file", "", I18N_EBADFILE},
    };
    // In the incomplete case the first group is whole and only the second is short, so a table
    // already begun must be dropped, not handed out half filled.
    for (const Case& c : cases) {
        EXPECT_EQ(process(c.map), c.rc) << c.what;
        EXPECT_EQ(count_, 0) << c.what;
        EXPECT_EQ(table_, nullptr) << c.what;
    }
}

TEST_F(MapFile, MissingDirectoriesAndFiles)
{
    bmc_t* t = nullptr;
    // Starts at a non-zero value so that the final check can tell a cleared count from an
    // untouched one.
    int n = 7;
    EXPECT_EQ(bmc_create_table(nullptr, "en", "KOVE", &t, &n), I18N_ENOROOT);
    EXPECT_EQ(bmc_create_table((dir_.path() + "/none").c_str(), "en", "KOVE", &t, &n), I18N_ENOROOTDIR);
    zebtest::TempDir bare("bmcbare");
    // This root exists but has no messages directory, which gives the same code as a root that
    // does not exist.
    EXPECT_EQ(bmc_create_table(bare.path().c_str(), "en", "KOVE", &t, &n), I18N_ENOROOTDIR);
    EXPECT_EQ(bmc_create_table(dir_.path().c_str(), "fr", "KOVE", &t, &n), I18N_ENOLANGDIR);
    EXPECT_EQ(bmc_create_table(dir_.path().c_str(), "en", "NOMAP", &t, &n), I18N_EBADFILE);
    EXPECT_EQ(bmcmap_process_map(nullptr, "en", "KOVE", &t, &n), I18N_ENOROOT);
    EXPECT_EQ(t, nullptr);
    EXPECT_EQ(n, 0);
}

TEST_F(MapFile, LanguageCannotLeaveTheMessagesDirectory)
{
    // A map reachable through "..": it must not be used.
    ASSERT_EQ(process(std::string("language=en\nKOVE=first second\n") + kGroups), I18N_OK);
    // The first two names lead to the real messages/en with its valid map, and the others name
    // existing directories too. Checking that the directory exists would therefore not be enough;
    // the name itself has to be refused.
    for (const char* lang : {"../messages/en", "en/.", "..", ".", ""}) {
        bmc_t* t = nullptr;
        int n = 0;
        EXPECT_EQ(bmc_create_table(dir_.path().c_str(), lang, "KOVE", &t, &n), I18N_ENOLANGDIR) << lang;
        EXPECT_EQ(t, nullptr);
    }
}

TEST(GeneratedMaps, ReadBack)
{
    for (const char* lang : {"en", "de"}) {
        bmc_t* t = nullptr;
        int n = 0;
        ASSERT_EQ(bmc_create_table(i18ntest::catalogueRoot().c_str(), lang, "KOVE", &t, &n), I18N_OK) << lang;
        ASSERT_EQ(n, 8) << lang;
        // Strictly ascending, so no category occurs twice in a generated map.
        for (int i = 1; i < n; ++i)
            EXPECT_LT(t[i - 1]._category, t[i]._category);
        EXPECT_EQ(t[n - 1]._category, 65534u);
        bmc_destroy_table(&t, &n);
        EXPECT_EQ(n, 0);
        EXPECT_EQ(t, nullptr);
    }
}

}  // namespace
