// Generator: the fixed layout, round trips through the parser, escaping of
// texts the program makes itself, and failure at the buffer's bound.
#include "HeapText.h"
#include "JSONDataExtractor.h"
#include "JSONGenerator.h"
#include "JSONParser.h"
#include "NVList.h"
#include "ParseText.h"
#include "TAQStrBuffer.h"
#include "VList.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

// A template, so that the pointer's type selects the convert overload for NVList, VList or
// ValueElem. The 256 given to the buffer is no upper limit: ReportsFailureAtTheBound passes the
// same number and writes almost 0x40000 bytes.
template <typename T>
std::string generate(T* tree, u32 flag = 0)
{
    TAQStrBuffer buf(256);
    EXPECT_TRUE(JSONGenerator::convert(buf, tree, flag));
    return buf.str() != nullptr ? std::string(buf.str(), buf.size()) : std::string();
}

TEST(JSONGenerator, WorkedLayout)
{
    NVList obj;
    obj.append("a", static_cast<s32>(1), nullptr, true);
    obj.append("b", heap_copy("x"), 0, nullptr, true);
    VList* c = new VList();
    c->append(static_cast<s32>(1));
    c->append(static_cast<s32>(2));
    obj.append("c", c, 0, nullptr, true);
    obj.append("d", new NVList(), 0, nullptr, true);
    // A list built with (false, true) holds names without values and is written as an array of
    // those names. Its separator is a comma and a line feed, as between object members, while
    // VList elements are separated by a comma and a blank.
    NVList* keys = new NVList(false, true);
    keys->append("p", nullptr, true);
    keys->append("q", nullptr, true);
    obj.append("e", keys, 0, nullptr, true);
    EXPECT_EQ(generate(&obj), "{\"a\" : 1,\n\"b\" : \"x\",\n\"c\" : [1, 2],\n\"d\" : {},\n\"e\" : [\"p\",\n\"q\"]}");
}

TEST(JSONGenerator, SmallForms)
{
    NVList one;
    one.append("n", static_cast<s32>(-5), nullptr, true);
    EXPECT_EQ(generate(&one), "{\"n\" : -5}");

    NVList keys(false, true);
    keys.append("x", nullptr, true);
    keys.append("y", nullptr, true);
    EXPECT_EQ(generate(&keys), "[\"x\",\n\"y\"]");
    NVList no_keys(false, true);
    EXPECT_EQ(generate(&no_keys), "[]");
    NVList empty;
    EXPECT_EQ(generate(&empty), "{}");

    // The casts choose the overload, and the type alone decides the text for a null tree: an empty
    // object, an empty array, or nothing for a single value.
    EXPECT_EQ(generate(static_cast<NVList*>(nullptr)), "{}");
    EXPECT_EQ(generate(static_cast<VList*>(nullptr)), "[]");
    EXPECT_EQ(generate(static_cast<ValueElem*>(nullptr)), "");

    VList texts;
    texts.append("a", 1);
    texts.append("b", 1);
    EXPECT_EQ(generate(&texts), "[\"a\", \"b\"]");
}

TEST(JSONGenerator, ValueKinds)
{
    // An s8 is written as a boolean, so -3 gives true just as 1 does, while s16 and s32 are
    // written as decimal numbers. A null text still gets its quotes; a void* value and an empty
    // value yield no text at all.
    struct {
        ValueElem* v;
        const char* text;
    } cases[] = {
        {new ValueElem(static_cast<s8>(1)), "true"},
        {new ValueElem(static_cast<s8>(-3)), "true"},
        {new ValueElem(static_cast<s8>(0)), "false"},
        {new ValueElem(static_cast<s16>(-32768)), "-32768"},
        {new ValueElem(static_cast<s32>(-2147483647 - 1)), "-2147483648"},
        {new ValueElem(static_cast<s32>(2147483647)), "2147483647"},
        {new ValueElem(static_cast<s32>(0)), "0"},
        {new ValueElem(static_cast<char*>(nullptr), 1), "\"\""},
        {new ValueElem(static_cast<void*>(heap_copy("blob")), 0), ""},
        {new ValueElem(), ""},
    };
    for (auto& c : cases) {
        EXPECT_EQ(generate(c.v), c.text);
        // convert only reads the tree, so the value is still the test's to release.
        delete c.v;
    }
}

TEST(JSONGenerator, TextsWrittenAsStored)
{
    NVList obj;
    // The stored characters are a\"b with the backslash included. The generator puts quotes around
    // a text but escapes nothing, so a raw line feed also goes out unchanged; whoever stores a
    // text must have escaped it.
    obj.append("q", heap_copy("a\\\"b"), 0, nullptr, true);
    obj.append("lf", heap_copy("x\ny"), 0, nullptr, true);
    obj.append("blob", static_cast<void*>(heap_copy("z")), 0, nullptr, true);
    EXPECT_EQ(generate(&obj), "{\"q\" : \"a\\\"b\",\n\"lf\" : \"x\ny\",\n\"blob\" : }");
}

// Objects of a higher layer render through the registered writer.
char* fake_object_writer(BusinessObject*, u32 flag)
{
    return heap_copy(flag != 0 ? "{\"Name\" : \"o\",\n\"RuntimeAttributes\" : {}}" : "{\"Name\" : \"o\"}");
}

TEST(JSONGenerator, BusinessObjectsUseRegisteredWriter)
{
    // The address of an int stands in for an object. This works because the fake writers never
    // look at the pointer; the 1 passed to append goes with values the list must not release, as
    // with the string literals in SmallForms.
    int dummy = 0;
    BusinessObject* obj = reinterpret_cast<BusinessObject*>(&dummy);
    VList list;
    list.append(obj, 1);
    JSONGenerator::set_object_writer(nullptr);
    EXPECT_EQ(generate(&list), "[]");
    JSONGenerator::set_object_writer(fake_object_writer);
    EXPECT_EQ(generate(&list, 0), "[{\"Name\" : \"o\"}]");
    EXPECT_EQ(generate(&list, 1), "[{\"Name\" : \"o\",\n\"RuntimeAttributes\" : {}}]");
    JSONGenerator::set_object_writer(nullptr);
}

// A nested object that cannot produce its text (it would pass the buffer
// bound) makes the whole conversion fail instead of leaving a hole.
char* refusing_object_writer(BusinessObject*, u32) { return nullptr; }

TEST(JSONGenerator, ObjectWithoutTextFailsTheConversion)
{
    int dummy = 0;
    BusinessObject* obj = reinterpret_cast<BusinessObject*>(&dummy);
    NVList outer;
    outer.append("Group", obj, 1, nullptr, false);
    JSONGenerator::set_object_writer(refusing_object_writer);
    TAQStrBuffer buf(256);
    EXPECT_FALSE(JSONGenerator::convert(buf, &outer, 0));
    // The same tree converts once the writer supplies text, so the failure above came from the
    // null return and did not damage the tree. The writer is registered globally and is therefore
    // cleared again before the test ends.
    JSONGenerator::set_object_writer(fake_object_writer);
    TAQStrBuffer ok(256);
    EXPECT_TRUE(JSONGenerator::convert(ok, &outer, 0));
    JSONGenerator::set_object_writer(nullptr);
}

struct RoundTrip {
    const char* input;
    const char* output;
};

TEST(JSONGenerator, RoundTripGivesFixedLayout)
{
    // Some input does not come back as written: null turns into an empty text, the fraction 0.5 is
    // dropped with its name, "A" is dropped as a repeat of "a", and 99999999999 is cut to
    // 2147483647. Escapes pass through in their escaped form.
    const RoundTrip cases[] = {
        {R"({"a":1,"b":"x"})", "{\"a\" : 1,\n\"b\" : \"x\"}"},
        {R"({ "Name" : "sg1", "State" : 4, "Frozen" : false, "Parent" : null,
             "Systems" : ["n1", "n2"], "Attrs" : { "Prio" : -3, "Tags" : [] }, "Ratio" : 0.5 })",
         "{\"Name\" : \"sg1\",\n\"State\" : 4,\n\"Frozen\" : false,\n\"Parent\" : \"\",\n"
         "\"Systems\" : [\"n1\", \"n2\"],\n\"Attrs\" : {\"Prio\" : -3,\n\"Tags\" : []}}"},
        {R"({"esc":"a\"b\\c\n\t","k\"q":true})", "{\"esc\" : \"a\\\"b\\\\c\\n\\t\",\n\"k\\\"q\" : true}"},
        {R"({"deep":[[1,[2,[3]]],{"x":{}}]})", "{\"deep\" : [[1, [2, [3]]], {\"x\" : {}}]}"},
        {R"({"a":1,"A":2,"big":99999999999})", "{\"a\" : 1,\n\"big\" : 2147483647}"},
        {"{}", "{}"},
    };
    for (const RoundTrip& c : cases) {
        VList* l = parse(c.input);
        ASSERT_NE(l, nullptr) << c.input;
        // A top-level object arrives as the single element of a list, so the object itself is
        // taken from the head. A top-level array, as in arr below, is the list itself.
        ASSERT_EQ(l->count(), 1);
        std::string once = generate(l->head()->getnvlist());
        EXPECT_EQ(once, c.output) << c.input;
        delete l;
        // The layout is a fixed point.
        VList* again = parse(once);
        ASSERT_NE(again, nullptr) << once;
        EXPECT_EQ(generate(again->head()->getnvlist()), once);
        delete again;
    }

    VList* arr = parse(R"([{"a":1},{"b":[true,false]}])");
    ASSERT_NE(arr, nullptr);
    EXPECT_EQ(generate(arr), "[{\"a\" : 1}, {\"b\" : [true, false]}]");
    delete arr;
}

TEST(JSONGenerator, EscapedProgramTextsParseBackUnchanged)
{
    const char* raw = "path \"/tmp/x\"\\y\nline2\r\tend\b\f";
    char* escaped = JSONGenerator::escape(raw);
    EXPECT_STREQ(escaped, "path \\\"/tmp/x\\\"\\\\y\\nline2\\r\\tend\\b\\f");
    NVList reply;
    // reply takes over escaped, so there is no delete[] for it here. It can still be compared
    // below because reply lives to the end of the test.
    reply.append("ErrorText", escaped, 0, nullptr, true);
    std::string text = generate(&reply);
    VList* back = parse(text);
    ASSERT_NE(back, nullptr) << text;
    NVElem* e = back->head()->getnvlist()->inquire("errortext", false);
    ASSERT_NE(e, nullptr);
    EXPECT_STREQ(e->getstr(), escaped);
    delete back;

    // The raw text itself would not survive the scanner.
    NVList bad;
    // The raw quote ends the string after "path ", and the slash that follows cannot start a
    // token, so the parse fails.
    bad.append("ErrorText", heap_copy(raw), 0, nullptr, true);
    EXPECT_EQ(parse(generate(&bad)), nullptr);

    char* plain = JSONGenerator::escape("plain");
    EXPECT_STREQ(plain, "plain");
    delete[] plain;
    EXPECT_EQ(JSONGenerator::escape(nullptr), nullptr);
}

TEST(JSONGenerator, ReportsFailureAtTheBound)
{
    // Text plus NUL may not pass 0x40000 bytes.
    std::string big(TAQStrBuffer::MAX_SIZE - 10, 'x');
    NVList obj;
    obj.append("a", heap_copy(big), 0, nullptr, true);
    TAQStrBuffer buf(256);
    EXPECT_FALSE(JSONGenerator::convert(buf, &obj, 0));
    EXPECT_NE(buf.error(), 0);

    std::string fits(TAQStrBuffer::MAX_SIZE - 16, 'y');
    VList list;
    list.append(heap_copy(fits), 0);
    TAQStrBuffer ok(256);
    EXPECT_TRUE(JSONGenerator::convert(ok, &list, 0));
    EXPECT_EQ(ok.size(), fits.size() + 4);

    // Exactly at the bound: 0x40000 bytes hold 0x3FFFF characters and the NUL.
    for (size_t total : {TAQStrBuffer::MAX_SIZE - 1, TAQStrBuffer::MAX_SIZE}) {
        VList one;
        // The brackets and quotes take four characters, so total is the length of the finished
        // text. MAX_SIZE - 1 leaves room for the NUL, MAX_SIZE does not.
        one.append(heap_copy(std::string(total - 4, 'e')), 0);
        TAQStrBuffer edge(256);
        EXPECT_EQ(JSONGenerator::convert(edge, &one, 0), total < TAQStrBuffer::MAX_SIZE) << total;
        if (total < TAQStrBuffer::MAX_SIZE) {
            EXPECT_EQ(edge.size(), total);
        }
    }

    // Many small members: the failure shows however the bound is reached.
    VList many;
    // Each number has seven digits and comes with a two-character separator, about 360000
    // characters in all against a bound of 262144.
    for (int i = 0; i < 40000; ++i)
        many.append(static_cast<s32>(1000000 + i));
    TAQStrBuffer out(256);
    EXPECT_FALSE(JSONGenerator::convert(out, &many, 0));
}

} // namespace
