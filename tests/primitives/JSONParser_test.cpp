// Scanner, parser and extractor together: each text either yields the
// extracted tree or fails with the error code, line and column.
#include "HeapText.h"
#include "JSONDataExtractor.h"
#include "JSONParser.h"
#include "Memory.h"
#include "NVList.h"
#include "VList.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

// Declared ahead because the two list overloads call it for their elements and it calls them for
// nested lists.
std::string render(ValueElem* v);

std::string render(NVList* l)
{
    std::string out = "{";
    for (NVElem* e = l->head(); e != nullptr; e = e->next()) {
        if (e != l->head())
            out += ",";
        // The name is printed as stored, without quotes and with its escapes intact, which is why
        // the table expects k\"ey for an escaped quote in a name.
        out += std::string(e->name()) + "=" + render(e->value());
    }
    return out + "}";
}

std::string render(VList* l)
{
    std::string out = "[";
    for (VElem* e = l->head(); e != nullptr; e = e->next()) {
        if (e != l->head())
            out += ",";
        out += render(e->value());
    }
    return out + "]";
}

// A compact picture of the tree: texts quoted, s32 bare, s8 as b0/b1.
std::string render(ValueElem* v)
{
    // A type without a case of its own prints as "?" and its number, so an unexpected kind of
    // value shows up as a mismatch in the tree text.
    switch (v->vtype()) {
    case VTYPE_STR: return "\"" + std::string(v->getstr()) + "\"";
    case VTYPE_S32: return std::to_string(v->gets32());
    case VTYPE_S8: return "b" + std::to_string(v->gets8());
    case VTYPE_VLIST: return render(v->getvlist());
    case VTYPE_NVLIST: return render(v->getnvlist());
    default: return "?" + std::to_string(v->vtype());
    }
}

// "none" and "[]" are different results: the first means extract_data returned null, the second
// that it returned a list without elements.
struct Outcome {
    bool ok = false;
    int code = 0;
    size_t line = 0;
    size_t column = 0;
    std::string tree;  // "none" when nothing was extracted
    bool complete = false;
};

Outcome run(const std::string& text)
{
    Outcome o;
    JSONParser parser(heap_copy(text));
    JSONDataExtractor extractor;
    // The handler must be in place before parse, because the extractor builds its tree from the
    // events fired while the parser reads.
    parser.set_event_handler(&extractor);
    ParseError pe;
    o.ok = parser.parse(pe);
    o.code = pe.code();
    o.line = pe.line();
    o.column = pe.column();
    o.complete = parser.input_complete();
    // extract_data gives the tree away, so it is deleted below; for a null result that delete does
    // nothing.
    VList* result = o.ok ? extractor.extract_data() : nullptr;
    o.tree = result != nullptr ? render(result) : "none";
    delete result;
    return o;
}

// Bytes left with the tracking allocator after a parse and extraction whose
// result is released; no test-side allocation happens in between.
s32 bytes_left_behind(const std::string& text)
{
    char* copy = heap_copy(text);
    // Counted after the copy is made. For a text of 2 characters the copy's 3 bytes are in this
    // count and gone at the end, so the difference is -3 and the correction of size + 1 brings it
    // back to 0. The inner scope makes sure parser and extractor are destroyed before the second
    // count.
    s32 before = zeb_mem.total_bytes();
    {
        JSONParser parser(copy);
        JSONDataExtractor extractor;
        parser.set_event_handler(&extractor);
        ParseError pe;
        if (parser.parse(pe))
            delete extractor.extract_data();
    }
    // The parser released the copy, which was made before the count.
    return zeb_mem.total_bytes() - before + static_cast<s32>(text.size() + 1);
}

std::string nested(int depth)
{
    return std::string(depth, '[') + std::string(depth, ']');
}

// k objects nested through a member "a", the innermost holding a = 1.
std::string nested_objects(int k)
{
    std::string text;
    for (int i = 0; i < k; ++i)
        text += "{\"a\":";
    text += "1";
    return text + std::string(k, '}');
}

// depth arrays nested, the innermost holding 1 and 2.
std::string nested_values(int depth)
{
    return std::string(depth, '[') + "1,2" + std::string(depth, ']');
}

std::string nested_objects_tree(int k)
{
    // Built from the inside out: for k = 2 it goes from 1 to {a=1} to {a={a=1}}, and the outer
    // brackets are the list that wraps a top-level object.
    std::string tree = "1";
    for (int i = 0; i < k; ++i)
        tree = "{a=" + tree + "}";
    return "[" + tree + "]";
}

// line and column count only when code is nonzero. complete tells a finished text from one that
// was cut off, since both can parse without an error.
struct Case {
    std::string text;
    int code;  // 0: parse succeeds
    size_t line;
    size_t column;
    std::string tree;
    bool complete;
};

// Codes 1 to 5 come from the scanner, 6 means a token may not follow the one before it, and 7
// means a context does not fit or has no room. A bare 5 parses because the number never ended,
// whereas "5 " ends it and fails with 6. Of a cut-off top-level array only the finished objects
// are returned; a single unfinished object yields none.
const Case cases[] = {
    // Trees.
    {R"({"a":"x","b":12,"c":true,"d":null,"e":[1,"y",{"f":false}],"g":{}})", 0, 0, 0,
     R"([{a="x",b=12,c=b1,d="",e=[1,"y",{f=b0}],g={}}])", true},
    {R"({"a":1.5,"b":2})", 0, 0, 0, "[{b=2}]", true},
    {R"({"a":1e3})", 0, 0, 0, "[{}]", true},
    {R"({"a":1,"A":2})", 0, 0, 0, "[{a=1}]", true},
    {R"({"a":{"x":1},"A":{"y":2},"b":[3],"B":[4]})", 0, 0, 0, "[{a={x=1},b=[3]}]", true},
    {R"({"a":"x\"y\\z\n"})", 0, 0, 0, R"([{a="x\"y\\z\n"}])", true},
    {R"({"k\"ey":1})", 0, 0, 0, R"([{k\"ey=1}])", true},
    {R"({"a":99999999999,"b":-99999999999,"c":2147483647,"d":-2147483648,"e":-0})", 0, 0, 0,
     "[{a=2147483647,b=-2147483648,c=2147483647,d=-2147483648,e=0}]", true},
    {R"({"a":2147483648,"b":-2147483649})", 0, 0, 0, "[{a=2147483647,b=-2147483648}]", true},
    {R"([{"a":1},{"b":2}])", 0, 0, 0, "[{a=1},{b=2}]", true},
    {"[]", 0, 0, 0, "[]", true},
    {"[1]", 0, 0, 0, "none", true},
    {"[[]]", 0, 0, 0, "none", true},
    {R"([{"a":1},"x"])", 0, 0, 0, "none", true},
    {R"({"a":[[1,2],[]],"b":[{"c":[null]}]})", 0, 0, 0, R"([{a=[[1,2],[]],b=[{c=[""]}]}])", true},
    {" \n\t{ \"a\" :\r\n 1 } \n", 0, 0, 0, "[{a=1}]", true},
    {R"({"a":[1.5,2,3e4]})", 0, 0, 0, "[{a=[2]}]", true},
    {R"({"e":e})", 6, 1, 0, "none", false},  // the stray e is skipped, leaving ":" before "}"
    // Succession errors (6) and nesting errors (7): column 0.
    {R"("abc")", 6, 1, 0, "none", false},
    {"true", 6, 1, 0, "none", false},
    {R"({"a" "b"})", 6, 1, 0, "none", false},
    {"{\n\"a\"\n\"b\"}", 6, 3, 0, "none", false},
    {R"({"a"})", 7, 1, 0, "none", false},
    {"[1}", 7, 1, 0, "none", false},
    {"[{}}", 7, 1, 0, "none", false},
    {R"({"a":1])", 7, 1, 0, "none", false},
    {"[{}}]", 7, 1, 0, "none", false},
    {"5", 0, 0, 0, "none", false},
    {"5 ", 6, 1, 0, "none", false},
    {nested(19), 7, 1, 0, "none", false},
    {nested(18), 0, 0, 0, "none", true},
    // Each object level holds an object and a member name context; the value is one more.
    {nested_objects(9), 0, 0, 0, nested_objects_tree(9), true},
    {nested_objects(10), 7, 1, 0, "none", false},
    // A value fills the last context: the comma after it has no room.
    {nested_values(18), 0, 0, 0, "none", true},
    {nested_values(19), 7, 1, 0, "none", false},
    // Colons and commas with blanks and line breaks around them.
    {"{\"a\" \t:1}", 0, 0, 0, "[{a=1}]", true},
    {"{\"a\"\n:1}", 0, 0, 0, "[{a=1}]", true},
    {"{\"a\" \r\n: 1 ,\n\"b\" : 2}", 0, 0, 0, "[{a=1,b=2}]", true},
    {"{\"a\":true\n,\n\"b\":null , \"c\":\"x\" ,\"d\":[1 ,2 , 3]}", 0, 0, 0,
     R"([{a=b1,b="",c="x",d=[1,2,3]}])", true},
    {R"({"a" , 1})", 7, 1, 0, "none", false},
    {R"({"a":1 : 2})", 6, 1, 0, "none", false},
    {"{\"a\":\"x\" \n \"y\"}", 6, 2, 0, "none", false},
    {R"({"a":[1 :2]})", 6, 1, 0, "none", false},
    {"{},", 7, 1, 0, "none", false},
    {"{}}", 7, 1, 0, "none", false},
    {"{}{", 6, 1, 0, "none", false},
    {"{}[", 6, 1, 0, "none", false},
    {"{} \n", 0, 0, 0, "[{}]", true},
    {R"({"a":1,})", 6, 1, 0, "none", false},
    {R"({,"a":1})", 6, 1, 0, "none", false},
    {R"({"a"::1})", 6, 1, 0, "none", false},
    {R"(["a":1])", 7, 1, 0, "none", false},
    {"{1:2}", 6, 1, 0, "none", false},
    // Scanner errors pass through with their position.
    {R"({"a":01})", 4, 1, 5, "none", false},
    {R"({"a":-01})", 4, 1, 6, "none", false},
    {"{\n\"a\":01}", 4, 2, 5, "none", false},
    {"{\"a\":1,\n\n  \"b\":tru}", 2, 3, 7, "none", false},
    {R"({"a":.5})", 2, 1, 5, "none", false},
    {R"({"a":1.})", 2, 1, 7, "none", false},
    {"{\"a\":\"x\ny\"}", 5, 1, 7, "none", false},
    {R"({"a":"\u0041"})", 1, 1, 7, "none", false},
    {R"({"a":1}\)", 3, 1, 7, "none", false},
    {R"({"a":nul})", 2, 1, 5, "none", false},
    {"{\"a\":1}x", 2, 1, 7, "none", false},
    // Cut-off texts parse, extract what was completed, and are not complete.
    {R"({"a":"bc)", 0, 0, 0, "none", false},
    {R"({"a":1,)", 0, 0, 0, "none", false},
    {R"({"a":1)", 0, 0, 0, "none", false},
    {R"([{"a":1},{"b")", 0, 0, 0, "[{a=1}]", false},
    {R"([{"a":1},)", 0, 0, 0, "[{a=1}]", false},
    {R"([{"a":{"b":[1,{"c":)", 0, 0, 0, "[]", false},
    {R"({"a":1} "x)", 0, 0, 0, "[{a=1}]", false},
    {R"({"a":1} 7)", 0, 0, 0, "[{a=1}]", false},
    {"", 0, 0, 0, "none", false},
    {"   ", 0, 0, 0, "none", false},
};

class ParserTable : public ::testing::TestWithParam<Case> {};

TEST_P(ParserTable, TreeOrError)
{
    const Case& c = GetParam();
    Outcome o = run(c.text);
    EXPECT_EQ(o.ok, c.code == 0) << c.text;
    EXPECT_EQ(o.code, c.code) << c.text;
    // The position is compared for failures only; for a successful parse the table's zeros are
    // just fillers.
    if (c.code != 0) {
        EXPECT_EQ(o.line, c.line) << c.text;
        EXPECT_EQ(o.column, c.column) << c.text;
    }
    EXPECT_EQ(o.tree, c.tree) << c.text;
    EXPECT_EQ(o.complete, c.complete) << c.text;
    // The text is parsed a second time for this, because run() builds strings of its own while the
    // tree exists and so does not measure memory.
    EXPECT_EQ(bytes_left_behind(c.text), 0) << c.text;
}

INSTANTIATE_TEST_SUITE_P(Cases, ParserTable, ::testing::ValuesIn(cases));

// Records the events as text.
class Recorder : public ParseEventHandler {
public:
    // One character per structural event, with ";" between members and "," between elements; names
    // and values are logged with their token text in parentheses.
    std::string log;
    void object_start(const char*, const token_string_t&) override { log += "{"; }
    // The T shows which closing brace the parser reported as ending the top-level object.
    void object_end(const char*, const token_string_t&, bool top) override { log += top ? "}T" : "}"; }
    void attribute_separator(const char*, const token_string_t&) override { log += ";"; }
    void array_start(const char*, const token_string_t&) override { log += "["; }
    void array_end(const char*, const token_string_t&) override { log += "]"; }
    void array_elem_separator(const char*, const token_string_t&) override { log += ","; }
    void new_attribute(const char* in, const token_string_t& t) override
    {
        // A token's end is the index of its last character, hence the + 1: "a" at 1 to 3 has
        // length 3, quotes included.
        log += "A(" + std::string(in + t.start, t.end - t.start + 1) + ")";
    }
    void new_value(const char* in, const token_string_t& t) override
    {
        log += "V(" + std::string(in + t.start, t.end - t.start + 1) + ")";
    }
};

TEST(JSONParser, EventSequence)
{
    Recorder r;
    JSONParser p(heap_copy(R"({"a":1,"b":[true,{"c":"d"}],"e":{}})"));
    EXPECT_EQ(p.set_event_handler(&r), nullptr);
    ParseError pe;
    ASSERT_TRUE(p.parse(pe));
    // Names and texts keep their quotes, because the events pass positions in the input and not
    // cleaned copies. Both inner objects close with a plain brace and only the outermost one
    // carries the T.
    EXPECT_EQ(r.log, R"({A("a")V(1);A("b")[V(true),{A("c")V("d")}];A("e"){}}T)");
}

TEST(JSONParser, ErrorRecordNamesTokensAndTransition)
{
    std::string text = R"({"a" "b"})";
    JSONParser p(heap_copy(text));
    ParseError pe;
    ASSERT_FALSE(p.parse(pe));
    EXPECT_EQ(pe.code(), 6);
    // start() and previous_start() point into the parser's buffer, so these checks need p to be
    // alive.
    EXPECT_EQ(std::string(pe.start(), pe.length()), "\"b\"");
    EXPECT_EQ(std::string(pe.previous_start(), pe.previous_length()), "\"a\"");
    EXPECT_EQ(pe.token_state_transition().precedent, ts_string);
    EXPECT_EQ(pe.token_state_transition().successor, ts_string);

    // pe still holds the first error here; a new failure has to replace its code, tokens and
    // context. The value 1 is still the topmost context when the brace arrives, so pc_value is
    // reported and not pc_array.
    JSONParser q(heap_copy(R"({"a":[1})"));
    ASSERT_FALSE(q.parse(pe));
    EXPECT_EQ(pe.code(), 7);
    EXPECT_EQ(pe.get_context(), pc_value);
    EXPECT_EQ(std::string(pe.start(), pe.length()), "}");
}

// After the innermost pair closes, nineteen arrays and the end context fill
// the stack: the second closing bracket is the one refused.
TEST(JSONParser, DepthLimitRefusesTheSecondClosingBracket)
{
    std::string text = nested(19);
    // The pointer is kept only to compare positions; the parser owns the memory.
    char* copy = heap_copy(text);
    JSONParser p(copy);
    ParseError pe;
    ASSERT_FALSE(p.parse(pe));
    EXPECT_EQ(pe.code(), 7);
    // The nineteen opening brackets stand at 0 to 18, so the first closing bracket is at 19 and
    // the refused one at 20.
    EXPECT_EQ(pe.start(), copy + 20);
    EXPECT_EQ(pe.length(), 1u);
    EXPECT_EQ(pe.previous_start(), copy + 19);
    EXPECT_EQ(pe.token_state_transition().precedent, ts_array_end);
    EXPECT_EQ(pe.token_state_transition().successor, ts_array_end);
    EXPECT_EQ(pe.get_context(), pc_array_end);
}

// Contexts pushed by hand need not name a token; such a context fires no
// event, closing braces included.
TEST(ParserContextStack, ContextsWithoutTokenFireNoEvent)
{
    const char* text = "{}";
    Recorder r;
    ParserContextStack stack(text, &r);
    token_string_t open;
    open.type = ts_object_start;
    // This context is made from a token, so pushing it fires object_start. The end context below
    // has only a type, so it closes the object without a call to the handler.
    ParserContext obj = ParserContext::create(&open);
    ASSERT_TRUE(stack.push(obj));
    ParserContext end;
    end.type = pc_object_end;
    EXPECT_TRUE(stack.push(end));
    EXPECT_EQ(r.log, "{");
    // The matching end removes the object as well as itself, leaving the stack empty and the top
    // level marked as closed.
    EXPECT_EQ(stack.depth(), 0u);
    EXPECT_TRUE(stack.top_level_closed());

    // Neither context of this pair has a token, so the log stays at the one brace from the object.
    ParserContext arr;
    arr.type = pc_array;
    ASSERT_TRUE(stack.push(arr));
    ParserContext arr_end;
    arr_end.type = pc_array_end;
    EXPECT_TRUE(stack.push(arr_end));
    EXPECT_EQ(r.log, "{");
}

TEST(JSONParser, ResetParsesAgain)
{
    JSONParser p(heap_copy(R"({"a":1})"));
    JSONDataExtractor x;
    p.set_event_handler(&x);
    ParseError pe;
    ASSERT_TRUE(p.parse(pe));
    EXPECT_TRUE(p.input_complete());
    // The first tree was never extracted, so the extractor still holds it. Both sides go back to
    // the start: the extractor to an empty state, the parser to the beginning of the same text.
    x.reset();
    p.reset();
    ASSERT_TRUE(p.parse(pe));
    VList* l = x.extract_data();
    ASSERT_NE(l, nullptr);
    EXPECT_EQ(render(l), "[{a=1}]");
    delete l;
    // The tree is handed over once; a second call has nothing left to give.
    EXPECT_EQ(x.extract_data(), nullptr);
}

TEST(JSONParser, Tables)
{
    // Two separate rules are checked: which token may follow which, and which context may be
    // opened inside which. A token can pass the first and fail the second, as the closing brace in
    // [1} does with code 7.
    EXPECT_TRUE(transition_exists(ts_start, ts_object_start));
    EXPECT_TRUE(transition_exists(ts_assignment, ts_integer));
    EXPECT_TRUE(transition_exists(ts_integer, ts_separator));
    EXPECT_FALSE(transition_exists(ts_start, ts_string));
    EXPECT_FALSE(transition_exists(ts_object_start, ts_integer));
    EXPECT_FALSE(transition_exists(ts_array_start, ts_assignment));
    EXPECT_TRUE(ParserContext::is_nestable_context(pc_object, pc_attribute));
    EXPECT_FALSE(ParserContext::is_nestable_context(pc_array, pc_attribute));
    EXPECT_FALSE(ParserContext::is_nestable_context(pc_attribute, pc_separator));
    EXPECT_STREQ(ParserContext::parser_context_to_string(pc_attribute), "attribute definition");
    EXPECT_STREQ(ParserContext::parser_context_to_string(pc_value), "attribute value");
    EXPECT_EQ(ParserContext::parser_context_to_string(pc_separator), nullptr);
}

TEST(JSONParser, CopyHelpers)
{
    const char* text = "\"abc\"";
    // Both ends are included, so text + 1 to text + 3 copies three characters.
    char* a = copy_range(text + 1, text + 3);
    EXPECT_STREQ(a, "abc");
    delete[] a;
    // An end one before the start describes an empty range. It gives an empty text that still has
    // to be released, whereas a null start gives null.
    char* e = copy_range(text + 1, text);
    EXPECT_STREQ(e, "");
    delete[] e;
    EXPECT_EQ(copy_range(nullptr, text), nullptr);
    char* s = strip_quotes_and_copy(text, 0);
    EXPECT_STREQ(s, "abc");
    delete[] s;
}

TEST(JSONDataExtractor, SaturatesIntegers)
{
    // The values sit on both sides of each s32 limit. The thirty-digit numbers make sure that the
    // result stays at the limit instead of wrapping round while digits are added up.
    struct {
        const char* text;
        s32 value;
    } cases[] = {
        {"0", 0}, {"-0", 0}, {"42", 42}, {"-42", -42}, {"2147483647", 2147483647},
        {"2147483648", 2147483647}, {"-2147483648", -2147483647 - 1}, {"-2147483649", -2147483647 - 1},
        {"123456789012345678901234567890", 2147483647}, {"-123456789012345678901234567890", -2147483647 - 1},
    };
    for (auto& c : cases)
        EXPECT_EQ(JSONDataExtractor::saturated_s32(c.text, c.text + std::strlen(c.text) - 1), c.value) << c.text;
}

TEST(JSONDataExtractor, LargeObjectKeepsFirstOfRepeatedNames)
{
    std::string text = "{";
    // Every member ends with a comma, the last one too, so the repeats can be appended directly.
    for (int i = 0; i < 100; ++i)
        text += "\"m" + std::to_string(i) + "\":" + std::to_string(i) + ",";
    // Repeats, in other case, of early and late names, with every kind of value.
    text += R"("M5":{"x":1},"m99":[1],"M0":"s","m40":true,"M70":null,"last":-1})";
    JSONParser p(heap_copy(text));
    JSONDataExtractor x;
    p.set_event_handler(&x);
    ParseError pe;
    ASSERT_TRUE(p.parse(pe));
    VList* l = x.extract_data();
    ASSERT_NE(l, nullptr);
    NVList* obj = l->head()->getnvlist();
    // The hundred names m0 to m99 plus "last"; the five repeats add nothing.
    ASSERT_EQ(obj->count(), 101);
    for (int i = 0; i < 100; ++i) {
        NVElem* e = obj->inquire(i);
        ASSERT_STREQ(e->name(), ("m" + std::to_string(i)).c_str());
        // The repeats of m0, m5, m40, m70 and m99 carry other kinds of value, so the type check
        // would show if one had replaced the original.
        ASSERT_EQ(e->vtype(), VTYPE_S32);
        ASSERT_EQ(e->gets32(), i);
    }
    EXPECT_STREQ(obj->inquire(100)->name(), "last");
    delete l;
    EXPECT_EQ(bytes_left_behind(text), 0);
    // Cut off inside a large object: the open object and its index are released.
    EXPECT_EQ(bytes_left_behind(text.substr(0, text.size() / 2)), 0);
}

TEST(JSONDataExtractor, ResultOwnershipAfterFailedParse)
{
    s32 before = zeb_mem.total_bytes();
    {
        // Unlike in bytes_left_behind, the copy is made after the count and released by the parser
        // inside the scope, so no correction is needed at the end.
        JSONParser p(heap_copy(R"([{"a":{"b":[1,{"c":"x"}]}},{"d":{"e":[)"));
        JSONDataExtractor x;
        p.set_event_handler(&x);
        ParseError pe;
        // A text that breaks off is no error. The first array element was closed and is returned;
        // the open second one stays with the extractor, which has to release it.
        ASSERT_TRUE(p.parse(pe));
        VList* l = x.extract_data();
        ASSERT_NE(l, nullptr);
        EXPECT_EQ(render(l), R"([{a={b=[1,{c="x"}]}}])");
        delete l;
    }
    {
        JSONParser p(heap_copy(R"({"a":{"b":[1,{"c":"x"}]},"d":{"e":[2,)"));
        JSONDataExtractor x;
        p.set_event_handler(&x);
        ParseError pe;
        ASSERT_TRUE(p.parse(pe));
        // The only top-level object never closed, so there is no result, and the partly built tree
        // must be gone once the extractor is destroyed.
        EXPECT_EQ(x.extract_data(), nullptr);
    }
    EXPECT_EQ(zeb_mem.total_bytes(), before);
}

} // namespace
