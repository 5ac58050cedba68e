/*
 * Reads, changes and writes the named attributes of an object through attribute_list. The setters
 * share one pattern: append under the name and, when that returns 2 because the name is already
 * there, set the new value in the entry found. The ref flag goes with a value and decides who
 * frees it. Snapshot data comes in by moving elements along with their own flags, mostly without
 * copying. A static object registers the functions through which the JSON generator and the value
 * elements write, label and delete business objects.
 */
#include "BusinessObject.h"

#include <cstring>

#include "JSONGenerator.h"
#include "Log.h"
#include "TAQStrBuffer.h"

bool BusinessObject::destroy_objects = false;

namespace {

// The value model and the generator live below this layer; they reach
// business objects through these operations.
char* write_object(BusinessObject* object, u32 rt_attrs_flag)
{
    return rt_attrs_flag != 0 ? object->get_dump_JSON() : object->to_JSON();
}
void destroy_object(BusinessObject* object) { delete object; }
const char* label_object(BusinessObject* object) { return object->object_label(); }

// The constructor of the one static instance installs the functions during static initialization,
// so no explicit call is needed. Objects held in lists are deleted through destroy_object, where
// the virtual destructor reaches the derived class.
struct ObjectOpsRegistration {
    ObjectOpsRegistration()
    {
        JSONGenerator::set_object_writer(write_object);
        BusinessObjectOps ops = {destroy_object, label_object};
        ValueElem::set_object_ops(ops);
    }
} object_ops_registration;

bool empty_name(const char* name) { return name == nullptr || *name == '\0'; }

}  // namespace

char* bo_strdup(const char* text)
{
    if (text == nullptr)
        return nullptr;
    size_t n = std::strlen(text);
    char* copy = new char[n + 1];
    std::memcpy(copy, text, n + 1);
    return copy;
}

// attribute_list gets the address of a member that is constructed after it, which is allowed
// because only the address is taken. A new object starts as stale, so its creator has to clear the
// flag if it is to pass for current.
BusinessObject::BusinessObject() : attribute_list(&attributes_store), stale_flag(true), attributes_store(false, false) {}

// attribute_list points into the object itself and must not be deleted; the member's own
// destructor frees the attributes.
BusinessObject::~BusinessObject() {}

char* BusinessObject::to_JSON()
{
    TAQStrBuffer buffer(256);
    if (!JSONGenerator::convert(buffer, attribute_list, 0)) {
        // A cut text would be taken for a whole object by the receiver.
        ZEB_LOG(SEV_ERR, LOG_CATEGORY, 40990,
                "The JSON text of a %s object would exceed %lu bytes; no text was produced.", object_label(),
                TAQStrBuffer::MAX_SIZE);
        return nullptr;
    }
    return buffer.detach();
}

char* BusinessObject::get_dump_JSON()
{
    // The run-time list is lent to the attributes with ref 1 just for the writing. It has to be
    // taken out again before rt is deleted, or the attributes would keep a pointer to freed
    // memory. When collect_rt_attrs returns 1 nothing is added and the text equals that of
    // to_JSON.
    NVList* rt = new NVList(false, false);
    bool added = collect_rt_attrs(rt) == 0 && attribute_list != nullptr;
    if (added)
        attribute_list->append("RuntimeAttributes", rt, (s8)1, nullptr, false);
    char* text = to_JSON();
    if (added)
        attribute_list->remove("RuntimeAttributes");
    delete rt;
    return text;
}

s32 BusinessObject::collect_rt_attrs(NVList*) { return 1; }

NVList* BusinessObject::copy_attribute_list()
{
    return attribute_list != nullptr ? attribute_list->deep_dup() : nullptr;
}

const char* BusinessObject::object_label() { return ""; }

NVElem* BusinessObject::get_attribute(const char* name) const
{
    if (name == nullptr || attribute_list == nullptr)
        return nullptr;
    return attribute_list->inquire(name, false);
}

NVList* BusinessObject::get_attribute_keylist(const char* name) const
{
    NVElem* e = get_attribute(name);
    return e != nullptr && e->vtype() == VTYPE_NVLIST ? e->getnvlist() : nullptr;
}

const char* BusinessObject::get_str_attribute(const char* name) const
{
    NVElem* e = get_attribute(name);
    return e != nullptr && e->vtype() == VTYPE_STR ? e->getstr() : nullptr;
}

s32 BusinessObject::get_s32_attribute(const char* name, s32 dflt) const
{
    NVElem* e = get_attribute(name);
    return e != nullptr && e->vtype() == VTYPE_S32 ? e->gets32() : dflt;
}

// Setting 5 and then 7 under one name appends an entry with 5, then gets 2 from append and sets 7
// in the same entry. An empty or null name is refused.
bool BusinessObject::set_attribute(const char* name, s32 value)
{
    if (empty_name(name))
        return false;
    NVElem* e = nullptr;
    if (attribute_list->append(name, value, &e, true) == 2)
        e->set(value);
    return true;
}

namespace {

// Adds the attribute, or replaces the value of one already there.
template <typename T>
bool put_attribute(NVList* attributes, const char* name, T* value, bool ref)
{
    // On false the value has not been taken over, so the caller still has to free what it passed
    // with ref false.
    if (empty_name(name))
        return false;
    NVElem* e = nullptr;
    if (attributes->append(name, value, (s8)ref, &e, true) == 2)
        e->set(value, (s8)ref);
    return true;
}

}  // namespace

bool BusinessObject::set_attribute(const char* name, char* value, bool ref)
{
    return put_attribute(attribute_list, name, value, ref);
}

bool BusinessObject::set_attribute(const char* name, void* value, bool ref)
{
    return put_attribute(attribute_list, name, value, ref);
}

bool BusinessObject::set_attribute(const char* name, NVList* value, bool ref)
{
    return put_attribute(attribute_list, name, value, ref);
}

bool BusinessObject::set_attribute(const char* name, VList* value, bool ref)
{
    return put_attribute(attribute_list, name, value, ref);
}

bool BusinessObject::remove_attribute(const char* name)
{
    if (empty_name(name))
        return false;
    return attribute_list->remove(name) == 1;
}

// The texts are stored as the names of a list, and a name already there is not added again. The
// list makes its own copy, which is why a value passed with ref false is freed here. An attribute
// of another type is replaced by a new key list, whereas add_attribute_keys refuses it.
bool BusinessObject::add_attribute_key(const char* name, char* value, bool ref)
{
    NVList* keys = get_attribute_keylist(name);
    if (keys == nullptr) {
        keys = new NVList(false, true);
        if (!set_attribute(name, keys, false)) {
            delete keys;
            if (!ref)
                delete[] value;
            return true;
        }
    }
    if (value != nullptr)
        keys->append(value, nullptr, true);
    if (!ref)
        delete[] value;
    return true;
}

bool BusinessObject::add_attribute_keys(const char* name, VList* vlistp, bool ref)
{
    if (name == nullptr || vlistp == nullptr)
        return false;
    NVElem* e = get_attribute(name);
    if (e != nullptr && e->vtype() != VTYPE_NVLIST)
        return false;
    NVList* keys = e != nullptr ? e->getnvlist() : nullptr;
    if (keys == nullptr) {
        keys = new NVList(false, true);
        set_attribute(name, keys, false);
    }
    keys->append_keys(vlistp, false);
    (void)ref;  // the key list keeps its own copies; the source keeps its texts
    return true;
}

bool BusinessObject::add_attribute_map(const char* name, NVList* map_nvlistp, bool key_ref, bool val_ref)
{
    if (name == nullptr || map_nvlistp == nullptr)
        return false;
    NVElem* e = get_attribute(name);
    if (e != nullptr && e->vtype() != VTYPE_NVLIST)
        return false;
    NVList* map = e != nullptr ? e->getnvlist() : nullptr;
    if (map == nullptr) {
        map = new NVList(false, false);
        set_attribute(name, map, false);
    }
    (void)key_ref;
    // Entries are merged one by one: a name the map already has gets the new value, and types
    // other than text, list and s32 are skipped. With val_ref true the map only borrows the
    // values, so the source list must outlive it.
    for (NVElem* m = map_nvlistp->head(); m != nullptr; m = m->next()) {
        NVElem* to = nullptr;
        switch (m->vtype()) {
        case VTYPE_STR:
            map->append(m->name(), &to, true);
            if (val_ref) {
                to->set(m->getstr(), (s8)1);
            } else if (m->text_held()) {
                // It lives in m's block and goes with m: the map keeps a copy.
                to->set(bo_strdup(m->getstr()), (s8)0);
            } else {
                // Ownership moves to the map without a copy. The source's flag has to be read
                // before it is set to 1; the other way round, neither side would free the value.
                to->set(m->getstr(), (s8)m->ref());
                m->set_ref(1);
            }
            break;
        case VTYPE_VLIST:
            map->append(m->name(), &to, true);
            if (val_ref) {
                to->set(m->getvlist(), (s8)1);
            } else {
                to->set(m->getvlist(), (s8)m->ref());
                m->set_ref(1);
            }
            break;
        case VTYPE_S32:
            map->append(m->name(), &to, true);
            to->set(m->gets32());
            break;
        default:
            break;
        }
    }
    return true;
}

bool BusinessObject::remove_attribute_key(const char* name, const char* value)
{
    NVList* keys = get_attribute_keylist(name);
    if (keys == nullptr || value == nullptr)
        return false;
    // The result is fetched before the count test, because removing the last key removes the whole
    // attribute and with it the list keys points to.
    bool removed = keys->remove(value) == 1;
    if (keys->count() == 0)
        remove_attribute(name);
    return removed;
}

bool BusinessObject::remove_attribute_keys(const char* name)
{
    remove_attribute(name);
    return true;
}

bool BusinessObject::add_object_to_list(const char* attr_name, NVList* nvl, bool ref)
{
    if (empty_name(attr_name))
        return false;
    NVElem* e = get_attribute(attr_name);
    if (e != nullptr && e->vtype() != VTYPE_VLIST)
        return false;
    VList* list = e != nullptr ? e->getvlist() : nullptr;
    if (list == nullptr) {
        list = new VList();
        set_attribute(attr_name, list, false);
    }
    if (ref && nvl != nullptr)
        list->append(nvl, (s8)1);
    return true;
}

// The element itself becomes part of the attributes, with the ownership flags it already carries,
// so the caller must no longer use or delete it as its own.
void BusinessObject::attach_member(NVElem* member)
{
    if (member != nullptr)
        attribute_list->attach_nvelem(member, member->ref(), member->name_ref());
}

void BusinessObject::attach_new_member(NVElem* member)
{
    if (member != nullptr)
        attribute_list->attach_new(member, member->ref(), member->name_ref());
}

bool BusinessObject::acquire_attribute(NVList* from_data, const char* attr_name, s8 vtype,
                                       entry_filter_t fp_is_valid_entry, bool set_key_list)
{
    if (from_data == nullptr || attr_name == nullptr)
        return false;
    // Type 0 accepts a member of any type and moves it as it is; the entry filter is not applied
    // on this path.
    if (vtype == 0) {
        NVElem* moved = from_data->detach_nvelem(attr_name, false);
        if (moved == nullptr)
            return false;
        attribute_list->attach_nvelem(moved, moved->ref(), moved->name_ref());
        return true;
    }
    NVElem* member = from_data->inquire(attr_name, false);
    if (member == nullptr)
        return false;
    // A JSON array is wanted as a list of names here, so a new list is built from it and stored.
    // The array itself stays in from_data. Without this conversion an array would fail the type
    // test below.
    if (vtype == VTYPE_NVLIST && member->vtype() == VTYPE_VLIST && set_key_list) {
        VList* array = member->getvlist();
        NVList* names = array != nullptr ? array->convertToNVList(true, fp_is_valid_entry) : nullptr;
        if (names == nullptr)
            return false;
        set_attribute(attr_name, names, false);
        return true;
    }
    // The type is tested before anything is detached, so a member of the wrong type stays where it
    // was and from_data is unchanged.
    if (member->vtype() != vtype)
        return false;
    from_data->detach_nvelem(attr_name, false);
    attribute_list->attach_nvelem(member, member->ref(), member->name_ref());
    if (vtype == VTYPE_NVLIST && fp_is_valid_entry != nullptr && member->getnvlist() != nullptr) {
        NVList* list = member->getnvlist();
        NVElem* e = list->head();
        while (e != nullptr) {
            // The next element is read before the current one can be removed. With names a, b and
            // c and a filter that rejects b, the list ends as a and c.
            NVElem* next = e->next();
            if (!fp_is_valid_entry(e->name()))
                list->remove(e->name());
            e = next;
        }
    }
    return true;
}
