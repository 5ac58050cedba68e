// Trees (map, multimap, set), hash maps and their iterators, checked against
// the standard containers with every allocation tracked: a key or value
// freed twice, never freed, or freed while the container still owns it
// shows up as a failure.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "tul_map.h"

namespace {

// Every key and value is a heap int registered here until it is freed.
std::set<void*> g_live;
// Counts what release() has freed. Tests note it before a call and compare the difference after,
// which shows how many keys and values that call destroyed.
int g_frees;

// Whoever receives the pointer owns it: the container once it has stored it, otherwise the test,
// which must then release it.
void* make(int n)
{
    int* p = static_cast<int*>(malloc(sizeof(int)));
    *p = n;
    g_live.insert(p);
    return p;
}

// Serves as destructor for both keys and values, and the tests also call it for what they got
// back.
void release(void* p)
{
    // A map may hold a null value, and its destructor is then called with null; that is neither
    // counted nor looked up.
    if (!p)
        return;
    EXPECT_EQ(1u, g_live.erase(p)) << "freed an object that was not live (double free or foreign pointer)";
    g_frees++;
    free(p);
}

int num(const void* p) { return *static_cast<const int*>(p); }

// Compares instead of subtracting, so that numbers far apart can't overflow: 3 and 7 give -1, 7
// and 3 give 1, equal numbers give 0.
int cmpNum(const void* a, const void* b) { return num(a) < num(b) ? -1 : num(a) > num(b); }

// Each test must end with every object freed; TearDown checks this after the test has destroyed
// its containers.
class Tracked : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Objects left over by a failed test must not count against the next one.
        g_live.clear();
        g_frees = 0;
    }
    void TearDown() override { EXPECT_TRUE(g_live.empty()) << g_live.size() << " objects were never freed"; }
};

// Red-black properties, parent links, key order and node count; returns the
// black height.
int checkSubtree(const tul_map* m, const tul_rb_node* n, const tul_rb_node* parent, const int* lo, const int* hi,
                 size_t* nodes)
{
    // The sentinel stands for every missing child and counts as one black level, so an empty tree
    // has black height 1.
    if (n == &m->sentinel)
        return 1;
    ++*nodes;
    EXPECT_EQ(parent, n->parent) << "parent link of key " << num(n->kv.key);
    // lo and hi come from all ancestors, not just the parent. With 5 at the root and 3 to its
    // left, a 6 to the right of 3 is in order with its parent, but hi = 5 exposes it. Null means
    // no bound on that side, and equal keys fail as well.
    if (lo) {
        EXPECT_LT(*lo, num(n->kv.key)) << "keys in order";
    }
    if (hi) {
        EXPECT_GT(*hi, num(n->kv.key)) << "keys in order";
    }
    EXPECT_TRUE(n->color == 0 || n->color == 1);
    // Colour 0 is red and 1 is black. A missing child is the sentinel, which is black, so these
    // checks need no special case.
    if (n->color == 0) {
        EXPECT_EQ(1u, n->left->color) << "red node " << num(n->kv.key) << " has a red child";
        EXPECT_EQ(1u, n->right->color) << "red node " << num(n->kv.key) << " has a red child";
    }
    const int* k = static_cast<const int*>(n->kv.key);
    // The left side keeps lo and takes this key as its upper bound; the right side does the
    // reverse.
    int l = checkSubtree(m, n->left, n, lo, k, nodes);
    int r = checkSubtree(m, n->right, n, k, hi, nodes);
    EXPECT_EQ(l, r) << "black heights differ under key " << num(n->kv.key);
    // Only a black node adds a level: a red node without children returns 1, and a black root
    // above two such nodes returns 2.
    return l + (n->color == 1);
}

// Checks the sentinel first, because the walk below depends on it to know where the tree ends.
void checkTree(const tul_map* m)
{
    EXPECT_EQ(1u, m->sentinel.color) << "the sentinel is black";
    EXPECT_EQ(&m->sentinel, m->sentinel.left);
    EXPECT_EQ(&m->sentinel, m->sentinel.right);
    // Holds for an empty tree too, where the root is the sentinel itself.
    EXPECT_EQ(1u, m->root->color) << "the root is black";
    // The sentinel's own parent link is not checked; only a real root must have none.
    if (m->root != &m->sentinel) {
        EXPECT_EQ(nullptr, m->root->parent);
    }
    size_t nodes = 0;
    checkSubtree(m, m->root, nullptr, nullptr, nullptr, &nodes);
    // A node lost from the tree, or a count not kept up with a change, makes these differ.
    EXPECT_EQ(nodes, m->count);
}

// The model: key -> values in insertion order (one for a map, none for a set).
typedef std::map<int, std::vector<int>> Model;

// Brings the types to one form: a map (2) gives one value, a multimap (1) the contents of its
// vector, a set (3) nothing.
std::vector<int> valuesOf(const tul_map* m, const tul_pair* kv)
{
    std::vector<int> out;
    if (m->type == 2) {
        out.push_back(num(kv->value));
    } else if (m->type == 1) {
        tul_vector* v = static_cast<tul_vector*>(kv->value);
        for (int i = 0; i < tul_vector_size(v); i++)
            out.push_back(num(tul_vector_at(v, i)));
    }
    return out;
}

// Walks the tree through an iterator and compares with the model.
void checkContent(tul_map* m, const Model& model)
{
    ASSERT_EQ(model.size(), tul_map_size(m));
    // The general open is used for all three types here; runDifferential uses the open functions
    // of each type.
    tul_iterator* it = tul_map_open(m);
    EXPECT_TRUE(it->isbegin(it));
    auto expect = model.begin();
    // Tree and model are both in ascending key order, so the two advance together and position n
    // must hold the same key in each.
    for (; !it->isend(it); it->next(it), ++expect) {
        // Stops before the model's end is dereferenced if the iterator runs too far.
        ASSERT_NE(model.end(), expect) << "the iterator passes the last key";
        // For a set the iterator yields the key itself, for the other types a pair.
        if (m->type == 3) {
            EXPECT_EQ(expect->first, num(it->data(it)));
        } else {
            tul_pair* kv = static_cast<tul_pair*>(it->data(it));
            EXPECT_EQ(expect->first, num(kv->key));
            EXPECT_EQ(expect->second, valuesOf(m, kv));
        }
    }
    EXPECT_EQ(model.end(), expect) << "the iterator stopped early";
    EXPECT_EQ(nullptr, it->data(it));
    it->close(it);
}

// Frees what a remove handed back (a set's key or a pair).
void releaseTaken(const tul_map* m, void* taken)
{
    if (m->type == 3) {
        release(taken);
        return;
    }
    // A removed pair belongs to the caller in three layers: the key, the value or vector of
    // values, and the pair structure itself.
    tul_pair* kv = static_cast<tul_pair*>(taken);
    release(kv->key);
    if (m->type == 2) {
        release(kv->value);
    } else {
        tul_vector* v = static_cast<tul_vector*>(kv->value);
        for (int i = 0; i < tul_vector_size(v); i++)
            release(tul_vector_at(v, i));
        // Frees the vector alone. The values were released just before, and a second release would
        // be reported as a double free.
        tul_vector_delete(v);
    }
    free(kv);
}

// Has to be called before releaseTaken, since it reads the objects that releaseTaken frees.
void checkTakenMatches(const tul_map* m, void* taken, int key, const std::vector<int>& values)
{
    if (m->type == 3) {
        EXPECT_EQ(key, num(taken));
        return;
    }
    tul_pair* kv = static_cast<tul_pair*>(taken);
    EXPECT_EQ(key, num(kv->key));
    EXPECT_EQ(values, valuesOf(m, kv));
}

// Random inserts, deletes, removes and iterator erases and removes on one
// tree type, checked against the model and the invariants after each step.
void runDifferential(u32 type, unsigned seed, int steps, int key_range)
{
    tul_map* m = type == 1 ? new_tul_multimap(cmpNum, release, release)
                 : type == 2 ? new_tul_map(cmpNum, release, release)
                             : new_tul_set(cmpNum, release);
    ASSERT_EQ(type, m->type);
    Model model;
    // The seed is fixed, so a failing step comes again at the same number in the next run.
    std::mt19937 rng(seed);
    // Gives each value a number of its own, so a swapped or misplaced value can't pass for the
    // right one.
    int serial = 0;
    for (int step = 0; step < steps; step++) {
        int k = static_cast<int>(rng() % key_range);
        // Taken before the operation; the expected return codes and numbers of frees follow from
        // it.
        bool present = model.count(k) != 0;
        // Out of ten: 0 to 3 insert, 4 and 5 delete, 6 removes, 7 erases and 8 removes through an
        // iterator, 9 looks up.
        unsigned op = rng() % 10;
        SCOPED_TRACE("step " + std::to_string(step) + " op " + std::to_string(op) + " key " + std::to_string(k));
        if (op < 4) {
            // Insert through the type's own entry point.
            void* key = make(k);
            int v = ++serial;
            int rc;
            if (type == 3) {
                rc = tul_set_insert(m, key);
                // A 1 means that the key was already there and the new one was not stored, so it
                // still belongs to the test.
                EXPECT_EQ(present ? 1 : 0, rc);
                if (rc)
                    release(key);
                // Creates an entry with no values, which is how the model shows a key in a set.
                model[k];
            } else if (type == 2) {
                void* value = make(v);
                rc = tul_map_insert(m, key, value);
                EXPECT_EQ(present ? 1 : 0, rc);
                // A refused insert leaves both objects with the caller; releasing only the key
                // would leak the value.
                if (rc) {
                    release(key);
                    release(value);
                } else {
                    model[k].push_back(v);
                }
            } else if (op < 2) {
                // The general insert on a multimap: for an existing key it answers 1 and leaves
                // the key to the caller, but has taken the value. The model therefore gets the
                // value either way.
                rc = tul_map_insert(m, key, make(v));
                EXPECT_EQ(present ? 1 : 0, rc);
                if (rc)
                    release(key);
                model[k].push_back(v);
            } else {
                int frees = g_frees;
                // The multimap's own insert always answers 0 and destroys a redundant key itself,
                // so the test must not release it.
                EXPECT_EQ(0, tul_multimap_insert(m, key, make(v)));
                EXPECT_EQ(frees + (present ? 1 : 0), g_frees) << "an existing key frees the given key";
                model[k].push_back(v);
            }
        } else if (op < 6) {
            int frees = g_frees;
            // The key plus its values: a multimap key with three values makes 4, a set's key 1, a
            // missing key 0. The model is read only when the key is present, because model[k]
            // would otherwise add it.
            int expect_frees = present ? 1 + (type == 3 ? 0 : static_cast<int>(model[k].size())) : 0;
            // The key passed in is a local variable. The container may only compare it; if it
            // freed it, release() would report a foreign pointer.
            int rc = type == 1 ? tul_multimap_delete(m, &k) : type == 3 ? tul_set_delete(m, &k) : tul_map_delete(m, &k);
            // Delete answers 0 when it found the key and 2 when it did not.
            EXPECT_EQ(present ? 0 : 2, rc);
            EXPECT_EQ(frees + expect_frees, g_frees) << "delete frees the key and every value";
            model.erase(k);
        } else if (op < 7) {
            void* taken = type == 3 ? tul_set_remove(m, &k)
                          : type == 1 ? static_cast<void*>(tul_multimap_remove(m, &k))
                                      : static_cast<void*>(tul_map_remove(m, &k));
            // Remove hands the objects over instead of destroying them, and null means that there
            // was no such key.
            EXPECT_EQ(present, taken != nullptr);
            if (taken) {
                checkTakenMatches(m, taken, k, model[k]);
                releaseTaken(m, taken);
            }
            model.erase(k);
        } else if (op < 9) {
            // Erase or remove at a random position through an iterator.
            tul_iterator* it = type == 1 ? tul_multimap_open(m) : type == 3 ? tul_set_open(m) : tul_map_open(m);
            // From 0 up to and including the size, so that the position behind the last entry is
            // tried too.
            size_t steps_in = model.empty() ? 0 : rng() % (model.size() + 1);
            auto pos = model.begin();
            for (size_t i = 0; i < steps_in; i++, ++pos)
                it->next(it);
            EXPECT_EQ(steps_in == 0, it->isbegin(it) != 0);
            EXPECT_EQ(pos == model.end(), it->isend(it) != 0);
            if (pos == model.end()) {
                // At the end there is nothing to hand back, and the iterator must survive the
                // attempt.
                EXPECT_EQ(nullptr, it->remove(it));
                int frees = g_frees;
                it->erase(it);
                EXPECT_EQ(frees, g_frees) << "erase at the end does nothing";
            } else {
                // Copied first, because erasing from the model makes pos and what it points to
                // invalid.
                int key = pos->first;
                std::vector<int> values = pos->second;
                // The entry that followed is the position the tree's iterator must reach by
                // itself.
                auto after = model.erase(pos);
                if (op == 7) {
                    int frees = g_frees;
                    it->erase(it);
                    EXPECT_EQ(frees + 1 + static_cast<int>(values.size()), g_frees);
                } else {
                    void* taken = it->remove(it);
                    ASSERT_NE(nullptr, taken);
                    checkTakenMatches(m, taken, key, values);
                    releaseTaken(m, taken);
                }
                // The iterator now stands on the entry that followed.
                if (after == model.end()) {
                    EXPECT_TRUE(it->isend(it));
                    EXPECT_EQ(nullptr, it->data(it));
                } else {
                    ASSERT_FALSE(it->isend(it));
                    void* d = it->data(it);
                    EXPECT_EQ(after->first, num(type == 3 ? d : static_cast<tul_pair*>(d)->key));
                }
            }
            it->close(it);
        } else {
            // Lookups.
            void* found = type == 1 ? tul_multimap_find(m, &k) : tul_map_find(m, &k);
            // A value is never null in this test, so a null result here can only mean a missing
            // key.
            EXPECT_EQ(present, found != nullptr);
            if (type == 3) {
                EXPECT_EQ(present ? 1 : 0, tul_set_exists(m, &k));
                if (found) {
                    EXPECT_EQ(k, num(found));
                }
            }
            // Gives the stored pair for all three types, also for a set, whose find gives the key.
            tul_pair* at = tul_map_at(m, &k);
            EXPECT_EQ(present, at != nullptr);
            if (at && type == 2) {
                EXPECT_EQ(model[k][0], num(found));
            }
        }
        // Checked after every operation, so the trace names the step that did the damage and not a
        // later one.
        checkTree(m);
        checkContent(m, model);
        // Once tree and model differ, further steps would only add failures that follow from the
        // first.
        if (::testing::Test::HasFailure())
            break;
    }
    int frees = g_frees;
    // One for each key plus its values. With keys 1 and 2 holding two values and one, that makes 2
    // + 3 = 5.
    size_t objects = 0;
    for (const auto& kv : model)
        objects += 1 + kv.second.size();
    if (type == 1)
        tul_multimap_destroy(m);
    else if (type == 3)
        tul_set_destroy(m);
    else
        tul_map_destroy(m);
    EXPECT_EQ(frees + static_cast<int>(objects), g_frees) << "destroy frees every key and value";
}

class TreeDifferential : public Tracked {};

TEST_F(TreeDifferential, MapMatchesStdMap)
{
    // A range of 120 keys lets larger trees grow; with 20 keys, inserts often meet an existing key
    // and deletes often find theirs.
    runDifferential(2, 11, 3000, 120);
    runDifferential(2, 12, 3000, 20);
}

TEST_F(TreeDifferential, MultimapMatchesStdMultimap) { runDifferential(1, 21, 3000, 80); }

TEST_F(TreeDifferential, SetMatchesStdSet) { runDifferential(3, 31, 3000, 120); }

// Removing every entry in turn through one iterator, on trees of every
// shape up to 64 keys inserted in several orders.
TEST_F(Tracked, RemovingEveryEntryThroughAnIteratorEmptiesTheTree)
{
    std::mt19937 rng(5);
    // Starts at 0, so the empty tree is covered as well.
    for (int n = 0; n <= 64; n++) {
        std::vector<int> keys;
        for (int i = 0; i < n; i++)
            keys.push_back(i);
        // The order of insertion decides the shape of the tree and so which cases the removal has
        // to repair.
        std::shuffle(keys.begin(), keys.end(), rng);
        tul_map* m = new_tul_map(cmpNum, release, release);
        for (int k : keys)
            tul_map_insert(m, make(k), make(k * 10));
        tul_iterator* it = tul_map_open(m);
        // The keys are 0 to n-1, and the smallest remaining one goes each time, so the loop
        // counter is also the key expected next.
        for (int expect = 0; expect < n; expect++) {
            ASSERT_FALSE(it->isend(it));
            tul_pair* kv = static_cast<tul_pair*>(it->data(it));
            ASSERT_EQ(expect, num(kv->key)) << "tree of " << n;
            // Odd keys are destroyed by the tree, even ones are handed over and released here;
            // both must leave the iterator in the same place.
            if (expect % 2)
                it->erase(it);
            else
                releaseTaken(m, it->remove(it));
            EXPECT_TRUE(it->isbegin(it)) << "still on the smallest key";
            checkTree(m);
        }
        EXPECT_TRUE(it->isend(it));
        EXPECT_EQ(0u, tul_map_size(m));
        // The empty tree must be back in its initial form, with the sentinel as root.
        EXPECT_EQ(&m->sentinel, m->root);
        it->close(it);
        tul_map_destroy(m);
    }
}

// Deep trees are destroyed without recursion; a long ascending run also
// exercises every rotation case of the insertion.
TEST_F(Tracked, LargeTreeIsBalancedAndDestroyedWhole)
{
    tul_set* s = new_tul_set(cmpNum, release);
    // Ascending keys would turn an unbalanced tree into a chain 20000 deep. With the red-black
    // rules the depth is at most 2 * log2(20001), about 28.
    for (int i = 0; i < 20000; i++)
        ASSERT_EQ(0, tul_set_insert(s, make(i)));
    checkTree(s);
    EXPECT_EQ(20000u, tul_set_size(s));
    // Taken after the inserts, so the difference is due to destroy alone.
    int frees = g_frees;
    tul_set_destroy(s);
    EXPECT_EQ(frees + 20000, g_frees);
}

TEST_F(Tracked, MapRefusesASecondInsertOfAKey)
{
    tul_map* m = new_tul_map(cmpNum, release, release);
    void* k1 = make(5);
    void* v1 = make(1);
    // The same number as k1 in another object, so the comparison function decides and not the
    // address.
    void* k2 = make(5);
    void* v2 = make(2);
    EXPECT_EQ(0, tul_map_insert(m, k1, v1));
    EXPECT_EQ(1, tul_map_insert(m, k2, v2));
    EXPECT_EQ(1u, tul_map_size(m));
    // Looking up with the refused key finds the first value: the second insert has changed
    // nothing.
    EXPECT_EQ(v1, tul_map_find(m, k2));
    EXPECT_EQ(1u, g_live.count(v2)) << "the refused value is neither stored nor destroyed";
    // k2 and v2 still belong to the test, while k1 and v1 are freed by the destroy.
    release(k2);
    release(v2);
    tul_map_destroy(m);
}

TEST_F(Tracked, StoredNullValueLooksAbsentButAtFindsIt)
{
    tul_map* m = new_tul_map(cmpNum, release, release);
    void* k = make(1);
    EXPECT_EQ(0, tul_map_insert(m, k, nullptr));
    // Find returns the value itself, so a stored null can't be told from a missing key; the pair
    // from tul_map_at can.
    EXPECT_EQ(nullptr, tul_map_find(m, k));
    ASSERT_NE(nullptr, tul_map_at(m, k));
    EXPECT_EQ(k, tul_map_at(m, k)->key);
    // Calls the value destructor on null or skips it; release() accepts both, and only the key
    // counts as freed.
    tul_map_destroy(m);
}

struct Visit {
    int key;
    int value;
    // Needed to compare whole vectors of visits with EXPECT_EQ.
    bool operator==(const Visit& o) const { return key == o.key && value == o.value; }
};

// Reads kv->value as a single number, also for a multimap: foreach passes each value in a pair of
// its own and not the vector.
void collectPairs(void* item, void* ctx)
{
    tul_pair* kv = static_cast<tul_pair*>(item);
    static_cast<std::vector<Visit>*>(ctx)->push_back({num(kv->key), num(kv->value)});
}

// For a set, foreach passes the bare key instead of a pair.
void collectKeys(void* item, void* ctx) { static_cast<std::vector<int>*>(ctx)->push_back(num(item)); }

TEST_F(Tracked, MultimapKeepsValuesInInsertionOrderAndVisitsEach)
{
    tul_multimap* m = new_tul_multimap(cmpNum, release, release);
    void* x = make(100);
    void* y = make(200);
    EXPECT_EQ(0, tul_map_insert(m, make(7), x));
    void* again = make(7);
    EXPECT_EQ(1, tul_map_insert(m, again, y)) << "an existing key: the value is appended";
    EXPECT_EQ(1u, g_live.count(again)) << "the caller keeps the key";
    release(again);
    EXPECT_EQ(0, tul_map_insert(m, make(3), make(30)));

    int seven = 7;
    // On a multimap, find returns the vector of values. It stays with the tree, so the test reads
    // it and must not free it.
    tul_vector* values = static_cast<tul_vector*>(tul_multimap_find(m, &seven));
    ASSERT_NE(nullptr, values);
    ASSERT_EQ(2, tul_vector_size(values));
    EXPECT_EQ(x, tul_vector_at(values, 0));
    EXPECT_EQ(y, tul_vector_at(values, 1));

    std::vector<Visit> seen;
    tul_map_foreach(m, collectPairs, &seen);
    // Three visits for two keys: 3 comes first although it was inserted last, and the values of 7
    // keep the order in which they came.
    std::vector<Visit> expect = {{3, 30}, {7, 100}, {7, 200}};
    EXPECT_EQ(expect, seen);
    EXPECT_EQ(2u, tul_map_size(m)) << "size counts keys";

    // The multimap rule destroys the redundant key and always answers 0.
    int frees = g_frees;
    EXPECT_EQ(0, tul_multimap_insert(m, make(7), make(300)));
    EXPECT_EQ(frees + 1, g_frees);
    EXPECT_EQ(3, tul_vector_size(static_cast<tul_vector*>(tul_multimap_find(m, &seven))));

    // Handing back the stored key itself must not free it.
    tul_pair* stored = tul_map_at(m, &seven);
    // The key given and the key stored are one object here. Freeing it as redundant would leave
    // the tree with a dead key.
    EXPECT_EQ(0, tul_multimap_insert(m, stored->key, make(400)));
    EXPECT_EQ(7, num(stored->key));
    tul_multimap_clear(m);
    EXPECT_EQ(0u, tul_map_size(m));
    // Checked before the destroy, so the clear alone must have freed everything.
    EXPECT_TRUE(g_live.empty()) << "clear frees the keys and every value";
    tul_multimap_destroy(m);
}

TEST_F(Tracked, SetStoresKeysOnly)
{
    tul_set* s = new_tul_set(cmpNum, release);
    // A set has no values and therefore no destructor for them.
    EXPECT_EQ(nullptr, s->val_d);
    for (int k : {5, 1, 9})
        EXPECT_EQ(0, tul_set_insert(s, make(k)));
    void* dup = make(5);
    EXPECT_EQ(1, tul_set_insert(s, dup));
    release(dup);
    int five = 5;
    int two = 2;
    EXPECT_EQ(1, tul_set_exists(s, &five));
    EXPECT_EQ(0, tul_set_exists(s, &two));
    EXPECT_EQ(5, num(tul_map_find(s, &five))) << "find gives the stored key";
    std::vector<int> keys;
    tul_set_foreach(s, collectKeys, &keys);
    EXPECT_EQ((std::vector<int>{1, 5, 9}), keys);
    // For a set, remove hands back the bare key, which the test then owns.
    void* taken = tul_set_remove(s, &five);
    ASSERT_NE(nullptr, taken);
    EXPECT_EQ(5, num(taken));
    release(taken);
    // A second remove finds nothing and gives null, where delete reports the same with 2.
    EXPECT_EQ(nullptr, tul_set_remove(s, &five));
    EXPECT_EQ(2, tul_set_delete(s, &five));
    EXPECT_EQ(2u, tul_set_size(s));
    tul_set_clear(s);
    EXPECT_EQ(0u, tul_set_size(s));
    tul_set_destroy(s);
}

TEST_F(Tracked, IteratorOnEmptyContainersStartsAtBothEnds)
{
    tul_map* m = new_tul_map(cmpNum, release, release);
    tul_set* s = new_tul_set(cmpNum, release);
    tul_multimap* mm = new_tul_multimap(cmpNum, release, release);
    tul_hashmap* h = new_tul_hashmap(4, [](const void* k) { return static_cast<size_t>(num(k)); }, cmpNum, release,
                                     release);
    // The four kinds share one iterator interface, so a single loop can check them.
    tul_iterator* its[] = {tul_map_open(m), tul_set_open(s), tul_multimap_open(mm), tul_hashmap_open(h)};
    for (tul_iterator* it : its) {
        EXPECT_TRUE(it->isbegin(it));
        EXPECT_TRUE(it->isend(it));
        EXPECT_EQ(nullptr, it->data(it));
        // Stepping on from the end must stay there and still return the iterator, since callers
        // chain the calls.
        EXPECT_EQ(it, it->next(it)) << "next returns the iterator";
        EXPECT_TRUE(it->isend(it));
        EXPECT_EQ(nullptr, it->remove(it));
        // Must do nothing; there is no entry to free.
        it->erase(it);
        it->close(it);
    }
    tul_map_destroy(m);
    tul_set_destroy(s);
    tul_multimap_destroy(mm);
    tul_hashmap_destroy(h);
}

TEST_F(Tracked, IteratorRewindsAndReportsTypes)
{
    tul_map* m = new_tul_map(cmpNum, release, release);
    for (int k : {2, 1, 3})
        tul_map_insert(m, make(k), make(k));
    tul_iterator* it = tul_map_open(m);
    // The iterator carries the type number of its container: 2 for a map, 3 for a set, 1 for a
    // multimap.
    EXPECT_EQ(2, it->_type);
    EXPECT_EQ(m, it->_data);
    it->next(it);
    EXPECT_FALSE(it->isbegin(it));
    EXPECT_EQ(2, num(static_cast<tul_pair*>(it->data(it))->key));
    // From key 2 the first call goes to 3 and the second to the end.
    it->next(it)->next(it);
    EXPECT_TRUE(it->isend(it));
    it->next(it);
    EXPECT_TRUE(it->isend(it)) << "next at the end changes nothing";
    it->rewind(it);
    EXPECT_TRUE(it->isbegin(it));
    EXPECT_FALSE(it->isend(it));
    EXPECT_EQ(1, num(static_cast<tul_pair*>(it->data(it))->key));
    // Closed before the clear, because its position would be an entry that no longer exists.
    it->close(it);
    tul_map_clear(m);
    it = tul_map_open(m);
    // Rewinding in an empty tree has no smallest key to go to, so it stands at both ends again.
    it->rewind(it);
    EXPECT_TRUE(it->isbegin(it) && it->isend(it));
    it->close(it);
    tul_map_destroy(m);

    tul_set* s = new_tul_set(cmpNum, release);
    it = tul_set_open(s);
    EXPECT_EQ(3, it->_type);
    it->close(it);
    tul_set_destroy(s);
    tul_multimap* mm = new_tul_multimap(cmpNum, release, release);
    it = tul_multimap_open(mm);
    EXPECT_EQ(1, it->_type);
    it->close(it);
    tul_multimap_destroy(mm);
}

// Hash maps.

size_t hashNum(const void* k) { return static_cast<size_t>(num(k)); }

// Sends every key to the same bucket, which forces collisions.
size_t hashOneBucket(const void*) { return 12345; }

TEST_F(Tracked, HashMapWithOneBucketBehavesAsOneTree)
{
    tul_hashmap* h = new_tul_hashmap(5, hashOneBucket, cmpNum, release, release);
    ASSERT_EQ(5, tul_vector_size(h->buckets));
    // 12345 is divisible by 5, so this is bucket 0.
    const int used = 12345 % 5;
    for (int k : {4, 2, 8})
        EXPECT_EQ(0, tul_hashmap_insert(h, make(k), make(k * 10)));
    void* dup = make(2);
    void* dupv = make(0);
    // As in a plain map, a refused insert leaves key and value with the caller.
    EXPECT_EQ(1, tul_hashmap_insert(h, dup, dupv));
    release(dup);
    release(dupv);
    EXPECT_EQ(3u, h->count);
    for (int i = 0; i < 5; i++) {
        // A bucket gets its tree with its first key; until then the pointer is null.
        tul_map* t = static_cast<tul_hash_bucket*>(tul_vector_at(h->buckets, i))->_map;
        if (i == used) {
            ASSERT_NE(nullptr, t);
            EXPECT_EQ(3u, t->count);
            checkTree(t);
        } else {
            EXPECT_EQ(nullptr, t) << "bucket " << i << " never used";
        }
    }
    std::vector<Visit> seen;
    tul_hashmap_foreach(h, collectPairs, &seen);
    // With one bucket in use, the order is simply that of its tree.
    EXPECT_EQ((std::vector<Visit>{{2, 20}, {4, 40}, {8, 80}}), seen);
    int four = 4;
    EXPECT_EQ(40, num(tul_hashmap_find(h, &four)));
    tul_pair* kv = tul_hashmap_remove(h, &four);
    ASSERT_NE(nullptr, kv);
    EXPECT_EQ(4, num(kv->key));
    // The tree is needed only for its type. It still exists because keys 2 and 8 are in it; after
    // the last key it would be gone.
    releaseTaken(static_cast<tul_hash_bucket*>(tul_vector_at(h->buckets, used))->_map, kv);
    EXPECT_EQ(nullptr, tul_hashmap_find(h, &four));
    EXPECT_EQ(2, tul_hashmap_delete(h, &four));
    int two = 2;
    int eight = 8;
    // The bucket still holds 8 after this, so its tree stays until the next delete.
    EXPECT_EQ(0, tul_hashmap_delete(h, &two));
    EXPECT_EQ(0, tul_hashmap_delete(h, &eight));
    EXPECT_EQ(0u, h->count);
    EXPECT_EQ(nullptr, static_cast<tul_hash_bucket*>(tul_vector_at(h->buckets, used))->_map)
        << "deleting the last key frees the bucket's tree";
    EXPECT_EQ(2, tul_hashmap_delete(h, &eight)) << "a bucket without tree";
    EXPECT_EQ(nullptr, tul_hashmap_remove(h, &eight));
    tul_hashmap_destroy(h);
}

// Hash map order: buckets in index order, each bucket in key order.
typedef std::map<std::pair<size_t, int>, std::vector<int>> HashModel;

// Compares count, trees and order with a model keyed by bucket and number, whose sorting is the
// order in which the iterator must go.
void checkHash(tul_hashmap* h, const HashModel& model, size_t buckets)
{
    EXPECT_EQ(model.size(), h->count);
    for (size_t i = 0; i < buckets; i++) {
        tul_map* t = static_cast<tul_hash_bucket*>(tul_vector_at(h->buckets, static_cast<int>(i)))->_map;
        size_t expect = 0;
        // Adds 1 for each model key of this bucket, since the comparison gives 0 or 1.
        for (const auto& kv : model)
            expect += kv.first.first == i;
        if (expect == 0) {
            EXPECT_EQ(nullptr, t) << "empty bucket " << i << " keeps no tree";
        } else {
            ASSERT_NE(nullptr, t);
            EXPECT_EQ(expect, t->count);
            // A bucket's tree must be of the same kind as the hash map, or its inserts would treat
            // existing keys differently.
            EXPECT_EQ(h->type, t->type);
            checkTree(t);
        }
    }
    tul_iterator* it = tul_hashmap_open(h);
    auto expect = model.begin();
    for (; !it->isend(it); it->next(it), ++expect) {
        ASSERT_NE(model.end(), expect);
        tul_pair* kv = static_cast<tul_pair*>(it->data(it));
        EXPECT_EQ(expect->first.second, num(kv->key));
        std::vector<int> values;
        // Type 2 holds one value per key; otherwise the value is a vector, as in the trees.
        if (h->type == 2) {
            values.push_back(num(kv->value));
        } else {
            tul_vector* v = static_cast<tul_vector*>(kv->value);
            for (int i = 0; i < tul_vector_size(v); i++)
                values.push_back(num(tul_vector_at(v, i)));
        }
        EXPECT_EQ(expect->second, values);
    }
    EXPECT_EQ(model.end(), expect);
    it->close(it);
}

void runHashDifferential(bool multi, unsigned seed)
{
    // With 60 possible keys, a bucket serves 8 or 9 of them, so buckets both share keys and run
    // empty.
    const size_t buckets = 7;
    tul_hashmap* h = multi ? new_tul_hashmultimap(buckets, hashNum, cmpNum, release, release)
                           : new_tul_hashmap(buckets, hashNum, cmpNum, release, release);
    HashModel model;
    std::mt19937 rng(seed);
    int serial = 0;
    for (int step = 0; step < 2000; step++) {
        int k = static_cast<int>(rng() % 60);
        // Must follow hashNum and the bucket count: key 23 is in bucket 2 and therefore comes
        // before key 1 in bucket 1 is left behind, not in plain key order.
        auto mk = std::make_pair(static_cast<size_t>(k) % buckets, k);
        bool present = model.count(mk) != 0;
        // Out of eight: 0 to 2 insert, 3 deletes, 4 removes, 5 erases and 6 removes through an
        // iterator, 7 looks up.
        unsigned op = rng() % 8;
        SCOPED_TRACE("step " + std::to_string(step) + " op " + std::to_string(op) + " key " + std::to_string(k));
        if (op < 3) {
            void* key = make(k);
            int v = ++serial;
            if (multi) {
                int frees = g_frees;
                // An existing key is destroyed by the insert here, unlike in the branch below,
                // where the test releases it.
                EXPECT_EQ(0, tul_hashmultimap_insert(h, key, make(v)));
                EXPECT_EQ(frees + (present ? 1 : 0), g_frees);
                model[mk].push_back(v);
            } else {
                void* value = make(v);
                int rc = tul_hashmap_insert(h, key, value);
                EXPECT_EQ(present ? 1 : 0, rc);
                if (rc) {
                    release(key);
                    release(value);
                } else {
                    model[mk].push_back(v);
                }
            }
        } else if (op < 4) {
            EXPECT_EQ(present ? 0 : 2, multi ? tul_hashmultimap_delete(h, &k) : tul_hashmap_delete(h, &k));
            model.erase(mk);
        } else if (op < 5) {
            tul_pair* kv = multi ? tul_hashmultimap_remove(h, &k) : tul_hashmap_remove(h, &k);
            EXPECT_EQ(present, kv != nullptr);
            if (kv) {
                release(kv->key);
                if (multi) {
                    // Unlike tul_vector_delete in releaseTaken, this also releases the values, so
                    // they must not be released one by one before it.
                    tul_vector_destroy(static_cast<tul_vector*>(kv->value));  // its destructor is val_d
                } else {
                    release(kv->value);
                }
                free(kv);
            }
            model.erase(mk);
        } else if (op < 7) {
            tul_iterator* it = multi ? tul_hashmultimap_open(h) : tul_hashmap_open(h);
            size_t n = model.empty() ? 0 : rng() % (model.size() + 1);
            auto pos = model.begin();
            for (size_t i = 0; i < n; i++, ++pos)
                it->next(it);
            EXPECT_EQ(pos == model.end(), it->isend(it) != 0);
            if (pos != model.end()) {
                int frees = g_frees;
                size_t values = pos->second.size();
                // Gives the next entry of the model, which may lie in a later bucket.
                auto after = model.erase(pos);
                if (op == 5) {
                    it->erase(it);
                    EXPECT_EQ(frees + 1 + static_cast<int>(values), g_frees);
                } else {
                    tul_pair* kv = static_cast<tul_pair*>(it->remove(it));
                    ASSERT_NE(nullptr, kv);
                    release(kv->key);
                    if (multi)
                        tul_vector_destroy(static_cast<tul_vector*>(kv->value));
                    else
                        release(kv->value);
                    free(kv);
                }
                if (after == model.end()) {
                    EXPECT_TRUE(it->isend(it));
                } else {
                    ASSERT_FALSE(it->isend(it));
                    // If the last key of a bucket went, its tree went too, and the iterator must
                    // already have moved to the next bucket in use.
                    EXPECT_EQ(after->first.second, num(static_cast<tul_pair*>(it->data(it))->key));
                }
            }
            it->close(it);
        } else {
            void* found = multi ? tul_hashmultimap_find(h, &k) : tul_hashmap_find(h, &k);
            EXPECT_EQ(present, found != nullptr);
        }
        checkHash(h, model, buckets);
        if (::testing::Test::HasFailure())
            break;
    }
    // The clear has to empty the map and leave it usable, which the insert further down tries out.
    if (multi) {
        tul_hashmultimap_clear(h);
    } else {
        tul_hashmap_clear(h);
    }
    EXPECT_EQ(0u, h->count);
    EXPECT_EQ(static_cast<int>(buckets), tul_vector_size(h->buckets)) << "clear keeps the bucket count";
    EXPECT_TRUE(g_live.empty()) << "clear frees every key and value";
    // Comes after the check for live objects, because it creates two new ones; the destroy below
    // must free them.
    EXPECT_EQ(0, multi ? tul_hashmultimap_insert(h, make(1), make(1)) : tul_hashmap_insert(h, make(1), make(1)));
    if (multi)
        tul_hashmultimap_destroy(h);
    else
        tul_hashmap_destroy(h);
}

TEST_F(Tracked, HashMapMatchesTheModel) { runHashDifferential(false, 41); }

TEST_F(Tracked, HashMultimapMatchesTheModel) { runHashDifferential(true, 51); }

TEST_F(Tracked, HashMapIteratorSkipsEmptyBucketsAndRewinds)
{
    tul_hashmap* h = new_tul_hashmap(10, hashNum, cmpNum, release, release);
    // Keys 3, 13 and 23 share bucket 3 and 27 is in bucket 7, so the iterator has to pass the
    // empty buckets before, between and after them.
    for (int k : {27, 3, 13, 23})
        tul_hashmap_insert(h, make(k), make(k));
    tul_iterator* it = tul_hashmap_open(h);
    EXPECT_EQ(2, it->_type);
    std::vector<int> seen;
    for (; !it->isend(it); it->next(it))
        seen.push_back(num(static_cast<tul_pair*>(it->data(it))->key));
    EXPECT_EQ((std::vector<int>{3, 13, 23, 27}), seen);
    it->rewind(it);
    EXPECT_TRUE(it->isbegin(it));
    EXPECT_EQ(3, num(static_cast<tul_pair*>(it->data(it))->key));
    // Each erase moves on to the following entry by itself; a call of next in this loop would skip
    // every second one.
    while (!it->isend(it))
        it->erase(it);
    EXPECT_EQ(0u, h->count);
    // The trees must be gone although they were emptied through the iterator and not by
    // tul_hashmap_delete.
    for (int i = 0; i < 10; i++)
        EXPECT_EQ(nullptr, static_cast<tul_hash_bucket*>(tul_vector_at(h->buckets, i))->_map);
    it->rewind(it);
    EXPECT_TRUE(it->isbegin(it) && it->isend(it));
    it->close(it);
    tul_hashmap_destroy(h);
}

TEST_F(Tracked, HashMapWithoutBucketsStillWorks)
{
    // A bucket count of 0 would divide by zero on the first key.
    tul_hashmap* h = new_tul_hashmap(0, hashNum, cmpNum, release, release);
    ASSERT_NE(nullptr, h);
    // The count of 0 is raised to one bucket, so key 9 has a place to go.
    EXPECT_EQ(1, tul_vector_size(h->buckets));
    EXPECT_EQ(0, tul_hashmap_insert(h, make(9), make(9)));
    int nine = 9;
    EXPECT_EQ(9, num(tul_hashmap_find(h, &nine)));
    tul_hashmap_destroy(h);
}

}  // namespace
