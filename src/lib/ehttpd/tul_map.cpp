/*
 * Runs one red-black tree engine for maps, multimaps and sets, told apart by the type field, and
 * builds hash maps on top of it. New keys pass through insert_node and insert_fixup, single
 * removals through unlink_node and delete_fixup. An entry leaves the tree first and is then either
 * destroyed with the container's destructors or handed back. Iterators carry function pointers and
 * a current node; a hash iterator wraps a tree iterator and steps from bucket to bucket. Hash
 * operations choose a bucket, work on its tree and keep a total count of their own.
 */
#include "tul_map.h"

#include <climits>
#include <cstdlib>

namespace {

const u32 kRed = 0;
const u32 kBlack = 1;

// Stands for each missing child. The sentinel lies inside the tul_map itself, so the struct must
// stay where it was allocated: a copy would have its root and leaves pointing into the old one.
tul_rb_node* nil(tul_map* m) { return &m->sentinel; }

// Lifts x's right child into x's place and makes x its left child, which keeps the key order.
// x->right must be a real node.
void rotate_left(tul_map* m, tul_rb_node* x)
{
    tul_rb_node* y = x->right;
    x->right = y->left;
    // The sentinel's parent is left alone here because delete_fixup may be relying on it while it
    // rotates.
    if (y->left != nil(m))
        y->left->parent = x;
    y->parent = x->parent;
    if (!x->parent)
        m->root = y;
    else if (x == x->parent->left)
        x->parent->left = y;
    else
        x->parent->right = y;
    y->left = x;
    x->parent = y;
}

void rotate_right(tul_map* m, tul_rb_node* x)
{
    tul_rb_node* y = x->left;
    x->left = y->right;
    if (y->right != nil(m))
        y->right->parent = x;
    y->parent = x->parent;
    if (!x->parent)
        m->root = y;
    else if (x == x->parent->right)
        x->parent->right = y;
    else
        x->parent->left = y;
    y->right = x;
    x->parent = y;
}

// Restores the rule that a red node has no red child after z was linked in red. Inserting 1, 2, 3
// in turn leaves 3 red under red 2 with a black sentinel as uncle; 2 turns black, 1 turns red, and
// rotating left at 1 makes 2 the root.
void insert_fixup(tul_map* m, tul_rb_node* z)
{
    while (z->parent && z->parent->color == kRed) {
        // A red parent is not the root, since the root is kept black, so the grandparent exists.
        tul_rb_node* gp = z->parent->parent;
        bool left = z->parent == gp->left;
        tul_rb_node* uncle = left ? gp->right : gp->left;
        // With a red uncle, recolouring is enough at this level, but the grandparent is now red
        // and may clash with its own parent, so the check moves up two levels.
        if (uncle->color == kRed) {
            z->parent->color = kBlack;
            uncle->color = kBlack;
            gp->color = kRed;
            z = gp;
            continue;
        }
        // An inner grandchild is first turned into an outer one; otherwise the rotation at gp
        // would just move the red pair to the other side. z steps down to the old parent, so
        // z->parent is again the node to lift.
        if (left && z == z->parent->right) {
            z = z->parent;
            rotate_left(m, z);
        } else if (!left && z == z->parent->left) {
            z = z->parent;
            rotate_right(m, z);
        }
        z->parent->color = kBlack;
        gp->color = kRed;
        if (left)
            rotate_right(m, gp);
        else
            rotate_left(m, gp);
    }
    // Recolouring may have reached the root and turned it red. The next insert needs it black to
    // be sure that a red parent has a parent.
    m->root->color = kBlack;
}

// The searched key is the first argument of cmp and the stored key the second. A result of 0 is
// the sole test of equality, so cmp has to order keys the same way for the whole life of the tree.
tul_rb_node* find_node(const tul_map* m, const void* key)
{
    tul_rb_node* n = m->root;
    while (n != &m->sentinel) {
        int c = m->cmp(key, n->kv.key);
        if (c == 0)
            return n;
        n = c < 0 ? n->left : n->right;
    }
    return nullptr;
}

tul_rb_node* leftmost(tul_map* m, tul_rb_node* n)
{
    while (n->left != nil(m))
        n = n->left;
    return n;
}

// Smallest node of a non-empty tree, or null for an empty one.
tul_rb_node* first_node(tul_map* m) { return m->root == nil(m) ? nullptr : leftmost(m, m->root); }

// In-order successor, or null after the largest key.
tul_rb_node* successor(tul_map* m, tul_rb_node* n)
{
    // The next key is the smallest one on the right. Without a right subtree it is the first
    // ancestor reached from a left child; from the largest key the climb passes the root and ends
    // on null.
    if (n->right != nil(m))
        return leftmost(m, n->right);
    while (n->parent && n == n->parent->right)
        n = n->parent;
    return n->parent;
}

// x took the place of an unlinked black node; x may be the sentinel, whose
// parent field then points at where it hangs.
void delete_fixup(tul_map* m, tul_rb_node* x)
{
    while (x != m->root && x->color == kBlack) {
        tul_rb_node* p = x->parent;
        // x's side lacks a black node, so the sibling's side holds at least one real node. The
        // sibling is therefore not the sentinel, and this comparison is unambiguous even when x
        // is.
        bool left = x == p->left;
        tul_rb_node* w = left ? p->right : p->left;
        // A red sibling has black children. Rotating it above p gives x a black sibling, which the
        // cases below require, so w must be read again.
        if (w->color == kRed) {
            w->color = kBlack;
            p->color = kRed;
            if (left)
                rotate_left(m, p);
            else
                rotate_right(m, p);
            w = left ? p->right : p->left;
        }
        tul_rb_node* near = left ? w->left : w->right;
        tul_rb_node* far = left ? w->right : w->left;
        // Turning the sibling red shortens its side as well. Both sides of p now match, and the
        // shortage belongs to p; if p is red, the loop ends and the last line blackens it.
        if (near->color == kBlack && far->color == kBlack) {
            w->color = kRed;
            x = p;
            continue;
        }
        // Only the near child is red: rotating it above w puts a red node on the far side, where
        // the final rotation needs it.
        if (far->color == kBlack) {
            near->color = kBlack;
            w->color = kRed;
            if (left)
                rotate_right(m, w);
            else
                rotate_left(m, w);
            w = left ? p->right : p->left;
            far = left ? w->right : w->left;
        }
        // The sibling takes over p's place and colour, while p and the far child turn black. That
        // adds the missing black on x's side and leaves the other side's count as it was.
        w->color = p->color;
        p->color = kBlack;
        far->color = kBlack;
        if (left)
            rotate_left(m, p);
        else
            rotate_right(m, p);
        // Nothing is left to repair; pointing x at the root ends the loop.
        x = m->root;
    }
    x->color = kBlack;
}

// Unlinks z from the tree; when z has two children it takes its successor's
// content and the successor's node is unlinked instead. Returns the node
// that left the tree (its kv is no longer meaningful to the tree).
tul_rb_node* unlink_node(tul_map* m, tul_rb_node* z)
{
    tul_rb_node* y = (z->left == nil(m) || z->right == nil(m)) ? z : leftmost(m, z->right);
    tul_rb_node* x = y->left != nil(m) ? y->left : y->right;
    // Set even when x is the sentinel, because delete_fixup climbs from x through this field.
    x->parent = y->parent;
    if (!y->parent)
        m->root = x;
    else if (y == y->parent->left)
        y->parent->left = x;
    else
        y->parent->right = x;
    // The contents are swapped, not just copied, so that the returned node carries the entry being
    // removed and callers can destroy or hand out its kv.
    if (y != z) {
        tul_pair tmp = z->kv;
        z->kv = y->kv;
        y->kv = tmp;
    }
    // Taking out a red node changes no black count, so only a black one needs repair.
    if (y->color == kBlack)
        delete_fixup(m, x);
    if (m->root == nil(m))
        m->root->parent = nullptr;
    // The shared leaf had a parent just for the repair; clearing it avoids keeping a pointer to a
    // node that may be freed later.
    m->sentinel.parent = nullptr;
    m->count--;
    return y;
}

// Destroys an entry taken out of a container of the given type: the key with
// key_d and the value with val_d, a multimap's values one by one.
void destroy_content(u32 type, tul_destructor key_d, tul_destructor val_d, tul_pair* kv)
{
    if (key_d)
        key_d(kv->key);
    // The vector was made by single_value and belongs to the container, so it is released even
    // when there is no val_d for the values in it.
    if (type == TUL_TYPE_MULTIMAP) {
        tul_vector* values = static_cast<tul_vector*>(kv->value);
        tul_vector_clear(values, val_d);
        tul_vector_delete(values);
    } else if (val_d) {
        val_d(kv->value);
    }
}

void destroy_pair(tul_map* m, tul_pair* kv) { destroy_content(m->type, m->key_d, m->val_d, kv); }

tul_map* new_tree(u32 type, tul_compare cmp, tul_destructor key_d, tul_destructor val_d)
{
    // Zeroed memory already gives a count of 0 and a null sentinel parent.
    tul_map* m = static_cast<tul_map*>(calloc(1, sizeof(tul_map)));
    if (!m)
        return nullptr;
    m->type = type;
    m->cmp = cmp;
    m->key_d = key_d;
    m->val_d = val_d;
    // The sentinel is its own child and black, so code that looks at an uncle's or nephew's colour
    // needs no null checks.
    m->sentinel.left = m->sentinel.right = &m->sentinel;
    m->sentinel.color = kBlack;
    m->root = &m->sentinel;
    return m;
}

// Aborts when memory runs out: callers have already unlinked the entry, and a null result would
// read as an absent key while the entry was lost.
tul_pair* new_pair(const tul_pair& kv)
{
    tul_pair* out = static_cast<tul_pair*>(malloc(sizeof(tul_pair)));
    if (!out)
        abort();
    *out = kv;
    return out;
}

// Adds a node for key, or returns the node already holding an equal key
// (then nothing is stored).
tul_rb_node* insert_node(tul_map* m, void* key, void* value, bool* added)
{
    tul_rb_node* parent = nullptr;
    tul_rb_node* n = m->root;
    // Keeps the sign of the last comparison, which after the descent tells on which side of parent
    // the new node belongs.
    int c = 0;
    *added = false;
    while (n != nil(m)) {
        c = m->cmp(key, n->kv.key);
        if (c == 0)
            return n;
        parent = n;
        n = c < 0 ? n->left : n->right;
    }
    tul_rb_node* z = static_cast<tul_rb_node*>(calloc(1, sizeof(tul_rb_node)));
    if (!z)
        abort();
    z->left = z->right = nil(m);
    z->parent = parent;
    // A red node leaves the black count of each path unchanged, so the one rule that can break is
    // red under red, or a red root.
    z->color = kRed;
    z->kv.key = key;
    z->kv.value = value;
    if (!parent)
        m->root = z;
    else if (c < 0)
        parent->left = z;
    else
        parent->right = z;
    m->count++;
    insert_fixup(m, z);
    *added = true;
    return z;
}

// Starts a multimap key's value list with its first value; later values are appended to the same
// vector.
tul_vector* single_value(tul_map* m, void* value)
{
    tul_vector* values = new_tul_vector(0, m->val_d);
    if (!values)
        abort();
    tul_vector_pushback(values, value);
    return values;
}

// Frees the nodes bottom-up without recursion: a node goes once both of its
// subtrees are gone, and the walk climbs back to its parent.
void free_nodes(tul_map* m)
{
    tul_rb_node* n = m->root;
    while (n != nil(m)) {
        if (n->left != nil(m)) {
            n = n->left;
        } else if (n->right != nil(m)) {
            n = n->right;
        } else {
            tul_rb_node* p = n->parent;
            if (p) {
                // The parent's link is replaced by the sentinel so that the walk, back at the
                // parent, does not descend into the freed node.
                if (p->left == n)
                    p->left = nil(m);
                else
                    p->right = nil(m);
            }
            destroy_pair(m, &n->kv);
            free(n);
            n = p ? p : nil(m);
        }
    }
    m->root = nil(m);
    m->count = 0;
}

// Tree iterator: _current.d is the current node, null at the end.

tul_map* tree_of(tul_iterator* it) { return static_cast<tul_map*>(it->_data); }

tul_rb_node* node_of(tul_iterator* it) { return static_cast<tul_rb_node*>(it->_current.d); }

// Sets the end flag but does not clear it; that is left to tree_rewind.
void tree_move_to(tul_iterator* it, tul_rb_node* n)
{
    it->_current.d = n;
    if (!n)
        it->_flags |= TUL_ITER_END;
}

// A map or multimap yields the pair inside the node, so the pointer is good only while that node
// lives. A multimap key comes up once, with its whole vector as value, unlike in tul_map_foreach.
void* tree_data(tul_iterator* it)
{
    tul_rb_node* n = node_of(it);
    if (!n)
        return nullptr;
    return it->_type == TUL_TYPE_SET ? n->kv.key : &n->kv;
}

// At the end this does nothing. It returns the iterator so that calls can be chained, as hash_next
// does with isend.
tul_iterator* tree_next(tul_iterator* it)
{
    tul_rb_node* n = node_of(it);
    if (!n)
        return it;
    it->_flags &= ~TUL_ITER_BEGIN;
    tree_move_to(it, successor(tree_of(it), n));
    return it;
}

void tree_close(tul_iterator* it) { free(it); }

int flag_end(tul_iterator* it) { return (it->_flags & TUL_ITER_END) != 0; }

int flag_begin(tul_iterator* it) { return (it->_flags & TUL_ITER_BEGIN) != 0; }

// Unlinks the current entry and moves to the next one. A node with two
// children keeps its place and takes its successor's content, so the next
// entry is then the same node.
tul_pair take_current(tul_iterator* it)
{
    tul_map* m = tree_of(it);
    tul_rb_node* n = node_of(it);
    // Has to be found before unlinking, while n still has its old links. With root 2 over 1 and 3,
    // removing 2 moves 3 into the root node and unlinks 3's old node; next would then point to
    // freed memory, so the iterator stays on n.
    tul_rb_node* next = successor(m, n);
    tul_rb_node* gone = unlink_node(m, n);
    tul_pair kv = gone->kv;
    free(gone);
    tree_move_to(it, gone == n ? next : n);
    return kv;
}

// Ownership of the entry passes to the caller: the bare key for a set, otherwise a new pair to be
// freed. The iterator already stands on the following entry, so calling next as well would skip
// one.
void* tree_remove(tul_iterator* it)
{
    if (!node_of(it))
        return nullptr;
    tul_pair kv = take_current(it);
    if (it->_type == TUL_TYPE_SET)
        return kv.key;
    return new_pair(kv);
}

void tree_erase(tul_iterator* it)
{
    if (!node_of(it))
        return;
    tul_pair kv = take_current(it);
    // Runs after the node is freed and the iterator has moved on, using the copied pair.
    destroy_pair(tree_of(it), &kv);
}

void tree_rewind(tul_iterator* it)
{
    // Assigned, not or-ed, which drops an earlier end flag. On an empty tree both the begin and
    // the end flag are then set.
    it->_flags = TUL_ITER_BEGIN;
    tree_move_to(it, first_node(tree_of(it)));
}

// The iterator just borrows the map, which must outlive it. While it is open, take entries out
// through its own erase or remove: deleting through the map can free the node it stands on.
tul_iterator* open_tree(tul_map* m)
{
    tul_iterator* it = static_cast<tul_iterator*>(calloc(1, sizeof(tul_iterator)));
    if (!it)
        return nullptr;
    it->_type = static_cast<u8>(m->type);
    it->_data = m;
    it->data = tree_data;
    it->next = tree_next;
    it->close = tree_close;
    it->isend = flag_end;
    it->isbegin = flag_begin;
    it->erase = tree_erase;
    it->remove = tree_remove;
    it->rewind = tree_rewind;
    tree_rewind(it);
    return it;
}

}  // namespace

tul_map* new_tul_map(tul_compare cmp, tul_destructor key_d, tul_destructor val_d)
{
    return new_tree(TUL_TYPE_MAP, cmp, key_d, val_d);
}

tul_multimap* new_tul_multimap(tul_compare cmp, tul_destructor key_d, tul_destructor val_d)
{
    return new_tree(TUL_TYPE_MULTIMAP, cmp, key_d, val_d);
}

tul_set* new_tul_set(tul_compare cmp, tul_destructor key_d) { return new_tree(TUL_TYPE_SET, cmp, key_d, nullptr); }

int tul_map_insert(tul_map* m, void* key, void* value)
{
    bool added = false;
    bool multi = m->type == TUL_TYPE_MULTIMAP;
    // A multimap stores a null placeholder first, so that a vector is created only if the key
    // turns out to be new.
    tul_rb_node* n = insert_node(m, key, multi ? nullptr : value, &added);
    if (!multi)
        return added ? 0 : 1;
    if (added)
        n->kv.value = single_value(m, value);
    else
        tul_vector_pushback(static_cast<tul_vector*>(n->kv.value), value);
    return added ? 0 : 1;
}

int tul_multimap_insert(tul_multimap* m, void* key, void* value)
{
    // Looked up before the insert, so null means that the given key itself will be stored. A pair
    // found here stays valid, since an existing key adds no node.
    tul_pair* kv = tul_map_at(m, key);
    tul_map_insert(m, key, value);
    // The given key is redundant now; never free the stored one through it.
    if (kv && kv->key != key && m->key_d)
        m->key_d(key);
    return 0;
}

int tul_set_insert(tul_set* set, void* key) { return tul_map_insert(set, key, nullptr); }

// A map entry whose value is null gives the same result as an absent key; tul_map_at tells them
// apart.
void* tul_map_find(const tul_map* m, const void* key)
{
    tul_rb_node* n = find_node(m, key);
    if (!n)
        return nullptr;
    return m->type == TUL_TYPE_SET ? n->kv.key : n->kv.value;
}

void* tul_multimap_find(const tul_multimap* m, const void* key) { return tul_map_find(m, key); }

int tul_set_exists(const tul_set* set, const void* key) { return find_node(set, key) ? 1 : 0; }

// The pair is the one inside the node. Its value may be replaced, but changing the key to one that
// sorts differently would break later searches.
tul_pair* tul_map_at(const tul_map* m, const void* key)
{
    tul_rb_node* n = find_node(m, key);
    return n ? &n->kv : nullptr;
}

// The given key is last read by the search, before anything is destroyed, so it may be the stored
// key itself.
int tul_map_delete(tul_map* m, const void* key)
{
    tul_rb_node* n = find_node(m, key);
    if (!n)
        return 2;
    tul_rb_node* gone = unlink_node(m, n);
    destroy_pair(m, &gone->kv);
    free(gone);
    return 0;
}

int tul_multimap_delete(tul_multimap* m, const void* key) { return tul_map_delete(m, key); }

int tul_set_delete(tul_set* set, const void* key) { return tul_map_delete(set, key); }

tul_pair* tul_map_remove(tul_map* m, const void* key)
{
    tul_rb_node* n = find_node(m, key);
    if (!n)
        return nullptr;
    tul_rb_node* gone = unlink_node(m, n);
    // For a multimap the value handed over is the whole vector, which the caller now has to
    // release too.
    tul_pair* out = new_pair(gone->kv);
    free(gone);
    return out;
}

tul_pair* tul_multimap_remove(tul_multimap* m, const void* key) { return tul_map_remove(m, key); }

void* tul_set_remove(tul_set* set, const void* key)
{
    tul_rb_node* n = find_node(set, key);
    if (!n)
        return nullptr;
    tul_rb_node* gone = unlink_node(set, n);
    void* stored = gone->kv.key;
    free(gone);
    return stored;
}

// Counts nodes, so a multimap reports its distinct keys and not its values.
size_t tul_map_size(const tul_map* m) { return m->count; }

size_t tul_set_size(const tul_set* set) { return set->count; }

void tul_map_clear(tul_map* m) { free_nodes(m); }

void tul_multimap_clear(tul_multimap* m) { free_nodes(m); }

void tul_set_clear(tul_set* set) { free_nodes(set); }

// Null is accepted; tul_hashmap_clear relies on this for buckets that hold no tree.
void tul_map_destroy(tul_map* m)
{
    if (!m)
        return;
    free_nodes(m);
    free(m);
}

void tul_multimap_destroy(tul_multimap* m) { tul_map_destroy(m); }

void tul_set_destroy(tul_set* set) { tul_map_destroy(set); }

void tul_map_foreach(tul_map* m, tul_foreach fn, void* ctx)
{
    // The successor is read after fn returns, so fn must not delete entries from the map.
    for (tul_rb_node* n = first_node(m); n; n = successor(m, n)) {
        if (m->type == TUL_TYPE_SET) {
            fn(n->kv.key, ctx);
        } else if (m->type == TUL_TYPE_MULTIMAP) {
            tul_vector* values = static_cast<tul_vector*>(n->kv.value);
            for (int i = 0; i < tul_vector_size(values); i++) {
                // This pair lives on the stack for one call, so fn must not keep its address.
                tul_pair one = {n->kv.key, tul_vector_at(values, i)};
                fn(&one, ctx);
            }
        } else {
            fn(&n->kv, ctx);
        }
    }
}

void tul_multimap_foreach(tul_multimap* m, tul_foreach fn, void* ctx) { tul_map_foreach(m, fn, ctx); }

void tul_set_foreach(tul_set* set, tul_foreach fn, void* ctx) { tul_map_foreach(set, fn, ctx); }

tul_iterator* tul_map_open(tul_map* m) { return open_tree(m); }

tul_iterator* tul_multimap_open(tul_multimap* m) { return open_tree(m); }

tul_iterator* tul_set_open(tul_set* set) { return open_tree(set); }

// Hash maps.

namespace {

tul_hash_bucket* bucket_at(const tul_hashmap* h, int i)
{
    return static_cast<tul_hash_bucket*>(tul_vector_at(h->buckets, i));
}

// With 4 buckets, a hash of 10 selects bucket 2. Keys that cmp calls equal must hash alike, or
// they land in different trees and are not recognised as equal.
tul_hash_bucket* bucket_for(const tul_hashmap* h, const void* key)
{
    size_t n = static_cast<size_t>(tul_vector_size(h->buckets));
    return bucket_at(h, static_cast<int>(h->hash(key) % n));
}

tul_hashmap* new_hash(u32 type, size_t bucket_count, tul_hash_function hash, tul_compare cmp, tul_destructor key_d,
                      tul_destructor val_d)
{
    // A count of 0 would leave no bucket to hash into.
    if (bucket_count == 0)
        bucket_count = 1;
    // Buckets are indexed by int, so a larger count could not be addressed.
    if (bucket_count > static_cast<size_t>(INT_MAX))
        return nullptr;
    tul_hashmap* h = static_cast<tul_hashmap*>(calloc(1, sizeof(tul_hashmap)));
    if (!h)
        return nullptr;
    h->type = type;
    h->hash = hash;
    h->cmp = cmp;
    h->key_d = key_d;
    h->val_d = val_d;
    // The vector's destructor covers the bucket blocks alone; the trees hanging from them have to
    // be destroyed separately.
    h->buckets = new_tul_vector(static_cast<int>(bucket_count), free);
    if (!h->buckets) {
        free(h);
        return nullptr;
    }
    // Each bucket exists from the start, so lookups need to check only _map. The number of buckets
    // stays fixed, and a crowded bucket just grows a deeper tree.
    for (size_t i = 0; i < bucket_count; i++) {
        tul_hash_bucket* b = static_cast<tul_hash_bucket*>(calloc(1, sizeof(tul_hash_bucket)));
        if (!b) {
            tul_vector_destroy(h->buckets);
            free(h);
            return nullptr;
        }
        tul_vector_pushback(h->buckets, b);
    }
    return h;
}

// Called when inserting only; lookups and deletions treat a missing tree as an absent key.
tul_map* bucket_tree(tul_hashmap* h, tul_hash_bucket* b)
{
    if (!b->_map) {
        b->_map = new_tree(h->type, h->cmp, h->key_d, h->val_d);
        if (!b->_map)
            abort();
    }
    return b->_map;
}

// A bucket tree left empty is freed so that the bucket reads as unused.
void drop_if_empty(tul_hash_bucket* b)
{
    if (b->_map && b->_map->count == 0) {
        tul_map_destroy(b->_map);
        b->_map = nullptr;
    }
}

int hash_insert(tul_hashmap* h, void* key, void* value, int (*tree_insert)(tul_map*, void*, void*))
{
    tul_map* t = bucket_tree(h, bucket_for(h, key));
    size_t before = t->count;
    int rc = tree_insert(t, key, value);
    // The growth of the tree is measured because rc cannot show it: tul_multimap_insert returns 0
    // for old and new keys alike.
    h->count += t->count - before;
    return rc;
}

// Hash map iterator: _current.index is the current bucket, _current.d an
// iterator over that bucket's tree (null at the end).

tul_hashmap* hash_of(tul_iterator* it) { return static_cast<tul_hashmap*>(it->_data); }

tul_iterator* inner_of(tul_iterator* it) { return static_cast<tul_iterator*>(it->_current.d); }

void close_inner(tul_iterator* it)
{
    tul_iterator* inner = inner_of(it);
    if (inner)
        inner->close(inner);
    it->_current.d = nullptr;
}

// Moves to the first entry of the first non-empty bucket from index i on.
void hash_seek(tul_iterator* it, int i)
{
    // The old inner iterator goes first, so on reaching the end _current.d is already null.
    close_inner(it);
    tul_hashmap* h = hash_of(it);
    int n = tul_vector_size(h->buckets);
    for (; i < n; i++) {
        tul_map* t = bucket_at(h, i)->_map;
        if (t && t->count) {
            it->_current.index = i;
            it->_current.d = open_tree(t);
            // A null inner iterator means the end, so a failed allocation would look like a
            // finished walk and hide the remaining entries.
            if (!it->_current.d)
                abort();
            return;
        }
    }
    it->_current.index = n;
    it->_flags |= TUL_ITER_END;
}

void* hash_data(tul_iterator* it)
{
    tul_iterator* inner = inner_of(it);
    return inner ? inner->data(inner) : nullptr;
}

// Entries come in bucket order and sorted within each bucket, so the walk as a whole is not in key
// order.
tul_iterator* hash_next(tul_iterator* it)
{
    tul_iterator* inner = inner_of(it);
    if (!inner)
        return it;
    it->_flags &= ~TUL_ITER_BEGIN;
    if (inner->next(inner)->isend(inner))
        hash_seek(it, it->_current.index + 1);
    return it;
}

void hash_close(tul_iterator* it)
{
    close_inner(it);
    free(it);
}

void* hash_remove(tul_iterator* it)
{
    tul_iterator* inner = inner_of(it);
    if (!inner)
        return nullptr;
    tul_hashmap* h = hash_of(it);
    void* out = inner->remove(inner);
    // The inner iterator lowers just its own tree's count, so the total is adjusted here.
    h->count--;
    if (inner->isend(inner)) {
        // The inner iterator must be closed before its tree may be freed. Its end does not mean an
        // empty tree: removing the largest of several keys also gets here, and drop_if_empty then
        // keeps the tree.
        close_inner(it);
        drop_if_empty(bucket_at(h, it->_current.index));
        hash_seek(it, it->_current.index + 1);
    }
    return out;
}

void hash_erase(tul_iterator* it)
{
    // A hash map's trees are maps or multimaps, not sets, so the removed item is a pair and not a
    // bare key.
    tul_pair* kv = static_cast<tul_pair*>(hash_remove(it));
    if (!kv)
        return;
    tul_hashmap* h = hash_of(it);
    destroy_content(h->type, h->key_d, h->val_d, kv);
    free(kv);
}

void hash_rewind(tul_iterator* it)
{
    it->_flags = TUL_ITER_BEGIN;
    hash_seek(it, 0);
}

}  // namespace

tul_hashmap* new_tul_hashmap(size_t bucket_count, tul_hash_function hash, tul_compare cmp, tul_destructor key_d,
                             tul_destructor val_d)
{
    return new_hash(TUL_TYPE_MAP, bucket_count, hash, cmp, key_d, val_d);
}

tul_hashmultimap* new_tul_hashmultimap(size_t bucket_count, tul_hash_function hash, tul_compare cmp,
                                       tul_destructor key_d, tul_destructor val_d)
{
    return new_hash(TUL_TYPE_MULTIMAP, bucket_count, hash, cmp, key_d, val_d);
}

int tul_hashmap_insert(tul_hashmap* h, void* key, void* value) { return hash_insert(h, key, value, tul_map_insert); }

// A missing tree and a missing key both give 2, and neither touches the count.
int tul_hashmap_delete(tul_hashmap* h, const void* key)
{
    tul_hash_bucket* b = bucket_for(h, key);
    if (!b->_map || tul_map_delete(b->_map, key) != 0)
        return 2;
    h->count--;
    drop_if_empty(b);
    return 0;
}

tul_pair* tul_hashmap_remove(tul_hashmap* h, const void* key)
{
    tul_hash_bucket* b = bucket_for(h, key);
    if (!b->_map)
        return nullptr;
    tul_pair* kv = tul_map_remove(b->_map, key);
    if (kv) {
        h->count--;
        drop_if_empty(b);
    }
    return kv;
}

void* tul_hashmap_find(const tul_hashmap* h, const void* key)
{
    tul_hash_bucket* b = bucket_for(h, key);
    return b->_map ? tul_map_find(b->_map, key) : nullptr;
}

void tul_hashmap_foreach(tul_hashmap* h, tul_foreach fn, void* ctx)
{
    for (int i = 0; i < tul_vector_size(h->buckets); i++) {
        tul_map* t = bucket_at(h, i)->_map;
        if (t)
            tul_map_foreach(t, fn, ctx);
    }
}

// Destroys the trees but keeps the buckets, so the hash map can be used again.
void tul_hashmap_clear(tul_hashmap* h)
{
    for (int i = 0; i < tul_vector_size(h->buckets); i++) {
        tul_hash_bucket* b = bucket_at(h, i);
        tul_map_destroy(b->_map);
        b->_map = nullptr;
    }
    h->count = 0;
}

void tul_hashmap_destroy(tul_hashmap* h)
{
    if (!h)
        return;
    // Must come before the vector is destroyed, since the buckets hold the only pointers to the
    // trees.
    tul_hashmap_clear(h);
    tul_vector_destroy(h->buckets);
    free(h);
}

tul_iterator* tul_hashmap_open(tul_hashmap* h)
{
    tul_iterator* it = static_cast<tul_iterator*>(calloc(1, sizeof(tul_iterator)));
    if (!it)
        return nullptr;
    it->_type = static_cast<u8>(h->type);
    it->_data = h;
    it->data = hash_data;
    it->next = hash_next;
    it->close = hash_close;
    it->isend = flag_end;
    it->isbegin = flag_begin;
    it->erase = hash_erase;
    it->remove = hash_remove;
    it->rewind = hash_rewind;
    hash_rewind(it);
    return it;
}

int tul_hashmultimap_insert(tul_hashmultimap* h, void* key, void* value)
{
    // Passing tul_multimap_insert, not tul_map_insert, makes a repeated key be destroyed with
    // key_d.
    return hash_insert(h, key, value, tul_multimap_insert);
}

int tul_hashmultimap_delete(tul_hashmultimap* h, const void* key) { return tul_hashmap_delete(h, key); }

tul_pair* tul_hashmultimap_remove(tul_hashmultimap* h, const void* key) { return tul_hashmap_remove(h, key); }

void* tul_hashmultimap_find(const tul_hashmultimap* h, const void* key) { return tul_hashmap_find(h, key); }

void tul_hashmultimap_foreach(tul_hashmultimap* h, tul_foreach fn, void* ctx) { tul_hashmap_foreach(h, fn, ctx); }

void tul_hashmultimap_clear(tul_hashmultimap* h) { tul_hashmap_clear(h); }

void tul_hashmultimap_destroy(tul_hashmultimap* h) { tul_hashmap_destroy(h); }

tul_iterator* tul_hashmultimap_open(tul_hashmultimap* h) { return tul_hashmap_open(h); }
