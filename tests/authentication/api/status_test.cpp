// Status values and the texts users see for them.
#include <gtest/gtest.h>

#include <string>

#include "zelkat_status.h"

namespace {

// Pins the public contract of the status codes: the text that zelkat_status_text gives for a code,
// and the numbers behind the names. The first test walks a table of these rows and the second
// compares constants one by one, so a renumbered code shows up even where its text is unchanged.
struct Row {
    zelkat_error_t code;
    const char* text;
};

TEST(StatusText, TextsOfTheCodes)
{
    const Row rows[] = {
        {ZELKAT_ERR_NOTSUPPORTED, "API Not Supported"},
        {ZELKAT_ERR_INVALIDARG, "Invalid Arg Error"},
        {ZELKAT_ERR_NOTFOUND, "Not Found"},
        {ZELKAT_ERR_LISTPDRDOMAINS, "Unable To List PDR Doamins"},
        {ZELKAT_ERR_NAMESHORT, "PD principal's name is too short. Should be atleast 5 characters. "},
        {ZELKAT_ERR_NOPEERROOT, "While doing setuptrust, not found the peer's root"},
        {ZELKAT_ERR_FAILED, "Operation Failed"},
        // codes without a text of their own
        {ZELKAT_ERR_EXISTS, ""},
        {ZELKAT_ERR_CONTINUE, ""},
        {ZELKAT_ERR_LOCK, ""},
        {ZELKAT_ERR_WANTREAD, ""},
        {ZELKAT_ERR_PROFILEDIR, ""},
        // success and values the library does not produce
        {0, ""},
        {0x6005, ""},
        {0x6081, ""},
        {0x5fff, ""},
    };
    // Comparing as std::string checks contents, not pointers, so a code without a text has to give
    // an empty string.
    for (const Row& r : rows)
        EXPECT_EQ(std::string(r.text), zelkat_status_text(r.code)) << std::hex << "code 0x" << r.code;
}

// Some tests use the bare numbers: 24598 is 0x6016, the not-found result in the registry tests.
TEST(StatusText, ValuesCallersCompareWith)
{
    EXPECT_EQ(24577, ZELKAT_ERR_NOTSUPPORTED);
    EXPECT_EQ(24578, ZELKAT_ERR_INVALIDARG);
    EXPECT_EQ(24579, ZELKAT_ERR_NOMEM);
    EXPECT_EQ(24598, ZELKAT_ERR_NOTFOUND);
    EXPECT_EQ(28689, ZELKAT_ERR_WANTREAD);
    EXPECT_EQ(28690, ZELKAT_ERR_WANTWRITE);
    EXPECT_EQ(0x6303, ZELKAT_ERR_LOCK);
    EXPECT_EQ(0x8002, ZELKAT_ERR_PROFILEDIR);
    EXPECT_EQ(-1, ZELKAT_ERR_FAILED);
    EXPECT_NE(0, ZELKAT_ERR_MOREDATA);
}

} // namespace
