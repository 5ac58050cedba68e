/*
 * Checks how the two report functions turn the OpenSSL error queue into log lines. The fixture
 * empties the queue and installs a log callback that collects messages in g_lines; a test then
 * fills the queue with at_error_put, runs a report and searches the collected lines. Both the
 * queue and g_lines outlive a single test, so they are cleared before the next one starts.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <openssl/err.h>

#include "at_error.h"
#include "at_log.h"
#include "at_status.h"

namespace {

// Global because the callback receives only the record and has no way to reach the fixture.
std::vector<std::string> g_lines;

int capture(at_log_cb_record_t* r)
{
    // The record's length bounds the copy, so the message needs no terminating NUL here.
    g_lines.emplace_back(r->message, r->length);
    return 0;
}

class ErrorReport : public ::testing::Test {
protected:
    void SetUp() override
    {
        // An entry left on this thread's queue would be reported as an extra frame and break the
        // empty-queue test.
        ERR_clear_error();
        g_lines.clear();
        ASSERT_EQ(LOGINIT(), 0);
        zelkat_log_attr_t attrs[2] = {};
        attrs[0].name = const_cast<char*>("LogLevel");
        attrs[0].type = 1;
        attrs[0].value.num = 4;
        attrs[1].name = const_cast<char*>("SetCallBack");
        attrs[1].type = 1;
        ASSERT_EQ(set_log_attribs(nullptr, nullptr, attrs, 2, capture, 0), 0);
    }
    void TearDown() override
    {
        LOGFINI();
        ERR_clear_error();
    }

    // Matches substrings, so a short text such as "Line: 42" would also be found in "Line: 421".
    static bool has_line(const std::string& text)
    {
        for (const auto& l : g_lines)
            if (l.find(text) != std::string::npos)
                return true;
        return false;
    }
};

TEST_F(ErrorReport, EmptyQueueWritesNothing)
{
    // Neither form may log even its BEGIN and END lines when there is nothing to report.
    utils_report_sslerr1(1);
    utils_report_sslerr();
    EXPECT_TRUE(g_lines.empty());
}

TEST_F(ErrorReport, EveryEntryIsDumpedOldestFirstAndTheQueueEmptied)
{
    at_error_put(AT_ERRMOD_LOCK, 0, ZELKAT_ERR_LOCK, "at_lock.cpp", 42, "Failed to re-initialize lock");
    at_error_put(AT_ERRMOD_RECORDS, 0, ZELKAT_ERR_INVALIDARG, "at_records.cpp", 7, "Invalid Broker Info structure");
    utils_report_sslerr1(1);
    ASSERT_FALSE(g_lines.empty());
    EXPECT_NE(g_lines.front().find("ERROR STACK REPORT BEGIN"), std::string::npos);
    EXPECT_NE(g_lines.back().find("ERROR STACK REPORT END"), std::string::npos);
    EXPECT_TRUE(has_line("Frame :0"));
    EXPECT_TRUE(has_line("Frame :1"));
    EXPECT_FALSE(has_line("Frame :2"));
    EXPECT_TRUE(has_line("Reason: 25347"));   // 0x6303, low bits plus 0x6000
    EXPECT_TRUE(has_line("Reason: 24578"));
    EXPECT_TRUE(has_line("ModuleID: 12"));
    EXPECT_TRUE(has_line("File: at_lock.cpp"));
    EXPECT_TRUE(has_line("Line: 42"));
    EXPECT_TRUE(has_line("Error data: Failed to re-initialize lock"));
    EXPECT_TRUE(has_line("Error data: Invalid Broker Info structure"));
    // The lock entry comes before the record entry.
    size_t lock_at = 0, rec_at = 0;
    // If neither text is found both indexes stay 0 and the strict comparison below fails.
    for (size_t i = 0; i < g_lines.size(); ++i) {
        if (g_lines[i].find("re-initialize") != std::string::npos)
            lock_at = i;
        if (g_lines[i].find("Broker Info") != std::string::npos)
            rec_at = i;
    }
    EXPECT_LT(lock_at, rec_at);
    // The report consumes the entries it prints; a second report would find nothing.
    EXPECT_EQ(ERR_peek_error(), 0u);
}

TEST_F(ErrorReport, PlainFormShowsThePackedCode)
{
    at_error_put(AT_ERRMOD_UTILS, 0, ZELKAT_ERR_PROFILEDIR, "at_utils.cpp", 3, "failed to get userid");
    utils_report_sslerr();
    EXPECT_TRUE(has_line("Error Code : "));
    EXPECT_FALSE(has_line("ModuleID"));
    EXPECT_TRUE(has_line("Error data: failed to get userid"));
}

// The reason read back is the status put, not its low 12 bits (24578 read
// back as 2 was another code), for the library's statuses of every range.
TEST_F(ErrorReport, ReasonIsTheWholeStatusNotItsLow12Bits)
{
    // 0x7002 and ZELKAT_ERR_INVALIDARG (24578, 0x6002) share the low 12 bits 0x002, so only the
    // whole status tells them apart.
    const int kStatuses[] = {ZELKAT_ERR_INVALIDARG, 0x6003, 0x600b, 0x6303, 0x7002, 0x7011};
    for (int status : kStatuses) {
        // ERR_peek_error returns the oldest entry, so without this each round would read the first
        // status again.
        ERR_clear_error();
        at_error_put(13, 0, status, "plugin_utils", 1, "x");
        unsigned long code = ERR_peek_error();
        EXPECT_EQ(ERR_GET_LIB(code), 13) << status;
        EXPECT_EQ(ERR_GET_REASON(code), status) << status;
    }
    ERR_clear_error();
    at_error_put(7, 0, 0x7011, "client_transport", 9, nullptr);
    utils_report_sslerr1(1);
    EXPECT_TRUE(has_line("Reason: 28689"));   // 0x7011 as it was put
}

} // namespace
