// The handler of "QuillonService" operations: views answered at once, actions
// acknowledged when a peer's operation is taken in and carried out later,
// always for the cluster that request intake authenticated.
#include <cstring>
#include <string>

#include "ArgValue.h"
#include "Cluster.h"
#include "Log.h"
#include "OperationSource.h"
#include "PeerPost.h"
#include "QuillonService.h"
#include "TAQErrorMsg.h"
#include "Task.h"
#include "ViewPieces.h"
#include "ZEBOperation.h"

namespace {

// Drops one leading '-' for wording in replies, so "-start" reads "start" and "start" stays as it
// is. It reads the first character, so op_type must not be null; process_operation tests that
// before any handler runs.
const char* bare(const char* op_type) { return *op_type == '-' ? op_type + 1 : op_type; }

// Compares the whole text, case and leading dash included: "-start" and "start" are different
// types here, although bare words both the same way.
bool is(const char* op_type, int arg) { return std::strcmp(op_type, argname(arg)) == 0; }

// Formats into a local message and hands back its JSON text. success picks the kind of message,
// while exit_code goes to the rendering separately, so a failure can be sent without it, as
// global_state_answer does. Pass as many of a1 to a3 as fmt has "%s"; the rest stay null.
char* reply(bool success, bool exit_code, s32 id, const char* fmt, const char* a1 = nullptr, const char* a2 = nullptr,
            const char* a3 = nullptr)
{
    TAQErrorMsg msg;
    if (success)
        msg.format_success_msg(LOG_CATEGORY, id, fmt, a1, a2, a3);
    else
        msg.format_err_msg(LOG_CATEGORY, id, fmt, a1, a2, a3);
    return msg.to_response_JSON(exit_code);
}

// The one service name of "ObjectNames"; none unless exactly one.
const char* single_name(ZEBOperation* op)
{
    NVList* names = op->get_object_names();
    // No list, an empty list and a list of two names all give null, which callers turn into the
    // malformed-name reply.
    return names != nullptr && names->count() == 1 ? names->head()->name() : nullptr;
}

char* malformed_name(const char* op_type)
{
    return reply(false, true, 40980, "Error invoking %s operation. Quillon Service name not in expected format",
                 bare(op_type));
}

// Option name -> value of the envelope, then "ZEBName" -> the service.
NVList* operation_args(ZEBOperation* op, QuillonService* s)
{
    // The caller owns this list and deletes it once the operation has been handed over. An
    // envelope without options still yields a list, holding just "ZEBName".
    NVList* args = new NVList(false, false);
    NVList* options = op->get_operation_option();
    for (NVElem* e = options != nullptr ? options->head() : nullptr; e != nullptr; e = e->next())
        args->append(e->name(), e->value(), nullptr, true);
    args->append("ZEBName", const_cast<char*>(s->name()), 1, nullptr, false);
    return args;
}

// The uuid of the requesting cluster: the authenticated peer, or the local
// cluster for a program on this host.
const char* requester_uuid(Cluster* sender, const OperationSource& source)
{
    // The first source that applies wins: the sender's uuid, then the uuid recorded at intake,
    // then the local cluster for a program on this host. Null means that nobody could be named,
    // and acted_on then reports "unknown".
    if (sender != nullptr)
        return sender->get_uuid();
    if (source.cluster_uuid != nullptr)
        return source.cluster_uuid;
    if (source.local_host) {
        Cluster* local = Cluster::find_by_name(local_cluster_name());
        return local != nullptr ? local->get_uuid() : nullptr;
    }
    return nullptr;
}

// The service named by an action, found and checked; the reply otherwise.
QuillonService* acted_on(ZEBOperation* op, Cluster* sender, const OperationSource& source, char*& refusal)
{
    // The checks run in a fixed order: exactly one name, a registered service, a member cluster.
    // refusal is set on each path that returns null, so the caller can return it directly; on
    // success it is left untouched.
    const char* op_type = op->get_operation_type();
    const char* name = single_name(op);
    if (name == nullptr) {
        refusal = malformed_name(op_type);
        return nullptr;
    }
    QuillonService* s = QuillonService::find(name);
    if (s == nullptr) {
        refusal = reply(false, true, 40226, "Error invoking %s operation. QuillonService %s does not exist",
                        bare(op_type), name);
        return nullptr;
    }
    const char* uuid = requester_uuid(sender, source);
    // This membership test comes before start, stop or flush touches the service. uuid may be null
    // here, which is why the log and the reply below substitute "unknown".
    if (!s->is_member_cluster(uuid)) {
        ZEB_LOG(SEV_WARN, LOG_CATEGORY, 40982, "Refused '%s' operation on quillon service '%s' from cluster '%s'.",
                op_type, name, uuid != nullptr ? uuid : "unknown");
        refusal = reply(false, true, 30068, "User %s does not have access", uuid != nullptr ? uuid : "unknown");
        return nullptr;
    }
    if (op->get_source_cluster() != nullptr)
        ZEB_LOG(SEV_INFO, LOG_CATEGORY, 40296, "Received Operation '%s' from cluster '%s'", op_type,
                op->get_source_cluster());
    return s;
}

// The configuration test shared by start and stop; the refusal text or none.
char* config_refusal(QuillonService* s)
{
    TAQErrorMsg errmsg;
    // validate_config leaves its reasons in errmsg, so the refusal carries that text. The exit
    // code has to be set before the message is rendered.
    if (s->validate_config(errmsg))
        return nullptr;
    ZEB_DBG(DBG_TRACE, "Invalid configuration for zeb '%s'.", s->name());
    errmsg.set_exit_code(1);
    return errmsg.to_response_JSON(true);
}

// errmsg as the reply; without a message, the task's success or the failure.
char* outcome(TAQErrorMsg& errmsg, Task* task, bool start, const char* name, bool exit_code)
{
    // A message that an earlier step left in errmsg takes precedence, even when there is a task.
    // Otherwise the task decides: a start with a task answers 40288 with its id, a start without
    // one answers 40269, and a stop without one answers 40270.
    if (errmsg.get_msg() == nullptr) {
        if (task != nullptr && start)
            errmsg.format_success_msg(LOG_CATEGORY, 40288, "Start of %s %s initiated successfully with Task Id %s",
                                      QuillonService::class_label(), name, task->get_task_id());
        else if (task != nullptr)
            errmsg.format_success_msg(LOG_CATEGORY, 40227, "Stop of Quillon Service %s initiated successfully with Task Id %s",
                                      name, task->get_task_id());
        else if (start)
            errmsg.format_err_msg(LOG_CATEGORY, 40269, "Failed to start Quillon Service %s.", name);
        else
            errmsg.format_err_msg(LOG_CATEGORY, 40270, "Failed to stop Quillon Service %s.", name);
    }
    return errmsg.to_response_JSON(exit_code);
}

// Runs the start in stages: configuration, redirection to the controller, precheck,
// disaster-recovery check, then the start itself. A stage that fails after the redirection leaves
// task null, and outcome turns errmsg, or the general failure text, into the reply.
char* start_service(ZEBOperation* op, QuillonService* s)
{
    const char* name = s->name();
    if (char* refused = config_refusal(s))
        return refused;
    const char* ctrl = s->get_controller_cluster();
    const char* redirected = nullptr;
    // A result of 2 means the request was forwarded, and the text put in redirected becomes the
    // reply. 0 means forwarding failed. Other results go on to carry out the start on this
    // cluster.
    switch (QuillonService::redirect_operation_to_controller(op->get_operation_option(), ctrl, name,
                                                           op->get_task_context(), &redirected)) {
    case 2:
        ZEB_LOG(SEV_INFO, LOG_CATEGORY, 40267, "Forward request to start quillon service '%s' to controller '%s'.", name,
                ctrl);
        return const_cast<char*>(redirected);
    case 0:
        ZEB_LOG(SEV_ERR, LOG_CATEGORY, 40254,
                "Failed to forward the request to start the quillon service '%s' to the controller '%s'.", name, "");
        return reply(false, true, 40269, "Failed to start Quillon Service %s.", name);
    default:
        break;
    }
    TAQErrorMsg errmsg;
    NVList* args = operation_args(op, s);
    Task* task = nullptr;
    bool go = s->start_precheck(args, errmsg);
    if (go) {
        // Must precede checkzebdr, which asks other clusters for the state of global groups. A 1
        // left by an earlier refused start would make global_state_answer drop the new start even
        // when the new answers allow it.
        s->set_set_global_flag(0);
        // args goes in by address, so the check may put another list in its place; the delete
        // below then acts on whichever list args points to. When the check returns false, nothing
        // is started here.
        go = s->checkzebdr(&args, errmsg, name);
    }
    if (go) {
        ZEB_LOG(SEV_INFO, LOG_CATEGORY, 40244, "Starting quillon service '%s'.", name);
        task = s->start(args, errmsg, op->get_task_tag());
    }
    delete args;
    return outcome(errmsg, task, true, name, true);
}

// Follows the same path as start_service as far as the redirection, with the same meaning of the
// results, but needs neither the precheck nor the disaster-recovery check before the stop.
char* stop_service(ZEBOperation* op, QuillonService* s)
{
    const char* name = s->name();
    if (char* refused = config_refusal(s))
        return refused;
    const char* ctrl = s->get_controller_cluster();
    const char* redirected = nullptr;
    switch (QuillonService::redirect_operation_to_controller(op->get_operation_option(), ctrl, name,
                                                           op->get_task_context(), &redirected)) {
    case 2:
        ZEB_LOG(SEV_INFO, LOG_CATEGORY, 40286, "Forward request to stop %s '%s' to controller '%s'.",
                QuillonService::class_label(), name, ctrl);
        return const_cast<char*>(redirected);
    case 0:
        ZEB_LOG(SEV_ERR, LOG_CATEGORY, 40287,
                "Failed to forward the request to stop the %s '%s' to the controller '%s'.",
                QuillonService::class_label(), name, "");
        return reply(false, true, 40270, "Failed to stop Quillon Service %s.", name);
    default:
        break;
    }
    TAQErrorMsg errmsg;
    NVList* args = operation_args(op, s);
    ZEB_LOG(SEV_INFO, LOG_CATEGORY, 40245, "Stopping quillon service '%s'.", name);
    Task* task = s->stop(args, errmsg, op->get_task_tag());
    delete args;
    return outcome(errmsg, task, false, name, true);
}

// A flush that could not be carried out answers with its reason.
char* flush_service(ZEBOperation* op, QuillonService* s, Cluster* sender)
{
    // Unlike start and stop, a flush does not test the configuration first, so a service with an
    // invalid configuration can still be flushed. Forwarding to the controller is left to
    // s->flush.
    const char* name = s->name();
    NVList* args = operation_args(op, s);
    ZEB_LOG(SEV_INFO, LOG_CATEGORY, 40264, "Initiating Flush of quillon service '%s'.", name);
    const char* ctrl = s->get_controller_cluster();
    // True only for a remote sender whose name equals the controller's. With controller "east", a
    // flush from remote "east" clears the local intentions, while one from a program on "east"
    // itself takes the s->flush path. The null tests must stay ahead of strcmp.
    bool from_controller = sender != nullptr && sender->name() != nullptr && ctrl != nullptr &&
                           std::strcmp(sender->name(), ctrl) == 0 && !sender->is_local();
    // Stays true on the controller's path, because clear_local_intentions returns no result.
    bool done = true;
    if (from_controller)
        s->clear_local_intentions(args);  // the controller's own flush, passed on: not sent back
    else
        done = s->flush(args);
    delete args;
    if (done)
        return reply(true, true, 40261, "Flush of quillon service %s initiated successfully", name);
    // The reason follows from the controller read before the flush: without one there was nowhere
    // to send the request, otherwise the failure is reported as one of forwarding.
    if (ctrl == nullptr)
        return reply(false, true, 40262, "Cannot flush quillon service '%s'. Controller not set.", name);
    return reply(false, true, 40263, "Failed to forward the request to flush the quillon service '%s' to the controller '%s'.",
                 name, ctrl);
}

// The answer of a cluster asked for the state of a global group.
char* global_state_answer(ZEBOperation* op, Cluster* sender)
{
    // Starts at -1 so that a state which check_zeb_online leaves unset differs from 0 and counts
    // as a refusal below, not as a group that is offline.
    s32 gstate = -1;
    const char* zeb_name = QuillonService::check_zeb_online(op->get_objects(), &gstate);
    ZEB_LOG(SEV_INFO, LOG_CATEGORY, 40202, "Global service group state=%d\n", gstate);
    QuillonService* s = QuillonService::find(zeb_name);
    if (s == nullptr)
        return nullptr;
    const char* from = sender != nullptr ? sender->name() : nullptr;
    // Stands before the counting: an answer from a cluster that was not asked, or a second answer
    // from the same request, neither changes the number still awaited nor sets the refusal flag.
    if (!s->take_global_state_answer(from)) {
        ZEB_LOG(SEV_WARN, LOG_CATEGORY, 40981,
                "Dropped the global state answer for quillon service '%s': cluster '%s' was not asked.", s->name(),
                from != nullptr ? from : "unknown");
        return nullptr;
    }
    // Counted before the state is looked at, so a refusing answer is counted too. Say two answers
    // are due: the first has state 1, remaining is 1, and the flag is set; the second has state 0,
    // remaining is 0, and the flag test below still prevents the start.
    s32 remaining = s->probed_globalsg();
    if (gstate != 0) {
        ZEB_LOG(SEV_ERR, LOG_CATEGORY, 40265,
                "Global service group cannot be brought online as  service group is online on remote cluster");
        ZEB_LOG(SEV_ERR, LOG_CATEGORY, 40266,
                "Quillon Service %s cannot be started as global service group cannot be brought online", s->name());
        // Remembers the refusal for answers that come later; start_service clears it before its
        // next disaster-recovery check.
        s->set_set_global_flag(1);
        return reply(false, false, 40224, "Global Group cannot be online as Service group is online in the remote cluster");
    }
    if (remaining > 0) {
        ZEB_LOG(SEV_INFO, LOG_CATEGORY, 40204, "Global Service Status waited for other service group");
        return nullptr;
    }
    // An earlier answer refused and has already produced its error reply, so the last answer ends
    // silently.
    if (s->get_set_global_flag() != 0)
        return nullptr;
    ZEB_LOG(SEV_INFO, LOG_CATEGORY, 40253, "Forward request to start quillon service '%s'. Global service group state '%d'.",
            s->name(), gstate);
    // The start passes the checks of a "-start" again: things may have changed.
    const char* redirected = nullptr;
    // Called without options or task context, mainly for its result: the start goes on only with
    // 1, which means this cluster is to perform it.
    s32 where = QuillonService::redirect_operation_to_controller(nullptr, s->get_controller_cluster(), s->name(),
                                                                 nullptr, &redirected);
    // The text is not used as a reply here, so it is freed at once; deleting null does nothing.
    delete[] redirected;
    if (where != 1)
        return reply(false, false, 40269, "Failed to start Quillon Service %s.", s->name());
    TAQErrorMsg errmsg;
    NVList* args = operation_args(op, s);
    Task* task = nullptr;
    // The tests short-circuit, so errmsg holds the message of the first one that fails and task
    // stays null. checkzebdr is not repeated, since the answers it asked for are what led here.
    if (s->validate_config(errmsg) && s->start_precheck(args, errmsg))
        task = s->start(args, errmsg, nullptr);
    delete args;
    return outcome(errmsg, task, true, s->name(), false);
}

char* perform_action(ZEBOperation* op, Cluster* sender, const OperationSource& source, int kind)
{
    char* refusal = nullptr;
    QuillonService* s = acted_on(op, sender, source, refusal);
    if (s == nullptr)
        return refusal;
    // Compares start and stop and treats any other kind as a flush, so a new action kind needs its
    // own branch here as well as a place in the caller's list.
    if (kind == ARG_START)
        return start_service(op, s);
    if (kind == ARG_STOP)
        return stop_service(op, s);
    return flush_service(op, s, sender);
}

}  // namespace

const char* QuillonService::process_operation(ZEBOperation* op, bool is_cli_op)
{
    // Nothing is known about the origin in this form. Unless a sender is authenticated from the
    // operation itself, requester_uuid then gives null for the membership test.
    OperationSource unknown = {nullptr, false};
    return process_operation(op, is_cli_op, unknown);
}

const char* QuillonService::process_operation(ZEBOperation* op, bool is_cli_op, const OperationSource& source)
{
    if (op == nullptr || op->get_operation_type() == nullptr)
        return nullptr;
    bool forged;
    // Gives forged its value, so forged must not be read earlier. The test comes before the type
    // is looked at, so a forged operation gets no answer, not even a view.
    Cluster* sender = authenticated_sender(op, source, forged);
    if (forged)
        return nullptr;
    const char* op_type = op->get_operation_type();
    if (is(op_type, ARG_DISPLAY))
        return answer_in_pieces(op, display_view(op->get_object_names(), op->get_operation_option()));
    // Types that describe a single service insist on exactly one name, whereas the listings take
    // the whole name list and are answered in pieces.
    if (is(op_type, ARG_GLOBALCLUS))
        return single_name(op) != nullptr ? get_globalclus_JSON(op->get_object_names()) : malformed_name(op_type);
    if (is(op_type, ARG_SHOWPLAN))
        return single_name(op) != nullptr ? get_showplan_JSON(op->get_object_names()) : malformed_name(op_type);
    if (is(op_type, ARG_GLOBALSGSTATE_ACK)) {
        ZEB_LOG(SEV_INFO, LOG_CATEGORY, 40201, "Global state Ack Received");
        // Without is_cli_op the operation is merely acknowledged; the answer is evaluated, and its
        // one-time claim used up, when it is processed with is_cli_op set.
        return is_cli_op ? global_state_answer(op, sender) : ack_reply("QuillonService");
    }
    if (is(op_type, ARG_GRPDEP))
        return answer_in_pieces(op, dependency_view(op->get_object_names()));
    if (is(op_type, ARG_STATE))
        return answer_in_pieces(op, state_view(op->get_object_names()));
    if (is(op_type, ARG_GRPSTATE))
        return single_name(op) != nullptr ? get_grpstate_JSON(op->get_object_names(), op->get_operation_option())
                                          : malformed_name(op_type);
    for (int kind : {ARG_START, ARG_STOP, ARG_FLUSH})
        if (is(op_type, kind)) {
            // The acknowledgement is given before the name, the service or the membership is
            // checked, so a refusal can arise only when the action is carried out.
            if (!is_cli_op)
                return ack_reply("QuillonService");
            return perform_action(op, sender, source, kind);
        }
    if (is(op_type, ARG_VALUE))
        return get_value_JSON(op->get_objects());
    if (is(op_type, ARG_VMINFO))
        return vminfo_json(op->get_object_names(), op->get_operation_option());
    // Reached when no known type matched. The type is quoted as received, dash included, unlike in
    // the malformed-name reply.
    return reply(false, true, 40228, "Invalid request. Operation type %s not found", op_type);
}

bool QuillonService::is_exist(ZEBOperation* op, bool is_cli_op)
{
    // True here means no objection: it is also returned for a null operation, for other types and
    // when is_cli_op is false. A flush passes as well and is checked in acted_on instead.
    if (op == nullptr || !is_cli_op || op->get_operation_type() == nullptr ||
        !(is(op->get_operation_type(), ARG_START) || is(op->get_operation_type(), ARG_STOP)))
        return true;
    return find(single_name(op)) != nullptr;
}

bool QuillonService::is_authorized(ZEBOperation* op, bool is_cli_op, const char* cluster_id)
{
    // Uses the same gate as is_exist, so just a start or stop with is_cli_op set is tested.
    if (op == nullptr || !is_cli_op || op->get_operation_type() == nullptr ||
        !(is(op->get_operation_type(), ARG_START) || is(op->get_operation_type(), ARG_STOP)))
        return true;
    QuillonService* s = find(single_name(op));
    // A service that is not found counts as not authorized, so the result is false for an unknown
    // name as well as for a cluster that hosts none of its groups.
    return s != nullptr && s->is_member_cluster(cluster_id);
}
