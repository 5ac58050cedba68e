// A program that carries the loader exports none of the stubs, so a library
// can never bind to one of them.
#include <gtest/gtest.h>

#include "TestSupport.h"

namespace {

std::string definedDynamic(const std::string& program)
{
    std::string out;
    EXPECT_EQ(zebtest::runProgram({"nm", "-D", "--defined-only", program}, &out), 0) << out;
    return out;
}

}  // namespace

TEST(LoaderExports, ProgramsExportNoStub)
{
    for (const std::string& program : {std::string(ATLOADER_PROBE_PROGRAM), std::string(ATLOADER_TEST_PROGRAM)}) {
        SCOPED_TRACE(program);
        std::string symbols = definedDynamic(program);
        EXPECT_EQ(symbols.find("zelkAt"), std::string::npos) << symbols;
        EXPECT_EQ(symbols.find("_JOQReg"), std::string::npos) << symbols;
    }
    std::string local;
    ASSERT_EQ(zebtest::runProgram({"nm", ATLOADER_PROBE_PROGRAM}, &local), 0);
    EXPECT_NE(local.find(" t zelkAtGetFipsMode"), std::string::npos) << "the stubs are in the program, hidden";
}
