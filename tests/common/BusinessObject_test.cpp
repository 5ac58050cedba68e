/*
 * Checks how a business object stores named attributes and writes them as JSON. Nearly every test
 * builds its own Probe, which opens up the protected attribute operations, changes attributes
 * through it and compares the complete JSON text, so order, spacing and line breaks count as much
 * as values. The rest look at return values, at what remains in a source tree, or at the memory
 * count. Two output forms are covered: to_JSON writes the stored attributes, and get_dump_JSON
 * adds whatever Probe's runtime hook supplies.
 */
#include <string>

#include "BizFixture.h"
#include "JSONGenerator.h"
#include "TAQStrBuffer.h"

using namespace biztest;

namespace {

// Exposes the protected attribute operations; run-time values on request.
class Probe : public BusinessObject {
public:
    using BusinessObject::acquire_attribute;
    using BusinessObject::add_attribute_key;
    using BusinessObject::add_attribute_keys;
    using BusinessObject::add_attribute_map;
    using BusinessObject::add_object_to_list;
    using BusinessObject::get_attribute;
    using BusinessObject::get_attribute_keylist;
    using BusinessObject::remove_attribute;
    using BusinessObject::remove_attribute_key;
    using BusinessObject::remove_attribute_keys;
    using BusinessObject::set_attribute;

    bool with_rt = false;
    // Returns 0 when values were appended and 1 when there are none; on 1 the dump leaves out the
    // RuntimeAttributes member instead of writing an empty one.
    s32 collect_rt_attrs(NVList* list) override
    {
        if (!with_rt || list == nullptr)
            return 1;
        list->append("Live", (s32)7, nullptr, false);
        return 0;
    }
    const char* object_label() override { return "probe"; }
};

using BusinessObjectTest = BizTest;

}  // namespace

TEST_F(BusinessObjectTest, ReplacingAnAttributeKeepsItsPlace)
{
    Probe p;
    EXPECT_TRUE(p.set_attribute("A", 1));
    EXPECT_TRUE(p.set_attribute("B", bo_strdup("x"), false));
    // Names match without case, so this replaces the 1 stored under "A". The output shows that the
    // first spelling and the place before "B" both survive.
    EXPECT_TRUE(p.set_attribute("a", 5));
    EXPECT_EQ("{\"A\" : 5,\n\"B\" : \"x\"}", take_text(p.to_JSON()));
}

TEST_F(BusinessObjectTest, EmptyOrNullNamesAreRefused)
{
    Probe p;
    EXPECT_FALSE(p.set_attribute(nullptr, 1));
    EXPECT_FALSE(p.set_attribute("", 1));
    char* text = bo_strdup("kept by caller");
    // A refused call leaves the text with the caller whatever the last argument says, hence the
    // delete[] that follows.
    EXPECT_FALSE(p.set_attribute("", text, true));
    delete[] text;
    EXPECT_FALSE(p.remove_attribute(""));
    EXPECT_FALSE(p.remove_attribute(nullptr));
    EXPECT_EQ("{}", take_text(p.to_JSON()));
}

TEST_F(BusinessObjectTest, KeyListsHoldEachKeyOnce)
{
    Probe p;
    EXPECT_TRUE(p.add_attribute_key("Keys", const_cast<char*>("k1"), true));
    // A duplicate still reports success: true means the key is in the list, not that it was added.
    // The heap text passed with false becomes the object's to release even though the list does
    // not grow.
    EXPECT_TRUE(p.add_attribute_key("Keys", bo_strdup("k1"), false));
    EXPECT_TRUE(p.add_attribute_key("Keys", const_cast<char*>("k2"), true));
    EXPECT_EQ("{\"Keys\" : [\"k1\",\n\"k2\"]}", take_text(p.to_JSON()));
    EXPECT_TRUE(p.remove_attribute_key("Keys", "k1"));
    EXPECT_FALSE(p.remove_attribute_key("Keys", "k1"));
    EXPECT_TRUE(p.remove_attribute_key("Keys", "K2")) << "keys compare without case";
    EXPECT_EQ(nullptr, p.get_attribute("Keys")) << "the last key takes the attribute with it";
    // With the attribute already gone, removing a key from it fails like removing an unknown key.
    EXPECT_FALSE(p.remove_attribute_key("Keys", "k1"));
}

TEST_F(BusinessObjectTest, KeysFromAListSkipOtherValues)
{
    Probe p;
    VList src;
    src.append("a", (s8)1);
    // An integer cannot be a key; it is passed over without failing the call, so three source
    // values give a count of 2.
    src.append((s32)3);
    src.append("b", (s8)1);
    EXPECT_TRUE(p.add_attribute_keys("K", &src, true));
    NVList* keys = p.get_attribute_keylist("K");
    ASSERT_NE(nullptr, keys);
    EXPECT_EQ(2, keys->count());
    EXPECT_TRUE(p.set_attribute("N", 1));
    EXPECT_FALSE(p.add_attribute_keys("N", &src, true)) << "an attribute that is not a list";
    EXPECT_FALSE(p.add_attribute_keys(nullptr, &src, true));
    EXPECT_FALSE(p.add_attribute_keys("K", nullptr, true));
    EXPECT_TRUE(p.remove_attribute_keys("K"));
    EXPECT_EQ(nullptr, p.get_attribute("K"));
}

TEST_F(BusinessObjectTest, MapsTakeTextsListsAndIntegersOnly)
{
    Probe p;
    NVList map(false, false);
    map.append("t", bo_strdup("v"), (s8)0, nullptr, false);
    map.append("n", (s32)4, nullptr, false);
    // The s8 member is left out of the stored map, yet the call still succeeds: the expected text
    // goes from "n" straight to "l".
    map.append("b", (s8)1, nullptr, false);
    VList* l = new VList();
    l->append("x", (s8)1);
    map.append("l", l, (s8)0, nullptr, false);
    EXPECT_TRUE(p.add_attribute_map("M", &map, false, false));
    EXPECT_EQ("{\"M\" : {\"t\" : \"v\",\n\"n\" : 4,\n\"l\" : [\"x\"]}}", take_text(p.to_JSON()));
    EXPECT_FALSE(p.add_attribute_map(nullptr, &map, false, false));
    EXPECT_FALSE(p.add_attribute_map("M", nullptr, false, false));
}

// A parsed map's texts lie in their members' blocks: the object keeps copies
// that outlive the parsed tree, and each block is released once.
TEST_F(BusinessObjectTest, MapTakenFromAParsedTreeOutlivesTheTree)
{
    // Baseline for the final check. Both the parsed tree and the Probe must be destroyed before
    // the count is read again, which is why they live in nested blocks.
    s32 misc = zeb_mem.count(MEM_MISC);
    {
        Probe p;
        {
            Parsed parsed = parse_object(R"({"t" : "value text", "u" : "", "n" : 4, "l" : ["x", "yz"]})");
            ASSERT_NE(nullptr, parsed.object());
            // Precondition of the test: the parsed text really lies in its member's block. The
            // stored copy must report the opposite below.
            ASSERT_TRUE(parsed.object()->inquire("t", false)->text_held());
            EXPECT_TRUE(p.add_attribute_map("M", parsed.object(), false, false));
            EXPECT_EQ(0, parsed.object()->inquire("t", false)->ref()) << "the parsed member keeps its own text";
        }
        // The parsed tree is gone by now, so a text still pointing into it would be read after its
        // release.
        NVList* map = p.get_attribute("M")->getnvlist();
        ASSERT_NE(nullptr, map);
        EXPECT_STREQ("value text", map->inquire("t", false)->getstr());
        EXPECT_FALSE(map->inquire("t", false)->text_held());
        EXPECT_EQ("{\"M\" : {\"t\" : \"value text\",\n\"u\" : \"\",\n\"n\" : 4,\n\"l\" : [\"x\", \"yz\"]}}",
                  take_text(p.to_JSON()));
    }
    EXPECT_EQ(misc, zeb_mem.count(MEM_MISC));
}

TEST_F(BusinessObjectTest, DumpFormAppendsRuntimeAttributesOnlyWhenThereAreSome)
{
    Probe p;
    p.set_attribute("A", 1);
    EXPECT_EQ(take_text(p.to_JSON()), take_text(p.get_dump_JSON()));
    p.with_rt = true;
    EXPECT_EQ("{\"A\" : 1,\n\"RuntimeAttributes\" : {\"Live\" : 7}}", take_text(p.get_dump_JSON()));
    // Runtime values belong to the dump output only; writing it must not store them in the object,
    // or the next to_JSON would show them.
    EXPECT_EQ(nullptr, p.get_attribute("RuntimeAttributes"));
    EXPECT_EQ("{\"A\" : 1}", take_text(p.to_JSON()));
}

TEST_F(BusinessObjectTest, ObjectsInsideATreeAreWrittenInTheFormAsked)
{
    Probe* p = new Probe();
    p->with_rt = true;
    p->set_attribute("A", 1);
    NVList tree(false, false);
    // The cast selects the object overload of append; the runtime hook is virtual, so Probe's
    // version still runs.
    tree.append("obj", static_cast<BusinessObject*>(p), (s8)0, nullptr, false);  // the tree owns it
    TAQStrBuffer plain(64), dump(64);
    // The last argument picks the form, 0 for plain and 1 for dump, and it reaches objects nested
    // in the tree.
    ASSERT_TRUE(JSONGenerator::convert(plain, &tree, 0));
    ASSERT_TRUE(JSONGenerator::convert(dump, &tree, 1));
    EXPECT_STREQ("{\"obj\" : {\"A\" : 1}}", plain.str());
    EXPECT_STREQ("{\"obj\" : {\"A\" : 1,\n\"RuntimeAttributes\" : {\"Live\" : 7}}}", dump.str());
}

TEST_F(BusinessObjectTest, TextBeyondTheBufferBoundIsRefusedWhole)
{
    Probe p;
    // The value alone is MAX_SIZE long, so the name, quotes and braces push the whole text past
    // the bound.
    std::string big(TAQStrBuffer::MAX_SIZE, 'x');
    p.set_attribute("Big", bo_strdup(big.c_str()), false);
    EXPECT_EQ(nullptr, p.to_JSON());
    EXPECT_EQ(1u, zebdouble::log_count(40990)) << zebdouble::all_log_text();
    EXPECT_EQ(nullptr, p.get_dump_JSON());
    // Once the oversized value is removed the same object converts again, so an earlier refusal
    // has no lasting effect.
    p.remove_attribute("Big");
    p.set_attribute("Small", bo_strdup(std::string(1000, 'y').c_str()), false);
    char* text = p.to_JSON();
    ASSERT_NE(nullptr, text);
    // 12 characters up to the value's opening quote, 1000 of text, then the closing quote and
    // brace: 1014.
    EXPECT_EQ(1014u, std::strlen(text)) << "{\"Small\" : \"y...\"}";
    delete[] text;
}

TEST_F(BusinessObjectTest, AcquireAttributeMovesByType)
{
    Parsed src = parse_object(
        "{\"Arr\" : [\"x\", \"y\", 3], \"Nums\" : [1, 2], \"Num\" : 5, \"Txt\" : \"t\", \"Obj\" : {\"keep\" : 1, "
        "\"drop\" : 2}}");
    ASSERT_NE(nullptr, src.object());
    Probe p;
    // With the last argument true, the array's texts become member names with value 0: "x" and "y"
    // are taken and 3 is skipped.
    EXPECT_TRUE(p.acquire_attribute(src.object(), "Arr", VTYPE_NVLIST, nullptr, true));
    EXPECT_NE(nullptr, src.object()->inquire("Arr", false)) << "the array stays in the source";
    EXPECT_FALSE(p.acquire_attribute(src.object(), "Nums", VTYPE_NVLIST, nullptr, true)) << "no texts at all";
    EXPECT_FALSE(p.acquire_attribute(src.object(), "Num", VTYPE_STR, nullptr, false));
    EXPECT_NE(nullptr, src.object()->inquire("Num", false)) << "a member of another type stays";
    // A matching type moves the member: it appears in the object and is gone from the source.
    EXPECT_TRUE(p.acquire_attribute(src.object(), "Num", VTYPE_S32, nullptr, false));
    EXPECT_EQ(nullptr, src.object()->inquire("Num", false));
    // Type 0 accepts a member without asking for a particular type.
    EXPECT_TRUE(p.acquire_attribute(src.object(), "Txt", 0, nullptr, false));
    EXPECT_FALSE(p.acquire_attribute(src.object(), "Missing", 0, nullptr, false));
    // The callback chooses by name which members of the nested object are kept; "drop" gets false
    // and is missing from the result.
    EXPECT_TRUE(p.acquire_attribute(src.object(), "Obj", VTYPE_NVLIST,
                                    [](const char* n) { return std::strcmp(n, "keep") == 0; }, false));
    EXPECT_EQ("{\"Arr\" : {\"x\" : 0,\n\"y\" : 0},\n\"Num\" : 5,\n\"Txt\" : \"t\",\n\"Obj\" : {\"keep\" : 1}}",
              take_text(p.to_JSON()));
}

TEST_F(BusinessObjectTest, CopiesAreIndependent)
{
    Probe p;
    p.set_attribute("A", 1);
    NVList* copy = p.copy_attribute_list();
    ASSERT_NE(nullptr, copy);
    // Changing a value and adding a member cover both ways a shared list would show up in the
    // original.
    copy->inquire("A", false)->set((s32)9);
    copy->append("B", (s32)2, nullptr, false);
    delete copy;
    EXPECT_EQ("{\"A\" : 1}", take_text(p.to_JSON()));
}

TEST_F(BusinessObjectTest, ObjectListsAreCreatedAndMustBeLists)
{
    Probe p;
    NVList rec(false, false);
    rec.append("x", (s32)1, nullptr, false);
    // The missing list "L" is created on first use. The record is a local variable, so with true
    // it must stay the caller's.
    EXPECT_TRUE(p.add_object_to_list("L", &rec, true));
    EXPECT_EQ("{\"L\" : [{\"x\" : 1}]}", take_text(p.to_JSON()));
    p.set_attribute("N", 1);
    // "N" holds an integer, and an existing attribute that is not a list is refused rather than
    // turned into one.
    EXPECT_FALSE(p.add_object_to_list("N", &rec, true));
}
