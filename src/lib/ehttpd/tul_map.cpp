#include "tul_map.h"

#include <cstdlib>

namespace {

const u32 kRed = 0;
const u32 kBlack = 1;

tul_rb_node* nil(tul_map* m) { return &m->sentinel; }

void rotate_left(tul_map* m, tul_rb_node* x)
{
    tul_rb_node* y = x->right;
    x->right = y->left;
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

void insert_fixup(tul_map* m, tul_rb_node* z)
{
    while (z->parent && z->parent->color == kRed) {
        tul_rb_node* gp = z->parent->parent;
        bool left = z->parent == gp->left;
        tul_rb_node* uncle = left ? gp->right : gp->left;
        if (uncle->color == kRed) {
            z->parent->color = kBlack;
            uncle->color = kBlack;
            gp->color = kRed;
            z = gp;
            continue;
        }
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
    m->root->color = kBlack;
}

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

// x took the place of an unlinked black node; x may be the sentinel, whose
// parent field then points at where it hangs.
void delete_fixup(tul_map* m, tul_rb_node* x)
{
    while (x != m->root && x->color == kBlack) {
        tul_rb_node* p = x->parent;
        bool left = x == p->left;
        tul_rb_node* w = left ? p->right : p->left;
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
        if (near->color == kBlack && far->color == kBlack) {
            w->color = kRed;
            x = p;
            continue;
        }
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
        w->color = p->color;
        p->color = kBlack;
        far->color = kBlack;
        if (left)
            rotate_left(m, p);
        else
            rotate_right(m, p);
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
    x->parent = y->parent;
    if (!y->parent)
        m->root = x;
    else if (y == y->parent->left)
        y->parent->left = x;
    else
        y->parent->right = x;
    if (y != z) {
        tul_pair tmp = z->kv;
        z->kv = y->kv;
        y->kv = tmp;
    }
    if (y->color == kBlack)
        delete_fixup(m, x);
    if (m->root == nil(m))
        m->root->parent = nullptr;
    m->sentinel.parent = nullptr;
    m->count--;
    return y;
}

void destroy_pair(tul_map* m, tul_pair* kv)
{
    if (m->key_d)
        m->key_d(kv->key);
    if (m->val_d)
        m->val_d(kv->value);
}

}  // namespace

tul_map* new_tul_map(tul_compare cmp, tul_destructor key_d, tul_destructor val_d)
{
    tul_map* m = static_cast<tul_map*>(calloc(1, sizeof(tul_map)));
    if (!m)
        return nullptr;
    m->type = 2;
    m->cmp = cmp;
    m->key_d = key_d;
    m->val_d = val_d;
    m->sentinel.left = m->sentinel.right = &m->sentinel;
    m->sentinel.color = kBlack;
    m->root = &m->sentinel;
    return m;
}

int tul_map_insert(tul_map* m, void* key, void* value)
{
    tul_rb_node* parent = nullptr;
    tul_rb_node* n = m->root;
    int c = 0;
    while (n != nil(m)) {
        c = m->cmp(key, n->kv.key);
        if (c == 0)
            return 1;
        parent = n;
        n = c < 0 ? n->left : n->right;
    }
    tul_rb_node* z = static_cast<tul_rb_node*>(calloc(1, sizeof(tul_rb_node)));
    if (!z)
        abort();
    z->left = z->right = nil(m);
    z->parent = parent;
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
    return 0;
}

void* tul_map_find(const tul_map* m, const void* key)
{
    tul_rb_node* n = find_node(m, key);
    return n ? n->kv.value : nullptr;
}

tul_pair* tul_map_at(const tul_map* m, const void* key)
{
    tul_rb_node* n = find_node(m, key);
    return n ? &n->kv : nullptr;
}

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

tul_pair* tul_map_remove(tul_map* m, const void* key)
{
    tul_rb_node* n = find_node(m, key);
    if (!n)
        return nullptr;
    tul_pair* out = static_cast<tul_pair*>(malloc(sizeof(tul_pair)));
    if (!out)
        abort();
    tul_rb_node* gone = unlink_node(m, n);
    *out = gone->kv;
    free(gone);
    return out;
}

size_t tul_map_size(const tul_map* m) { return m->count; }

void tul_map_clear(tul_map* m)
{
    // Bottom-up without recursion: free a leaf, then climb to its parent.
    tul_rb_node* n = m->root;
    while (n != nil(m)) {
        if (n->left != nil(m)) {
            n = n->left;
        } else if (n->right != nil(m)) {
            n = n->right;
        } else {
            tul_rb_node* p = n->parent;
            if (p) {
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

void tul_map_destroy(tul_map* m)
{
    if (!m)
        return;
    tul_map_clear(m);
    free(m);
}

void tul_map_foreach(tul_map* m, tul_foreach fn, void* ctx)
{
    if (m->root == nil(m))
        return;
    tul_rb_node* n = leftmost(m, m->root);
    while (n) {
        fn(&n->kv, ctx);
        if (n->right != nil(m)) {
            n = leftmost(m, n->right);
        } else {
            while (n->parent && n == n->parent->right)
                n = n->parent;
            n = n->parent;
        }
    }
}
