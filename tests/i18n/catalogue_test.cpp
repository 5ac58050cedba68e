// The catalogue handle: opening, retrieval in two languages, safe retrieval,
// the open-file cache and language changes.
#include "CatalogueFiles.h"
#include "LocaleScope.h"
#include "i18n.h"
#include "i18n_handle.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

namespace {

using i18ntest::catalogueRoot;
using i18ntest::LocaleScope;

const char kModule[] = "KOVE";

// Owns one handle per test. open() replaces it, safe() looks a text up through it, and TearDown
// closes it; closing a null handle merely returns -1, so tests may end without one.
class Catalogue : public ::testing::Test {
protected:
    void TearDown() override
    {
        i18nClose(&h_);
    }

    // Closes the old handle first, so a test can switch languages by calling this again. A failed
    // ASSERT here leaves only this helper: the test goes on with a null h_, and its lookups then
    // give "#4".
    void open(const char* lang, const std::string& root = catalogueRoot())
    {
        i18nClose(&h_);
        ASSERT_EQ(i18nOpen(&h_, root.c_str(), kModule, lang), I18N_OK) << lang;
        ASSERT_NE(h_, nullptr);
    }

    // Safe retrieval; "#<code>" on failure.
    std::string safe(int cat, int num, const char* a1 = nullptr, const char* a2 = nullptr,
                     const char* a3 = nullptr, const char* a4 = nullptr, const char* a5 = nullptr,
                     const char* a6 = nullptr)
    {
        // Preset to values no lookup gives, so that result() notices when a failing call leaves
        // its outputs alone.
        const char* text = "unset";
        int size = -1;
        int rc = i18nGetSafeMsg(h_, cat, num, &text, &size, a1, a2, a3, a4, a5, a6);
        return result(rc, text, size);
    }

    // Folds code, text and size into one string, so a table of cases can hold texts and failures
    // side by side: code 3 becomes "#3". It also checks what holds for every retrieval: a failure
    // gives a null text and size 0, and a success counts the final NUL in the size.
    static std::string result(int rc, const char* text, int size)
    {
        if (rc != I18N_OK) {
            EXPECT_EQ(text, nullptr);
            EXPECT_EQ(size, 0);
            return "#" + std::to_string(rc);
        }
        EXPECT_NE(text, nullptr);
        EXPECT_EQ(size, (int)strlen(text) + 1);
        // Returns a copy, so two lookups can be compared in one expression even though the text
        // may sit in a buffer the handle uses again.
        return text;
    }

    LocaleScope locale_;  // the C locale: code set "UTF-8"
    i18n_t* h_ = nullptr;
};

TEST_F(Catalogue, LooksUpByCategoryAndNumberInBothLanguages)
{
    // Literals are split where a letter that is also a hex digit follows an escape: without the
    // split, "\x9F" and "e" would be read as the single escape \x9Fe.
    struct Case {
        int cat, num;
        const char* a1;
        const char* a2;
        const char* en;
        const char* de;
    } cases[] = {
        {25, 1, "sg1", "c1", "Service group sg1 is online on cluster c1.",
         "Dienstgruppe sg1 ist auf Cluster c1 online (Gr\xC3\xB6\xC3\x9F" "e: gro\xC3\x9F)."},
        {25, 2, "sg2", nullptr, "Service group sg2 faulted.", "Dienstgruppe sg2 ist ausgefallen."},
        {25, 5, nullptr, nullptr, "Five with a gap before it.", "F\xC3\xBCnf mit einer L\xC3\xBC" "cke davor."},
        {25, 10, "A", "B", "Positional: B before A.", "Positionen: B vor A."},
        {25, 11, "disk", nullptr, "Percent: disk is at 100%.", "Prozent: disk ist bei 100%."},
        {25, 11086, "x", nullptr, "Far away message x.", "Weit entfernte Meldung x."},
        {1, 50878, "f.ldf", nullptr, "There is an error opening the LDF file for 'f.ldf'.",
         "Beim \xC3\x96" "ffnen der LDF-Datei f\xC3\xBCr 'f.ldf' ist ein Fehler aufgetreten."},
        {50, 1, nullptr, nullptr, "Category fifty, message one.", "Kategorie f\xC3\xBCnfzig, Meldung eins."},
        {65534, 0, nullptr, nullptr, "CRITICAL", "KRITISCH"},
        {65534, 4, nullptr, nullptr, "INFO", "INFO"},
        {25, 12, nullptr, nullptr, "No arguments here.", "#3"},  // not translated
        {25, 4, nullptr, nullptr, "#3", "#3"},                    // gap in a range
        {25, 30, nullptr, nullptr, "#3", "#3"},                   // between ranges
        {25, 11087, nullptr, nullptr, "#3", "#3"},
        {99, 1, nullptr, nullptr, "#3", "#3"},                    // no such category
        {0, 1, nullptr, nullptr, "#3", "#3"},
    };
    // One table serves both languages; the first letter of lang picks the expected column.
    for (const char* lang : {"en", "de"}) {
        open(lang);
        for (const Case& c : cases)
            EXPECT_EQ(safe(c.cat, c.num, c.a1, c.a2), lang[0] == 'e' ? c.en : c.de)
                << lang << " " << c.cat << "/" << c.num;
    }
}

TEST_F(Catalogue, GermanTextsAreValidUtf8)
{
    open("de");
    // Simple retrieval is used so that the stored bytes are checked before any formatting.
    for (int num : {1, 2, 3, 5, 10, 13, 40}) {
        const char* text = nullptr;
        int size = 0;
        ASSERT_EQ(i18nGetSimpleMsg(h_, 25, num, &text, &size), I18N_OK) << num;
        EXPECT_EQ(i18nIsValidUTFString(text), 1) << num;
    }
}

TEST_F(Catalogue, SimpleRetrievalReturnsTheStoredText)
{
    open("en");
    const char* text = nullptr;
    int size = 0;
    ASSERT_EQ(i18nGetSimpleMsg(h_, 25, 10, &text, &size), I18N_OK);
    // The conversions come back unexpanded, so such a text must not be shown to a user as it is.
    EXPECT_STREQ(text, "Positional: %2$s before %1$s.");
    EXPECT_EQ(size, (int)strlen(text) + 1);
    ASSERT_EQ(i18nGetSimpleMsg(h_, 25, 21, &text, &size), I18N_OK);
    EXPECT_STREQ(text, "Escapes:\tTab and a line feed\n");
    // This call follows a successful one, so the null text below shows that a failure clears the
    // earlier result.
    EXPECT_EQ(i18nGetSimpleMsg(h_, 25, 4, &text, &size), I18N_ENOTFOUND);
    EXPECT_EQ(text, nullptr);
}

// Turns variable arguments into the va_list that i18nGetMsgV takes. The result is held in rc
// because va_end has to run before the return.
int getMsgV(i18n_t* h, int cat, int num, const char** text, int* size, ...)
{
    va_list ap;
    va_start(ap, size);
    int rc = i18nGetMsgV(h, cat, num, text, size, ap);
    va_end(ap);
    return rc;
}

TEST_F(Catalogue, PrintfRetrieval)
{
    open("de");
    const char* text = nullptr;
    int size = 0;
    // The numbers are passed as strings, since the texts hold string conversions for them too.
    ASSERT_EQ(i18nGetMsg(h_, 25, 3, &text, &size, "t1", "2", "5"), I18N_OK);
    EXPECT_STREQ(text, "Aufgabe t1: 2 von 5 Teilaufgaben erledigt.");
    EXPECT_EQ(size, (int)strlen(text) + 1);
    // The text names its arguments by position, so the second one, "zwei", is printed first.
    ASSERT_EQ(i18nGetUTF8Msg(h_, 25, 10, &text, &size, "eins", "zwei"), I18N_OK);
    EXPECT_STREQ(text, "Positionen: zwei vor eins.");
    ASSERT_EQ(getMsgV(h_, 25, 2, &text, &size, "g"), I18N_OK);
    EXPECT_STREQ(text, "Dienstgruppe g ist ausgefallen.");
    EXPECT_EQ(getMsgV(h_, 25, 12, &text, &size), I18N_ENOTFOUND);
}

TEST_F(Catalogue, PrintfRetrievalStaysInItsBuffer)
{
    open("en");
    // 6000 bytes do not fit the 4096-byte buffer. Printf retrieval cuts the text to 4095
    // characters and a NUL and still reports success, whereas safe retrieval falls back to
    // placeholders when the text is too long.
    std::string big(6000, 'b');
    const char* text = nullptr;
    int size = 0;
    ASSERT_EQ(i18nGetMsg(h_, 25, 2, &text, &size, big.c_str()), I18N_OK);
    EXPECT_EQ(size, I18N_CONV_BUFFER_SIZE);
    EXPECT_EQ(strlen(text), (size_t)I18N_CONV_BUFFER_SIZE - 1);
    EXPECT_EQ(std::string(text).substr(0, 16), "Service group bb");
}

TEST_F(Catalogue, LongTextGrowsTheBuffer)
{
    open("de");
    // The buffer starts at its default size and grows only when a stored text needs more.
    EXPECT_EQ(h_->_bmc_buffsize, I18N_BMC_BUFFER_SIZE);
    std::string text = safe(25, 40, "X");
    ASSERT_GT(text.size(), 1024u);
    EXPECT_EQ(text.substr(0, 13), "Langer Text: ");
    EXPECT_EQ(text.substr(text.size() - 8), " Ende X.");
    const char* stored = nullptr;
    int size = 0;
    ASSERT_EQ(i18nGetSimpleMsg(h_, 25, 40, &stored, &size), I18N_OK);
    // The size includes the NUL. The same text has been looked up twice by now, so this also shows
    // that a second read does not enlarge the buffer again.
    EXPECT_EQ(h_->_bmc_buffsize, size + I18N_BMC_BUFFER_SLACK);
    // A short text after the long one must not show remains of it in the larger buffer.
    EXPECT_EQ(safe(25, 2, "still"), "Dienstgruppe still ist ausgefallen.");
}

TEST_F(Catalogue, SafeRetrievalFallsBackToPlaceholders)
{
    open("de");
    // The text has two strings; three or one arguments do not fit it.
    EXPECT_EQ(safe(25, 1, "a", "b", "c"), "Dienstgruppe ??? ist auf Cluster ??? online (Gr\xC3\xB6\xC3\x9F" "e: gro\xC3\x9F).");
    EXPECT_EQ(safe(25, 1, "a"), "Dienstgruppe ??? ist auf Cluster ??? online (Gr\xC3\xB6\xC3\x9F" "e: gro\xC3\x9F).");
    // The leading NULL leaves no arguments at all, so "b" is never seen, and the result is the
    // same placeholder text that three arguments give.
    EXPECT_EQ(safe(25, 1, nullptr, "b"), safe(25, 1, "x", "y", "z")) << "the first NULL ends the arguments";
    EXPECT_EQ(safe(25, 10, "only"), "Positionen: ??? vor ???.");
    // Seven strings: no placeholder form.
    EXPECT_EQ(safe(25, 20, "1", "2", "3", "4", "5", "6"), "#1");
    // Safe retrieval takes six arguments at most, so a text with seven strings fails whatever is
    // passed.
    EXPECT_EQ(safe(25, 20), "#1");
    // A text without strings takes no arguments: the extra ones are dropped.
    open("en");
    EXPECT_EQ(safe(25, 12, "extra"), "No arguments here.");
}

TEST_F(Catalogue, SafeRetrievalLimitsTheLength)
{
    open("en");
    // "Service group %s faulted." is stored with 26 bytes; arguments count
    // one more than their length.
    std::string fits(4096 - 26 - 2, 'a');
    // With 4068 characters the sum is 26 + 4069 = 4095 and the text is formatted. One character
    // more makes 26 + 4070 = 4096, which already gives the placeholder form, so the sum has to
    // stay below 4096.
    std::string tooLong(4096 - 26 - 1, 'a');
    EXPECT_EQ(safe(25, 2, fits.c_str()), "Service group " + fits + " faulted.");
    EXPECT_EQ(safe(25, 2, tooLong.c_str()), "Service group ??? faulted.");
    // The arguments are added up: one of them would fit, but two count 2 x 2101 = 4202 bytes.
    std::string half(2100, 'h');
    EXPECT_EQ(safe(25, 1, half.c_str(), half.c_str()), "Service group ??? is online on cluster ???.");
}

TEST_F(Catalogue, HostileTextsAreNotFound)
{
    open("xx");
    struct Case {
        int num;
        const char* a1;
    } cases[] = {
        {1, nullptr}, {1, "x"}, {2, "x"}, {3, "x"}, {4, "x"}, {5, "x"}, {6, "x"},
        {7, "x"}, {8, nullptr}, {9, "x"}, {11, "x"}, {12, "x"},
    };
    // Each number must fail in both safe calls: safe() reports not found and i18nGetSafeMsgOr
    // returns the caller's own text, so a bad catalogue text never reaches the formatting.
    for (const Case& c : cases) {
        EXPECT_EQ(safe(25, c.num, c.a1), "#3") << c.num;
        // The array has one element even when a1 is null; the count passed then is 0, so it is not
        // read.
        const char* args[] = {c.a1};
        EXPECT_STREQ(i18nGetSafeMsgOr(h_, 25, c.num, "built-in English", args, c.a1 ? 1 : 0), "built-in English")
            << c.num;
    }
    EXPECT_EQ(safe(25, 10, "x"), "Well-formed x text.");
    // Printf retrieval takes other conversions, but nothing that writes.
    const char* text = nullptr;
    int size = 0;
    // Message 1 holds an integer conversion. Safe retrieval refuses it because it passes strings
    // only, but here the caller supplies a matching int.
    ASSERT_EQ(i18nGetMsg(h_, 25, 1, &text, &size, 42), I18N_OK);
    EXPECT_STREQ(text, "Integer 42 where a text is expected.");
    // Passed by address where the text would store a number. It has to keep its 7, which shows the
    // text was refused before formatting began.
    int victim = 7;
    EXPECT_EQ(i18nGetMsg(h_, 25, 2, &text, &size, &victim, "x"), I18N_ENOTFOUND);
    EXPECT_EQ(victim, 7);
}

TEST_F(Catalogue, SafeMsgOrFallsBackToTheBuiltInText)
{
    // Seven entries, one more than safe retrieval can take, so the count alone can exceed the
    // limit.
    const char* args[] = {"sg1", "c1", "3", "4", "5", "6", "7"};
    EXPECT_STREQ(i18nGetSafeMsgOr(nullptr, 25, 1, "english", args, 2), "english");
    open("de");
    EXPECT_STREQ(i18nGetSafeMsgOr(h_, 25, 1, "english", args, 2),
                 "Dienstgruppe sg1 ist auf Cluster c1 online (Gr\xC3\xB6\xC3\x9F" "e: gro\xC3\x9F).");
    EXPECT_STREQ(i18nGetSafeMsgOr(h_, 25, 12, "english", args, 0), "english");
    EXPECT_STREQ(i18nGetSafeMsgOr(h_, 25, 20, "english", args, 7), "english") << "more than six arguments";
    EXPECT_STREQ(i18nGetSafeMsgOr(h_, 25, 20, "english", args, 6), "english") << "seven strings in the text";
    // Here the count says how many arguments there are, so a null entry does not end the list as
    // it does in safe(). It is printed as an empty string, which leaves the two blanks after
    // "Dienstgruppe".
    const char* withNull[] = {nullptr, "c1"};
    EXPECT_STREQ(i18nGetSafeMsgOr(h_, 25, 1, "english", withNull, 2),
                 "Dienstgruppe  ist auf Cluster c1 online (Gr\xC3\xB6\xC3\x9F" "e: gro\xC3\x9F).");
}

// Category of every catalogue in the test module, in map order.
const int kCategories[] = {1, 10, 20, 25, 30, 40, 50, 65534};
// For each entry of kCategories, a number that exists in that category, so a lookup with it must
// succeed. The two arrays have to be kept in step.
const int kFirstNumber[] = {50878, 1, 1, 1, 1, 1, 1, 0};

// Looks into the handle to follow which catalogue each slot holds and how many hits it has.
class CatalogueCache : public Catalogue {
protected:
    // Takes an index into kCategories, not a category: use(5) looks up category 40. Each call adds
    // one hit and checks that the number of open files stays within the slots.
    void use(int slot_cat_index, int times = 1)
    {
        for (int i = 0; i < times; ++i) {
            const char* text = nullptr;
            int size = 0;
            ASSERT_EQ(i18nGetSimpleMsg(h_, kCategories[slot_cat_index], kFirstNumber[slot_cat_index], &text, &size),
                      I18N_OK)
                << kCategories[slot_cat_index];
            ASSERT_LE(i18nGetOpenHandleCount(h_), I18N_MRU_SLOTS);
        }
    }
    // Category held by each slot, -1 for an empty one.
    std::vector<int> slots()
    {
        std::vector<int> out;
        // A slot stores the row of the catalogue table, in map order; the row points back to its
        // slot through _mru_ndx, and the two have to agree.
        for (const i18n_mru_t& s : h_->_mru_list)
            out.push_back(s._bmc_ndx < 0 ? -1 : (int)h_->_bmc_tablep[s._bmc_ndx]._category);
        return out;
    }
    std::vector<unsigned> hits()
    {
        std::vector<unsigned> out;
        for (const i18n_mru_t& s : h_->_mru_list)
            out.push_back(s._hits);
        return out;
    }
};

TEST_F(CatalogueCache, KeepsAtMostFiveFilesOpen)
{
    open("en");
    EXPECT_EQ(i18nGetOpenHandleCount(h_), 0);
    EXPECT_EQ(slots(), std::vector<int>({-1, -1, -1, -1, -1}));
    // Different counts per slot make the first eviction unambiguous: category 20, with a single
    // hit, is the lowest.
    use(0, 3);
    use(1, 2);
    use(2, 1);
    use(3, 4);
    use(4, 5);
    EXPECT_EQ(i18nGetOpenHandleCount(h_), 5);
    EXPECT_EQ(slots(), std::vector<int>({1, 10, 20, 25, 30}));
    EXPECT_EQ(hits(), std::vector<unsigned>({3, 2, 1, 4, 5}));

    use(5);  // category 40 takes the slot with the fewest hits
    EXPECT_EQ(slots(), std::vector<int>({1, 10, 40, 25, 30}));
    EXPECT_EQ(h_->_bmc_tablep[2]._mru_ndx, -1) << "category 20 left the cache";
    EXPECT_EQ(h_->_bmc_tablep[5]._mru_ndx, 2);
    EXPECT_EQ(i18nGetOpenHandleCount(h_), 5);

    use(6);  // category 50 replaces the newcomer, which still has one hit
    EXPECT_EQ(slots(), std::vector<int>({1, 10, 50, 25, 30}));

    use(2);  // category 20 again: its file is opened again, the header is kept
    EXPECT_EQ(slots(), std::vector<int>({1, 10, 20, 25, 30}));
    EXPECT_EQ(safe(20, 1), "Category twenty, message one.");
    // Category 20 came back with one hit from use(2) and got another from safe(). Its hit from
    // before the eviction is not carried over, or this would be 3.
    EXPECT_EQ(hits(), std::vector<unsigned>({3, 2, 2, 4, 5}));
    use(7);  // slots 1 and 2 tie with two hits: the first in order goes
    EXPECT_EQ(slots(), std::vector<int>({1, 65534, 20, 25, 30}));
    EXPECT_EQ(i18nGetOpenHandleCount(h_), 5);
    // All eight have been looked up, and the mark stays set on those no longer in a slot: losing
    // the slot closes the file but keeps what was read from its header.
    for (int i = 0; i < 8; ++i)
        EXPECT_EQ(h_->_bmc_tablep[i]._is_initialized, 1) << kCategories[i];
}

TEST_F(CatalogueCache, EqualHitsEvictInSlotOrder)
{
    open("de");
    // Eight categories taking turns at five slots force evictions in each round, and use() checks
    // that every lookup still succeeds.
    for (int round = 0; round < 3; ++round)
        for (int i = 0; i < 8; ++i)
            use(i);
    EXPECT_EQ(i18nGetOpenHandleCount(h_), 5);
    for (int i = 0; i < 8; ++i)
        EXPECT_FALSE(safe(kCategories[i], kFirstNumber[i]).empty());
}

TEST_F(CatalogueCache, SixtyCataloguesThroughFiveSlots)
{
    // Sixty categories make the builder wrap the module list of the map over
    // continuation lines; every catalogue must still be found.
    zebtest::TempDir dir("i18nmany");
    std::string list;
    // Numbers 1, 2 and 500 give each category a gap, which the lookup of number 3 below falls
    // into.
    for (int cat = 100; cat < 160; ++cat)
        for (int num : {1, 2, 500})
            list += std::to_string(cat) + " " + std::to_string(num) + " Text " + std::to_string(cat) + "/" +
                    std::to_string(num) + " %s\n";
    ASSERT_TRUE(zebtest::writeFile(dir.file("list.txt"), list));
    std::string out;
    // The test creates only the list; messages/en and everything in it have to come from the
    // builder.
    ASSERT_EQ(zebtest::runProgram({CATGEN_PATH, "-l", "en", "-m", "KOVE", "-o", dir.path() + "/messages/en",
                                   dir.file("list.txt")},
                                  &out),
              0)
        << out;
    ASSERT_NE(zebtest::readFile(dir.path() + "/messages/en/KOVE.bmcmap").find(" \\\n"), std::string::npos)
        << "the module list was expected to continue over several lines";
    open("en", dir.path());
    ASSERT_EQ(h_->_bmc_count, 60);
    // The second round finds most catalogues evicted, so their files are opened again while their
    // headers are already known.
    for (int round = 0; round < 2; ++round) {
        for (int cat = 100; cat < 160; ++cat) {
            for (int num : {1, 500}) {
                std::string id = std::to_string(cat) + "/" + std::to_string(num);
                EXPECT_EQ(safe(cat, num, "x"), "Text " + id + " x");
                ASSERT_LE(i18nGetOpenHandleCount(h_), I18N_MRU_SLOTS);
            }
            EXPECT_EQ(safe(cat, 3), "#3");
        }
    }
    EXPECT_EQ(i18nGetOpenHandleCount(h_), I18N_MRU_SLOTS);
    int lo = 0, hi = 0;
    // The range is just the lowest and highest number; the gap between 2 and 500 does not show in
    // it.
    EXPECT_EQ(i18nGetIDRange(h_, 159, &lo, &hi), 0);
    EXPECT_EQ(lo, 1);
    EXPECT_EQ(hi, 500);
}

TEST_F(Catalogue, DamagedCatalogueFilesFailOnlyTheirCategory)
{
    zebtest::TempDir dir("i18ndamaged");
    i18ntest::copyLanguages(dir.path(), {"en"});
    std::string en = dir.path() + "/messages/en/";
    // Four kinds of damage: a file cut down to 40 bytes, a missing one, one with a changed byte
    // near the start, and one that lacks only its last five bytes.
    std::filesystem::resize_file(en + "kove_30.bmc", 40);
    std::filesystem::remove(en + "kove_40.bmc");
    std::string wrongMagic = zebtest::readFile(en + "kove_50.bmc");
    wrongMagic[3] = 0x00;
    ASSERT_TRUE(zebtest::writeFile(en + "kove_50.bmc", wrongMagic));
    std::string cut = zebtest::readFile(en + "kove_10.bmc");
    ASSERT_TRUE(zebtest::writeFile(en + "kove_10.bmc", cut.substr(0, cut.size() - 5)));

    open("en", dir.path());
    EXPECT_EQ(safe(30, 1), "#6");
    EXPECT_EQ(safe(40, 1), "#6");
    EXPECT_EQ(safe(50, 1), "#6");
    // The header and index of this file are intact, so it opens, and only reading the record
    // fails. That is why the code differs from the three above.
    EXPECT_EQ(safe(10, 1), "#4") << "the record runs past the end of the file";
    EXPECT_EQ(safe(20, 1), "Category twenty, message one.");
    EXPECT_EQ(safe(25, 2, "g"), "Service group g faulted.");
    // Categories 10, 20 and 25 are open. The three files that were refused must not occupy a slot.
    EXPECT_EQ(i18nGetOpenHandleCount(h_), 3);

    // A file that reappears is read on the next lookup.
    std::filesystem::copy_file(catalogueRoot() + "/messages/en/kove_40.bmc", en + "kove_40.bmc");
    // The earlier failure is not remembered, so the category works again without reopening the
    // handle.
    EXPECT_EQ(safe(40, 1), "Category forty, message one.");
}

TEST_F(Catalogue, FileShrunkAfterItsHeaderWasReadGivesReadErrors)
{
    zebtest::TempDir dir("i18nshrunk");
    i18ntest::copyLanguages(dir.path(), {"en"});
    open("en", dir.path());
    // This lookup loads the header and ranges while the file is still whole.
    EXPECT_EQ(safe(25, 11086, "x"), "Far away message x.");
    std::filesystem::resize_file(dir.path() + "/messages/en/kove_25.bmc", 200);
    // Five other catalogues push category 25 out of the cache; its next
    // lookup opens the shorter file with the header and ranges read before.
    for (int cat : {10, 20, 30, 40, 50})
        EXPECT_EQ(safe(cat, 1).substr(0, 9), "Category ");
    // Row 3 is category 25. It has one hit, like the four categories that fill the free slots
    // after it, so the fifth, category 50, meets a tie and takes the first slot, which is the one
    // category 25 holds.
    ASSERT_EQ(h_->_bmc_tablep[3]._mru_ndx, -1);
    // The ranges kept in memory still say the message exists, so the failure is a read error and
    // not "not found".
    EXPECT_EQ(safe(25, 11086, "x"), "#4");
    EXPECT_EQ(safe(25, 2, "x"), "#4");
    EXPECT_EQ(safe(25, 4), "#3") << "the index inside the file still answers";
}

TEST_F(Catalogue, ChangesLanguage)
{
    open("en");
    i18n_t* before = h_;
    EXPECT_EQ(i18nChangeLang(&h_, "en"), 0);
    EXPECT_EQ(h_, before) << "the same language is not reopened";
    EXPECT_EQ(i18nChangeLang(&h_, "de"), 0);
    EXPECT_EQ(safe(65534, 1), "FEHLER");
    // A failed change returns -1 but opens the old language again, so h_ stays usable. Callers
    // should go on with h_ and not with a pointer saved before the call.
    EXPECT_EQ(i18nChangeLang(&h_, "fr"), -1);
    ASSERT_NE(h_, nullptr);
    EXPECT_EQ(safe(65534, 1), "FEHLER") << "the old language is open again";
    EXPECT_STREQ(h_->_langp, "de");
    EXPECT_EQ(i18nChangeLang(&h_, "en"), 0);
    EXPECT_EQ(safe(65534, 1), "ERROR");

    i18n_t* none = nullptr;
    // Without a handle the result is I18N_EREAD, which sets this case apart from the -1 of a
    // language that cannot be opened.
    EXPECT_EQ(i18nChangeLang(&none, "de"), I18N_EREAD);
    EXPECT_EQ(i18nChangeLang(nullptr, "de"), I18N_EREAD);
}

TEST_F(Catalogue, ChangeLanguageUnderALongRoot)
{
    zebtest::TempDir dir("i18nlongroot");
    std::string root = dir.path();
    // Twelve components of 51 characters add 612 to the path, while each single name stays short
    // enough for the file system.
    for (int i = 0; i < 12; ++i)
        root += "/" + std::string(50, (char)('a' + i));
    ASSERT_GT(root.size(), 600u);
    i18ntest::copyLanguages(root, {"en", "de"});
    open("en", root);
    EXPECT_EQ(i18nChangeLang(&h_, "fr"), -1);
    ASSERT_NE(h_, nullptr) << "the old language must open again from the whole root";
    EXPECT_EQ(safe(65534, 1), "ERROR");
    EXPECT_EQ(i18nChangeLang(&h_, "de"), 0);
    EXPECT_EQ(safe(65534, 1), "FEHLER");
    EXPECT_EQ(std::string(h_->_bmc_root_pathp), root);
}

TEST_F(Catalogue, ChangeLanguageLosesTheHandleWhenNeitherOpens)
{
    zebtest::TempDir dir("i18nlost");
    i18ntest::copyLanguages(dir.path(), {"en"});
    open("en", dir.path());
    // With "en" gone as well, neither the new language nor the way back can be opened, so the
    // handle ends up null. The calls below show that each function takes a null handle, though
    // they report it with different values.
    std::filesystem::remove_all(dir.path() + "/messages/en");
    EXPECT_EQ(i18nChangeLang(&h_, "de"), -1);
    EXPECT_EQ(h_, nullptr);
    EXPECT_EQ(safe(25, 2, "x"), "#4");
    EXPECT_EQ(i18nGetOpenHandleCount(h_), -1);
    EXPECT_EQ(i18nPrintStats(h_), I18N_EREAD);
    EXPECT_EQ(i18nClose(&h_), -1);
}

TEST_F(Catalogue, OpenFailures)
{
    zebtest::TempDir dir("i18nopen");
    i18ntest::copyLanguages(dir.path(), {"en", "de"});
    std::string messages = dir.path() + "/messages/";
    // The copied map still names "en" as its language, so opening "fr" fails on the content of the
    // map and not on a missing directory.
    std::filesystem::copy(messages + "en", messages + "fr");  // a map that says "en"
    std::filesystem::create_directories(messages + "it");
    std::filesystem::create_directories(dir.path() + "/bare");
    std::filesystem::create_directories(messages + "es");
    // The list promises two groups, but the only one present stops after its version.
    ASSERT_TRUE(zebtest::writeFile(messages + "es/KOVE.bmcmap", "language=es\nKOVE=a b\na.bmc=1\n"));

    // Only compared, never dereferenced. A non-null start value shows that a failed open does not
    // even set the variable to null.
    i18n_t* sentinel = reinterpret_cast<i18n_t*>(0x1);
    struct Case {
        const char* root;
        const char* lang;
        int rc;
    } cases[] = {
        {nullptr, "en", I18N_ENOROOT},
        {"/nonexistent/i18n/root", "en", I18N_ENOROOTDIR},
        {"bare", "en", I18N_ENOROOTDIR},
        {"", "ru", I18N_ENOLANGDIR},
        {"", "fr", I18N_EWRONGLANG},
        {"", "it", I18N_EBADFILE},   // no map
        {"", "es", I18N_EBADFILE},   // incomplete map
    };
    for (const Case& c : cases) {
        // A root starting with "/" is used as it stands, "bare" is placed under the temporary
        // directory, and an empty one means that directory itself. Null is passed on as null in
        // the call below.
        std::string root = c.root == nullptr ? "" : c.root[0] == '/' ? c.root : dir.path() + (c.root[0] ? "/" : "") + c.root;
        i18n_t* h = sentinel;
        EXPECT_EQ(i18nOpen(&h, c.root == nullptr ? nullptr : root.c_str(), kModule, c.lang), c.rc) << c.lang;
        EXPECT_EQ(h, sentinel) << "the caller's variable is unchanged on failure";
    }
    i18n_t* h = nullptr;
    EXPECT_EQ(i18nOpen(&h, dir.path().c_str(), "OTHER", "en"), I18N_EBADFILE);
    EXPECT_EQ(i18nOpen(&h, dir.path().c_str(), kModule, "de"), I18N_OK);
    EXPECT_EQ(i18nClose(&h), 0);
    EXPECT_EQ(h, nullptr);
    // The first close set h to null, so a second close is reported with -1 and does not free
    // anything twice.
    EXPECT_EQ(i18nClose(&h), -1);
    EXPECT_EQ(i18nClose(nullptr), -1);
}

TEST_F(Catalogue, OpenChoosesTheLanguage)
{
    locale_.set("TAQI18N_LANG", "de");
    // With no language given, the one in TAQI18N_LANG is used.
    open(nullptr);
    EXPECT_STREQ(h_->_langp, "de");
    EXPECT_EQ(safe(65534, 2), "WARNUNG");
    // An empty variable counts as unset, and so does the empty language passed below; in the C
    // locale the choice then falls to "en".
    locale_.set("TAQI18N_LANG", "");
    open("");
    EXPECT_STREQ(h_->_langp, "en");
    EXPECT_FALSE(h_->_need_conversion) << "English is never converted";
}

TEST_F(Catalogue, EmptyHandleAndRanges)
{
    // Preset so that the checks show even a call without a handle clears its outputs.
    const char* text = "x";
    int size = 5;
    EXPECT_EQ(i18nGetSimpleMsg(nullptr, 25, 1, &text, &size), I18N_EREAD);
    EXPECT_EQ(text, nullptr);
    EXPECT_EQ(size, 0);
    EXPECT_EQ(i18nGetSafeMsg(nullptr, 25, 1, &text, &size, "a", nullptr, nullptr, nullptr, nullptr, nullptr),
              I18N_EREAD);
    int lo = -7, hi = -7;
    EXPECT_EQ(i18nGetIDRange(nullptr, 25, &lo, &hi), -1);
    open("en");
    EXPECT_EQ(i18nGetIDRange(h_, 25, &lo, &hi), 0);
    EXPECT_EQ(lo, 1);
    EXPECT_EQ(hi, 11086);
    EXPECT_EQ(i18nGetIDRange(h_, 65534, &lo, &hi), 0);
    // Zero is a valid message number, so a lower bound of 0 does not mean an empty range.
    EXPECT_EQ(lo, 0);
    EXPECT_EQ(hi, 4);
    EXPECT_EQ(i18nGetIDRange(h_, 26, &lo, &hi), -1);
}

TEST_F(Catalogue, PrintsStatistics)
{
    open("en");
    // One lookup puts category 25, row 3 of the table, into slot 0 with one hit and fills both
    // buffers; the expected lines below depend on this.
    EXPECT_EQ(safe(25, 2, "g"), "Service group g faulted.");
    std::string out = i18ntest::captureStdout([&] { EXPECT_EQ(i18nPrintStats(h_), 0); });
    // The buffers are printed together with their final NUL. It is added as a separate character
    // because a string made from a literal would end at it.
    for (const std::string& line : {
             std::string("\ni18n Handle Statistics:\n----------------------\n   need conversion = false\n"),
             std::string("   open handles    = 1\n   bmc count       = 8\n"),
             std::string("   language        = en\n   module          = KOVE\n"),
             "   BMC path        = " + catalogueRoot() + "\n",
             std::string("   conv buff size  = 4096\n   conv buff data  = Service group g faulted.") + '\0' + "\n",
             std::string("   bmc buff size   = 1024\n   bmc buff data   = Service group %s faulted.") + '\0' + "\n",
             std::string("\nMRU List Statistics:\n-------------------\n    MRU Entry #0\n    -------------\n"
                         "    bmc ndx  = 3\n    hits     = 1\n"),
             "    bmc path        = " + catalogueRoot() + "/messages/en/kove_25.bmc\n",
             std::string("    bmc min ID      = 1\n    bmc max ID      = 11086\n    bmc msg count   = 12\n"),
             std::string("    bmc initialized = 1\n    bmc mru ndx     = 0\n\n    MRU Entry #1\n"),
             std::string("    MRU Entry #4\n    -------------\n    bmc ndx  = -1\n    hits     = 0\n"),
         })
        EXPECT_NE(out.find(line), std::string::npos) << "missing:\n" << line << "\nin:\n" << out;
    EXPECT_EQ(out.substr(out.size() - 2), "\n\n");
}

TEST(CodesetConversion, ConvertMsg)
{
    char out[16];
    // Filled with a known letter so that the check of out[0] shows the refused calls wrote
    // nothing.
    memset(out, 'Z', sizeof out);
    // On entry the room in out, on return the bytes written, so it has to be set again before each
    // call that needs the whole buffer.
    size_t size = sizeof out;
    EXPECT_EQ(i18nConvertMsg(nullptr, "UTF-8", "x", out, &size), I18N_ENOCODESET);
    EXPECT_EQ(i18nConvertMsg("UTF-8", "", "x", out, &size), I18N_ENOCODESET);
    // Code set names are compared without regard to case, and equal ones are reported instead of
    // copying the text.
    EXPECT_EQ(i18nConvertMsg("UTF-8", "utf-8", "x", out, &size), I18N_ESAMECODESET);
    EXPECT_EQ(out[0], 'Z');
    EXPECT_EQ(size, sizeof out);

    EXPECT_EQ(i18nConvertMsg("UTF-8", "ISO-8859-1", "Gr\xC3\xB6\xC3\x9F" "e", out, &size), I18N_OK);
    // Five characters of one byte each, plus the NUL.
    EXPECT_EQ(size, 6u);
    EXPECT_EQ(std::string(out, size), std::string("Gr\xF6\xDF" "e", 6));

    // Each of the three characters takes two bytes in UTF-8, so four bytes hold only two of them
    // and there is no room for the NUL.
    size = 4;
    EXPECT_EQ(i18nConvertMsg("ISO-8859-1", "UTF-8", "\xF6\xF6\xF6", out, &size), I18N_ETOOSMALL);
    EXPECT_EQ(size, 4u);
    size = sizeof out;
    // The text ends in the middle of a two-byte character. The size of 2 covers the "ok" converted
    // before it.
    EXPECT_EQ(i18nConvertMsg("UTF-8", "ISO-8859-1", "ok\xC3", out, &size), I18N_EARGS);
    EXPECT_EQ(size, 2u);
    size = sizeof out;
    // A valid character, the euro sign, that ISO-8859-1 cannot express gives the same code as a
    // broken sequence.
    EXPECT_EQ(i18nConvertMsg("UTF-8", "ISO-8859-1", "5 \xE2\x82\xAC", out, &size), I18N_EARGS);
    size = sizeof out;
    EXPECT_EQ(i18nConvertMsg("UTF-8", "NO-SUCH-CODESET", "x", out, &size), I18N_ECONVERTER);
    EXPECT_EQ(size, 0u);
}

}  // namespace
