// Option-name table: numbers, texts and unique-prefix matching.
#include "ArgValue.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

// The position in this table is the option's number, from 0 for "-ack" to 96 for "-wait". The
// order is not strictly alphabetical: "-configurator" follows the "-controller" entries and "-zeb"
// stands before "-vector". Sorting the table would shift the numbers.
const char* const expected_texts[97] = {
    "-ack",
    "-add",
    "-addr",
    "-addtags",
    "-alive",
    "-all",
    "-any",
    "-assoc",
    "-authority",
    "-category",
    "-clear",
    "-cluster-reachability-query",
    "-cluster-reachability-response",
    "-controller-hb",
    "-controller-notification",
    "-controller-notification-response",
    "-controller-query",
    "-controller-response",
    "-configurator",
    "-dbg",
    "-deltags",
    "-dep",
    "-details",
    "-disable",
    "-display",
    "-donot-redirect",
    "-donot-use-vip",
    "-dump",
    "-enable",
    "-encoding",
    "-execute-child-action",
    "-flush",
    "-force",
    "-foreground",
    "-globalclus",
    "-globalsgstate",
    "-globalsgstate-ack",
    "-grpdep",
    "-grpstate",
    "-gui",
    "-help",
    "-ignore",
    "-ignore-shared",
    "-info",
    "-install",
    "-integer",
    "-ipaddrs",
    "-json",
    "-keylist",
    "-lang",
    "-list",
    "-listapp",
    "-msgid",
    "-noprompt",
    "-notify-config-update",
    "-offline",
    "-oname",
    "-online",
    "-otype",
    "-parameters",
    "-path",
    "-ping",
    "-port",
    "-progress",
    "-propagate",
    "-reject-subtasks",
    "-request-snapshot",
    "-request-state-update",
    "-run-as-service",
    "-scalar",
    "-send",
    "-sev",
    "-showplan",
    "-showsla",
    "-snapshot",
    "-snapshot-ack",
    "-start",
    "-state",
    "-stop",
    "-string",
    "-subtasks",
    "-switch",
    "-tag",
    "-tail",
    "-takeover",
    "-trace",
    "-uninstall",
    "-update",
    "-update-subtasks",
    "-value",
    "-zeb",
    "-vector",
    "-verify",
    "-version",
    "-vminfo",
    "-vmstate",
    "-wait",
};

// A text and the number it must give; 97, one past the last option, means that no single option
// was found.
struct Lookup {
    const char* text;
    int expected;
};

// A prefix counts if one option alone begins with it: "-addt" gives 3, while "-ad" fits "-add",
// "-addr" and "-addtags" and gives 97. A full name wins over longer ones, so "-add" gives 1 and
// "-ignore" gives 41. Case and the leading dash matter, and extra letters as in "-waitx" match
// nothing.
const Lookup lookups[] = {
    {"-ack", 0},
    {"-wait", 96},
    {"-add", 1},
    {"-ad", 97},
    {"-addr", 2},
    {"-addt", 3},
    {"-snapshot", 74},
    {"-snapshot-a", 75},
    {"-update", 87},
    {"-update-s", 88},
    {"-con", 97},
    {"-conf", 18},
    {"-controller-n", 97},
    {"-controller-notification", 14},
    {"-controller-notification-", 15},
    {"-tak", 84},
    {"-ta", 97},
    {"-ignore", 41},
    {"-ignore-", 42},
    {"-execute-child-action", 30},
    {"-ex", 30},
    {"-zeb", 90},
    {"-z", 90},
    {"-ACK", 97},
    {"ack", 97},
    {"", 97},
    {"-", 97},
    {"-waitx", 97},
    {"-globalsgstate", 35},
    {"-globalsgstate-", 36},
};

TEST(ArgValue, PrefixTable)
{
    for (const Lookup& l : lookups)
        EXPECT_EQ(argvalue(l.text), l.expected) << "text \"" << l.text << "\"";
    // A null text is answered like an unknown one.
    EXPECT_EQ(argvalue(nullptr), ARG_ERROR);
}

TEST(ArgValue, EveryOptionAnswersToItsTextAndNumber)
{
    // Using ARG_ERROR as the bound ties the enumeration to the 97 entries of the table. Both
    // directions are checked: number to text and text back to number.
    for (int i = 0; i < ARG_ERROR; ++i) {
        const char* text = argname(i);
        EXPECT_EQ(argvalue(text), i) << text;
        EXPECT_STREQ(text, expected_texts[i]) << "option " << i;
    }
    // These constants are pinned one by one because the loop sees only numbers. Some names differ
    // from their text, such as ARG_EXEC_CHILD_ACTION for "-execute-child-action", so the name
    // alone does not tell the entry.
    EXPECT_EQ(ARG_ACK, 0);
    EXPECT_EQ(ARG_CONFIGURATOR, 18);
    EXPECT_EQ(ARG_EXEC_CHILD_ACTION, 30);
    EXPECT_EQ(ARG_IGNORE_UNKNOWN, 41);
    EXPECT_EQ(ARG_PING, 61);
    EXPECT_EQ(ARG_UPDATE, 87);
    EXPECT_EQ(ARG_ZEB, 90);
    EXPECT_EQ(ARG_VECTOR, 91);
    EXPECT_EQ(ARG_WAIT, 96);
    EXPECT_EQ(ARG_ERROR, 97);
    EXPECT_STREQ(argname(ARG_CONTROLLER_HB), "-controller-hb");
    EXPECT_STREQ(argname(ARG_REQUEST_STATE_UPDATE), "-request-state-update");
    EXPECT_STREQ(argname(ARG_SNAPSHOT_ACK), "-snapshot-ack");
}

// Every leading part of every option: the answer is the only option that
// begins with it, or an exact match that no earlier option also begins with.
TEST(ArgValue, EveryPrefix)
{
    for (int i = 0; i < ARG_ERROR; ++i) {
        std::string text = expected_texts[i];
        // The lengths start at 1 because the empty text begins every option; the lookup list
        // covers it.
        for (size_t len = 1; len <= text.size(); ++len) {
            std::string prefix = text.substr(0, len);
            // The candidates are collected in table order, so the front one has the lowest number.
            std::vector<int> candidates;
            int exact = -1;
            for (int j = 0; j < ARG_ERROR; ++j) {
                if (std::strncmp(expected_texts[j], prefix.c_str(), len) == 0)
                    candidates.push_back(j);
                if (prefix == expected_texts[j])
                    exact = j;
            }
            // The error stands unless one of two rules applies. For "-add" the candidates are 1, 2
            // and 3 and the exact match is 1, the front one, so 1 is expected. For "-ta" there are
            // three candidates and no exact match, so 97 stays.
            int expected = ARG_ERROR;
            if (candidates.size() == 1)
                expected = candidates[0];
            else if (exact >= 0 && candidates.front() == exact)
                expected = exact;
            EXPECT_EQ(argvalue(prefix.c_str()), expected) << "prefix \"" << prefix << "\"";
        }
    }
}

TEST(ArgValue, TextsAreDistinct)
{
    // Starting j after i compares each pair once. Two equal texts would both be candidates for
    // every prefix, so the later one could not be reached by its text.
    for (int i = 0; i < ARG_ERROR; ++i)
        for (int j = i + 1; j < ARG_ERROR; ++j)
            EXPECT_STRNE(arguments[i], arguments[j]) << i << " and " << j;
}

TEST(ArgValue, UnknownNumbers)
{
    // The first number past the table, one far outside and a negative one must all give the fixed
    // text instead of reading outside the table.
    EXPECT_STREQ(argname(97), "unknown argument");
    EXPECT_STREQ(argname(200), "unknown argument");
    EXPECT_STREQ(argname(-1), "unknown argument");
}

TEST(ArgValue, IsBlank)
{
    // The empty text counts as blank. Only spaces are accepted, so a tab makes the text not blank.
    EXPECT_EQ(is_blank(""), 1);
    EXPECT_EQ(is_blank("   "), 1);
    EXPECT_EQ(is_blank(" \t"), 0);
    EXPECT_EQ(is_blank(" x "), 0);
}

} // namespace
