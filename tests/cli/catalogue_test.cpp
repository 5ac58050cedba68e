// Catalogue texts: the error word, catalogue texts in place of built-in
// ones, the locale directory order and the base directory from the
// registry file; the reader and the formatter in-process.
#include <stdlib.h>
#include <sys/stat.h>

#include "JoqatFixture.h"
#include "LoaderFixture.h"
#include "tuli18n.h"

namespace joqattest {
namespace {

// Makes one directory level only, so a parent must exist first. The result of mkdir is ignored on
// purpose of reuse: a second call for the same directory just writes the file anew.
void catalogue(const std::string& dir, const std::string& content)
{
    mkdir(dir.c_str(), 0755);
    zebtest::writeFile(dir + "/atclimsg.txt", content);
}

TEST_F(JoqatTest, TheErrorWordAndErrorTextsComeFromTheCatalogue)
{
    // The first line would win if "#" did not make it a comment, since the first entry for a
    // number is the one used.
    catalogue(catalogDir() + "/en", "# c00000ad = not this one\nc00000ad = FEHLER\n");
    // The unknown option -z is a cheap way to an error message, which shows both the error word
    // (c00000ad) and an error text (c0000001).
    Result r = run({"showversion", "-z"});
    EXPECT_EQ(r.out, "\njoqat showversion FEHLER R-18-7002 Unrecognized tokens found.\n\n\njoqat showversion Usage: "
                     "joqat showversion\n\n");
    // One line for each reader rule: a 0x prefix and leading blanks are allowed, blanks around the
    // text are dropped, a line without "=" and an empty text count as absent, and a repeated
    // number loses to the first.
    catalogue(catalogDir() + "/en",
              "c00000ad=FEHLER\n  0xc0000001 =   Unbekannte Angaben.  \nc000009e Usage:\nc000009f = \n"
              "c0000001 = second one loses\n");
    r = run({"showversion", "-z"});
    EXPECT_EQ(r.out, "\njoqat showversion FEHLER R-18-7002 Unbekannte Angaben.\n\njoqat showversion Usage: joqat "
                     "showversion\n\n")
        << "a catalogue text drops the extra empty line";
    r = run({"nosuch"});
    const std::string head = "Usage:\njoqat <command> where command is one of the following:\t\n";
    EXPECT_EQ(r.out.substr(0, head.size()), head)
        << "a line without \"=\" and an empty text leave the built-in texts";
}

TEST_F(JoqatTest, TheLocaleDirectoryComesFirstThenItsLanguageThenEn)
{
    catalogue(catalogDir() + "/en", "c00000ad = EN\n");
    // Both directories now hold the error word, so the output tells which one was read.
    catalogue(catalogDir() + "/C", "c00000ad = CWORD\n");
    EXPECT_TRUE(contains(run({"showversion", "-z"}).out, " CWORD R-18-7002")) << "locale C uses its own directory";
    // An empty file still opens, so the search stops there: the built-in ERROR appears and not EN
    // from the next directory.
    zebtest::writeFile(catalogDir() + "/C/atclimsg.txt", "");
    EXPECT_TRUE(contains(run({"showversion", "-z"}).out, " ERROR R-18-7002"))
        << "the first file that opens is the catalogue, even without the text";

    std::string locpath = scratch() + "/locales";
    mkdir(locpath.c_str(), 0755);
    std::string made = locpath + "/de_DE.UTF-8";
    // The locale is built in the scratch directory, so the test does not depend on which locales
    // the machine has installed. Without it the checks below would mean nothing, hence the
    // assertion.
    ASSERT_EQ(zebtest::runProgram({"localedef", "-i", "de_DE", "-f", "UTF-8", made}), 0)
        << "localedef (Debian package locales) is needed";
    // LOCPATH makes the C library look for locales in the scratch directory, and LC_ALL overrides
    // the other locale variables.
    env_["LOCPATH"] = locpath;
    env_["LC_ALL"] = "de_DE.UTF-8";
    catalogue(catalogDir() + "/de", "c00000ad = F\xC3\x9CHLER\n");
    EXPECT_TRUE(contains(run({"showversion", "-z"}).out, " F\xC3\x9CHLER R-18-7002"))
        << "de_DE.UTF-8 falls back to de, the text converted to the locale's characters";
    // With both de and de_DE.UTF-8 present, the full locale name wins.
    catalogue(catalogDir() + "/de_DE.UTF-8", "c00000ad = VOLL\n");
    EXPECT_TRUE(contains(run({"showversion", "-z"}).out, " VOLL R-18-7002"));
}

TEST_F(JoqatTest, HomeDirectoryGivesTheCatalogueBase)
{
    unset_["YUB_CATALOG_DIR"] = true;
    env_["YUB_HOME_DIR"] = scratch();
    // Called for the directory it makes, because the next call needs the parent; the catalogue
    // itself is read from the en directory below.
    catalogue(scratch() + "/catalog", "");
    catalogue(scratch() + "/catalog/en", "c00000ad = HOME\n");
    EXPECT_TRUE(contains(run({"showversion", "-z"}).out, " HOME R-18-7002"));
    // Setting the variable to "" and dropping it from unset_ hands the process an empty variable
    // instead of a missing one.
    env_["YUB_CATALOG_DIR"] = "";
    unset_.erase("YUB_CATALOG_DIR");
    EXPECT_TRUE(contains(run({"showversion", "-z"}).out, " HOME R-18-7002")) << "an empty catalogue directory counts as unset";
}

TEST_F(JoqatTest, WithoutEnvironmentTheRegistryFileNamesTheBase)
{
    unset_["YUB_CATALOG_DIR"] = true;
    catalogue(scratch() + "/inst", "");
    catalogue(scratch() + "/inst/en", "c00000ad = REG\n");
    loadertest::runScenario([&](const loadertest::Scenario&) {
        // The digit after "messages." tells how far the lookup got: 1 before this test has written
        // the registry file, 2 when the section is not there, 3 when the section has no
        // InstallDir. The command still prints its version each time.
        Result r = run({"showversion"});
        EXPECT_EQ(r.out,
                  "Error[R-18-9000]: Error in reading registry, Catalog can not be read.\nCLI will display default "
                  "messages.1 \njoqat version: 6.1.12.15\n\n");
        zebtest::writeFile("/etc/tul/joq/ZELKat.conf", "[Security]\nx=1\n");
        r = run({"showversion"});
        EXPECT_EQ(r.out, "Error[R-18-9000]: Error in reading registry, Catalog can not be read. \nCLI will display "
                         "default messages.2 \njoqat version: 6.1.12.15\n\n");
        zebtest::writeFile("/etc/tul/joq/ZELKat.conf", "[Security\\Authentication]\nOther=1\n");
        r = run({"showversion"});
        EXPECT_TRUE(contains(r.out, "read.\nCLI will display default messages.3\njoqat version")) << r.out;
        // InstallDir is itself the base: en lies directly below it, without the "catalog" level
        // that YUB_HOME_DIR adds.
        zebtest::writeFile("/etc/tul/joq/ZELKat.conf", "[Security\\Authentication]\nInstallDir=" + scratch() + "/inst\n");
        r = run({"showversion", "-z"});
        EXPECT_TRUE(contains(r.out, "\njoqat showversion REG R-18-7002")) << r.out;
    });
}

TEST(Tuli18n, ReaderRules)
{
    std::string text;
    const std::string content =
        "#c0000001 = comment\n"
        "\t c0000001   =  first = with equals \r\n"
        "c0000001 = second\n"
        "c0000002zz = digits then junk\n"
        "no equals here c0000003\n" +
        std::string(1030, 'x') + "c0000004=cut\n";
    // Skips the comment, accepts the leading blank and tab, splits at the first "=" only, and
    // drops the blanks and carriage return at the end.
    ASSERT_TRUE(tuli18nFindInText(content, 0xc0000001, text));
    EXPECT_EQ(text, "first = with equals");
    // Characters between the eight digits and the "=" are ignored.
    ASSERT_TRUE(tuli18nFindInText(content, 0xc0000002, text));
    EXPECT_EQ(text, "digits then junk");
    // A number counts only at the start of a line, and this line has no "=" either.
    EXPECT_FALSE(tuli18nFindInText(content, 0xc0000003, text));
    // the rest of a line past 1022 characters is read as a further line
    std::string longLine = std::string(1022, ' ') + "c0000004=after the cut\n";
    // The 1022 blanks fill the first piece exactly, so the entry stands at the start of the next
    // piece and is found.
    ASSERT_TRUE(tuli18nFindInText(longLine, 0xc0000004, text));
    EXPECT_EQ(text, "after the cut");
}

TEST(Tuli18n, FormatInsertsArgumentsInOrder)
{
    // Arguments are taken in order of appearance, whatever the digit: %9 is the second placeholder
    // and gets Y. A doubled percent sign gives one.
    wchar_t* r = MsgFormatMessage(L"a %1 b %9 c %% d", L"X", L"Y");
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(std::wstring(r), L"a X b Y c % d");
    // The caller owns the returned text and releases it with free().
    free(r);
    // A null argument is inserted as empty text; the cast passes it as a wide string pointer.
    r = MsgFormatMessage(L"%1 and %2", static_cast<const wchar_t*>(nullptr), L"Z");
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(std::wstring(r), L" and Z");
    free(r);
    EXPECT_EQ(MsgFormatMessage(L"bad %x"), nullptr);
    EXPECT_EQ(MsgFormatMessage(nullptr), nullptr);
    int a = 0, b = 0, c = 0, d = 0;
    GetTuli18nLibVersion(&a, &b, &c, &d);
    EXPECT_EQ(std::vector<int>({a, b, c, d}), std::vector<int>({3, 2, 532, 0}));
}

TEST(Tuli18n, Utf8ToUtf16AndWideCharacters)
{
    const char* text = "F\xC3\xBC\xF0\x9F\x98\x80";   // three code points, four UTF-16 units
    // Without a buffer the call only measures. F and the two-byte character take one unit each and
    // the four-byte one a surrogate pair, so 1 + 1 + 2 = 4, the terminator not counted.
    EXPECT_EQ(tuli18nutf8utf16(nullptr, 0, text, -1), 4);
    tuli18n_uchar buf[8];
    ASSERT_EQ(tuli18nutf8utf16(buf, 8, text, -1), 4);
    // The surrogate pair becomes one wchar_t, which is 32 bits wide on Linux, so four units give
    // three characters.
    EXPECT_EQ(tuli18nutf16wcs(buf, nullptr, 0), 3);
    wchar_t w[8];
    ASSERT_EQ(tuli18nutf16wcs(buf, w, 8), 3);
    EXPECT_EQ(w[1], static_cast<wchar_t>(0xfc));
    // From the pair D83D DE00: 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
    EXPECT_EQ(w[2], static_cast<wchar_t>(0x1f600));
}

}  // namespace
}  // namespace joqattest
