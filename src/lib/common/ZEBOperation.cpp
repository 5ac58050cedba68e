/*
 * Builds an operation as a set of named attributes, or takes one over from parsed JSON, and reads
 * it back by name. A sender starts with create or create_list and then adds source, task context,
 * objects and options; a receiver calls create_from_JSON_data, which checks member types before it
 * takes anything. Objects are given either as plain names or as records with attributes, and the
 * add methods for one form add nothing once the other is present. Records must exist before
 * attributes can be added to them, because they are looked up by object name. The getters check
 * the stored type and report a missing or mistyped member as null, 0, -1 or false.
 */
#include "ZEBOperation.h"

#include <cstring>
#include <initializer_list>
#include <strings.h>

#include "TAQAssert.h"
#include "ViewPieces.h"
#include "taqstring.h"

namespace {

const char* const OPERATION_TYPE = "OperationType";
const char* const OBJECT_TYPE = "ObjectType";
const char* const IS_OPERATION_LIST = "IsOperationList";
const char* const SOURCE_CLUSTER = "SourceCluster";
const char* const SOURCE_SYSTEM = "SourceSystem";
const char* const SOURCE_MAJOR_VERSION = "SourceMajorVersion";
const char* const SOURCE_MAINT_VERSION = "SourceMaintVersion";
const char* const CLI_OPERATION = "CLIOperation";
const char* const OBJECT_CONTEXT = "ObjectContext";
const char* const TASK_CONTEXT = "TaskContext";
const char* const OBJECT_NAMES = "ObjectNames";
const char* const OBJECTS = "Objects";
const char* const SNAPSHOT = "Snapshot";
const char* const TARGET_CLUSTER_NAME = "TargetClusterName";
const char* const OPERATION_LIST = "OperationList";
const char* const OPERATION_OPTIONS = "OperationOptions";
const char* const OPERATION_OPTIONS_MAP = "OperationOptionsMap";

bool empty(const char* text) { return text == nullptr || *text == '\0'; }

// The JSON type every known member must have on receipt.
struct MemberType {
    const char* name;
    s8 vtype;
};
// OperationType and ObjectType are left out because create_from_JSON_data already demands them as
// strings. ObjectNames and OperationOptions are listed as arrays, the form in which they are
// received; inside an operation they are worked on as key lists. TargetClusterName is not listed,
// so a wrong type there does not reject the message.
const MemberType member_types[] = {
    {SOURCE_CLUSTER, VTYPE_STR},       {SOURCE_SYSTEM, VTYPE_STR},         {OBJECT_CONTEXT, VTYPE_STR},
    {SOURCE_MAJOR_VERSION, VTYPE_S32}, {SOURCE_MAINT_VERSION, VTYPE_S32},  {CLI_OPERATION, VTYPE_S32},
    {IS_OPERATION_LIST, VTYPE_S32},    {TASK_CONTEXT, VTYPE_NVLIST},       {SNAPSHOT, VTYPE_NVLIST},
    {OPERATION_OPTIONS_MAP, VTYPE_NVLIST}, {OBJECT_NAMES, VTYPE_VLIST},    {OBJECTS, VTYPE_VLIST},
    {OPERATION_LIST, VTYPE_VLIST},     {OPERATION_OPTIONS, VTYPE_VLIST},
};

// Accepts a null list and gives null for a missing or non-string member, so callers can pass the
// result of another lookup without checking it first.
const char* str_member(NVList* list, const char* name)
{
    NVElem* e = list != nullptr ? list->inquire(name, false) : nullptr;
    return e != nullptr && e->vtype() == VTYPE_STR ? e->getstr() : nullptr;
}

}  // namespace

// Leaves the operation without types; create_from_JSON_data uses it and fills the attributes in
// afterwards.
ZEBOperation::ZEBOperation() {}

ZEBOperation::~ZEBOperation() { delete rest_of_reply; }

// Takes ownership of rest and deletes pieces left earlier that nobody collected. Do not pass the
// object already held, since it is deleted before the pointer is stored.
void ZEBOperation::leave_reply_pieces(ViewPieces* rest)
{
    delete rest_of_reply;
    rest_of_reply = rest;
}

// Hands ownership to the caller. The field is cleared so that the destructor does not delete the
// pieces as well; a second call returns null until new pieces are left.
ViewPieces* ZEBOperation::reply_pieces()
{
    ViewPieces* rest = rest_of_reply;
    rest_of_reply = nullptr;
    return rest;
}

ZEBOperation::ZEBOperation(const char* op_type, const char* obj_type, s32 is_list)
{
    if (op_type == nullptr)
        TAQAssert((char*)"op_type != NULL", (char*)__FILE__, __LINE__, nullptr);
    if (obj_type == nullptr)
        TAQAssert((char*)"obj_type != NULL", (char*)__FILE__, __LINE__, nullptr);
    // The texts are copied because passing false as the last argument makes the attribute list
    // their owner.
    set_attribute(OPERATION_TYPE, bo_strdup(op_type), false);
    set_attribute(OBJECT_TYPE, bo_strdup(obj_type), false);
    set_attribute(IS_OPERATION_LIST, is_list);
}

// Returns null for a null or empty type, so callers must check the result before they use it.
ZEBOperation* ZEBOperation::create(const char* op_type, const char* obj_type)
{
    if (empty(op_type) || empty(obj_type))
        return nullptr;
    return new ZEBOperation(op_type, obj_type, 0);
}

ZEBOperation* ZEBOperation::create_list(const char* op_type, const char* obj_type)
{
    if (empty(op_type) || empty(obj_type))
        return nullptr;
    return new ZEBOperation(op_type, obj_type, 1);
}

// All checks come before the operation is allocated, so a rejected message gives null and needs no
// cleanup here.
ZEBOperation* ZEBOperation::create_from_JSON_data(NVList* object_data)
{
    if (object_data == nullptr || str_member(object_data, OPERATION_TYPE) == nullptr ||
        str_member(object_data, OBJECT_TYPE) == nullptr)
        return nullptr;
    // A missing member is fine, but a present one of the wrong type rejects the whole message. For
    // example, CLIOperation held as a string gives null, while no CLIOperation at all passes and
    // later reads as false.
    for (const MemberType& m : member_types) {
        NVElem* e = object_data->inquire(m.name, false);
        if (e != nullptr && e->vtype() != m.vtype)
            return nullptr;
    }
    ZEBOperation* op = new ZEBOperation();
    const char* const moved_first[] = {OPERATION_TYPE, OBJECT_TYPE,   SOURCE_CLUSTER, SOURCE_SYSTEM,
                                       SOURCE_MAJOR_VERSION, SOURCE_MAINT_VERSION, CLI_OPERATION,
                                       OBJECT_CONTEXT, TASK_CONTEXT,  IS_OPERATION_LIST};
    for (const char* name : moved_first)
        op->acquire_attribute(object_data, name, 0, nullptr, false);

    // Only one of the three ways to name objects is taken: ObjectNames wins over Objects, and
    // Objects over Snapshot. The presence of ObjectNames decides, not its content, so an array
    // that yields no keys still hides the other two and leaves the operation without objects.
    NVElem* names = object_data->inquire(OBJECT_NAMES, false);
    if (names != nullptr) {
        op->add_object_names(names->getvlist());
    } else if (!op->acquire_attribute(object_data, OBJECTS, 0, nullptr, false)) {
        op->acquire_attribute(object_data, SNAPSHOT, 0, nullptr, false);
    }
    // OperationOptions may still be an array after this; get_operation_option turns it into a key
    // list on first use.
    for (const char* name : {OPERATION_LIST, OPERATION_OPTIONS, OPERATION_OPTIONS_MAP})
        op->acquire_attribute(object_data, name, 0, nullptr, false);
    // A snapshot names the cluster it was written for; the receiver checks it.
    op->acquire_attribute(object_data, TARGET_CLUSTER_NAME, VTYPE_STR, nullptr, false);
    return op;
}

const char* ZEBOperation::object_label() { return "ZEBOperation"; }

// Null or empty text is ignored and reported as false, so the setters built on this cannot clear
// an attribute: the earlier value stays.
bool ZEBOperation::set_text(const char* name, const char* text)
{
    if (empty(text))
        return false;
    return set_attribute(name, bo_strdup(text), false);
}

void ZEBOperation::set_operation_type(const char* text) { set_text(OPERATION_TYPE, text); }
void ZEBOperation::set_object_type(const char* text) { set_text(OBJECT_TYPE, text); }
void ZEBOperation::set_source_cluster(const char* text) { set_text(SOURCE_CLUSTER, text); }
void ZEBOperation::set_source_system(const char* text) { set_text(SOURCE_SYSTEM, text); }
void ZEBOperation::set_object_context(const char* text) { set_text(OBJECT_CONTEXT, text); }

void ZEBOperation::set_source_version()
{
    set_attribute(SOURCE_MAJOR_VERSION, ZEB_SOURCE_MAJOR_VERSION);
    set_attribute(SOURCE_MAINT_VERSION, ZEB_SOURCE_MAINT_VERSION);
}

void ZEBOperation::set_cli_operation(bool is_cli) { set_attribute(CLI_OPERATION, is_cli ? 1 : 0); }

// Subtask id 0 is refused along with an empty task id, which lets get_subtask_id use 0 to mean
// that there is none.
void ZEBOperation::set_task_context(const char* task_id, s32 subtask_id)
{
    if (empty(task_id) || subtask_id == 0)
        return;
    NVList* ctx = new NVList(false, false);
    ctx->append("TaskId", bo_strdup(task_id), (s8)0, nullptr, false);
    ctx->append("SubtaskId", subtask_id, nullptr, false);
    set_attribute(TASK_CONTEXT, ctx, false);
}

// The tag goes under the same TaskContext attribute as the task and subtask ids, in a new list of
// its own; it is not added to a context already there.
void ZEBOperation::set_task_tag(const char* tag)
{
    if (empty(tag))
        return;
    NVList* ctx = new NVList(false, false);
    ctx->append("Tag", bo_strdup(tag), (s8)0, nullptr, false);
    set_attribute(TASK_CONTEXT, ctx, false);
}

// The old context is removed first, so null simply clears it. A list passed in belongs to the
// operation afterwards.
void ZEBOperation::set_task_context(NVList* context)
{
    remove_attribute(TASK_CONTEXT);
    if (context != nullptr)
        set_attribute(TASK_CONTEXT, context, false);
}

bool ZEBOperation::set_snapshot(NVList* snapshot)
{
    if (snapshot == nullptr)
        return false;
    return set_attribute(SNAPSHOT, snapshot, false);
}

bool ZEBOperation::set_list_attribute(const char* name, VList* vlistp, bool ref)
{
    return set_attribute(name, vlistp, ref);
}

// The list is created on first use. With ref true it only refers to obj, which the caller must
// keep alive; with ref false it owns obj.
bool ZEBOperation::add_attribute_obj_list(const char* name, NVList* obj, bool ref)
{
    if (obj == nullptr || empty(name))
        return false;
    NVElem* e = get_attribute(name);
    VList* list = e != nullptr && e->vtype() == VTYPE_VLIST ? e->getvlist() : nullptr;
    if (list == nullptr) {
        list = new VList();
        set_attribute(name, list, false);
    }
    list->append(obj, (s8)ref);
    return true;
}

bool ZEBOperation::add_oper_option(const char* oper_option)
{
    if (empty(oper_option))
        return false;
    get_operation_option();  // a received array becomes a key list first
    return add_attribute_key(OPERATION_OPTIONS, const_cast<char*>(oper_option), true);
}

// Entries that are not strings are skipped. The result only tells that a list was given, not that
// an option was added.
bool ZEBOperation::add_oper_options(VList* oper_opts)
{
    if (oper_opts == nullptr)
        return false;
    for (VElem* v = oper_opts->head(); v != nullptr; v = v->next())
        if (v->vtype() == VTYPE_STR)
            add_oper_option(v->getstr());
    return true;
}

bool ZEBOperation::add_oper_options_map(NVList* oper_opts_map)
{
    if (oper_opts_map == nullptr)
        return false;
    return add_attribute_map(OPERATION_OPTIONS_MAP, oper_opts_map, false, false);
}

bool ZEBOperation::add_object_name(const char* obj_name)
{
    if (empty(obj_name) || get_attribute(OBJECTS) != nullptr)
        return false;
    return add_attribute_key(OBJECT_NAMES, const_cast<char*>(obj_name), true);
}

// Returns true whenever a list was given, even if object records exist and the names are therefore
// dropped. Callers cannot use the result to learn whether names were added.
bool ZEBOperation::add_object_names(VList* obj_list)
{
    if (obj_list == nullptr)
        return false;
    if (get_attribute(OBJECTS) != nullptr)
        return true;
    NVList* keys = get_object_names();
    if (keys != nullptr) {
        keys->append_keys(obj_list, true);
        return true;
    }
    keys = new NVList(false, true);
    // The key list is deleted here both when no key came out of obj_list and when the attribute
    // could not be set; otherwise the operation owns it. An empty list thus never becomes
    // ObjectNames on this path.
    if (keys->append_keys(obj_list, true) == 0 || !set_attribute(OBJECT_NAMES, keys, false))
        delete keys;
    return true;
}

// Duplicates are not checked. If "db1" is added twice there are two records, and later attributes
// for "db1" all go to the first, because get_object stops at the first match.
bool ZEBOperation::add_object(const char* obj_name)
{
    if (empty(obj_name) || get_attribute(OBJECT_NAMES) != nullptr)
        return false;
    NVList* rec = new NVList(false, false);
    rec->append("ObjectName", bo_strdup(obj_name), (s8)0, nullptr, false);
    NVElem* e = get_attribute(OBJECTS);
    VList* list = e != nullptr && e->vtype() == VTYPE_VLIST ? e->getvlist() : nullptr;
    if (list == nullptr) {
        list = new VList();
        set_attribute(OBJECTS, list, false);
    }
    list->append(rec, (s8)0);
    return true;
}

// Appends rec to the "Attributes" of the object's record; rec is released
// when it cannot be placed.
NVList* ZEBOperation::add_attribute_record(const char* obj_name, const char* attrib_name, NVList* rec)
{
    NVList* object = get_object(obj_name);
    NVElem* attrs = object != nullptr ? object->inquire("Attributes", false) : nullptr;
    // A record carries either Attributes, which pair names with values, or AttributeNames, which
    // are names alone; having the second rules out the first. Callers give up rec in either case
    // and must not touch it after a null result.
    if (empty(attrib_name) || object == nullptr || object->inquire("AttributeNames", false) != nullptr ||
        (attrs != nullptr && attrs->vtype() != VTYPE_VLIST)) {
        delete rec;
        return nullptr;
    }
    // append passes the new element back through attrs, so the line below works the same for a new
    // and an existing list.
    if (attrs == nullptr)
        object->append("Attributes", new VList(), (s8)0, &attrs, false);
    attrs->getvlist()->append(rec, (s8)0);
    return rec;
}

bool ZEBOperation::add_object_attribute(const char* obj_name, const char* attrib_name, const char* attrib_value)
{
    if (empty(attrib_name))
        return false;
    NVList* rec = new NVList(false, false);
    rec->append("AttributeName", bo_strdup(attrib_name), (s8)0, nullptr, false);
    // A null value is stored as empty text, so the record has a Value member in any case.
    rec->append("Value", bo_strdup(attrib_value != nullptr ? attrib_value : ""), (s8)0, nullptr, false);
    return add_attribute_record(obj_name, attrib_name, rec) != nullptr;
}

bool ZEBOperation::add_object_attribute(const char* obj_name, const char* attrib_name, s32 attrib_value)
{
    if (empty(attrib_name))
        return false;
    NVList* rec = new NVList(false, false);
    rec->append("AttributeName", bo_strdup(attrib_name), (s8)0, nullptr, false);
    rec->append("Value", attrib_value, nullptr, false);
    return add_attribute_record(obj_name, attrib_name, rec) != nullptr;
}

// The values become the keys of a key list, so Value is then a name-value list and not an array.
bool ZEBOperation::add_object_attribute(const char* obj_name, const char* attrib_name, VList* attrib_value)
{
    if (empty(attrib_name))
        return false;
    NVList* keys = new NVList(false, true);
    keys->append_keys(attrib_value, false);
    NVList* rec = new NVList(false, false);
    rec->append("AttributeName", bo_strdup(attrib_name), (s8)0, nullptr, false);
    rec->append("Value", keys, (s8)0, nullptr, false);
    return add_attribute_record(obj_name, attrib_name, rec) != nullptr;
}

bool ZEBOperation::add_object_attribute_name(const char* obj_name, const char* attrib_name)
{
    if (empty(attrib_name))
        return false;
    NVList* object = get_object(obj_name);
    if (object == nullptr || object->inquire("Attributes", false) != nullptr)
        return false;
    // Names can only be added to a key list. AttributeNames in any other form, such as an array,
    // is left as it is and the call returns false.
    NVElem* names = object->inquire("AttributeNames", false);
    if (names == nullptr) {
        object->append("AttributeNames", new NVList(false, true), (s8)0, &names, false);
    } else if (names->vtype() != VTYPE_NVLIST || names->getnvlist() == nullptr ||
               !names->getnvlist()->is_key_list()) {
        return false;
    }
    names->getnvlist()->append(attrib_name, nullptr, true);
    return true;
}

// Returns true even if single names were refused, for instance because the object does not exist
// or already has Attributes.
bool ZEBOperation::add_object_attribute_names(const char* obj_name, VList* attrib_list)
{
    if (attrib_list == nullptr)
        return false;
    for (VElem* v = attrib_list->head(); v != nullptr; v = v->next())
        if (v->vtype() == VTYPE_STR)
            add_object_attribute_name(obj_name, v->getstr());
    return true;
}

// zebOp stays with the caller either way. With ref true the list points into zebOp, which must
// then outlive its use here, and later changes to zebOp show through; with ref false the copy is
// independent.
bool ZEBOperation::add_operation_to_list(ZEBOperation* zebOp, bool ref)
{
    if (zebOp == nullptr)
        return false;
    // The attributes live inside the operation, so the list can own only a
    // copy of them.
    return add_attribute_obj_list(OPERATION_LIST, ref ? zebOp->attribute_list : zebOp->attribute_list->deep_dup(), ref);
}

const char* ZEBOperation::get_operation_type() const { return get_str_attribute(OPERATION_TYPE); }
const char* ZEBOperation::get_object_type() const { return get_str_attribute(OBJECT_TYPE); }
const char* ZEBOperation::get_source_cluster() const { return get_str_attribute(SOURCE_CLUSTER); }
const char* ZEBOperation::get_source_system() const { return get_str_attribute(SOURCE_SYSTEM); }
const char* ZEBOperation::get_object_context() const { return get_str_attribute(OBJECT_CONTEXT); }

// -1 stands for a missing version, as it does for the maintenance half below.
s32 ZEBOperation::get_source_major_min_version() const { return get_s32_attribute(SOURCE_MAJOR_VERSION, -1); }
s32 ZEBOperation::get_source_maint_ppatch_version() const { return get_s32_attribute(SOURCE_MAINT_VERSION, -1); }

// Writes nothing if either half is missing or not a number, so the caller should set the buffer
// beforehand.
void ZEBOperation::get_source_version_str(char* version, s32 length) const
{
    NVElem* major = get_attribute(SOURCE_MAJOR_VERSION);
    NVElem* maint = get_attribute(SOURCE_MAINT_VERSION);
    if (version == nullptr || length <= 0 || major == nullptr || maint == nullptr ||
        major->vtype() != VTYPE_S32 || maint->vtype() != VTYPE_S32)
        return;
    u32 a = (u32)major->gets32();
    u32 b = (u32)maint->gets32();
    taqsnprintf(version, (size_t)length, "%d.%d.%d.%d", (int)(a >> 16), (int)(a & 0xFFFF), (int)(b >> 16),
                (int)(b & 0xFFFF));
}

bool ZEBOperation::is_cli_operation() const { return get_s32_attribute(CLI_OPERATION, 0) != 0; }
bool ZEBOperation::is_operation_list() const { return get_s32_attribute(IS_OPERATION_LIST, 0) != 0; }

VList* ZEBOperation::get_operation_list() const
{
    NVElem* e = get_attribute(OPERATION_LIST);
    return e != nullptr && e->vtype() == VTYPE_VLIST ? e->getvlist() : nullptr;
}

NVList* ZEBOperation::get_task_context() const { return get_attribute_keylist(TASK_CONTEXT); }

const char* ZEBOperation::get_task_id() const { return str_member(get_task_context(), "TaskId"); }

s32 ZEBOperation::get_subtask_id() const
{
    NVList* ctx = get_task_context();
    NVElem* e = ctx != nullptr ? ctx->inquire("SubtaskId", false) : nullptr;
    return e != nullptr && e->vtype() == VTYPE_S32 ? e->gets32() : 0;
}

const char* ZEBOperation::get_task_tag() const { return str_member(get_task_context(), "Tag"); }

NVList* ZEBOperation::get_object_names() const { return get_attribute_keylist(OBJECT_NAMES); }

// Looks at ObjectNames only; an operation that carries object records gives null here.
const char* ZEBOperation::get_first_object_name() const
{
    NVList* names = get_object_names();
    return names != nullptr && names->head() != nullptr ? names->head()->name() : nullptr;
}

VList* ZEBOperation::get_objects() const
{
    NVElem* e = get_attribute(OBJECTS);
    return e != nullptr && e->vtype() == VTYPE_VLIST ? e->getvlist() : nullptr;
}

// Names match without regard to case, so "DB1" finds "db1". The methods that add attributes use
// this lookup too, and entries that are no records or have no ObjectName are passed over.
NVList* ZEBOperation::get_object(const char* obj_name) const
{
    VList* objects = get_objects();
    if (objects == nullptr || obj_name == nullptr)
        return nullptr;
    for (VElem* v = objects->head(); v != nullptr; v = v->next()) {
        if (v->vtype() != VTYPE_NVLIST)
            continue;
        const char* name = str_member(v->getnvlist(), "ObjectName");
        if (name != nullptr && strcasecmp(name, obj_name) == 0)
            return v->getnvlist();
    }
    return nullptr;
}

VList* ZEBOperation::get_object_attributes(const char* obj_name) const
{
    NVList* object = get_object(obj_name);
    NVElem* e = object != nullptr ? object->inquire("Attributes", false) : nullptr;
    return e != nullptr && e->vtype() == VTYPE_VLIST ? e->getvlist() : nullptr;
}

// Returns the whole record, not just the value. Value may be text, a number or a key list,
// depending on which add_object_attribute built it, so check its type before reading it.
NVList* ZEBOperation::get_object_attribute(const char* obj_name, const char* attrib_name) const
{
    VList* attrs = get_object_attributes(obj_name);
    if (attrs == nullptr || attrib_name == nullptr)
        return nullptr;
    for (VElem* v = attrs->head(); v != nullptr; v = v->next()) {
        if (v->vtype() != VTYPE_NVLIST)
            continue;
        const char* name = str_member(v->getnvlist(), "AttributeName");
        if (name != nullptr && strcasecmp(name, attrib_name) == 0)
            return v->getnvlist();
    }
    return nullptr;
}

NVList* ZEBOperation::get_object_attribute_names(const char* obj_name) const
{
    NVList* object = get_object(obj_name);
    NVElem* e = object != nullptr ? object->inquire("AttributeNames", false) : nullptr;
    if (e == nullptr || e->vtype() != VTYPE_NVLIST || e->getnvlist() == nullptr || !e->getnvlist()->is_key_list())
        return nullptr;
    return e->getnvlist();
}

NVList* ZEBOperation::get_snapshot_data() const { return get_attribute_keylist(SNAPSHOT); }
const char* ZEBOperation::get_target_cluster_name() const { return get_str_attribute(TARGET_CLUSTER_NAME); }

// Not const, since the first call may replace a received array by a key list; later calls return
// that list directly. Null means no options, an empty array or an unexpected type.
NVList* ZEBOperation::get_operation_option()
{
    NVElem* e = get_attribute(OPERATION_OPTIONS);
    if (e == nullptr)
        return nullptr;
    if (e->vtype() == VTYPE_NVLIST)
        return e->getnvlist() != nullptr && e->getnvlist()->is_key_list() ? e->getnvlist() : nullptr;
    if (e->vtype() != VTYPE_VLIST || e->getvlist() == nullptr || e->getvlist()->count() == 0)
        return nullptr;
    // The keys are built before the attribute is removed because they are read from the array it
    // holds. Neither e nor the array may be used after the removal.
    NVList* keys = new NVList(false, true);
    keys->append_keys(e->getvlist(), false);
    remove_attribute(OPERATION_OPTIONS);
    set_attribute(OPERATION_OPTIONS, keys, false);
    return keys;
}

NVList* ZEBOperation::get_operation_option_map() const { return get_attribute_keylist(OPERATION_OPTIONS_MAP); }
