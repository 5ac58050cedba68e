// Texts of a parsed tree lie in the blocks of their elements: they are never
// released on their own, and whatever keeps one beyond its element (a
// replacement, a deep copy, a take-over) works on a copy. Every case ends by
// releasing all it made, so that a text released twice, released from inside
// a block or read after its element is gone shows up here (or under the
// sanitizer).
#include "HeapText.h"
#include "JSONDataExtractor.h"
#include "JSONParser.h"
#include "Memory.h"
#include "NVList.h"
#include "ParseText.h"
#include "VList.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

const char* const kDoc =
    R"({"Name" : "clus_east:app_grp_1", "e" : "", "k" : null, "i" : 3,)"
    R"( "SystemList" : ["node01", "a text longer than the element's spare room"]})";

// Live blocks of the types a parsed tree is made of.
struct Blocks {
    s32 misc = zeb_mem.count(MEM_MISC);
    s32 nvelems = zeb_mem.count(MEM_NVELEM);
    s32 velems = zeb_mem.count(MEM_VELEM);
    s32 nvlists = zeb_mem.count(MEM_NVLIST);
    s32 vlists = zeb_mem.count(MEM_VLIST);

    void expect_same_as_now() const
    {
        EXPECT_EQ(misc, zeb_mem.count(MEM_MISC)) << "text blocks";
        EXPECT_EQ(nvelems, zeb_mem.count(MEM_NVELEM));
        EXPECT_EQ(velems, zeb_mem.count(MEM_VELEM));
        EXPECT_EQ(nvlists, zeb_mem.count(MEM_NVLIST));
        EXPECT_EQ(vlists, zeb_mem.count(MEM_VLIST));
    }
};

struct Tree {
    VList* top = nullptr;
    NVList* object = nullptr;
    VList* systems = nullptr;
};

Tree parsed()
{
    Tree t;
    t.top = parse(kDoc);
    if (t.top == nullptr || t.top->head() == nullptr)
        return t;
    t.object = t.top->head()->getnvlist();
    NVElem* s = t.object != nullptr ? t.object->inquire("SystemList", false) : nullptr;
    t.systems = s != nullptr ? s->getvlist() : nullptr;
    return t;
}

void expect_own_text(ValueElem* v, const char* text)
{
    EXPECT_EQ(VTYPE_STR, v->vtype());
    EXPECT_STREQ(text, v->getstr());
    EXPECT_FALSE(v->text_held());
    EXPECT_EQ(0, v->ref());
}

}  // namespace

TEST(ParsedText, EachTextLiesInItsElementsBlock)
{
    Blocks before;
    Tree t = parsed();
    ASSERT_NE(nullptr, t.systems);
    EXPECT_EQ(before.misc, zeb_mem.count(MEM_MISC)) << "no text has a block of its own";
    EXPECT_EQ(before.nvelems + 5, zeb_mem.count(MEM_NVELEM));
    EXPECT_EQ(before.velems + 3, zeb_mem.count(MEM_VELEM));
    struct Case {
        const char* name;
        const char* text;
    } cases[] = {{"Name", "clus_east:app_grp_1"}, {"e", ""}, {"k", ""}};
    for (const Case& c : cases) {
        NVElem* e = t.object->inquire(c.name, false);
        ASSERT_NE(nullptr, e) << c.name;
        EXPECT_STREQ(c.text, e->getstr()) << c.name;
        EXPECT_TRUE(e->text_held()) << c.name;
        EXPECT_EQ(0, e->ref()) << c.name;
    }
    EXPECT_FALSE(t.object->inquire("i", false)->text_held());
    EXPECT_STREQ("node01", t.systems->head()->getstr());
    EXPECT_TRUE(t.systems->head()->text_held());
    EXPECT_STREQ("a text longer than the element's spare room", t.systems->tail()->getstr());
    EXPECT_TRUE(t.systems->tail()->text_held());
    delete t.top;
    before.expect_same_as_now();
}

TEST(ParsedText, ReplacedRenamedOrLentTextIsNeverReleasedOnItsOwn)
{
    Blocks before;
    {
        Tree t = parsed();
        ASSERT_NE(nullptr, t.systems);
        NVElem* name = t.object->inquire("Name", false);
        name->set(heap_copy("replacement"), (s8)0);
        expect_own_text(name->value(), "replacement");
        t.systems->head()->set(heap_copy("node02"), (s8)0);
        expect_own_text(t.systems->head()->value(), "node02");
        t.systems->tail()->set((s32)5);
        EXPECT_FALSE(t.systems->tail()->text_held());
        // Renamed: the new name's pointer takes the short name's place, the
        // text behind it stays whole.
        NVElem* e = t.object->inquire("e", false);
        NVElem* k = t.object->inquire("k", false);
        e->set(heap_copy("own"), (s8)0);
        k->set_name(const_cast<char*>("a name longer than the old one"));
        EXPECT_STREQ("a name longer than the old one", k->name());
        EXPECT_STREQ("", k->getstr());
        EXPECT_TRUE(k->text_held());
        // Whatever reference count a held text is given, it goes with its element.
        k->set_ref(1);
        delete t.top;
    }
    before.expect_same_as_now();
}

TEST(ParsedText, DeepCopiesOwnTheirTexts)
{
    Blocks before;
    {
        Tree t = parsed();
        ASSERT_NE(nullptr, t.systems);
        NVElem* name = t.object->inquire("Name", false);
        NVList* object_copy = t.object->deep_dup();
        VList* systems_copy = t.systems->deep_dup();
        NVList by_name;
        by_name.append("copied", name->value(), nullptr, false);
        VList by_value;
        by_value.append(t.systems->head()->value());
        ValueElem set_from;
        set_from.set(name->value());
        ValueElem over_own(heap_copy("overwritten"), 0);
        over_own.set(t.systems->tail()->value());
        delete t.top;

        expect_own_text(object_copy->inquire("Name", false)->value(), "clus_east:app_grp_1");
        expect_own_text(object_copy->inquire("k", false)->value(), "");
        VList* inner = object_copy->inquire("SystemList", false)->getvlist();
        ASSERT_NE(nullptr, inner);
        expect_own_text(inner->head()->value(), "node01");
        expect_own_text(systems_copy->tail()->value(), "a text longer than the element's spare room");
        expect_own_text(by_name.head()->value(), "clus_east:app_grp_1");
        expect_own_text(by_value.head()->value(), "node01");
        expect_own_text(&set_from, "clus_east:app_grp_1");
        expect_own_text(&over_own, "a text longer than the element's spare room");
        delete object_copy;
        delete systems_copy;
    }
    before.expect_same_as_now();
}

TEST(ParsedText, MovedElementTakesItsTextAlong)
{
    Blocks before;
    {
        NVList other;
        Tree t = parsed();
        ASSERT_NE(nullptr, t.object);
        NVElem* name = t.object->detach_nvelem("Name", false);
        ASSERT_NE(nullptr, name);
        const char* text = name->getstr();
        EXPECT_EQ(name, other.attach_nvelem(name, 0, 0));
        NVElem* empty = t.object->detach(t.object->inquire("e", false));
        ASSERT_NE(nullptr, empty);
        EXPECT_EQ(empty, other.attach_new(empty, 1, 0));
        delete t.top;
        EXPECT_EQ(text, other.inquire("name", false)->getstr()) << "the very text, in the moved block";
        EXPECT_STREQ("clus_east:app_grp_1", other.inquire("name", false)->getstr());
        EXPECT_TRUE(other.inquire("name", false)->text_held());
        EXPECT_STREQ("", other.inquire("e", false)->getstr());
        other.remove_all();
    }
    before.expect_same_as_now();
}

TEST(ParsedText, TextTakenOverAsANameIsCopied)
{
    Blocks before;
    {
        Tree t = parsed();
        ASSERT_NE(nullptr, t.systems);
        NVList* names = t.systems->convertToNVList(true, nullptr);
        ASSERT_NE(nullptr, names);
        EXPECT_NE(t.systems->head()->getstr(), names->head()->name());
        EXPECT_EQ(0, t.systems->head()->ref());
        delete t.top;
        ASSERT_EQ(2, names->count());
        EXPECT_STREQ("node01", names->head()->name());
        EXPECT_STREQ("a text longer than the element's spare room", names->tail()->name());
        delete names;
    }
    before.expect_same_as_now();
}

// A list that borrows its names cannot hold a text behind a name it does not
// copy: the text is then a block of its own, released with the element.
TEST(ParsedText, PackedTextInAListOfBorrowedNamesIsOwned)
{
    Blocks before;
    {
        NVList l;
        l.set_name_ref(true, false);
        const char* name = "Borrowed";
        NVElem* e = nullptr;
        ASSERT_EQ(1, l.append_packed(name, std::strlen(name), "text!", 4, &e, false));
        EXPECT_EQ(name, e->name());
        expect_own_text(e->value(), "text");
        EXPECT_EQ(before.misc + 1, zeb_mem.count(MEM_MISC));
        NVElem* again = nullptr;
        EXPECT_EQ(2, l.append_packed("borrowed", 8, "other", 5, &again, true));
        EXPECT_EQ(e, again);
        EXPECT_STREQ("text", e->getstr());
    }
    before.expect_same_as_now();
}

// Only an element that points to its name has room for a table's hash; one
// whose name and text lie behind it takes no note of a hash, and its name
// and text stay whole.
TEST(ParsedText, HashIsKeptOnlyWhereThereIsRoomForIt)
{
    Blocks before;
    {
        Tree t = parsed();
        ASSERT_NE(nullptr, t.object);
        NVElem* name = t.object->inquire("Name", false);
        name->set_hash(0xDEADBEEFu);
        EXPECT_FALSE(name->has_hash());
        EXPECT_EQ(0u, name->hash());
        EXPECT_STREQ("Name", name->name());
        EXPECT_STREQ("clus_east:app_grp_1", name->getstr());

        NVList plain;
        NVElem* pointed = nullptr;
        ASSERT_EQ(1, plain.append("a name of its own", heap_copy("text"), 0, &pointed, false));
        pointed->set_hash(0xDEADBEEFu);
        EXPECT_TRUE(pointed->has_hash());
        EXPECT_EQ(0xDEADBEEFu, pointed->hash());
        EXPECT_STREQ("a name of its own", pointed->name());
        EXPECT_EQ(pointed, plain.inquire_hashed("A NAME OF ITS OWN", 0xDEADBEEFu));
        EXPECT_EQ(nullptr, plain.inquire_hashed("a name of its own", 0x1u)) << "another hash is passed over";
        pointed->set_name(const_cast<char*>("renamed"));
        EXPECT_FALSE(pointed->has_hash());
        delete t.top;
    }
    before.expect_same_as_now();
}
