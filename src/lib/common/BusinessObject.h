// Base of every object the daemons exchange: the persistent attributes live
// in one name-value list whose names are the JSON member names, so an object
// is written by writing that list and read by moving members into it.
#pragma once
#include "Memory.h"
#include "NVList.h"
#include "VList.h"
#include "zeb_types.h"

class BusinessObject {
public:
    ZEB_MEM_CLASS_OPERATORS(MEM_BUSINESS_OBJECT)

    BusinessObject();
    virtual ~BusinessObject();
    BusinessObject(const BusinessObject&) = delete;
    BusinessObject& operator=(const BusinessObject&) = delete;

    // New[] JSON text of the attributes, owned by the caller; none when the
    // text would pass the string buffer's bound (the error is logged).
    virtual char* to_JSON();
    // The attributes followed by "RuntimeAttributes" (when the class has any).
    virtual char* get_dump_JSON();
    // Adds the run-time values to list: 0 when it did, 1 when there are none.
    virtual s32 collect_rt_attrs(NVList* list);
    // Deep copy of the attributes, owned by the caller; none without a list.
    virtual NVList* copy_attribute_list();
    virtual const char* object_label();

    bool is_stale() const { return stale_flag; }
    void set_stale(bool flag) { stale_flag = flag; }

    // Set at the daemon's orderly stop: removals then log no messages.
    static bool destroy_objects;

    // Move filter of acquire_attribute: true keeps the name.
    typedef bool (*entry_filter_t)(const char*);

protected:
    NVElem* get_attribute(const char* name) const;
    NVList* get_attribute_keylist(const char* name) const;
    // Typed reads: the text (none when missing or not a text) / the s32
    // (dflt when missing or not an s32).
    const char* get_str_attribute(const char* name) const;
    s32 get_s32_attribute(const char* name, s32 dflt) const;

    // ref true: the attribute does not own the value; false: it takes it over.
    bool set_attribute(const char* name, s32 value);
    bool set_attribute(const char* name, char* value, bool ref);
    bool set_attribute(const char* name, void* value, bool ref);
    bool set_attribute(const char* name, NVList* value, bool ref);
    bool set_attribute(const char* name, VList* value, bool ref);
    bool remove_attribute(const char* name);

    bool add_attribute_key(const char* name, char* value, bool ref);
    bool add_attribute_keys(const char* name, VList* vlistp, bool ref);
    bool add_attribute_map(const char* name, NVList* map_nvlistp, bool key_ref, bool val_ref);
    bool remove_attribute_key(const char* name, const char* value);
    bool remove_attribute_keys(const char* name);
    bool add_object_to_list(const char* attr_name, NVList* nvl, bool ref);
    // Adds a member taken out of a snapshot element (replacing an attribute
    // of its name), as acquire_attribute moves one it looks up.
    void attach_member(NVElem* member);
    // The same for a member whose name the object has no attribute of (a
    // new object's identity): no search of the attributes.
    void attach_new_member(NVElem* member);
    bool acquire_attribute(NVList* from_data, const char* attr_name, s8 vtype, entry_filter_t fp_is_valid_entry,
                           bool set_key_list);

    NVList* attribute_list;
    bool stale_flag;

private:
    // The list attribute_list points to, in the object's own block: one
    // allocation less for each of the many objects a snapshot makes.
    NVList attributes_store;
};

// New[] copy of text; none for none.
char* bo_strdup(const char* text);
