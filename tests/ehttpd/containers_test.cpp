// The ordered map, pointer vector and byte stream under the property sets
// and the INI store.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "tul_map.h"
#include "tul_stream.h"
#include "tul_string.h"
#include "tul_vector.h"

namespace {

// Calls the containers and string helpers directly and looks into fields such as _max, sentinel
// and buffer where a return value would not show the state. The map tests store small integers
// cast to pointers, which this function orders by value, so the destroy callbacks have nothing to
// free and just count. The random test gives a std::map the same steps and compares the results,
// walking the whole tree now and then. The other tests use fixed inputs and release what the calls
// hand over to them.
int cmpInt(const void* a, const void* b)
{
    intptr_t x = reinterpret_cast<intptr_t>(a);
    intptr_t y = reinterpret_cast<intptr_t>(b);
    return x < y ? -1 : x > y;
}

// The callbacks get only the stored pointer, so the counts are globals, and each map test sets
// them to 0 before it starts.
int g_key_frees;
int g_value_frees;
void countKey(void*) { g_key_frees++; }
void countValue(void*) { g_value_frees++; }

// Checks the red-black properties and parent links; returns the black height.
int blackHeight(const tul_map* m, const tul_rb_node* n, const tul_rb_node* parent, intptr_t lo, intptr_t hi)
{
    // Missing children point to the map's one sentinel, which counts as a black leaf of height 1.
    if (n == &m->sentinel)
        return 1;
    EXPECT_EQ(parent, n->parent);
    intptr_t k = reinterpret_cast<intptr_t>(n->kv.key);
    // Both bounds are exclusive and narrow on the way down, so a key is checked against all its
    // ancestors and not just its parent.
    EXPECT_LT(lo, k);
    EXPECT_GT(hi, k);
    if (n->color == 0) {
        EXPECT_EQ(1u, n->left->color) << "a red node has black children";
        EXPECT_EQ(1u, n->right->color);
    }
    int l = blackHeight(m, n->left, n, lo, k);
    int r = blackHeight(m, n->right, n, k, hi);
    EXPECT_EQ(l, r) << "equal black height on both sides";
    // Color 1 is black and adds one; a red node passes its children's height on unchanged.
    return l + (n->color == 1);
}

void collect(void* pair, void* ctx)
{
    static_cast<std::vector<intptr_t>*>(ctx)->push_back(
        reinterpret_cast<intptr_t>(static_cast<tul_pair*>(pair)->key));
}

TEST(TulMap, StaysBalancedAndOrderedThroughRandomInsertsAndDeletes)
{
    g_key_frees = g_value_frees = 0;
    tul_map* m = new_tul_map(cmpInt, countKey, countValue);
    std::map<intptr_t, intptr_t> model;
    // A fixed seed repeats the same steps on each run, so a failure can be reproduced.
    std::mt19937 rng(7);
    for (int step = 0; step < 4000; step++) {
        // Keys run from 1 to 500. Leaving out 0 keeps the key from being a null pointer and inside
        // the exclusive lower bound given to blackHeight.
        intptr_t k = 1 + static_cast<intptr_t>(rng() % 500);
        void* key = reinterpret_cast<void*>(k);
        // Two steps in three insert; the rest are split evenly between delete and remove.
        if (rng() % 3) {
            int rc = tul_map_insert(m, key, reinterpret_cast<void*>(k * 10));
            // Compared before the model changes: 1 if the key was already there, 0 if it is new.
            EXPECT_EQ(model.count(k) ? 1 : 0, rc);
            model.emplace(k, k * 10);
        } else if (rng() % 2) {
            EXPECT_EQ(model.count(k) ? 0 : 2, tul_map_delete(m, key));
            model.erase(k);
        } else {
            // Unlike delete, remove hands the pair to the caller, who frees it.
            tul_pair* p = tul_map_remove(m, key);
            EXPECT_EQ(model.count(k) != 0, p != nullptr);
            if (p) {
                EXPECT_EQ(k, reinterpret_cast<intptr_t>(p->key));
                EXPECT_EQ(k * 10, reinterpret_cast<intptr_t>(p->value));
                free(p);
            }
            model.erase(k);
        }
        if (step % 100 == 0) {
            ASSERT_EQ(model.size(), tul_map_size(m));
            EXPECT_EQ(1u, m->root->color) << "the root is black";
            blackHeight(m, m->root, nullptr, 0, INTPTR_MAX);
        }
    }
    std::vector<intptr_t> keys;
    tul_map_foreach(m, collect, &keys);
    std::vector<intptr_t> expected;
    for (const auto& kv : model) {
        expected.push_back(kv.first);
        EXPECT_EQ(kv.second, reinterpret_cast<intptr_t>(tul_map_find(m, reinterpret_cast<void*>(kv.first))));
    }
    EXPECT_EQ(expected, keys);
    // The deletes above have raised the counters already, so only the increase during destroy is
    // compared with the number of entries left.
    int deletes_before = g_key_frees;
    size_t left = tul_map_size(m);
    tul_map_destroy(m);
    EXPECT_EQ(deletes_before + static_cast<int>(left), g_key_frees) << "destroy frees every remaining key";
    EXPECT_EQ(g_key_frees, g_value_frees);
}

TEST(TulMap, SecondInsertOfAKeyStoresNothing)
{
    g_key_frees = g_value_frees = 0;
    tul_map* m = new_tul_map(cmpInt, countKey, countValue);
    void* k = reinterpret_cast<void*>(5);
    EXPECT_EQ(0, tul_map_insert(m, k, reinterpret_cast<void*>(1)));
    // The first value stays in the map, and the refused one remains the caller's to release.
    EXPECT_EQ(1, tul_map_insert(m, k, reinterpret_cast<void*>(2)));
    EXPECT_EQ(1u, tul_map_size(m));
    EXPECT_EQ(reinterpret_cast<void*>(1), tul_map_find(m, k));
    EXPECT_EQ(0, g_value_frees) << "the refused value is not destroyed";
    tul_map_destroy(m);
}

TEST(TulVector, GrowsInsertsRemovesAndFinds)
{
    tul_vector* v = new_tul_vector(0, free);
    // A requested capacity of 0 becomes 8, and the ninth push doubles it to 16.
    EXPECT_EQ(8, v->_max);
    for (int i = 0; i < 9; i++)
        tul_vector_pushback(v, strdup(std::to_string(i * 2).c_str()));
    EXPECT_EQ(16, v->_max);
    // The items are "0", "2", "4", "6" and so on, so the insert at 3 moves "6" to index 4.
    tul_vector_insert(v, strdup("x"), 3);
    EXPECT_STREQ("x", static_cast<char*>(tul_vector_at(v, 3)));
    EXPECT_STREQ("6", static_cast<char*>(tul_vector_at(v, 4)));
    // The vector gives the string up without freeing it, so the caller must.
    char* removed = static_cast<char*>(tul_vector_remove(v, 3));
    EXPECT_STREQ("x", removed);
    free(removed);
    EXPECT_EQ(9, tul_vector_size(v));
    EXPECT_EQ(nullptr, v->_array[9]) << "the freed slot is cleared";
    tul_vector_destroy(v);

    // No free function here, because the items are string literals.
    tul_vector* sorted = new_tul_vector(0, nullptr);
    auto cmp = [](const void* a, const void* b) { return strcmp(static_cast<const char*>(a), static_cast<const char*>(b)); };
    EXPECT_EQ(-1, tul_vector_find_sorted(sorted, cmp, "a"));
    const char* items[] = {"a", "c", "e", "g"};
    for (const char* s : items)
        tul_vector_pushback(sorted, const_cast<char*>(s));
    EXPECT_EQ(2, tul_vector_find_sorted(sorted, cmp, "e"));
    // "d" would belong between "c" and "e"; a miss gives -1, not the place to insert.
    EXPECT_EQ(-1, tul_vector_find_sorted(sorted, cmp, "d"));
    tul_vector_destroy(sorted);
}

TEST(TulStream, GrowsAndFormats)
{
    tul_stream* s = new_tul_stream(0);
    EXPECT_EQ(256u, s->max);
    std::string big(300, 'b');
    EXPECT_EQ(300u, tul_write_stream(s, big.data(), big.size()));
    // 256 + 300 + 1 = 557, with room for the zero byte that is not part of the size.
    EXPECT_EQ(557u, s->max);
    EXPECT_EQ(0, s->buffer[300]) << "a zero byte follows the content";
    tul_reset_stream(s);
    std::string exact(1024, 'e');
    EXPECT_EQ(1024, tul_vprintf_stream(s, "%s", exact.c_str()));
    EXPECT_EQ(exact, std::string(reinterpret_cast<char*>(s->buffer), s->size));
    // Mode 0 counts from the start and mode 2 from the end. A position past the content stops at
    // its size, so 5000 becomes 1024, and -3 from the end gives 1021.
    tul_seek_stream(s, 10, 0);
    EXPECT_EQ(10u, s->pos);
    tul_seek_stream(s, 5000, 0);
    EXPECT_EQ(1024u, s->pos);
    tul_seek_stream(s, -3, 2);
    EXPECT_EQ(1021u, s->pos);
    size_t n = 0;
    // Ownership of the buffer passes to the caller, and the stream is left without one until the
    // next write.
    unsigned char* data = tul_get_data_stream(s, &n);
    EXPECT_EQ(1024u, n);
    free(data);
    EXPECT_EQ(nullptr, s->buffer);
    EXPECT_EQ(3u, tul_write_stream(s, "abc", 3)) << "a stream without buffer takes writes again";
    tul_delete_stream(s);

    char buf[4];
    // Returns the 3 characters stored, not the 10 the full text needs as the standard snprintf
    // would.
    EXPECT_EQ(3, my_snprintf(buf, sizeof buf, "%s", "0123456789"));
    EXPECT_STREQ("012", buf);
    char* d = my_strndup("abcdef", 3);
    EXPECT_STREQ("abc", d);
    free(d);
}

TEST(TulString, CaseBlindComparisonStopsWhereTheRulesSay)
{
    // A length of 0 still compares the first character: "x" and "Y" differ, "xa" and "Xb" do not.
    // Only ASCII letters are folded, so "[" and "{" stay different although they are 32 apart,
    // just like a letter's two cases.
    struct Case {
        const char* a;
        const char* b;
        size_t len;
        int sign;
    } cases[] = {
        {"ABC", "abd", 2, 0},   {"ABC", "abd", 3, -1}, {"abd", "ABC", 3, 1},  {"abc", "ABC", 10, 0},
        {"ab", "abc", 10, -1},  {"abc", "ab", 10, 1},  {"x", "Y", 0, -1},     {"xa", "Xb", 0, 0},
        {"", "", 5, 0},         {"\xc3", "\xe3", 1, -1}, {"[", "{", 1, -1},  {"Zz", "zZ", 2, 0},
    };
    for (const Case& c : cases) {
        int r = my_strncasecmp(c.a, c.b, c.len);
        int sign = r < 0 ? -1 : r > 0;
        EXPECT_EQ(c.sign, sign) << c.a << " / " << c.b << " len " << c.len;
    }
    EXPECT_EQ('c' - 'd', my_strncasecmp("ABC", "abd", 3)) << "the difference of the lowered characters";
    // The first string's end counts as 0, and the other side is lowered before the subtraction: 0
    // - 'c'.
    EXPECT_EQ(-'c', my_strncasecmp("ab", "abC", 5)) << "stopped at the end of the first string";
}

TEST(TulString, MatchExtension)
{
    // No dot is needed, as "xcgi" matches "cgi", but something must stand before the extension, so
    // "cgi" alone does not. Blanks and commas both separate the list, and empty entries match
    // nothing.
    struct Case {
        const char* path;
        const char* list;
        int expect;
    } cases[] = {
        {"index.SHTML", "shtml, cgi", 1},
        {"shtml", "shtml", 0},
        {"/cgi-bin/run.cgi", "shtml, cgi", 1},
        {"/cgi-bin/run.cgi", "shtml,cgi", 1},
        {"/cgi-bin/run.cgi", ",, shtml ,, cgi,", 1},
        {"page.html", "shtml, cgi", 0},
        {"x.cgi", "", 0},
        {"x.cgi", " , ", 0},
        {"a.Cgi", "CGI", 1},
        {"cgi", "cgi", 0},
        {"xcgi", "cgi", 1},
        {"", "cgi", 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.expect, match_extension(c.path, c.list)) << "\"" << c.path << "\" against \"" << c.list << "\"";
}

TEST(TulString, BoundedCopiesAndFormats)
{
    char buf[8];
    // Eight bytes hold seven characters and the closing zero; a size of 1 leaves room for the zero
    // alone.
    my_strlcpy(buf, "abcdefghij", sizeof buf);
    EXPECT_STREQ("abcdefg", buf);
    my_strlcpy(buf, "ab", sizeof buf);
    EXPECT_STREQ("ab", buf);
    my_strlcpy(buf, "ab", 1);
    EXPECT_STREQ("", buf);

    char* d = my_strndup("abc", 10);
    EXPECT_STREQ("abc", d) << "the string ends before len";
    free(d);
    d = my_strdup("");
    EXPECT_STREQ("", d);
    free(d);

    buf[0] = 'z';
    EXPECT_EQ(0, my_snprintf(buf, 0, "%s", "abc"));
    EXPECT_EQ('z', buf[0]) << "a size of 0 writes nothing";
    EXPECT_EQ(5, my_snprintf(buf, sizeof buf, "%d-%d", 12, 34));
    EXPECT_STREQ("12-34", buf);
    // With room only for the zero byte no character is stored, so the count is 0.
    EXPECT_EQ(0, my_snprintf(buf, 1, "%s", "abc"));
    EXPECT_STREQ("", buf);
}

}  // namespace
