// The list of built-in texts the English catalogue is made from: a number
// must be paired with the text its own log call gives.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "TestSupport.h"

namespace {

struct Listing {
    int rc;
    std::string list;
};

Listing list_of(const std::string& source)
{
    zebtest::TempDir dir("builtin");
    ::mkdir(dir.file("src").c_str(), 0755);
    EXPECT_TRUE(zebtest::writeFile(dir.file("src/Intake.cpp"), source));
    int rc = zebtest::runProgram({"/usr/bin/python3", BUILTIN_TEXTS_SCRIPT, "-o", dir.file("list.txt"), dir.file("src")});
    return {rc, zebtest::readFile(dir.file("list.txt"))};
}

TEST(BuiltinTexts, LiteralCallsArePairedWithTheirOwnTexts)
{
    Listing l = list_of(R"(
void refuse(int n) {
    if (n > 256)
        ZEB_LOG(SEV_WARN, LOG_CATEGORY, 40984, "Refused %d: at most %d.", n, 256);
    else
        ZEB_LOG(SEV_WARN, LOG_CATEGORY, 40989, "Refused %d: "
                "%d waiting.", n, 1);
}
)");
    ASSERT_EQ(0, l.rc);
    EXPECT_NE(std::string::npos, l.list.find("\n25 40984 Refused %s: at most %s.\n")) << l.list;
    EXPECT_NE(std::string::npos, l.list.find("\n25 40989 Refused %s: %s waiting.\n")) << l.list;
}

// One call whose number and text are variables set in branches: listing the
// last values would give one number the text of another and leave the rest out.
TEST(BuiltinTexts, NumberOrTextGivenSeveralValuesStopsTheListing)
{
    for (const char* varying : {R"(
void refuse(int n) {
    int id = 0;
    const char* text = "Refused %d.";
    if (n > 256)
        id = 40984;
    else
        id = 40985;
    ZEB_LOG(SEV_WARN, LOG_CATEGORY, id, text, n);
}
)",
                                R"(
void refuse(int n) {
    const char* text = nullptr;
    if (n > 256)
        text = "Refused %d: too many.";
    else
        text = "Refused %d: too busy.";
    ZEB_LOG(SEV_WARN, LOG_CATEGORY, 40984, text, n);
}
)"}) {
        Listing l = list_of(varying);
        EXPECT_NE(0, l.rc) << varying;
        EXPECT_EQ(std::string::npos, l.list.find("4098")) << varying;
    }
}

// A name used for other things than message numbers may take several values.
TEST(BuiltinTexts, OtherNamesMayVary)
{
    Listing l = list_of(R"(
void copy(char* out, const char* in, bool big) {
    size_t size = 16;
    if (big)
        size = 65536;
    std::memcpy(out, in, size);
    ZEB_LOG(SEV_WARN, LOG_CATEGORY, 40985, "Copied %d.", (int)size);
}
)");
    ASSERT_EQ(0, l.rc);
    EXPECT_NE(std::string::npos, l.list.find("\n25 40985 Copied %s.\n")) << l.list;
}

}  // namespace
