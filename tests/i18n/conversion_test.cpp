// Catalogue texts converted into the code set of the process's locale.
#include "CatalogueFiles.h"
#include "LocaleScope.h"
#include "i18n.h"
#include "i18n_conv.h"
#include "i18n_handle.h"
#include "i18n_platform.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>

namespace {

using i18ntest::catalogueRoot;
using i18ntest::LocaleScope;

// Every test shares one handle, h_, which openWith fills and TearDown closes. TearDown runs before
// the members are destroyed, so the handle is closed while scope_ still exists. Tests that open
// nothing leave h_ null, so i18nClose has to accept a pointer to a null handle.
class Conversion : public ::testing::Test {
protected:
    void TearDown() override { i18nClose(&h_); }

    // Opens the test catalogues with the locale variable LC_MESSAGES set to locale.
    int openWith(const char* locale, const char* lang)
    {
        // Closing first lets one test open several times without losing the earlier handle, as the
        // table in WhenAConverterIsOpened does.
        i18nClose(&h_);
        scope_.set("LC_MESSAGES", locale);
        // The variable must be set, and the locale made composite, before i18nOpen runs, because
        // the open already decides whether a converter is needed.
        scope_.composite();
        return i18nOpen(&h_, catalogueRoot().c_str(), "KOVE", lang);
    }

    LocaleScope scope_;
    i18n_t* h_ = nullptr;
};

TEST_F(Conversion, LatinOneLocaleGetsLatinOneTexts)
{
    // With a null language the choice falls to the locale, hence the "de" expected below.
    ASSERT_EQ(openWith("de_DE.ISO-8859-1", nullptr), I18N_OK);
    EXPECT_STREQ(h_->_langp, "de");
    EXPECT_TRUE(h_->_need_conversion);
    const char* text = nullptr;
    int size = 0;
    ASSERT_EQ(i18nGetSafeMsg(h_, 25, 1, &text, &size, "g", "c", nullptr, nullptr, nullptr, nullptr), I18N_OK);
    // The literal is split after \xDF because a hex escape takes in all hex digits that follow,
    // and the next letter, e, is one. The L\xFC "cke" text below is split for the same reason.
    std::string expected = "Dienstgruppe g ist auf Cluster c online (Gr\xF6\xDF" "e: gro\xDF).";
    EXPECT_EQ(std::string(text), expected);
    EXPECT_EQ(size, (int)expected.size() + 1);

    ASSERT_EQ(i18nGetSimpleMsg(h_, 25, 5, &text, &size), I18N_OK);
    EXPECT_EQ(std::string(text), "F\xFCnf mit einer L\xFC" "cke davor.");
    // Sizes count converted bytes and the NUL: 27 Latin-1 characters plus 1. In UTF-8 the two
    // umlauts would take two bytes each, giving 30.
    EXPECT_EQ(size, 28);

    ASSERT_EQ(i18nGetMsg(h_, 25, 3, &text, &size, "t", "1", "2"), I18N_OK);
    EXPECT_EQ(std::string(text), "Aufgabe t: 1 von 2 Teilaufgaben erledigt.");

    // The UTF-8 calls bypass the converter of the same handle. Text 13 can therefore be read here
    // although its euro sign has no place in ISO-8859-1; the next test shows the converting calls
    // failing on it.
    ASSERT_EQ(i18nGetSafeUTF8Msg(h_, 25, 1, &text, &size, "g", "c", nullptr, nullptr, nullptr, nullptr), I18N_OK);
    EXPECT_EQ(std::string(text), "Dienstgruppe g ist auf Cluster c online (Gr\xC3\xB6\xC3\x9F" "e: gro\xC3\x9F).");
    ASSERT_EQ(i18nGetUTF8Msg(h_, 25, 13, &text, &size), I18N_OK);
    EXPECT_EQ(std::string(text), "Preis: 5 \xE2\x82\xAC.");
}

TEST_F(Conversion, TextsTheCodesetCannotHoldFail)
{
    ASSERT_EQ(openWith("de_DE.ISO-8859-1", "de"), I18N_OK);
    // Both outputs start with values that differ from the expected ones, so the checks prove that
    // a failed call resets them to null and 0.
    const char* text = "x";
    int size = 1;
    EXPECT_EQ(i18nGetSafeMsg(h_, 25, 13, &text, &size, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr),
              I18N_ECONVERT);
    EXPECT_EQ(text, nullptr);
    EXPECT_EQ(size, 0);
    EXPECT_EQ(i18nGetSimpleMsg(h_, 25, 13, &text, &size), I18N_ECONVERT);
    const char* noArgs[] = {nullptr};
    // The caller's own text comes back when the conversion fails, so this variant gives a
    // printable string where the others return an error.
    EXPECT_STREQ(i18nGetSafeMsgOr(h_, 25, 13, "Price: 5 EUR.", noArgs, 0), "Price: 5 EUR.");
}

TEST_F(Conversion, WhenAConverterIsOpened)
{
    // Here rc is the expected result of the open and converts tells whether the handle must hold a
    // converter. An unknown code set only matters when a converter is wanted: the same locale
    // fails for "de" but opens for "en".
    struct Case {
        const char* locale;
        const char* lang;
        int rc;
        bool converts;
    } cases[] = {
        {"de_DE.ISO-8859-1", "en", I18N_OK, false},  // English is never converted
        {"de_DE.utf8", "de", I18N_OK, false},
        {"de_DE.UTF8", "de", I18N_OK, false},
        {"de_DE.UTF-8", "de", I18N_OK, true},        // another name: converted
        {"de_DE.NO-SUCH-SET", "de", I18N_ECONVERTER, false},
        {"de_DE.NO-SUCH-SET", "en", I18N_OK, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(openWith(c.locale, c.lang), c.rc) << c.locale << " " << c.lang;
        if (c.rc == I18N_OK) {
            EXPECT_EQ(h_->_need_conversion, c.converts) << c.locale << " " << c.lang;
            // The flag and the descriptor must agree: a handle that needs no conversion holds
            // I18N_NO_CONVERTER.
            EXPECT_EQ(h_->_cd != I18N_NO_CONVERTER, c.converts) << c.locale << " " << c.lang;
        } else {
            EXPECT_EQ(h_, nullptr);
        }
    }
    // Converting UTF-8 to UTF-8 must leave the text as it is. The size is 14: ten one-byte
    // characters, three bytes for the euro sign and the NUL.
    ASSERT_EQ(openWith("de_DE.UTF-8", "de"), I18N_OK);
    const char* text = nullptr;
    int size = 0;
    ASSERT_EQ(i18nGetSimpleMsg(h_, 25, 13, &text, &size), I18N_OK);
    EXPECT_EQ(std::string(text), "Preis: 5 \xE2\x82\xAC.");
    EXPECT_EQ(size, 14);
}

TEST_F(Conversion, ConverterHelpers)
{
    // iconv_open takes the target code set first, then the source.
    iconv_t cd = iconv_open("ISO-8859-1", "utf8");
    ASSERT_NE(cd, I18N_NO_CONVERTER);
    char out[8];
    // The size goes in as the room in out and comes back as the number of bytes written, so it has
    // to be set again before each call.
    size_t size = sizeof out;
    // The input length includes the NUL: 2 + 1 + 2 + 1 = 6 bytes become 4. The expected string is
    // built with an explicit length so that its NUL is compared too.
    EXPECT_EQ(i18n_conv_UTF8_to_system(cd, "\xC3\xA9t\xC3\xA9", 6, out, &size), 0);
    EXPECT_EQ(std::string(out, size), std::string("\xE9t\xE9\0", 4));
    size = 2;
    // Four bytes do not fit into two. A failure reports size 0, not the part already converted.
    EXPECT_EQ(i18n_conv_UTF8_to_system(cd, "abc", 4, out, &size), -1);
    EXPECT_EQ(size, 0u);
    size = sizeof out;
    EXPECT_EQ(i18n_conv_UTF8_to_system(cd, "\xE2\x82\xAC", 4, out, &size), -1);
    EXPECT_EQ(size, 0u);
    size = sizeof out;
    EXPECT_EQ(i18n_conv_UTF8_to_system(I18N_NO_CONVERTER, "a", 2, out, &size), -1);
    EXPECT_EQ(i18n_conv_close(cd), 0);
    EXPECT_EQ(i18n_conv_close(I18N_NO_CONVERTER), 0);
}

TEST_F(Conversion, ArgumentsToUtf8)
{
    scope_.set("LC_MESSAGES", "de_DE.ISO-8859-1");
    scope_.composite();
    char a0[] = "zebsvc";
    char a1[] = "Gr\xF6\xDF" "e";
    std::string long_arg(6000, '\xE9');  // twice as long in UTF-8: the buffer must grow
    char* argv[] = {a0, a1, long_arg.data()};
    char* converted[3] = {nullptr, nullptr, nullptr};
    // 6000 Latin-1 bytes become 12000 in UTF-8, so a buffer sized by the input length would be too
    // small.
    ASSERT_EQ(i18n_argv_to_utf8(3, argv, converted), 0);
    EXPECT_STREQ(converted[0], "zebsvc");
    EXPECT_STREQ(converted[1], "Gr\xC3\xB6\xC3\x9F" "e");
    EXPECT_EQ(strlen(converted[2]), 12000u);
    // Each converted string is a separate allocation that belongs to the caller and is released
    // with free.
    for (char* p : converted)
        free(p);

    std::string huge(8200, '\xE9');  // 16400 bytes in UTF-8: more than the largest buffer
    char* big[] = {huge.data()};
    char* none[1] = {nullptr};
    EXPECT_EQ(i18n_argv_to_utf8(1, big, none), -1);
    // After a failure the output entry is still null, so the caller has nothing to free.
    EXPECT_EQ(none[0], nullptr);

    scope_.set("LC_MESSAGES", "de_DE.utf8");
    char* untouched[2] = {nullptr, nullptr};
    // The return value -1 also covers the case where the locale already uses utf8. The output
    // stays untouched, and argv itself remains the text to use.
    EXPECT_EQ(i18n_argv_to_utf8(2, argv, untouched), -1) << "nothing to convert";
    EXPECT_EQ(untouched[0], nullptr);
}

TEST(Platform, DeleteFile)
{
    zebtest::TempDir dir("i18nplatform");
    ASSERT_TRUE(zebtest::writeFile(dir.file("f"), "x"));
    int err = 0;
    EXPECT_EQ(i18n_delete_file(dir.file("f").c_str(), &err), 0);
    // The second delete finds no file and passes the system's error through err. A null err is
    // allowed, and a null path counts as success.
    EXPECT_EQ(i18n_delete_file(dir.file("f").c_str(), &err), -1);
    EXPECT_EQ(err, ENOENT);
    EXPECT_EQ(i18n_delete_file(dir.file("f").c_str(), nullptr), -1);
    EXPECT_EQ(i18n_delete_file(nullptr, &err), 0);
}

TEST(Platform, TimeStamp)
{
    char buf[64];
    ASSERT_EQ(i18n_gettime(buf, sizeof buf), 0);
    // "YYYY/MM/DD HH:MM:SS "
    ASSERT_EQ(strlen(buf), 20u) << buf;
    for (int i : {4, 7})
        EXPECT_EQ(buf[i], '/') << buf;
    for (int i : {13, 16})
        EXPECT_EQ(buf[i], ':') << buf;
    EXPECT_EQ(buf[10], ' ');
    EXPECT_EQ(buf[19], ' ');
    // A buffer too small for the 21 bytes is no error: the result is 0 with an empty string. Only
    // the null buffer gives -1.
    char small[8];
    EXPECT_EQ(i18n_gettime(small, sizeof small), 0);
    EXPECT_STREQ(small, "");
    EXPECT_EQ(i18n_gettime(nullptr, 8), -1);
}

}  // namespace
