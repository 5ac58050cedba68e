/*
 * Checks the JSON reply that a TAQErrorMsg renders, by comparing exact text, searching for
 * fragments and parsing one reply again with JSONParser and JSONDataExtractor. A message enters
 * through the format methods or as an NVList given to update_from_JSON_data, and leaves through
 * to_response_JSON, the getters or attribute_list. The object holds a single message at a time,
 * and the rendered exit code depends on both the code set and the message's severity.
 */
#include "HeapText.h"
#include "JSONDataExtractor.h"
#include "JSONParser.h"
#include "NVList.h"
#include "TAQErrorMsg.h"
#include "VList.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

namespace {

// The reply parses with our own scanner into one array holding one object.
bool parses(const std::string& text)
{
    JSONParser parser(heap_copy(text));
    JSONDataExtractor extractor;
    parser.set_event_handler(&extractor);
    ParseError pe;
    if (!parser.parse(pe) || !parser.input_complete())
        return false;
    std::unique_ptr<VList> data(extractor.extract_data());
    return data != nullptr && data->count() == 1;
}

// to_response_JSON returns an array that the caller frees with delete[]; the copy taken first lets
// each test compare by value.
std::string render(const TAQErrorMsg& m, bool exitCode)
{
    char* t = m.to_response_JSON(exitCode);
    std::string s(t);
    delete[] t;
    return s;
}

TEST(ErrorReply, EmptyReplyWithOrWithoutExitCode)
{
    TAQErrorMsg m;
    EXPECT_EQ(render(m, true), "[\n{\n\"ErrorMessages\" : [ ]\n}\n]\n");
    EXPECT_EQ(render(m, false), "[\n{\n\"ErrorMessages\" : [ ]\n}\n]\n");
    EXPECT_EQ(m.attribute_list(), nullptr);
}

TEST(ErrorReply, ErrorWithArgumentsByteForByte)
{
    TAQErrorMsg m;
    m.format_err_msg(25, 11086, "Group %s on %s: %s", "g1", "c1", "down");
    m.set_exit_code(4);
    EXPECT_TRUE(m.is_error());
    EXPECT_EQ(render(m, true),
              "[\n{\n\"ErrorMessages\" : [\n{\n"
              "\"Severity\" :1, \"Message\": \"Group g1 on c1: down\", \"Errno\": 0, \"MessageId\": 11086, "
              "\"CategoryId\": 25, \"Arguments\": [\n"
              "\"g1\",\n\"c1\",\n\"down\"\n"
              "]}\n],\n\"ExitCode\" : 5\n}\n]\n");
    // Without the exit code the comma after the message array goes too, so the object stays valid
    // JSON.
    EXPECT_EQ(render(m, false),
              "[\n{\n\"ErrorMessages\" : [\n{\n"
              "\"Severity\" :1, \"Message\": \"Group g1 on c1: down\", \"Errno\": 0, \"MessageId\": 11086, "
              "\"CategoryId\": 25, \"Arguments\": [\n"
              "\"g1\",\n\"c1\",\n\"down\"\n"
              "]}\n]\n}\n]\n");
}

// The 4 set earlier is gone: a success message stored after it renders 0. An empty argument list
// still leaves its two line ends between the brackets.
TEST(ErrorReply, SuccessWithoutArgumentsHasExitCodeZero)
{
    TAQErrorMsg m;
    m.set_exit_code(4);
    m.format_success_msg(25, 7, "Done.");
    EXPECT_TRUE(m.is_success());
    EXPECT_EQ(render(m, true),
              "[\n{\n\"ErrorMessages\" : [\n{\n"
              "\"Severity\" :0, \"Message\": \"Done.\", \"Errno\": 0, \"MessageId\": 7, \"CategoryId\": 25, "
              "\"Arguments\": [\n\n]}\n],\n\"ExitCode\" : 0\n}\n]\n");
}

TEST(ErrorReply, OnlyTheLastMessageIsKept)
{
    TAQErrorMsg m;
    m.format_err_msg(1, 1, "first %s", "a");
    m.format_err_msg_with_errno(2, 1, 2, "second %d", 9);
    EXPECT_STREQ(m.get_msg(), "second 9");
    EXPECT_EQ(m.get_errno(), 2);
    // The count shows that arguments of the replaced message do not pile up; the integer 9 is kept
    // as the text "9".
    ASSERT_EQ(m.get_args()->count(), 1);
    EXPECT_STREQ(m.get_args()->head()->getstr(), "9");
}

TEST(ErrorReply, ProgramTextsAreEscapedSoTheReplyParses)
{
    TAQErrorMsg m;
    m.format_err_msg_with_errno(2, 25, 3, "Cannot open %s: %s", "/tmp/a \"quoted\"\\xname", "No such\nfile");
    std::string r = render(m, true);
    EXPECT_NE(r.find("\"Message\": \"Cannot open /tmp/a \\\"quoted\\\"\\\\xname: No such\\nfile\""), std::string::npos)
        << r;
    // Texts already in escaped form pass unchanged.
    TAQErrorMsg k;
    // In memory a backslash already stands before the quote and before the n, and neither
    // backslash is doubled.
    k.format_err_msg(25, 4, "Value %s", "a\\\"b\\n");
    EXPECT_NE(render(k, true).find("\"Message\": \"Value a\\\"b\\n\""), std::string::npos);

    EXPECT_TRUE(parses(r)) << r;
}

TEST(ErrorReply, AttributeListAndUpdateFromJSON)
{
    TAQErrorMsg m;
    m.format_err_msg(25, 11, "x %s", "y");
    std::unique_ptr<NVList> attrs(m.attribute_list());
    ASSERT_NE(attrs, nullptr);
    const char* order[] = {"Severity", "Message", "Errno", "MessageId", "CategoryId", "Arguments"};
    NVElem* e = attrs->head();
    for (const char* name : order) {
        ASSERT_NE(e, nullptr);
        EXPECT_STREQ(e->name(), name);
        e = e->next();
    }
    EXPECT_EQ(e, nullptr);

    TAQErrorMsg w;
    w.set_exit_code(0);
    NVList data;
    data.append("Severity", static_cast<s32>(2), nullptr, false);
    data.append("Message", const_cast<char*>("warned"), 1, nullptr, false);
    data.append("MessageId", static_cast<s32>(8), nullptr, false);
    w.update_from_JSON_data(&data);
    EXPECT_TRUE(w.is_warning());
    EXPECT_FALSE(w.is_success());
    EXPECT_STREQ(w.get_msg(), "warned");
    // Severity 2 leaves the exit code at the 0 set above, unlike an error.
    EXPECT_NE(render(w, true).find("\"ExitCode\" : 0\n"), std::string::npos);

    NVList bad;
    bad.append("Message", const_cast<char*>("ignored"), 1, nullptr, false);
    // The text where a number is expected makes the whole update void, so even the valid Message
    // before it is not taken over.
    bad.append("Errno", const_cast<char*>("not a number"), 1, nullptr, false);
    w.update_from_JSON_data(&bad);
    EXPECT_STREQ(w.get_msg(), "warned");
}

TEST(ErrorReply, ErrorAlwaysCarriesNonZeroExitCode)
{
    TAQErrorMsg m;
    // No exit code is set here, so the 1 comes from the update with severity 1.
    NVList data;
    data.append("Severity", static_cast<s32>(1), nullptr, false);
    data.append("Message", const_cast<char*>("remote failure"), 1, nullptr, false);
    m.update_from_JSON_data(&data);
    EXPECT_TRUE(m.is_error());
    EXPECT_NE(render(m, true).find("\"ExitCode\" : 1\n"), std::string::npos);
}

}  // namespace
