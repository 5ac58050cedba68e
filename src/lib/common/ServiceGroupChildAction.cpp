// Child action scripts: a parent group's script that runs when one of its
// children recovers over a "soft" link, on the cluster that runs the parent.
#include <cstring>
#include <string>
#include <strings.h>
#include <vector>

#include "ArgValue.h"
#include "Cluster.h"
#include "Dependency.h"
#include "Log.h"
#include "PeerPost.h"
#include "QuillonService.h"
#include "ServiceGroup.h"
#include "TAQErrorMsg.h"
#include "TAQProcess.h"
#include "TAQShellWord.h"
#include "TAQUtils.h"
#include "ZEBOperation.h"

namespace {

// Names the setting that is_child_action_script_configured() is asked for before anything else
// about the dependency is looked up.
const char* const RECOVERY_ACTION = "ChildRecoveryAction";

// get_home() hands over a new[] buffer, so the path is copied into a std::string before the buffer
// is released with delete[].
std::string zebaction_path()
{
    char* home = TAQUtils::get_home();
    std::string path = std::string(home) + "/bin/zebaction.pl";
    delete[] home;
    return path;
}

// Pass nullptr as a2 when fmt has a single %s, as the "Object not found" reply does. The text
// returned is the JSON built by to_response_JSON(), ready to be sent back as the answer to the
// request.
char* error_reply(s32 id, const char* fmt, const char* a1, const char* a2)
{
    TAQErrorMsg msg;
    msg.format_err_msg(LOG_CATEGORY, id, fmt, a1, a2);
    return msg.to_response_JSON(true);
}

}  // namespace

// Called on the parent. The checks run in order: child set, event, script configured, dependency
// type. What passes them is either run here, when the parent is local, or posted as an operation
// to the cluster that owns the parent, where the VList overload picks it up. Nothing is returned,
// so a failure shows up in the log alone.
void ServiceGroup::execute_child_action_script(ServiceGroup* child, SGEvent event)
{
    if (child == nullptr) {
        ZEB_LOG(SEV_ERR, LOG_CATEGORY, 50093, "Child Service Group is not set. Please contact Kestrove support");
        return;
    }
    if (event != SG_RECOVERED) {
        ZEB_DBG(DBG_POLICY, "Action Scripts are supported only for '%s' event.", "-recovery");
        return;
    }
    if (!is_child_action_script_configured(RECOVERY_ACTION)) {
        ZEB_DBG(DBG_POLICY, "%s is not configured for service group '%s'.", RECOVERY_ACTION, name());
        return;
    }
    // The type is looked up with the parent first and the child second. A null or empty type is
    // logged as an error, while a known type other than "soft" is a normal case and leaves just a
    // debug line.
    const char* type = Dependency::get_dependency_type(name(), child->name());
    if (type == nullptr || *type == '\0') {
        ZEB_LOG(SEV_ERR, LOG_CATEGORY, 50082, "Unknown dependency type. Please contact Kestrove support");
        return;
    }
    if (std::strcmp(type, "soft") != 0) {
        ZEB_DBG(DBG_POLICY, "Action Scripts are not supported for '%s' dependencies.", type);
        return;
    }
    if (is_local_group()) {
        execute_child_action_script_local(child, event);
        return;
    }
    // The names go into %s log formats, so null is replaced by an empty string. The cluster lookup
    // below still uses the raw cluster_name().
    const char* cluster_nm = cluster_name() != nullptr ? cluster_name() : "";
    const char* group_nm = group_name() != nullptr ? group_name() : "";
    ZEB_LOG(SEV_INFO, LOG_CATEGORY, 50091,
            "Sending request to cluster '%s' to execute child action script for service group '%s'.", cluster_nm,
            group_nm);
    Cluster* target = Cluster::find_by_name(cluster_name());
    if (target == nullptr)
        return;
    // On the receiving daemon this operation type leads ServiceGroup::process_operation() to
    // execute_child_action_script_local() with the object list.
    ZEBOperation* op = ZEBOperation::create(argname(ARG_EXEC_CHILD_ACTION), "ServiceGroup");
    if (op == nullptr)
        return;
    stamp_source(op, true);
    // The parent is the object, the child and the event are its attributes. "ChildGroup",
    // "ChildEvent" and "-recovery" must stay spelled as the VList overload compares them, or the
    // receiver skips or refuses them.
    op->add_object(name());
    op->add_object_attribute(name(), "ChildGroup", child->name());
    op->add_object_attribute(name(), "ChildEvent", "-recovery");
    if (!post_operation(op, target->get_uuid(), nullptr, true))
        ZEB_LOG(SEV_ERR, LOG_CATEGORY, 50085,
                "Request to execute child action script for service group '%s' on cluster '%s' failed", group_nm,
                cluster_nm);
    // post_operation() leaves op with the caller, so it is deleted here whether or not the post
    // succeeded.
    delete op;
}

// Builds the command line of zebaction.pl and starts it. An event or dependency type that has no
// script support is not an error and gives true; false means that the dependency type is unknown.
bool ServiceGroup::execute_child_action_script_local(ServiceGroup* child, SGEvent event)
{
    // The event and dependency checks are repeated because a request from another cluster enters
    // here through the VList overload, without passing execute_child_action_script() on this host.
    if (event != SG_RECOVERED) {
        ZEB_DBG(DBG_POLICY, "Action Scripts are locally supported only for '%s' event.", "-recovery");
        return true;
    }
    const char* type = Dependency::get_dependency_type(name(), child->name());
    if (type == nullptr || *type == '\0') {
        ZEB_LOG(SEV_ERR, LOG_CATEGORY, 50082, "Unknown dependency type. Please contact Kestrove support");
        return false;
    }
    if (std::strcmp(type, "soft") != 0) {
        ZEB_DBG(DBG_POLICY, "Action Scripts are not supported for '%s' dependencies.", type);
        return true;
    }
    std::string program = zebaction_path();
    const char* user = get_child_action_user();
    const char* script = get_child_action_recovery_script();
    // For parent P, child C, user u and script s the arguments become: -recovery -parent P -child
    // C -dep soft -user u -file s. The vector holds plain pointers, so the names behind them must
    // stay unchanged until the loop below has copied them.
    std::vector<const char*> args = {"-recovery", "-parent", name(), "-child", child->name(), "-dep", type};
    // Without a user the whole "-user" pair is left out, while "-file" is passed in any case,
    // followed by an empty argument when no script is set.
    if (user != nullptr && *user != '\0') {
        args.push_back("-user");
        args.push_back(user);
    }
    args.push_back("-file");
    args.push_back(script != nullptr ? script : "");

    std::string joined;   // for the log line
    std::string quoted;   // for the shell: every argument one word
    for (const char* a : args) {
        // One test serves both strings. It works because the first argument, "-recovery", is not
        // empty, so joined has text from the second round on.
        if (!joined.empty()) {
            joined += ' ';
            quoted += ' ';
        }
        joined += a;
        // A child name such as "my group" reads as two words in joined but stays one argument in
        // quoted. Hence joined is for the log and must not be given to the shell.
        TAQAppendShellWord(quoted, a);
    }
    ZEB_LOG(SEV_INFO, LOG_CATEGORY, 50100, "Executing '%s %s'", program.c_str(), joined.c_str());
    std::string cmd;
    // The program path is made one shell word too, since the home directory it starts with may
    // contain a space.
    TAQAppendShellWord(cmd, program.c_str());
    s32 started = TAQCreateProcess(cmd.c_str(), quoted.c_str(), 0, 0, nullptr, nullptr, nullptr);
    ZEB_DBG(DBG_POLICY, "Invoked '%s %s' with return code %d.", program.c_str(), joined.c_str(), started ? 1 : 0);
    return true;
}

// Passes no sender cluster, which turns off the check that the sender controls a service holding
// both groups. It therefore suits requests of this host alone.
char* ServiceGroup::execute_child_action_script_local(VList* objects, const char* operation_type)
{
    return execute_child_action_script_local(objects, operation_type, nullptr);
}

// Request form: takes parent, child and event out of the object list, checks the sender and
// answers in JSON. When several objects or attributes name a group, the last one found counts, so
// one call starts one script at most.
char* ServiceGroup::execute_child_action_script_local(VList* objects, const char* operation_type,
                                                      const char* sender_cluster)
{
    const char* op = operation_type != nullptr ? operation_type : "";
    // Drops a leading dash for the messages: "-abc" is shown as "abc", and text without a dash
    // stays as it is.
    const char* bare_op = *op == '-' ? op + 1 : op;
    if (objects == nullptr)
        return error_reply(50086, "Invalid request. Object not found for Operation type '%s'.", op, nullptr);

    // A request without "ChildEvent" is taken as a recovery; event_text then stays empty in the
    // reply.
    SGEvent event = SG_RECOVERED;
    const char* event_text = "";
    ServiceGroup* parent = nullptr;
    ServiceGroup* child = nullptr;
    for (VElem* o = objects->head(); o != nullptr; o = o->next()) {
        // Elements of the wrong type or without a name are passed over, whereas a well-formed name
        // that matches no group ends the request with an error.
        if (o->vtype() != VTYPE_NVLIST || o->getnvlist() == nullptr)
            continue;
        NVElem* on = o->getnvlist()->inquire("ObjectName", false);
        if (on == nullptr || on->vtype() != VTYPE_STR || on->getstr() == nullptr)
            continue;
        parent = find(on->getstr());
        if (parent == nullptr)
            return error_reply(50088, "Error invoking '%s' operation. Service group '%s' does not exist", bare_op,
                               on->getstr());
        NVElem* attrs = o->getnvlist()->inquire("Attributes", false);
        if (attrs == nullptr || attrs->vtype() != VTYPE_VLIST || attrs->getvlist() == nullptr)
            continue;
        for (VElem* a = attrs->getvlist()->head(); a != nullptr; a = a->next()) {
            if (a->vtype() != VTYPE_NVLIST || a->getnvlist() == nullptr)
                continue;
            NVElem* an = a->getnvlist()->inquire("AttributeName", false);
            NVElem* v = a->getnvlist()->inquire("Value", false);
            if (an == nullptr || an->vtype() != VTYPE_STR || an->getstr() == nullptr || v == nullptr ||
                v->vtype() != VTYPE_STR || v->getstr() == nullptr)
                continue;
            if (std::strcmp(an->getstr(), "ChildEvent") == 0) {
                // Points into the request's own list, which must outlive the reply built at the
                // end.
                event_text = v->getstr();
                if (std::strcmp(event_text, "-recovery") == 0)
                    event = SG_RECOVERED;
                else if (std::strcmp(event_text, "-fault") == 0)
                    event = SG_FAULTED;
                else
                    return error_reply(50087, "Error invoking '%s' operation. Event '%s' is not supported ",
                                       bare_op, event_text);
            } else if (std::strcmp(an->getstr(), "ChildGroup") == 0) {
                child = find(v->getstr());
                if (child == nullptr)
                    return error_reply(50088, "Error invoking '%s' operation. Service group '%s' does not exist",
                                       bare_op, v->getstr());
            }
        }
    }
    // A request that lacks either group ends without a reply text. The code below dereferences
    // both pointers and relies on this test.
    if (parent == nullptr || child == nullptr)
        return nullptr;

    bool ok;
    // A null sender skips the check and an empty one does not: the handler passes "" for a sender
    // without a known name, which must then pass controls_service_holding(). The check has to come
    // after the lookups because it needs both groups.
    if (sender_cluster != nullptr && !QuillonService::controls_service_holding(sender_cluster, parent, child)) {
        ZEB_LOG(SEV_WARN, LOG_CATEGORY, 40994,
                "Child action script for service group '%s' not run: cluster '%s' does not control a quillon "
                "service holding both '%s' and '%s'.",
                parent->name(), sender_cluster, parent->name(), child->name());
        ok = false;
    } else {
        ok = parent->execute_child_action_script_local(child, event);
    }
    // A refused sender and a failed start get the same error text; the reason for a refusal is
    // written to the log.
    TAQErrorMsg msg;
    if (ok)
        msg.format_success_msg(LOG_CATEGORY, 50090, "Initiated '%s' action script for service group '%s' successfully",
                               event_text, parent->name());
    else
        msg.format_err_msg(LOG_CATEGORY, 50089, "Error initiating '%s' action script for service group '%s'",
                           event_text, parent->name());
    return msg.to_response_JSON(true);
}
