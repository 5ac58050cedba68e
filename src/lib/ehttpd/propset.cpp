/*
 * Keeps sets of named, typed values and copies, compares, updates and merges them. A set is a
 * vector of members in strcmp order of their keys, each key once, and searches, inserts, merges
 * and comparisons rely on that order. A value may hold an array or another set, so copying,
 * freeing and comparing recurse down the tree. Functions given a const member copy it, while
 * ps_add and the fast variants take over the caller's storage when they succeed.
 */
#include "propset.h"

#include <cstdlib>
#include <cstring>

#include "tul_string.h"

namespace {

u32 base_type(u32 type) { return type & ~PS_FLAG_MASK; }

// Arrays are left out because their data is a value_array_t, and prepacked values because they are
// handled as flat bytes.
bool is_nested_set(u32 type)
{
    if (type & (PS_ARRAY | PS_PREPACKED))
        return false;
    u32 t = base_type(type);
    return t == PS_TYPE_PROPERTY_SET || (t >= PS_TYPE_OBJECT && t <= PS_TYPE_I18NFS);
}

// Types that count as the same for updates: ownership of the storage is not
// part of the type.
bool same_type(u32 a, u32 b) { return (a & ~PS_BORROWED) == (b & ~PS_BORROWED); }

// malloc(0) may return null without having failed; asking for at least one byte makes null mean
// failure alone.
void* checked_malloc(size_t n)
{
    void* p = malloc(n ? n : 1);
    if (!p)
        abort();
    return p;
}

void value_free_cb(void* v) { value_free(static_cast<property_value_t*>(v)); }
void kv_free_cb(void* kv) { kv_free(static_cast<key_value_t*>(kv)); }

// Position of key, or of the first larger key (*found false).
int find_position(const propertyset_t* set, const char* key, bool* found)
{
    // For keys a, c, e and the key d, lo becomes 2 after comparing with c, hi drops to 1 after e,
    // and the answer is 2, where d belongs.
    int lo = 0;
    int hi = tul_vector_size(set->_properties) - 1;
    while (lo <= hi) {
        int mid = lo + (hi - lo) / 2;
        int c = strcmp(key, static_cast<key_value_t*>(tul_vector_at(set->_properties, mid))->key);
        if (c == 0) {
            *found = true;
            return mid;
        }
        if (c < 0)
            hi = mid - 1;
        else
            lo = mid + 1;
    }
    *found = false;
    return lo;
}

// Walks the members in key order: the index of an equal key, or of the
// first larger one (*found false).
int walk_position(const propertyset_t* set, const char* key, bool* found)
{
    // Gives the same index as find_position; when every key is smaller it is n, the place to
    // append.
    int n = ps_getcount(set);
    for (int i = 0; i < n; i++) {
        int c = strcmp(key, ps_at(set, i)->key);
        if (c <= 0) {
            *found = c == 0;
            return i;
        }
    }
    *found = false;
    return n;
}

bool has_storage(const key_value_t* kv) { return kv && kv->data && kv->data->data; }

void replace_value(key_value_t* dest, const key_value_t* src)
{
    // Copies before freeing, so src may be dest itself or lie inside the value being replaced.
    // dest keeps its key and flags.
    property_value_t* copy = value_copy(src->data);
    value_free(dest->data);
    dest->data = copy;
}

}  // namespace

int is_valid_type(u32 type)
{
    u32 t = base_type(type);
    return (t >= PS_TYPE_BOOLEAN && t <= PS_TYPE_I18NFS) || t == PS_TYPE_TIME;
}

int is_valid_key(const char* key)
{
    auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
    // An empty key fails here, as its first character is the terminator. Digits and spaces may
    // only follow: "a 1" passes, "1a" does not.
    if (!key || !(letter(key[0]) || key[0] == '_'))
        return 0;
    for (const char* p = key + 1; *p; p++) {
        if (!(letter(*p) || (*p >= '0' && *p <= '9') || *p == '_' || *p == ' '))
            return 0;
    }
    return 1;
}

// Works on copies, so the caller keeps key and data. The type must match what data points to: size
// plain bytes, a value_array_t or a propertyset_t.
key_value_t* new_kv(const char* key, u32 flags, u32 type, u32 size, const void* data)
{
    if (!is_valid_type(type))
        return nullptr;
    property_value_t given = {size, type, const_cast<void*>(data)};
    key_value_t* kv = static_cast<key_value_t*>(checked_malloc(sizeof(key_value_t)));
    kv->flags = flags;
    kv->key = my_strdup(key);
    kv->data = value_copy(&given);
    return kv;
}

// Takes key and data as they are, and kv_free later releases both; PS_BORROWED in type spares data
// but not key. With an invalid type nothing is taken and the caller still owns both.
key_value_t* new_kv_assign(char* key, u32 flags, u32 type, u32 size, void* data)
{
    if (!is_valid_type(type))
        return nullptr;
    key_value_t* kv = static_cast<key_value_t*>(checked_malloc(sizeof(key_value_t)));
    kv->flags = flags;
    kv->key = key;
    kv->data = static_cast<property_value_t*>(checked_malloc(sizeof(property_value_t)));
    kv->data->size = size;
    kv->data->type = type;
    kv->data->data = data;
    return kv;
}

value_array_t* new_val_array(int capacity, u32 element_type)
{
    value_array_t* a = static_cast<value_array_t*>(checked_malloc(sizeof(value_array_t)));
    a->type = element_type;
    a->val_array = new_tul_vector(capacity, value_free_cb);
    return a;
}

propertyset_t* new_ps(int capacity)
{
    propertyset_t* set = static_cast<propertyset_t*>(checked_malloc(sizeof(propertyset_t)));
    set->_properties = new_tul_vector(capacity, kv_free_cb);
    return set;
}

// Picks the release by the same tests as value_copy picks the copy, and the two must agree on what
// data is. A borrowed value loses only its property_value_t.
void value_free(property_value_t* v)
{
    if (!v)
        return;
    if (!(v->type & PS_BORROWED)) {
        if (v->type & PS_ARRAY && !(v->type & PS_PREPACKED))
            val_array_free(static_cast<value_array_t*>(v->data));
        else if (is_nested_set(v->type))
            ps_free(static_cast<propertyset_t*>(v->data));
        else
            free(v->data);
    }
    free(v);
}

void val_array_free(value_array_t* a)
{
    if (!a)
        return;
    tul_vector_clear(a->val_array, value_free_cb);
    tul_vector_delete(a->val_array);
    free(a);
}

void kv_free(key_value_t* kv)
{
    if (!kv)
        return;
    value_free(kv->data);
    free(kv->key);
    free(kv);
}

void ps_free(propertyset_t* set)
{
    if (!set)
        return;
    tul_vector_clear(set->_properties, kv_free_cb);
    tul_vector_delete(set->_properties);
    free(set);
}

// The copy shares the vector itself, so a member added through one set shows in the other. Release
// it with ps_shallow_free: ps_free would free the members under the original.
propertyset_t* ps_shallow_copy(const propertyset_t* set)
{
    propertyset_t* c = static_cast<propertyset_t*>(checked_malloc(sizeof(propertyset_t)));
    c->_properties = set->_properties;
    return c;
}

void ps_shallow_free(propertyset_t* set) { free(set); }

property_value_t* value_copy(const property_value_t* v)
{
    if (!v)
        return nullptr;
    property_value_t* c = static_cast<property_value_t*>(checked_malloc(sizeof(property_value_t)));
    c->size = v->size;
    c->type = v->type & ~PS_BORROWED;  // the copy owns its storage
    if (!v->data)
        c->data = nullptr;
    else if (v->type & PS_ARRAY && !(v->type & PS_PREPACKED))
        c->data = val_array_copy(static_cast<const value_array_t*>(v->data));
    else if (is_nested_set(v->type))
        c->data = ps_copy(static_cast<const propertyset_t*>(v->data));
    else {
        // For a string, size must include the terminator, because value_compare runs strcmp on
        // these bytes. Size 0 gets a one-byte block and copies nothing.
        c->data = checked_malloc(v->size);
        memcpy(c->data, v->data, v->size);
    }
    return c;
}

key_value_t* kv_copy(const key_value_t* kv)
{
    if (!kv)
        return nullptr;
    key_value_t* c = static_cast<key_value_t*>(checked_malloc(sizeof(key_value_t)));
    c->flags = kv->flags;
    c->key = my_strdup(kv->key);
    c->data = value_copy(kv->data);
    return c;
}

value_array_t* val_array_copy(const value_array_t* a)
{
    if (!a)
        return nullptr;
    int n = tul_vector_size(a->val_array);
    value_array_t* c = new_val_array(n, a->type);
    for (int i = 0; i < n; i++)
        tul_vector_pushback(c->val_array, value_copy(static_cast<property_value_t*>(tul_vector_at(a->val_array, i))));
    return c;
}

propertyset_t* ps_copy(const propertyset_t* set)
{
    if (!set)
        return nullptr;
    int n = ps_getcount(set);
    propertyset_t* c = new_ps(n);
    // The source is already in key order, so appending keeps the copy sorted.
    for (int i = 0; i < n; i++)
        tul_vector_pushback(c->_properties, kv_copy(ps_at(set, i)));
    return c;
}

// On PS_OK the set owns kv; after PS_NULL_MEMBER or PS_EXISTS the caller still does.
int ps_add(propertyset_t* set, key_value_t* kv)
{
    if (!has_storage(kv))
        return PS_NULL_MEMBER;
    bool found;
    int at = find_position(set, kv->key, &found);
    if (found)
        return PS_EXISTS;
    tul_vector_insert(set->_properties, kv, at);
    return PS_OK;
}

key_value_t* ps_lookup(const propertyset_t* set, const char* key)
{
    bool found;
    int at = find_position(set, key, &found);
    return found ? ps_at(set, at) : nullptr;
}

key_value_t* ps_at(const propertyset_t* set, int index)
{
    return static_cast<key_value_t*>(tul_vector_at(set->_properties, index));
}

int ps_getcount(const propertyset_t* set) { return tul_vector_size(set->_properties); }

int ps_delete(propertyset_t* set, const char* key)
{
    key_value_t* kv = ps_remove(set, key);
    if (!kv)
        return PS_ABSENT;
    kv_free(kv);
    return PS_OK;
}

// The member passes to the caller, who must release it with kv_free, as ps_delete does.
key_value_t* ps_remove(propertyset_t* set, const char* key)
{
    bool found;
    int at = find_position(set, key, &found);
    return found ? static_cast<key_value_t*>(tul_vector_remove(set->_properties, at)) : nullptr;
}

int kv_update(key_value_t* dest, const key_value_t* src)
{
    if (!same_type(dest->data->type, src->data->type))
        return PS_TYPE_MISMATCH;
    replace_value(dest, src);
    return PS_OK;
}

int kv_check_update(key_value_t* dest, const key_value_t* src)
{
    if (!same_type(dest->data->type, src->data->type))
        return PS_TYPE_MISMATCH;
    // value_compare also gives 0 for types it cannot compare, so such a value is replaced and
    // reported as PS_OK even when its content is the same.
    if (value_compare(dest->data, src->data))
        return PS_UNCHANGED;
    replace_value(dest, src);
    return PS_OK;
}

// Moves the value instead of copying it, so PS_BORROWED stays with it. Unlike kv_update, it takes
// over the flags too.
int kv_update_fast(key_value_t* dest, key_value_t** src)
{
    key_value_t* s = *src;
    if (!same_type(dest->data->type, s->data->type))
        return PS_TYPE_MISMATCH;
    value_free(dest->data);
    dest->data = s->data;
    dest->flags = s->flags;
    free(s->key);
    free(s);
    *src = nullptr;
    return PS_OK;
}

// A new key gets a full copy of kv, flags included, while an existing member gets only the value.
int ps_update(propertyset_t* set, const key_value_t* kv)
{
    if (!has_storage(kv))
        return PS_NULL_MEMBER;
    bool found;
    int at = walk_position(set, kv->key, &found);
    if (found)
        return kv_update(ps_at(set, at), kv);
    tul_vector_insert(set->_properties, kv_copy(kv), at);
    return PS_OK;
}

int ps_check_update(propertyset_t* set, const key_value_t* kv)
{
    if (!has_storage(kv))
        return PS_NULL_MEMBER;
    bool found;
    int at = walk_position(set, kv->key, &found);
    if (found)
        return kv_check_update(ps_at(set, at), kv);
    tul_vector_insert(set->_properties, kv_copy(kv), at);
    return PS_OK;
}

int ps_update_fast(propertyset_t* set, key_value_t** kv)
{
    if (!kv || !has_storage(*kv))
        return PS_NULL_MEMBER;
    bool found;
    int at = walk_position(set, (*kv)->key, &found);
    if (found)
        return kv_update_fast(ps_at(set, at), kv);  // on a mismatch the caller keeps *kv
    tul_vector_insert(set->_properties, *kv, at);
    *kv = nullptr;
    return PS_OK;
}

namespace {

// Walks dest and source together in key order; calls on_equal for equal
// keys and inserts a copy (through on_insert) of every other source member.
template <class Equal, class Insert>
void merge_walk(propertyset_t* dest, const propertyset_t* source, Equal on_equal, Insert on_insert)
{
    // Neither index goes back, since both sets are sorted. For dest a, c and source b, c: b stops
    // at c and goes in at 1, i becomes 2, and c then meets c there.
    int i = 0;
    int n = ps_getcount(source);
    for (int j = 0; j < n; j++) {
        const key_value_t* s = ps_at(source, j);
        // Stands for no match when dest is used up and the loop below compares nothing.
        int c = 1;
        while (i < ps_getcount(dest) && (c = strcmp(ps_at(dest, i)->key, s->key)) < 0)
            i++;
        if (i < ps_getcount(dest) && c == 0) {
            on_equal(ps_at(dest, i), s);
        } else {
            key_value_t* copy = kv_copy(s);
            on_insert(copy);
            tul_vector_insert(dest->_properties, copy, i);
        }
        i++;
    }
}

}  // namespace

// A member whose type differs keeps its old value, and the result is PS_OK even then.
int ps_merge(propertyset_t* dest, const propertyset_t* source)
{
    merge_walk(
        dest, source, [](key_value_t* d, const key_value_t* s) { kv_update(d, s); }, [](key_value_t*) {});
    return PS_OK;
}

// Clears clear_flag on each dest member that source names, even when its value stayed the same or
// the types differ.
int ps_merge_internal(propertyset_t* dest, const propertyset_t* source, u32 clear_flag)
{
    bool mismatch = false;
    bool changed = false;
    merge_walk(
        dest, source,
        [&](key_value_t* d, const key_value_t* s) {
            int r = kv_check_update(d, s);
            if (r == PS_TYPE_MISMATCH)
                mismatch = true;
            else if (r == PS_OK)
                changed = true;
            d->flags &= ~clear_flag;
        },
        [&](key_value_t* inserted) {
            inserted->flags &= ~clear_flag;
            changed = true;
        });
    // A mismatch outranks a change: the result is PS_NULL_MEMBER, though the other members have
    // been merged and stay so.
    if (mismatch)
        return PS_NULL_MEMBER;
    return changed ? PS_OK : PS_UNCHANGED;
}

// Moves the members over one by one. source must be another set than dest, since the loop runs
// until source is empty and would never drain a set it refills.
int ps_merge_fast(propertyset_t* dest, propertyset_t** source)
{
    propertyset_t* src = *source;
    while (ps_getcount(src) > 0) {
        key_value_t* s = static_cast<key_value_t*>(tul_vector_popfront(src->_properties));
        bool found;
        int at = find_position(dest, s->key, &found);
        // On success kv_update_fast has consumed s; on a type mismatch s is still owned here and
        // is dropped, and dest keeps its value.
        if (!found)
            tul_vector_insert(dest->_properties, s, at);
        else if (kv_update_fast(ps_at(dest, at), &s) != PS_OK)
            kv_free(s);
    }
    ps_free(src);
    *source = nullptr;
    return PS_OK;
}

// Returns 1 only when the values are found equal. 0 means different or not comparable, so a value
// of an unhandled type does not even equal itself.
int value_compare(const property_value_t* a, const property_value_t* b)
{
    if (!a || !b || !a->data || !b->data || !same_type(a->type, b->type) || (a->type & PS_PREPACKED))
        return 0;
    if (a->type & PS_ARRAY) {
        u32 t = base_type(a->type);
        if (t != PS_TYPE_INT32 && t != PS_TYPE_UINT32 && t != PS_TYPE_STRING && t != PS_TYPE_PROPERTY_SET)
            return 0;
        const value_array_t* x = static_cast<const value_array_t*>(a->data);
        const value_array_t* y = static_cast<const value_array_t*>(b->data);
        int n = tul_vector_size(x->val_array);
        if (n != tul_vector_size(y->val_array))
            return 0;
        for (int i = 0; i < n; i++) {
            if (!value_compare(static_cast<property_value_t*>(tul_vector_at(x->val_array, i)),
                               static_cast<property_value_t*>(tul_vector_at(y->val_array, i))))
                return 0;
        }
        return 1;
    }
    switch (base_type(a->type)) {
    case PS_TYPE_INT32:
    case PS_TYPE_UINT32:
        return *static_cast<const u32*>(a->data) == *static_cast<const u32*>(b->data);
    case PS_TYPE_STRING:
        return strcmp(static_cast<const char*>(a->data), static_cast<const char*>(b->data)) == 0;
    case PS_TYPE_PROPERTY_SET:
        return ps_compare(static_cast<const propertyset_t*>(a->data), static_cast<const propertyset_t*>(b->data));
    default:
        return 0;
    }
}

int kv_compare(const key_value_t* a, const key_value_t* b)
{
    if (!a || !b || strcmp(a->key, b->key) != 0)
        return 0;
    return value_compare(a->data, b->data);
}

int ps_compare(const propertyset_t* a, const propertyset_t* b)
{
    if (!a || !b)
        return 0;
    int n = ps_getcount(a);
    if (n != ps_getcount(b))
        return 0;
    // Sorting puts equal keys at equal positions, so one pass is enough. Two empty sets are equal,
    // and member flags do not count.
    for (int i = 0; i < n; i++) {
        if (!kv_compare(ps_at(a, i), ps_at(b, i)))
            return 0;
    }
    return 1;
}
