// The operation envelope: one JSON object per request between the programs
// and the daemons, and between daemons.
#pragma once
#include "BusinessObject.h"

class ViewPieces;

// Version words sent as "SourceMajorVersion" / "SourceMaintVersion".
const s32 ZEB_SOURCE_MAJOR_VERSION = 0x60002;
const s32 ZEB_SOURCE_MAINT_VERSION = 0;

class ZEBOperation : public BusinessObject {
public:
    ZEB_MEM_CLASS_OPERATORS(MEM_ZEBOPERATION)

    static ZEBOperation* create(const char* op_type, const char* obj_type);
    static ZEBOperation* create_list(const char* op_type, const char* obj_type);
    // Moves the envelope's members out of a parsed object; none when malformed.
    static ZEBOperation* create_from_JSON_data(NVList* object_data);

    const char* object_label() override;

    void set_operation_type(const char* text);
    void set_object_type(const char* text);
    void set_source_cluster(const char* text);
    void set_source_system(const char* text);
    void set_object_context(const char* text);
    void set_source_version();
    void set_cli_operation(bool is_cli);
    void set_task_context(const char* task_id, s32 subtask_id);
    void set_task_tag(const char* tag);
    void set_task_context(NVList* context);
    bool set_snapshot(NVList* snapshot);
    bool set_list_attribute(const char* name, VList* vlistp, bool ref);
    bool add_attribute_obj_list(const char* name, NVList* obj, bool ref);
    bool add_oper_option(const char* oper_option);
    bool add_oper_options(VList* oper_opts);
    bool add_oper_options_map(NVList* oper_opts_map);
    bool add_object_name(const char* obj_name);
    bool add_object_names(VList* obj_list);
    bool add_object(const char* obj_name);
    bool add_object_attribute(const char* obj_name, const char* attrib_name, const char* attrib_value);
    bool add_object_attribute(const char* obj_name, const char* attrib_name, s32 attrib_value);
    bool add_object_attribute(const char* obj_name, const char* attrib_name, VList* attrib_value);
    bool add_object_attribute_name(const char* obj_name, const char* attrib_name);
    bool add_object_attribute_names(const char* obj_name, VList* attrib_list);
    bool add_operation_to_list(ZEBOperation* zebOp, bool ref);

    const char* get_operation_type() const;
    const char* get_object_type() const;
    const char* get_source_cluster() const;
    const char* get_source_system() const;
    const char* get_object_context() const;
    s32 get_source_major_min_version() const;
    s32 get_source_maint_ppatch_version() const;
    void get_source_version_str(char* version, s32 length) const;
    bool is_cli_operation() const;
    bool is_operation_list() const;
    VList* get_operation_list() const;
    NVList* get_task_context() const;
    const char* get_task_id() const;
    s32 get_subtask_id() const;
    const char* get_task_tag() const;
    NVList* get_object_names() const;
    const char* get_first_object_name() const;
    VList* get_objects() const;
    NVList* get_object(const char* obj_name) const;
    VList* get_object_attributes(const char* obj_name) const;
    NVList* get_object_attribute(const char* obj_name, const char* attrib_name) const;
    NVList* get_object_attribute_names(const char* obj_name) const;
    NVList* get_snapshot_data() const;
    // "TargetClusterName" of a snapshot message, or none.
    const char* get_target_cluster_name() const;
    NVList* get_operation_option();
    NVList* get_operation_option_map() const;

    // Request intake may take a view's reply in pieces (ViewPieces.h): the
    // view then answers with its first piece and leaves the rest here.
    ~ZEBOperation() override;
    void take_reply_in_pieces(bool taken) { reply_pieces_taken = taken; }
    bool takes_reply_pieces() const { return reply_pieces_taken; }
    void leave_reply_pieces(ViewPieces* rest);
    // The rest of the reply, or none; the caller owns it.
    ViewPieces* reply_pieces();

private:
    ZEBOperation();
    ZEBOperation(const char* op_type, const char* obj_type, s32 is_list);
    bool set_text(const char* name, const char* text);
    NVList* add_attribute_record(const char* obj_name, const char* attrib_name, NVList* rec);

    bool reply_pieces_taken = false;
    ViewPieces* rest_of_reply = nullptr;
};
