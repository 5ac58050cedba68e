/*
 * Tests the probes that take a UUID from a virtualisation environment: a quoted value in an
 * inventory file, four register values turned into text, and the live query of a VMware host. The
 * first two are driven by tables and need no particular machine. The live tests skip themselves on
 * a VMware guest, because they expect the answer given outside one.
 */
#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "ChildProcess.h"
#include "TestSupport.h"
#include "UuidTestRoot.h"
#include "uuid_debug.h"
#include "uuid_probes.h"

namespace {

// A null text means that nothing may be handed out. That differs from "{}", the result for a value
// whose quotes are present but empty.
struct InventoryCase {
    const char* name;
    std::string content;
    int expected;
    const char* text;
};

class XenInventory : public ::testing::TestWithParam<InventoryCase> {};

TEST_P(XenInventory, ReadsTheQuotedValueInBraces) {
    const InventoryCase& c = GetParam();
    zebtest::TempDir dir("hostuid-xen");
    const std::string path = dir.file("xensource-inventory");
    ASSERT_TRUE(zebtest::writeFile(path, c.content));
    FILE* f = std::fopen(path.c_str(), "rb");
    ASSERT_NE(nullptr, f);
    char* text = nullptr;
    int length = -1;
    // The value runs from after the key and =' to the next quote, and braces are put around it:
    // AbCd-1 comes back as {AbCd-1} with length 8. The first complete entry wins over a later one,
    // and a missing key, opening quote or closing quote gives 13.
    EXPECT_EQ(c.expected, hostuid::readVMUUIDFromFile(f, "CONTROL_DOMAIN_UUID", "='", "'", &text, &length));
    if (c.text) {
        ASSERT_NE(nullptr, text);
        EXPECT_EQ(c.text, std::string(text));
        EXPECT_EQ(static_cast<int>(std::string(c.text).size()), length);
    } else {
        EXPECT_EQ(nullptr, text);
    }
    std::free(text);
}

INSTANTIATE_TEST_SUITE_P(
    Table, XenInventory,
    ::testing::Values(
        InventoryCase{"plain", "CONTROL_DOMAIN_UUID='0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0'\n", 0,
                      "{0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0}"},
        InventoryCase{"among_others",
                      "BUILD_NUMBER='1'\nCONTROL_DOMAIN_UUID='AbCd-1'\nCONTROL_DOMAIN_UUID='second'\n", 0,
                      "{AbCd-1}"},
        InventoryCase{"empty_value", "CONTROL_DOMAIN_UUID=''", 0, "{}"},
        InventoryCase{"empty_file", "", 13, nullptr},
        InventoryCase{"no_key", "INSTALLATION_UUID='0f1e2d3c'\n", 13, nullptr},
        InventoryCase{"key_without_quote", "CONTROL_DOMAIN_UUID=0f1e2d3c\n", 13, nullptr},
        InventoryCase{"unterminated", "CONTROL_DOMAIN_UUID='0f1e2d3c", 13, nullptr},
        InventoryCase{"key_at_end", "CONTROL_DOMAIN_UUID", 13, nullptr}),
    [](const ::testing::TestParamInfo<InventoryCase>& info) { return info.param.name; });

TEST(XenInventoryLines, EmptyFileSaysZeroBytesRead) {
    zebtest::TempDir dir("hostuid-xen");
    const std::string path = dir.file("xensource-inventory"), log = dir.file("debug.log");
    ASSERT_TRUE(zebtest::writeFile(path, ""));
    FILE* f = std::fopen(path.c_str(), "rb");
    FILE* out = std::fopen(log.c_str(), "w");
    ASSERT_TRUE(f && out);
    // Level and stream are globals of the library, so both are saved here and put back after the
    // call. Otherwise later tests would go on logging into this test's stream.
    const int savedLevel = hostuid::api_dlevel;
    FILE* savedStream = hostuid::api_dfp;
    hostuid::api_dlevel = 1;
    hostuid::api_dfp = out;
    char* text = nullptr;
    int length = 0;
    int rc = hostuid::readVMUUIDFromFile(f, "CONTROL_DOMAIN_UUID", "='", "'", &text, &length);
    hostuid::api_dlevel = savedLevel;
    hostuid::api_dfp = savedStream;
    // Closing flushes the buffered lines to disk, which the readFile below depends on. It comes
    // after the old stream is back in place, so no later message can reach a closed stream.
    std::fclose(out);
    EXPECT_EQ(13, rc);
    EXPECT_EQ("readVMFromFile: Entering.\n\treadVMFromFile: 0 bytes read.\n", zebtest::readFile(log));
}

struct AnswerCase {
    hostuid::VmwareRegisters registers;
    int expected;
    const char* text;
};

class VmwareAnswer : public ::testing::TestWithParam<AnswerCase> {};

// Each register gives four bytes, the lowest first: 0x3c2d1e0f becomes 0f1e2d3c, and 0x78695a4b
// becomes 4b5a-6978. A first register of 0, kVmwareMagic or all ones counts as no answer and gives
// -1; for those rows the buffer is not examined.
TEST_P(VmwareAnswer, RegistersGiveLittleEndianBytes) {
    const AnswerCase& c = GetParam();
    char buffer[64] = "unchanged";
    EXPECT_EQ(c.expected, hostuid::format_vmware_answer(c.registers, buffer));
    if (c.text) {
        EXPECT_STREQ(c.text, buffer);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, VmwareAnswer,
    ::testing::Values(AnswerCase{{0, 1, 2, 3}, -1, nullptr},
                      AnswerCase{{hostuid::kVmwareMagic, 1, 2, 3}, -1, nullptr},
                      AnswerCase{{0xFFFFFFFFu, 1, 2, 3}, -1, nullptr},
                      AnswerCase{{0x3c2d1e0f, 0x78695a4b, 0xb4a59687, 0xf0e1d2c3}, 0,
                                 "{0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0}"},
                      AnswerCase{{1, 0, 0, 0}, 0, "{01000000-0000-0000-0000-000000000000}"}));

bool isVmwareGuest() {
    std::string vendor = zebtest::readFile("/sys/class/dmi/id/sys_vendor");
    return vendor.find("VMware") != std::string::npos;
}

TEST(VmwareProbe, OutsideAGuestReportsNotAGuestEveryTime) {
    if (isVmwareGuest()) GTEST_SKIP() << "this host is a VMware guest";
    char buffer[64] = "x";
    EXPECT_EQ(-3, hostuid::get_gos_uuid(buffer));
    // The buffer held "x" before the call, so an empty string shows that the probe itself cleared
    // it.
    EXPECT_STREQ("", buffer);
    EXPECT_EQ(-3, hostuid::get_gos_uuid(buffer));
    EXPECT_EQ(-4, hostuid::get_gos_uuid(nullptr));
}

// The probing child's expected fault must not leave a core file of the
// caller's whole memory in the caller's working directory.
TEST(VmwareProbe, ProbingChildLeavesNoCoreFile) {
    if (isVmwareGuest()) GTEST_SKIP() << "this host is a VMware guest";
    std::string pattern = zebtest::readFile("/proc/sys/kernel/core_pattern");
    // With a pattern that starts with a pipe or another path, cores go elsewhere, and the count
    // below would be zero whatever the probe did.
    if (pattern.rfind("core", 0) != 0) GTEST_SKIP() << "cores are not written to the working directory here";
    int rc = uuidtest::runInScratchRoot([] {
        // Codes from 120 up mark a setup step that failed, which keeps them apart from 1, the code
        // for a core file that was found.
        if (mkdir("/probe-cwd", 0700) != 0 || chdir("/probe-cwd") != 0) return 120;
        // Child processes inherit resource limits, so lifting this one lets a fault in the tool
        // really produce a core. Under a limit of zero the test would prove nothing.
        struct rlimit unlimited = {RLIM_INFINITY, RLIM_INFINITY};
        if (setrlimit(RLIMIT_CORE, &unlimited) != 0) return 121;
        // A fresh process: a probe that faulted once is not repeated.
        if (authbase_test::waitExit(uuidtest::startTool("/dev/null", {"create", "0"})) != 0) return 123;
        int cores = 0;
        if (DIR* d = opendir(".")) {
            while (dirent* e = readdir(d))
                if (std::string(e->d_name).rfind("core", 0) == 0) ++cores;
            closedir(d);
        }
        return cores == 0 ? 0 : 1;
    });
    EXPECT_EQ(0, rc) << "1: a core file was left behind";
}

}  // namespace
