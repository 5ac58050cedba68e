// The language table, the choice of the catalogue language and the code set.
#include "LocaleScope.h"
#include "i18n.h"
#include "i18n_lang.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cstring>
#include <map>
#include <string>

namespace {

using i18ntest::LocaleScope;

TEST(LanguageTable, RowsAreSortedAndWellFormed)
{
    // Counts how many rows carry each code, since several names may share one.
    std::map<std::string, int> codes;
    for (int i = 0; i < I18N_LANG_TABLE_ROWS; ++i) {
        const lang_entry_t& row = lang_table[i];
        EXPECT_EQ(strlen(row.abrev), 2u) << row.name;
        codes[row.abrev]++;
        if (i > 0) {
            // The strict comparison rejects duplicate names as well as wrong order. It goes by
            // bytes, as strcmp does, so a new row has to be placed by that order.
            EXPECT_LT(strcmp(lang_table[i - 1].name, row.name), 0) << lang_table[i - 1].name << " / " << row.name;
        }
    }
    EXPECT_STREQ(lang_table[0].name, "Abkhazian");
    EXPECT_STREQ(lang_table[I18N_LANG_TABLE_ROWS - 1].name, "Zulu");
    // Four codes stand in two rows each, such as om for Afan and Oromo. With 136 different codes
    // the table thus has 140 rows; adding a language means adjusting these numbers.
    for (const auto& [code, n] : codes)
        EXPECT_EQ(n, (code == "om" || code == "bn" || code == "lv" || code == "ps") ? 2 : 1) << code;
    EXPECT_EQ(codes.size(), 136u);
}

TEST(LanguageTable, FindsCodesByExactName)
{
    // Lookup is case-sensitive, and null as the code means not found. "Aa" sorts before the first
    // row and "Zz" after the last, which tries both ends of the table. Hebrew, Indonesian, Yiddish
    // and Javanese are expected with their older two-letter codes.
    struct Case {
        const char* name;
        const char* code;
    } cases[] = {
        {"Abkhazian", "ab"}, {"Zulu", "zu"},     {"English", "en"},     {"German", "de"},
        {"Hebrew", "iw"},    {"Indonesian", "in"}, {"Yiddish", "ji"},   {"Javanese", "jw"},
        {"Afan", "om"},      {"Oromo", "om"},    {"Scots Gaelic", "gd"}, {"Rhaeto-Romance", "rm"},
        {"english", nullptr}, {"GERMAN", nullptr}, {"Klingon", nullptr}, {"", nullptr},
        {"Aa", nullptr},     {"Zz", nullptr},
    };
    for (const Case& c : cases) {
        const char* got = i18n_lang_get_abrev(c.name);
        if (c.code == nullptr) {
            EXPECT_EQ(got, nullptr) << c.name;
        } else {
            EXPECT_STREQ(got, c.code) << c.name;
        }
    }
    EXPECT_EQ(i18n_lang_get_abrev(nullptr), nullptr);
    // Names are unique, so each row must find its own code, even where two rows share it.
    for (int i = 0; i < I18N_LANG_TABLE_ROWS; ++i)
        EXPECT_STREQ(i18n_lang_get_abrev(lang_table[i].name), lang_table[i].abrev) << lang_table[i].name;
}

std::string determinedLanguage()
{
    char buf[32];
    // Filling the buffer beforehand keeps a missing terminator from being hidden by zero bytes.
    // The 32 bytes also set the longest result at 31 characters.
    memset(buf, 'Z', sizeof buf);
    i18n_determine_lang(buf, sizeof buf);
    return buf;
}

TEST(LanguageChoice, FromTheVariable)
{
    LocaleScope scope;
    // An empty variable still decides the language: it gives the default "en".
    scope.set("TAQI18N_LANG", "");
    EXPECT_EQ(determinedLanguage(), "en");
    scope.set("TAQI18N_LANG", "de");
    EXPECT_EQ(determinedLanguage(), "de");
    // 40 characters are cut to the 31 that fit beside the NUL.
    scope.set("TAQI18N_LANG", std::string(40, 'q').c_str());
    EXPECT_EQ(determinedLanguage(), std::string(31, 'q'));
    scope.set("LC_MESSAGES", "fr_FR.ISO-8859-1");
    scope.composite();
    scope.set("TAQI18N_LANG", "ja");
    EXPECT_EQ(determinedLanguage(), "ja") << "the variable wins over the locale";
}

TEST(LanguageChoice, FromTheLocale)
{
    // Null leaves a variable unset, which differs from an empty string: "" gives "en", while no
    // variable at all gives "C.utf8". The language is the part before the underscore, and the code
    // set lies between the dot and the @, so "de_AT.UTF-8@euro" yields "de" and "UTF-8".
    // LC_MESSAGES goes before LANG. "C" is turned into "en", but "POSIX" is kept.
    struct Case {
        const char* lc_messages;
        const char* lang;
        const char* language;
        const char* codeset;
    } cases[] = {
        {"fr_FR.ISO-8859-1", nullptr, "fr", "ISO-8859-1"},
        {nullptr, "de_AT.UTF-8@euro", "de", "UTF-8"},
        {"ja_JP", "de_DE.UTF-8", "ja", "utf8"},  // no code set in the locale: that of LC_CTYPE
        {"POSIX", nullptr, "POSIX", "utf8"},
        {"C", nullptr, "en", "utf8"},
        {"", nullptr, "en", "utf8"},
        {nullptr, nullptr, "C.utf8", "utf8"},     // the character-type locale, taken whole
    };
    for (const Case& c : cases) {
        // A scope for each row keeps the settings of one row apart from those of the next.
        LocaleScope scope;
        if (c.lc_messages != nullptr)
            scope.set("LC_MESSAGES", c.lc_messages);
        if (c.lang != nullptr)
            scope.set("LANG", c.lang);
        scope.composite();
        // Null columns are replaced by "-", since a std::string must not be built from a null
        // pointer.
        std::string what = std::string(c.lc_messages ? c.lc_messages : "-") + " / " + (c.lang ? c.lang : "-");
        EXPECT_EQ(determinedLanguage(), c.language) << what;
        EXPECT_STREQ(i18nGetSystemCodeset(), c.codeset) << what;
    }
}

TEST(LanguageChoice, PlainCLocale)
{
    LocaleScope scope;
    scope.set("LC_MESSAGES", "fr_FR.ISO-8859-1");  // not consulted: the locale is not composite
    // The returned string is allocated for the caller, who releases it with free.
    char* locale = i18n_lang_get_system_locale();
    EXPECT_STREQ(locale, "en_US");
    free(locale);
    EXPECT_EQ(determinedLanguage(), "en");
    // A plain locale reports "UTF-8", spelled differently from the "utf8" of the composite cases.
    // The spelling matters, because i18nOpen sets up a converter for "UTF-8" but none for "utf8".
    EXPECT_STREQ(i18nGetSystemCodeset(), "UTF-8");
    EXPECT_EQ(i18n_lang_get_default_codeset("en_US"), nullptr);
}

TEST(LanguageChoice, CodesetBufferIsProcessWide)
{
    LocaleScope scope;
    const char* first = i18nGetSystemCodeset();
    // This compares addresses, not texts. Both calls return the same buffer, so a caller must not
    // free it and should copy a value it wants to keep across calls.
    EXPECT_EQ(i18nGetSystemCodeset(), first);
}

TEST(Environment, CopiesValues)
{
    LocaleScope scope;
    char buf[8];
    // The old content shows that an unset variable empties the buffer as well as returning -1.
    strcpy(buf, "junk");
    EXPECT_EQ(i18n_getenv("TAQI18N_LANG", buf, sizeof buf), -1);
    EXPECT_STREQ(buf, "");
    scope.set("TAQI18N_LANG", "abcdefghijk");
    // A value that is cut still counts as success: seven of the eleven characters fit beside the
    // NUL, and the result does not tell that the rest is lost.
    EXPECT_EQ(i18n_getenv("TAQI18N_LANG", buf, sizeof buf), 0);
    EXPECT_STREQ(buf, "abcdefg");
    EXPECT_EQ(i18n_getenv("TAQI18N_LANG", nullptr, 8), -1);
}

}  // namespace
