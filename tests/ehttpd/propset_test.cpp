// Typed property sets: building, updates, merges, comparison, the two text
// renderings and the big-endian packing.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "propset.h"

namespace {

// Builds typed property sets and checks what the propset functions return and who owns the memory
// afterwards. Small helpers allocate members, ps_add hands a member to a set when it returns 0,
// and the Set wrapper frees that set at the end of the test. A member that was refused or only
// copied from stays with the test, which frees it. The fast updates and the fast merge take the
// address of a pointer and null it once they have taken the object over. sampleSet feeds the XML,
// JSON and packing tests, so changing it changes the expected output of those three.
key_value_t* str(const char* key, const char* text, u32 flags = 0)
{
    // The size includes the terminating zero: "v" is stored with size 2. Packing drops that byte
    // again and unpacking restores it.
    return new_kv(key, flags, PS_TYPE_STRING, static_cast<u32>(strlen(text) + 1), text);
}
// Passes the address of its own parameter, which ends with the call, so this relies on new_kv
// copying the four bytes. The other scalar helpers depend on the same thing.
key_value_t* i32(const char* key, s32 v, u32 flags = 0) { return new_kv(key, flags, PS_TYPE_INT32, 4, &v); }
key_value_t* u32v(const char* key, u32 v) { return new_kv(key, 0, PS_TYPE_UINT32, 4, &v); }
key_value_t* boolean(const char* key, bool b)
{
    // Stored as a single byte, 0 or 1, to match the size of 1 given for the boolean type.
    u8 v = b ? 1 : 0;
    return new_kv(key, 0, PS_TYPE_BOOLEAN, 1, &v);
}
// Ownership of the inner set moves into the new member, so a caller that still needs its set
// passes ps_copy of it. The size is 4 whatever the set holds, the same figure an unpacked nested
// set reports.
key_value_t* nested(const char* key, propertyset_t* inner)
{
    // The member takes the set as it is.
    return new_kv_assign(strdup(key), 0, PS_TYPE_PROPERTY_SET, 4, inner);
}

// Walks the set by index, so the result shows the stored order as well as which keys are present.
std::vector<std::string> keysOf(const propertyset_t* set)
{
    std::vector<std::string> out;
    for (int i = 0; i < ps_getcount(set); i++)
        out.push_back(ps_at(set, i)->key);
    return out;
}

// Reads the value as a C string without looking at its type, so use it only for string members.
// The "<absent>" marker keeps a missing key distinct from an empty string.
std::string textOf(const propertyset_t* set, const char* key)
{
    key_value_t* kv = ps_lookup(set, key);
    return kv ? static_cast<const char*>(kv->data->data) : "<absent>";
}

// Owns one set for the length of a scope. Don't copy a Set: both copies would hold the same
// pointer and free it twice.
struct Set {
    propertyset_t* p = new_ps(0);
    ~Set() { ps_free(p); }
    // Takes the member over when ps_add returns 0, and returns the wrapper so that calls can be
    // chained. Use it only where the add must succeed; a test that expects a refusal calls ps_add
    // itself and frees the member.
    Set& add(key_value_t* kv)
    {
        EXPECT_EQ(0, ps_add(p, kv)) << kv->key;
        return *this;
    }
};

TEST(PropertySet, MembersAreKeptInKeyOrderAndUnique)
{
    // Members go in as b, a, c and must read back as a, b, c, so the order comes from the keys and
    // not from insertion.
    Set s;
    s.add(str("b", "2")).add(str("a", "1")).add(str("c", "3"));
    EXPECT_EQ((std::vector<std::string>{"a", "b", "c"}), keysOf(s.p));
    key_value_t* again = str("a", "other");
    // A duplicate key gives 1 and changes nothing: the old value "1" stays, and the refused member
    // still belongs to the test.
    EXPECT_EQ(1, ps_add(s.p, again));
    kv_free(again);
    EXPECT_EQ(3, ps_getcount(s.p));
    EXPECT_EQ("1", textOf(s.p, "a"));

    // The return codes tell the failures apart: 5 for a null member, 2 for a key that isn't in the
    // set.
    EXPECT_EQ(5, ps_add(s.p, nullptr));
    EXPECT_EQ(nullptr, ps_lookup(s.p, "z"));
    EXPECT_EQ(2, ps_delete(s.p, "z"));
    EXPECT_EQ(0, ps_delete(s.p, "b"));
    // Unlike ps_delete, ps_remove gives the member back to the caller, who must then free it.
    key_value_t* c = ps_remove(s.p, "c");
    ASSERT_NE(nullptr, c);
    EXPECT_STREQ("c", c->key);
    kv_free(c);
    EXPECT_EQ((std::vector<std::string>{"a"}), keysOf(s.p));
    EXPECT_EQ(2u, ps_lookup(s.p, "a")->data->size) << "a string's size counts its terminator";
}

TEST(PropertySet, ValidTypesAndKeys)
{
    // The cases sit on both sides of each limit: 1 to 17 are valid while 0 and 18 are not, and
    // 65541, the time type, is valid while 65540 and 0x10006 (65542) are not. The flag bits don't
    // count towards the type number, so 6 with PS_ARRAY passes, but 0 with PS_ARRAY is still type
    // 0 and fails.
    const struct {
        u32 type;
        int valid;
    } types[] = {{0, 0},   {18, 0},  {65540, 0}, {65541, 1}, {6 | PS_ARRAY, 1}, {1, 1}, {17, 1},
                 {6 | PS_PREPACKED | PS_BORROWED, 1}, {0 | PS_ARRAY, 0}, {0x10006, 0}};
    for (const auto& t : types)
        EXPECT_EQ(t.valid, is_valid_type(t.type)) << t.type;
    s32 x = 1;
    // An invalid type makes new_kv return null, so there is nothing to free here.
    EXPECT_EQ(nullptr, new_kv("k", 0, 18, 4, &x));
    EXPECT_EQ(nullptr, new_kv("k", 0, 0, 4, &x));

    // A key starts with a letter or an underscore. Blanks are accepted further in but not at the
    // front, and a digit is refused only as the first character here; tab, dash and dot fail in
    // the middle too.
    const struct {
        const char* key;
        int valid;
    } keys[] = {{"a", 1}, {"_x1", 1}, {"Name With Blanks", 1}, {"", 0}, {"1a", 0},
                {" a", 0}, {"a-b", 0}, {"a.b", 0}, {"a\tb", 0}};
    for (const auto& k : keys)
        EXPECT_EQ(k.valid, is_valid_key(k.key)) << "[" << k.key << "]";
}

TEST(PropertySet, FastUpdateTakesOverValueAndFlagsOfTheSameTypeOnly)
{
    key_value_t* dest = str("k", "old", 1);
    key_value_t* other = i32("k", 7);
    // The source is passed by address so that the function can show whether it took it: with 3 for
    // a type mismatch the pointer stays set and the test must free the member.
    EXPECT_EQ(3, kv_update_fast(dest, &other));
    ASSERT_NE(nullptr, other) << "a mismatch leaves both untouched";
    EXPECT_STREQ("old", static_cast<const char*>(dest->data->data));
    EXPECT_EQ(1u, dest->flags);
    kv_free(other);

    key_value_t* src = str("k", "new", 4);
    EXPECT_EQ(0, kv_update_fast(dest, &src));
    EXPECT_EQ(nullptr, src);
    EXPECT_STREQ("new", static_cast<const char*>(dest->data->data));
    // The flags come across with the value: dest started with 1 and now has the source's 4.
    EXPECT_EQ(4u, dest->flags);
    kv_free(dest);
}

TEST(PropertySet, CheckedUpdateReportsEqualValues)
{
    // The expected codes are 0 for a replaced value, 4 for an equal one and 3 for a type mismatch.
    // The members are allocated while the table is built, and the loop frees both of each pair
    // whatever the result.
    const struct {
        const char* name;
        key_value_t* dest;
        key_value_t* src;
        int rc;
    } cases[] = {
        {"equal int32", i32("k", 5), i32("k", 5), 4},
        {"different int32", i32("k", 5), i32("k", 6), 0},
        {"equal uint32", u32v("k", 5), u32v("k", 5), 4},
        {"equal strings", str("k", "x"), str("k", "x"), 4},
        {"different strings", str("k", "x"), str("k", "y"), 0},
        {"booleans never compare equal", boolean("k", true), boolean("k", true), 0},
        {"type mismatch", str("k", "x"), i32("k", 5), 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.rc, kv_check_update(c.dest, c.src));
        if (c.rc == 0) {
            // Compares the source's full size, which for the strings includes the terminator.
            EXPECT_EQ(0, memcmp(c.dest->data->data, c.src->data->data, c.src->data->size)) << "value replaced";
        }
        // Holds for every code. If the two shared one buffer, the two kv_free calls below would
        // free it twice.
        EXPECT_NE(c.dest->data, c.src->data) << "the destination holds its own copy";
        kv_free(c.dest);
        kv_free(c.src);
    }
}

TEST(PropertySet, UpdatesByKey)
{
    Set s;
    s.add(str("b", "1")).add(str("d", "2"));
    key_value_t* c = str("c", "new");
    // A key that isn't there yet is inserted at its sorted place, so an update can also add and
    // returns 0 in both cases.
    EXPECT_EQ(0, ps_update(s.p, c));
    EXPECT_EQ((std::vector<std::string>{"b", "c", "d"}), keysOf(s.p));
    EXPECT_NE(c, ps_lookup(s.p, "c")) << "ps_update stores a copy";
    kv_free(c);

    key_value_t* b = str("b", "changed");
    EXPECT_EQ(0, ps_update(s.p, b));
    // The same member has just been stored, so the checked variant finds an equal value and
    // returns 4 instead of 0.
    EXPECT_EQ(4, ps_check_update(s.p, b));
    kv_free(b);
    EXPECT_EQ("changed", textOf(s.p, "b"));
    key_value_t* wrong = i32("b", 1);
    EXPECT_EQ(3, ps_update(s.p, wrong));
    EXPECT_EQ(3, ps_check_update(s.p, wrong));
    // All three update variants refuse an int32 for the string "b" with 3. This one could have
    // taken the member, so the pointer is checked before it is freed.
    EXPECT_EQ(3, ps_update_fast(s.p, &wrong));
    ASSERT_NE(nullptr, wrong) << "a refused member stays with the caller";
    kv_free(wrong);
    EXPECT_EQ(5, ps_update(s.p, nullptr));

    key_value_t* a = str("a", "moved");
    // Covers both ways of taking over: "a" is new and gets inserted, while "d" below replaces an
    // existing value. Both pointers come back null, so neither is freed here.
    EXPECT_EQ(0, ps_update_fast(s.p, &a));
    EXPECT_EQ(nullptr, a);
    key_value_t* d = str("d", "taken");
    EXPECT_EQ(0, ps_update_fast(s.p, &d));
    EXPECT_EQ(nullptr, d);
    EXPECT_EQ((std::vector<std::string>{"a", "b", "c", "d"}), keysOf(s.p));
    EXPECT_EQ("taken", textOf(s.p, "d"));
}

TEST(PropertySet, Merges)
{
    Set dest;
    // Both flag bits are set at the start, so the checks below can tell a cleared bit from flags
    // copied from the source, which are 0 for "a" and "c".
    dest.add(str("a", "1", 0x3)).add(str("c", "3", 0x3)).add(i32("e", 5, 0x3));
    Set src;
    src.add(str("a", "1")).add(str("b", "2", 0x3)).add(str("c", "changed")).add(str("e", "mismatch"));

    Set plain;
    plain.add(str("a", "x")).add(i32("c", 1));
    // One pass covers the three outcomes: "a" is overwritten, "b" and "e" are inserted, and "c"
    // keeps its int32 because the source holds a string.
    ps_merge(plain.p, src.p);
    EXPECT_EQ((std::vector<std::string>{"a", "b", "c", "e"}), keysOf(plain.p));
    EXPECT_EQ("1", textOf(plain.p, "a"));
    EXPECT_EQ(PS_TYPE_INT32, ps_lookup(plain.p, "c")->data->type) << "a type mismatch keeps the destination's value";

    // The last argument is a mask of flag bits to clear: 0x3 without 0x1 leaves 0x2, on the equal
    // "a", the inserted "b" and the changed "c" alike. The result is 5 because "e" has another
    // type, yet the other members are still merged.
    EXPECT_EQ(5, ps_merge_internal(dest.p, src.p, 0x1));
    EXPECT_EQ((std::vector<std::string>{"a", "b", "c", "e"}), keysOf(dest.p));
    EXPECT_EQ("changed", textOf(dest.p, "c"));
    EXPECT_EQ(0x2u, ps_lookup(dest.p, "a")->flags);
    EXPECT_EQ(0x2u, ps_lookup(dest.p, "b")->flags);
    EXPECT_EQ(0x2u, ps_lookup(dest.p, "c")->flags);

    Set same;
    same.add(str("a", "1")).add(str("c", "changed"));
    // Each source value already equals the one in dest, so nothing changes and the result is 4.
    // This depends on the merge above having stored "changed" under "c".
    EXPECT_EQ(4, ps_merge_internal(dest.p, same.p, 0));
    Set more;
    more.add(str("z", "new"));
    EXPECT_EQ(0, ps_merge_internal(dest.p, more.p, 0));

    // Held as a plain pointer because the fast merge consumes the whole set, including the member
    // it discards, and nulls the pointer.
    propertyset_t* moved = new_ps(0);
    ps_add(moved, str("a", "from-source"));
    ps_add(moved, str("aa", "inserted"));
    ps_add(moved, i32("c", 9));  // mismatches "c": discarded
    EXPECT_EQ(0, ps_merge_fast(dest.p, &moved));
    EXPECT_EQ(nullptr, moved);
    EXPECT_EQ("from-source", textOf(dest.p, "a"));
    EXPECT_EQ("inserted", textOf(dest.p, "aa"));
    EXPECT_EQ("changed", textOf(dest.p, "c"));
    EXPECT_EQ((std::vector<std::string>{"a", "aa", "b", "c", "e", "z"}), keysOf(dest.p));
}

// Makes an array value whose elements are separate heap blocks; the result owns them, and one
// value_free or kv_free on its holder releases everything. Elements are always four bytes, so
// values may only be given for four-byte types; for PS_TYPE_TIME the list is left empty.
property_value_t* arrayOf(u32 element_type, std::vector<s32> values)
{
    value_array_t* a = new_val_array(0, element_type);
    for (s32 v : values) {
        property_value_t* e = static_cast<property_value_t*>(malloc(sizeof(property_value_t)));
        e->size = 4;
        e->type = element_type;
        e->data = malloc(4);
        memcpy(e->data, &v, 4);
        tul_vector_pushback(a->val_array, e);
    }
    property_value_t* v = static_cast<property_value_t*>(malloc(sizeof(property_value_t)));
    // As with a nested set, the size is 4 and says nothing about the number of elements.
    v->size = 4;
    v->type = element_type | PS_ARRAY;
    v->data = a;
    return v;
}

TEST(PropertySet, Comparison)
{
    Set inner1, inner2;
    inner1.add(str("x", "1"));
    inner2.add(str("x", "1"));
    EXPECT_EQ(1, ps_compare(inner1.p, inner2.p));

    Set a, b;
    // Each nested member gets a copy because inner1 and inner2 are freed by their own wrappers.
    // The later change to the set inside b therefore doesn't touch inner2.
    a.add(i32("n", 1)).add(str("s", "t")).add(nested("set", ps_copy(inner1.p)));
    b.add(i32("n", 1)).add(str("s", "t")).add(nested("set", ps_copy(inner2.p)));
    EXPECT_EQ(1, ps_compare(a.p, b.p));
    ps_add(static_cast<propertyset_t*>(ps_lookup(b.p, "set")->data->data), str("y", "2"));
    EXPECT_EQ(0, ps_compare(a.p, b.p)) << "nested sets are compared member by member";

    Set c;
    c.add(i32("n", 1));
    EXPECT_EQ(0, ps_compare(a.p, c.p)) << "different counts";

    key_value_t* k1 = i32("k", 1);
    key_value_t* k2 = i32("j", 1);
    key_value_t* k3 = u32v("k", 1);
    EXPECT_EQ(0, kv_compare(k1, k2)) << "keys differ";
    EXPECT_EQ(0, kv_compare(k1, k3)) << "types differ";
    kv_free(k1);
    kv_free(k2);
    kv_free(k3);

    s64 big = 5;
    key_value_t* l1 = new_kv("k", 0, PS_TYPE_INT64, 8, &big);
    key_value_t* l2 = new_kv("k", 0, PS_TYPE_INT64, 8, &big);
    EXPECT_EQ(0, kv_compare(l1, l2)) << "int64 values never compare equal";
    kv_free(l1);
    kv_free(l2);

    property_value_t* x = arrayOf(PS_TYPE_INT32, {1, 2});
    property_value_t* y = arrayOf(PS_TYPE_INT32, {1, 2});
    property_value_t* z = arrayOf(PS_TYPE_INT32, {1, 3});
    property_value_t* w = arrayOf(PS_TYPE_INT32, {1});
    // Empty arrays leave no element that could differ, so the 0 expected below can only come from
    // the element type.
    property_value_t* t = arrayOf(PS_TYPE_TIME, {});
    property_value_t* t2 = arrayOf(PS_TYPE_TIME, {});
    EXPECT_EQ(1, value_compare(x, y));
    EXPECT_EQ(0, value_compare(x, z));
    EXPECT_EQ(0, value_compare(x, w));
    EXPECT_EQ(0, value_compare(t, t2)) << "arrays of other types never compare equal";
    property_value_t* copy = value_copy(x);
    EXPECT_EQ(1, value_compare(x, copy));
    // The elements must live in a separate array, since x and its copy are both freed below.
    EXPECT_NE(x->data, copy->data);
    for (property_value_t* v : {x, y, z, w, t, t2, copy})
        value_free(v);
}

TEST(PropertySet, DeepCopyIsIndependent)
{
    Set inner;
    inner.add(str("x", "1"));
    Set s;
    s.add(str("a", "b")).add(nested("n", ps_copy(inner.p)));
    propertyset_t* copy = ps_copy(s.p);
    EXPECT_EQ(1, ps_compare(s.p, copy));
    key_value_t* nkv = ps_lookup(s.p, "n");
    // Changes the nested set inside the original. A copy that shared the inner set would lose "x"
    // too and still compare equal.
    ps_delete(static_cast<propertyset_t*>(nkv->data->data), "x");
    EXPECT_EQ(0, ps_compare(s.p, copy));
    EXPECT_EQ(1, ps_getcount(static_cast<propertyset_t*>(ps_lookup(copy, "n")->data->data)));
    ps_free(copy);

    // Borrowed storage is not freed with its value; a copy owns its storage.
    char text[] = "borrowed";
    // The text is a local array, so freeing it would be an error; PS_BORROWED keeps kv_free away
    // from it. The key is still owned by the member and therefore comes from strdup.
    key_value_t* b = new_kv_assign(strdup("b"), 0, PS_TYPE_STRING | PS_BORROWED, sizeof text, text);
    key_value_t* bc = kv_copy(b);
    EXPECT_EQ(0u, bc->data->type & PS_BORROWED);
    kv_free(b);
    EXPECT_STREQ("borrowed", text);
    kv_free(bc);
}

TEST(PropertySet, GuidText)
{
    // The first three fields print as numbers and the last eight as bytes in order, split two and
    // six: 01 23, then 45 to ef.
    tul_guid g = {0x12345678, 0x9abc, 0xdef0, {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef}};
    char buf[64];
    guidtostr(&g, buf);
    EXPECT_STREQ("{12345678-9abc-def0-0123-456789abcdef}", buf);
}

TEST(PropertySet, Utf16ToUtf8)
{
    const u16 text[] = {'a', 0xE9, 0x20AC, 0xD83D, 0xDE00, 0};  // a, e-acute, euro, emoji
    char out[32];
    // The result counts UTF-8 bytes without the terminator: 1 for a, 2 for e-acute, 3 for the euro
    // and 4 for the surrogate pair make 10. The input length is in bytes, not in 16-bit units.
    EXPECT_EQ(10, tul_utf16toutf8(text, sizeof text, out, sizeof out));
    EXPECT_STREQ("a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", out);

    const u16 lone_high[] = {'a', 0xD83D, 'b', 0};
    const u16 lone_low[] = {0xDE00, 0};
    // A surrogate without its partner gives -1, while a missing or too small output buffer gives
    // -2.
    EXPECT_EQ(-1, tul_utf16toutf8(lone_high, sizeof lone_high, out, sizeof out));
    EXPECT_EQ(-1, tul_utf16toutf8(lone_low, sizeof lone_low, out, sizeof out));
    EXPECT_EQ(-2, tul_utf16toutf8(text, sizeof text, nullptr, 32));
    // The input is 12 bytes, and an output of 12 is refused even though the text and its
    // terminator need only 11. The capacity has to be larger than the input's byte count.
    EXPECT_EQ(-2, tul_utf16toutf8(text, sizeof text, out, sizeof text));
    const u16 wide[] = {0x20AC, 0x20AC, 0x20AC, 0x20AC, 0};  // 12 bytes of UTF-8 from 10 of input
    // Here 12 is larger than the 10 input bytes, but the terminator would be the 13th byte. The
    // next call gives that one extra byte and succeeds.
    EXPECT_EQ(-2, tul_utf16toutf8(wide, sizeof wide, out, 12));
    EXPECT_EQ(12, tul_utf16toutf8(wide, sizeof wide, out, 13));
}

// A set holding one member of every kind the renderings distinguish.
propertyset_t* sampleSet()
{
    // The caller owns the returned set; the inner set goes with it through nested(). Members are
    // added in no special order, since the set sorts them by key.
    propertyset_t* inner = new_ps(0);
    ps_add(inner, i32("depth", -2));
    propertyset_t* s = new_ps(0);
    u8 yes = 1;
    ps_add(s, new_kv("bool", 7, PS_TYPE_BOOLEAN, 1, &yes));
    ps_add(s, i32("int", -5));
    // Above 2147483647, so a rendering that treated it as signed would print a negative number.
    ps_add(s, u32v("uint", 4000000000u));
    s64 neg = -9000000000LL;
    ps_add(s, new_kv("i64", 0, PS_TYPE_INT64, 8, &neg));
    u64 when = 1700000000123ULL;
    ps_add(s, new_kv("when", 0, PS_TYPE_TIME, 8, &when));
    // Mixes characters that the formats treat differently: XML escapes the angle brackets and the
    // ampersand, JSON the quotes, slash, backslash and control characters, and the two UTF-8 bytes
    // at the end pass through both.
    ps_add(s, str("text", "a<b>&\"c\"/\\\n\t\x01\xC3\xA9"));
    const u16 wide[] = {'w', 0xE9, 0};
    ps_add(s, new_kv("wide", 0, PS_TYPE_WSTRING, sizeof wide, wide));
    const unsigned char bin[] = {0x00, 0xFF, 0x10, 0x20};
    ps_add(s, new_kv("bin", 0, PS_TYPE_BINARY, sizeof bin, bin));
    tul_guid g = {0x01020304, 0x0506, 0x0708, {9, 10, 11, 12, 13, 14, 15, 16}};
    ps_add(s, new_kv("guid", 0, PS_TYPE_GUID, 16, &g));
    ps_add(s, nested("set", inner));
    // Put together by hand because arrayOf already returns a complete value with type and size.
    // The key is duplicated so that the member owns it.
    key_value_t* arr = static_cast<key_value_t*>(malloc(sizeof(key_value_t)));
    arr->flags = 0;
    arr->key = strdup("list");
    arr->data = arrayOf(PS_TYPE_INT32, {1, 2});
    ps_add(s, arr);
    return s;
}

TEST(PropertySet, XmlRendering)
{
    propertyset_t* s = sampleSet();
    tul_stream* out = new_tul_stream(0);
    key_value_t* text = ps_lookup(s, "text");
    // The level of 1 shifts the whole element by two blanks; ps_print below starts at 0.
    kv_print(out, text, 1);
    EXPECT_STREQ("  <property>\n"
                 "    <flags> 0 </flags>\n"
                 "    <key> text </key>\n"
                 "    <value>\n"
                 "      <data datatype=\"string\"> a&lt;b&gt;&amp;\"c\"/\\\n\t\x01\xC3\xA9</data>\n"
                 "    </value>\n"
                 "  </property>\n",
                 reinterpret_cast<char*>(out->buffer));

    tul_reset_stream(out);
    ps_print(out, s, 0);
    const std::string all = reinterpret_cast<char*>(out->buffer);
    // Fragments that must appear somewhere in the output; their order isn't checked. Keep the
    // closing fragment last at index 10, because the check after the loop uses that index.
    const char* lines[] = {
        "<propertyset>\n  <property>\n    <flags> 0 </flags>\n    <key> bin </key>\n    <value>\n"
        "      <data datatype=\"binary\"> AP8QIA==</data>\n    </value>\n  </property>\n",
        "    <flags> 7 </flags>\n    <key> bool </key>\n    <value>\n      <data datatype=\"boolean\"> True</data>\n",
        "      <data datatype=\"guid\"> {01020304-0506-0708-090a-0b0c0d0e0f10}</data>\n",
        "      <data datatype=\"int64\"> -9000000000</data>\n",
        "      <data datatype=\"int32\"> -5</data>\n",
        "    <key> list </key>\n    <value>\n      <array datatype=\"int32\">\n        <value>\n"
        "          <data datatype=\"int32\"> 1</data>\n        </value>\n        <value>\n"
        "          <data datatype=\"int32\"> 2</data>\n        </value>\n      </array>\n    </value>\n",
        "    <key> set </key>\n    <value>\n      <data datatype=\"property_set\">\n"
        "          <propertyset>\n            <property>\n              <flags> 0 </flags>\n"
        "              <key> depth </key>\n              <value>\n"
        "                <data datatype=\"int32\"> -2</data>\n              </value>\n"
        "            </property>\n          </propertyset>\n      </data>\n    </value>\n",
        "      <data datatype=\"uint32\"> 4000000000</data>\n",
        "      <data datatype=\"time\"> 1700000000123</data>\n",
        "      <data datatype=\"wstring\"> w\xC3\xA9</data>\n",
        "  </property>\n</propertyset>\n",
    };
    for (const char* l : lines)
        EXPECT_NE(std::string::npos, all.find(l)) << "missing:\n" << l << "\nin:\n" << all;
    // The last occurrence of the closing fragment must start exactly its own length before the
    // end, so nothing may follow it.
    EXPECT_EQ(all.size() - strlen(lines[10]), all.rfind(lines[10]));
    tul_delete_stream(out);
    ps_free(s);
}

TEST(PropertySet, JsonRendering)
{
    propertyset_t* s = sampleSet();
    tul_stream* out = new_tul_stream(0);
    // Flags and type names don't appear in JSON. Integers and times are bare numbers, while
    // booleans, guids and base64 binary data are quoted strings.
    ps_printjson(out, s, 0);
    EXPECT_STREQ("{\n"
                 "  \"bin\" : \"AP8QIA==\",\n"
                 "  \"bool\" : \"True\",\n"
                 "  \"guid\" : \"{01020304-0506-0708-090a-0b0c0d0e0f10}\",\n"
                 "  \"i64\" : -9000000000,\n"
                 "  \"int\" : -5,\n"
                 "  \"list\" : [\n"
                 "    1,\n"
                 "    2\n"
                 "  ],\n"
                 "  \"set\" : {\n"
                 "    \"depth\" : -2\n"
                 "  },\n"
                 "  \"text\" : \"a<b>&\\\"c\\\"\\/\\\\\\n\\t\\u0001\xC3\xA9\",\n"
                 "  \"uint\" : 4000000000,\n"
                 "  \"when\" : 1700000000123,\n"
                 "  \"wide\" : \"w\xC3\xA9\"\n"
                 "}",
                 reinterpret_cast<char*>(out->buffer));
    tul_reset_stream(out);
    propertyset_t* empty = new_ps(0);
    ps_printjson(out, empty, 0);
    // An empty set still gets its line break between the braces.
    EXPECT_STREQ("{\n}", reinterpret_cast<char*>(out->buffer));
    ps_free(empty);
    tul_delete_stream(out);
    ps_free(s);
}

// Writes two digits per byte, high half first, so packed buffers can be compared as readable text.
// The bytes must be unsigned: a negative char would index outside the digits.
std::string hex(const unsigned char* b, size_t n)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < n; i++) {
        out += digits[b[i] >> 4];
        out += digits[b[i] & 15];
    }
    return out;
}

TEST(PropertySet, PackedOneStringMemberIs22Bytes)
{
    Set s;
    s.add(str("k", "v"));
    size_t n = 0;
    unsigned char* b = ps_marshal(s.p, &n);
    // 4 for the count, 4 for the type, 4 + 1 for the key, 4 for the flags and 4 + 1 for the value
    // make 22. The value length is 1 because the terminator isn't packed.
    ASSERT_EQ(22u, n);
    EXPECT_EQ("00000001"    // member count
              "00000006"    // type string
              "00000001"    // key length
              "6b"          // "k"
              "00000000"    // flags
              "00000001"    // value length
              "76",         // "v"
              hex(b, n));
    free(b);
}

TEST(PropertySet, PackedLayoutOfEveryTypeIsBigEndian)
{
    propertyset_t* s = sampleSet();
    // A pre-packed member goes out as its bytes, its type without the flag.
    const unsigned char raw[] = {0xCA, 0xFE};
    // The two raw bytes are shorter than the four that a uint32 reader would take once the flag is
    // gone, so this member is deleted again before the round trip.
    ps_add(s, new_kv("pre", 0x01020304, PS_TYPE_UINT32 | PS_PREPACKED, sizeof raw, raw));
    size_t n = 0;
    unsigned char* b = ps_marshal(s, &n);
    // Fixed-size values follow the flags directly, without a length. Binary and string values
    // carry a length, which for the wide string counts 16-bit units (2, not 4 bytes). An array is
    // its count followed by bare elements, and a nested set is a complete packed set of its own.
    EXPECT_EQ("0000000c"                                                       // 12 members
              "00000008" "00000003" "62696e" "00000000" "00000004" "00ff1020"  // bin
              "00000001" "00000004" "626f6f6c" "00000007" "01"                 // bool, flags 7
              "00000009" "00000004" "67756964" "00000000"                      // guid
              "01020304" "0506" "0708" "090a0b0c0d0e0f10"
              "00000004" "00000003" "693634" "00000000" "fffffffde78ee600"     // i64 -9e9
              "00000002" "00000003" "696e74" "00000000" "fffffffb"             // int -5
              "80000002" "00000004" "6c697374" "00000000"                      // list: int32 array
              "00000002" "00000001" "00000002"
              "00000003" "00000003" "707265" "01020304" "cafe"                 // pre-packed
              "0000000a" "00000003" "736574" "00000000"                        // nested set
              "00000001" "00000002" "00000005" "6465707468" "00000000" "fffffffe"
              "00000006" "00000004" "74657874" "00000000"                      // text
              "0000000f" "613c623e26226322" "2f5c0a0901c3a9"
              "00000003" "00000004" "75696e74" "00000000" "ee6b2800"           // uint
              "00010005" "00000004" "7768656e" "00000000" "0000018bcfe5687b"   // time
              "00000007" "00000004" "77696465" "00000000" "00000002" "007700e9",  // wide
              hex(b, n));

    // Unpacking rebuilds the same set: packing it again gives the same bytes.
    ps_delete(s, "pre");
    free(b);
    b = ps_marshal(s, &n);
    propertyset_t* back = nullptr;
    ASSERT_EQ(0, ps_unmarshal(b, n, &back));
    size_t n2 = 0;
    unsigned char* b2 = ps_marshal(back, &n2);
    EXPECT_EQ(hex(b, n), hex(b2, n2));
    EXPECT_EQ(7u, ps_lookup(back, "bool")->flags);
    // 15 packed bytes plus the terminator make 16; for the wide string two units and a zero unit
    // make 6 bytes.
    EXPECT_EQ(16u, ps_lookup(back, "text")->data->size) << "strings get their terminator back";
    EXPECT_EQ(6u, ps_lookup(back, "wide")->data->size) << "wide strings too";
    EXPECT_EQ(4u, ps_lookup(back, "set")->data->size);
    EXPECT_EQ(1, kv_compare(ps_lookup(s, "set"), ps_lookup(back, "set")));
    EXPECT_EQ(1, kv_compare(ps_lookup(s, "list"), ps_lookup(back, "list")));
    EXPECT_EQ(0, memcmp(ps_lookup(s, "guid")->data->data, ps_lookup(back, "guid")->data->data, 16));
    free(b2);

    // Every shorter prefix is refused, without a set and without leaks.
    for (size_t cut = 0; cut < n; cut++) {
        // The count at the front still announces 11 members, so even a cut that falls exactly
        // between two members is refused.
        propertyset_t* none = nullptr;
        EXPECT_EQ(-1, ps_unmarshal(b, cut, &none)) << cut;
        EXPECT_EQ(nullptr, none);
    }
    free(b);
    ps_free(back);
    ps_free(s);
}

TEST(PropertySet, UnpackingRefusesMalformedBuffers)
{
    // Each buffer announces one member and breaks one rule. The pre-packed case, for example,
    // would be a plain int32 of 1 without the 0x40 bit, and the array case announces nine booleans
    // but supplies one byte.
    const struct {
        const char* name;
        std::vector<unsigned char> bytes;
    } cases[] = {
        {"unknown type", {0, 0, 0, 1, 0, 0, 0, 18, 0, 0, 0, 1, 'k', 0, 0, 0, 0, 1}},
        {"pre-packed flag", {0, 0, 0, 1, 0x40, 0, 0, 2, 0, 0, 0, 1, 'k', 0, 0, 0, 0, 0, 0, 0, 1}},
        {"key longer than the buffer", {0, 0, 0, 1, 0, 0, 0, 1, 0xff, 0xff, 0xff, 0xff, 'k'}},
        {"zero byte in a key", {0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 0, 0, 1}},
        {"string longer than the buffer", {0, 0, 0, 1, 0, 0, 0, 6, 0, 0, 0, 1, 'k', 0, 0, 0, 0, 0x7f, 0, 0, 0}},
        {"array count beyond the buffer", {0, 0, 0, 1, 0x80, 0, 0, 1, 0, 0, 0, 1, 'k', 0, 0, 0, 0, 0, 0, 0, 9, 1}},
    };
    for (const auto& c : cases) {
        propertyset_t* none = nullptr;
        EXPECT_EQ(-1, ps_unmarshal(c.bytes.data(), c.bytes.size(), &none)) << c.name;
    }
    // Nesting deeper than the reader follows.
    std::vector<unsigned char> deep;
    for (int i = 0; i < 200; i++) {
        // One set with a single member "n" of type 10, a property set. The bytes stop where that
        // inner set begins, so appending the same block again nests one level deeper.
        const unsigned char member[] = {0, 0, 0, 1, 0, 0, 0, 10, 0, 0, 0, 1, 'n', 0, 0, 0, 0};
        deep.insert(deep.end(), member, member + sizeof member);
    }
    // A count of 0 closes the innermost set, so the buffer is complete and the depth of 200 is the
    // only reason to refuse it.
    deep.insert(deep.end(), {0, 0, 0, 0});
    propertyset_t* none = nullptr;
    EXPECT_EQ(-1, ps_unmarshal(deep.data(), deep.size(), &none));
    // A repeated key keeps the first member.
    const unsigned char twice[] = {0, 0, 0, 2, 0, 0, 0, 1, 0, 0, 0, 1, 'k', 0, 0, 0, 0, 1,
                                   0, 0, 0, 1, 0, 0, 0, 1, 'k', 0, 0, 0, 0, 0};
    propertyset_t* s = nullptr;
    ASSERT_EQ(0, ps_unmarshal(twice, sizeof twice, &s));
    // The header says 2, but the duplicate is dropped and the call still succeeds. The value 1
    // checked next is the first member's; the second one carried 0.
    ASSERT_EQ(1, ps_getcount(s));
    EXPECT_EQ(1, *static_cast<u8*>(ps_at(s, 0)->data->data));
    ps_free(s);
}

}  // namespace
