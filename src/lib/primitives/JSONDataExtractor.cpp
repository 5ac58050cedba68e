#include "JSONDataExtractor.h"

#include <strings.h>

#include <cstring>

#include <vector>

#include "NVList.h"
#include "VList.h"

// Open-addressing set of the member names of one object, compared without
// regard to case like the object's own lookup. The names belong to the object.
class MemberIndex {
public:
    explicit MemberIndex(NVList* object) : slots(64, nullptr)
    {
        for (NVElem* e = object->head(); e != nullptr; e = e->next())
            insert(e->name());
    }

    bool contains(const char* name) const
    {
        size_t mask = slots.size() - 1;
        for (size_t i = hash(name) & mask;; i = (i + 1) & mask) {
            if (slots[i] == nullptr)
                return false;
            if (strcasecmp(slots[i], name) == 0)
                return true;
        }
    }

    void insert(const char* name)
    {
        if ((used + 1) * 2 > slots.size())
            grow();
        place(name);
        ++used;
    }

    static size_t hash(const char* name)
    {
        size_t h = 1469598103934665603ULL;
        for (; *name != '\0'; ++name) {
            unsigned char c = static_cast<unsigned char>(*name);
            if (c >= 'A' && c <= 'Z')
                c = static_cast<unsigned char>(c - 'A' + 'a');
            h = (h ^ c) * 1099511628211ULL;
        }
        return h;
    }

private:
    void place(const char* name)
    {
        size_t mask = slots.size() - 1;
        size_t i = hash(name) & mask;
        while (slots[i] != nullptr)
            i = (i + 1) & mask;
        slots[i] = name;
    }

    void grow()
    {
        std::vector<const char*> old(slots.size() * 2, nullptr);
        old.swap(slots);
        for (const char* name : old)
            if (name != nullptr)
                place(name);
    }

    std::vector<const char*> slots;
    size_t used = 0;
};

namespace {

const s64 S32_MAX = 2147483647LL;
const s64 S32_MIN = -2147483648LL;

// Objects up to this size are searched by the list itself.
const s32 INDEX_FROM = 32;

inline u64 fold_ascii(char c)
{
    unsigned char u = static_cast<unsigned char>(c);
    return u >= 'A' && u <= 'Z' ? u - 'A' + 'a' : u;
}

// The two bits of a member name in an object's filter: from its length and
// three of its characters, case folded, so that names the object holds as
// one (strcasecmp) get the same bits. A cheap guess, not a hash of the whole
// name: a false hit only costs a search of the short list.
inline u64 name_bits_of(const char* name, size_t len)
{
    u64 x = len;
    if (len > 0)
        x |= fold_ascii(name[0]) << 16 | fold_ascii(name[len / 2]) << 24 | fold_ascii(name[len - 1]) << 32;
    u64 h = x * 0x9E3779B97F4A7C15ULL;
    return (1ULL << (h >> 58)) | (1ULL << ((h >> 52) & 63));
}

// Adds a value under the entry's pending name unless the object already has
// that name (in any case); true when the object took the value. add(object,
// name, length, look_up, &element) stores the value under a copy of the name and
// returns the list's result; the name is terminated only when look_up is set
// (see NVList::append_packed).
template <typename Add>
bool add_member(obj_entry_t* entry, NameBuffer& names, Add add)
{
    if (entry == nullptr || entry->attr_name == nullptr || entry->name_taken)
        return false;
    NVElem* added = nullptr;
    if (entry->index != nullptr) {
        const char* name = names.text(entry->attr_name, entry->attr_len);
        if (entry->index->contains(name) || add(entry->object, name, entry->attr_len, false, &added) != 1)
            return false;
        entry->index->insert(added->name());
    } else {
        u64 bits = name_bits_of(entry->attr_name, entry->attr_len);
        bool maybe_present = (entry->name_bits & bits) == bits;
        // A name that is certainly new is only copied into its element: it
        // needs no terminated copy of its own.
        const char* name = maybe_present ? names.text(entry->attr_name, entry->attr_len) : entry->attr_name;
        if (add(entry->object, name, entry->attr_len, maybe_present, &added) != 1)
            return false;
        entry->name_bits |= bits;
        if (entry->object->count() >= INDEX_FROM)
            entry->index = new MemberIndex(entry->object);
    }
    entry->name_taken = true;
    return true;
}

void release(VList* list) { delete list; }
void release(NVList* list) { delete list; }

// Hands an owned value to the open array (when there is one) or to the open
// object under its pending name; released when the object refuses it.
template <typename T>
void place_owned(VList* array, obj_entry_t* entry, NameBuffer& names, T* value)
{
    if (array != nullptr)
        array->append(value, 0);
    else if (!add_member(entry, names, [value](NVList* o, const char* n, size_t len, bool inq, NVElem** out) {
                 s32 r = o->append_packed(n, len, out, inq);
                 if (r == 1)
                     (*out)->set(value, 0);
                 return r;
             }))
        release(value);
}

// A text of len characters: copied into the block of the element that takes
// it (nothing is made when the object refuses it).
void place_text(VList* array, obj_entry_t* entry, NameBuffer& names, const char* chars, size_t len)
{
    if (array != nullptr)
        array->append_text(chars, len);
    else
        add_member(entry, names, [chars, len](NVList* o, const char* n, size_t name_len, bool inq, NVElem** out) {
            return o->append_packed(n, name_len, chars, len, out, inq);
        });
}

template <typename T>
void place_scalar(VList* array, obj_entry_t* entry, NameBuffer& names, T value)
{
    if (array != nullptr)
        array->append(value);
    else
        add_member(entry, names, [value](NVList* o, const char* n, size_t len, bool inq, NVElem** out) {
            s32 r = o->append_packed(n, len, out, inq);
            if (r == 1)
                (*out)->set(value);
            return r;
        });
}

} // namespace

const char* NameBuffer::text(const char* chars, size_t len)
{
    char* to = small;
    if (len >= sizeof small) {
        if (len >= big_size) {
            delete[] big;
            big_size = len + 1;
            big = new char[big_size];
        }
        to = big;
    }
    std::memcpy(to, chars, len);
    to[len] = '\0';
    return to;
}

JSONDataExtractor::JSONDataExtractor() = default;

JSONDataExtractor::~JSONDataExtractor()
{
    release_open_containers();
    if (!ref)
        delete obj_list;
}

void JSONDataExtractor::reset()
{
    release_open_containers();
    if (!ref)
        delete obj_list;
    obj_list = nullptr;
    current_objentry = nullptr;
    current_array = nullptr;
    ref = false;
    failed = false;
}

VList* JSONDataExtractor::extract_data()
{
    if (failed || obj_list == nullptr)
        return nullptr;
    VList* result = obj_list;
    obj_list = nullptr;
    ref = true;
    // A cut-off top-level array stays on the stack; it is the caller's now.
    if (depth > 0 && obj_stack[0].array == result)
        obj_stack[0].array = nullptr;
    return result;
}

s32 JSONDataExtractor::saturated_s32(const char* first, const char* last)
{
    bool negative = first <= last && *first == '-';
    if (negative)
        ++first;
    s64 value = 0;
    for (; first <= last; ++first) {
        if (*first < '0' || *first > '9')
            break;
        value = value * 10 + (*first - '0');
        if (value > S32_MAX + 1)
            break;
    }
    if (negative)
        value = -value;
    if (value > S32_MAX)
        return static_cast<s32>(S32_MAX);
    if (value < S32_MIN)
        return static_cast<s32>(S32_MIN);
    return static_cast<s32>(value);
}

bool JSONDataExtractor::in_top_level_array() const
{
    return depth == 1 && obj_stack[0].array != nullptr;
}

// current_objentry and current_array follow the innermost open object and array.
void JSONDataExtractor::refresh_current()
{
    current_objentry = nullptr;
    current_array = nullptr;
    for (int i = depth - 1; i >= 0; --i) {
        open_container& c = obj_stack[i];
        if (c.array != nullptr) {
            if (current_array == nullptr)
                current_array = c.array;
        } else if (c.entry.object != nullptr && current_objentry == nullptr) {
            current_objentry = &c.entry;
        }
        if (current_array != nullptr && current_objentry != nullptr)
            break;
    }
}

void JSONDataExtractor::finish_entry(obj_entry_t& entry)
{
    drop_pending_name(entry);
    delete entry.index;
    entry.index = nullptr;
}

void JSONDataExtractor::drop_pending_name(obj_entry_t& entry)
{
    entry.attr_name = nullptr;
    entry.attr_len = 0;
    entry.name_taken = false;
}

// Containers still open after a failed or cut-off parse are not in the
// result; they belong to the extractor.
void JSONDataExtractor::release_open_containers()
{
    for (int i = depth - 1; i >= 0; --i) {
        open_container& c = obj_stack[i];
        if (c.array != nullptr) {
            if (!(i == 0 && c.array == obj_list))
                delete c.array;
        } else if (c.entry.object != nullptr) {
            finish_entry(c.entry);
            delete c.entry.object;
        }
        c = open_container();
    }
    depth = 0;
}

void JSONDataExtractor::object_start(const char*, const token_string_t&)
{
    if (depth >= MAX_OPEN) {
        failed = true;
        return;
    }
    open_container& c = obj_stack[depth++];
    c = open_container();
    c.entry.object = new NVList(false, false);
    current_objentry = &c.entry;
}

void JSONDataExtractor::new_attribute(const char* input, const token_string_t& token)
{
    if (current_objentry == nullptr)
        return;
    drop_pending_name(*current_objentry);
    current_objentry->attr_name = input + token.start + 1;
    current_objentry->attr_len = token.end - token.start - 1;
}

void JSONDataExtractor::attribute_separator(const char*, const token_string_t&)
{
    if (current_objentry != nullptr)
        drop_pending_name(*current_objentry);
}

void JSONDataExtractor::array_elem_separator(const char*, const token_string_t&) {}

void JSONDataExtractor::new_value(const char* input, const token_string_t& token)
{
    if (depth == 0)
        return;
    if (in_top_level_array()) {
        // A top-level array holds objects only.
        failed = true;
        return;
    }
    VList* array = obj_stack[depth - 1].array != nullptr ? current_array : nullptr;
    const char* first = input + token.start;
    const char* last = input + token.end;
    switch (token.type) {
    case ts_string:
        place_text(array, current_objentry, name_buf, first + 1, static_cast<size_t>(last - first - 1));
        break;
    case ts_integer:
        place_scalar(array, current_objentry, name_buf, saturated_s32(first, last));
        break;
    case ts_keyword:
        if (*first == 'n') {
            place_text(array, current_objentry, name_buf, "", 0);
        } else {
            place_scalar(array, current_objentry, name_buf, static_cast<s8>(*first == 't' ? 1 : 0));
        }
        break;
    default:
        // Fractions and exponents are not part of the value model.
        break;
    }
}

void JSONDataExtractor::array_start(const char*, const token_string_t&)
{
    if (depth >= MAX_OPEN) {
        failed = true;
        return;
    }
    if (in_top_level_array())
        failed = true;
    open_container& c = obj_stack[depth++];
    c = open_container();
    c.array = new VList();
    current_array = c.array;
    if (depth == 1)
        obj_list = c.array;
}

void JSONDataExtractor::array_end(const char*, const token_string_t&)
{
    if (depth == 0 || obj_stack[depth - 1].array == nullptr)
        return;
    VList* finished = obj_stack[depth - 1].array;
    obj_stack[--depth] = open_container();
    if (depth == 0) {
        current_array = nullptr;
        return;
    }
    open_container& under = obj_stack[depth - 1];
    if (in_top_level_array())
        delete finished;  // already marked as a failure at its start
    else
        place_owned(under.array, &under.entry, name_buf, finished);
    refresh_current();
}

void JSONDataExtractor::object_end(const char*, const token_string_t&, bool)
{
    if (depth == 0 || obj_stack[depth - 1].array != nullptr || obj_stack[depth - 1].entry.object == nullptr)
        return;
    obj_entry_t& done = obj_stack[depth - 1].entry;
    NVList* finished = done.object;
    finish_entry(done);
    obj_stack[--depth] = open_container();
    if (depth == 0) {
        if (obj_list == nullptr)
            obj_list = new VList();
        obj_list->append(finished, 0);
    } else {
        open_container& under = obj_stack[depth - 1];
        place_owned(under.array, &under.entry, name_buf, finished);
    }
    refresh_current();
}
