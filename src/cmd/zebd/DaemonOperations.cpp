// Operations of the object type "Daemon": stop, debug tags on and off, and a
// message written into the log (and into the controller's log).
#include <cstdarg>
#include <cstring>
#include <string>

#include "ArgValue.h"
#include "Cluster.h"
#include "HTTPTransport.h"
#include "HostConfig.h"
#include "JSONGenerator.h"
#include "Log.h"
#include "MsgStruct.h"
#include "NVList.h"
#include "QuillonService.h"
#include "TAQErrorMsg.h"
#include "TAQStrBuffer.h"
#include "TAQTime.h"
#include "TAQUtils.h"
#include "VList.h"
#include "ZEBMsgStruct.h"
#include "ZEBOperation.h"
#include "zebd.h"

namespace {

// A null op_type matches no argument, so an operation without a type falls through to the callers'
// default branches.
bool is(const char* op_type, argvalue_t arg) { return op_type != nullptr && std::strcmp(op_type, argname(arg)) == 0; }

// An acknowledgement; its text has no conversions, so no arguments.
__attribute__((format(printf, 2, 3))) char* success(s32 id, const char* text, ...)
{
    va_list ap;
    va_start(ap, text);
    TAQErrorMsg msg;
    msg.format_msg(0, sev_success, LOG_CATEGORY, id, text, ap);
    va_end(ap);
    return msg.to_response_JSON(true);
}

// Formats one message and appends its attributes to entries; a message that yields no attribute
// list adds nothing. The single arg is passed on even when fmt has no %s, which is why it may stay
// null for fixed texts.
void add_entry(VList* entries, bool ok, s32 id, const char* fmt, const char* arg = nullptr)
{
    TAQErrorMsg msg;
    if (ok)
        msg.format_success_msg(LOG_CATEGORY, id, fmt, arg);
    else
        msg.format_err_msg(LOG_CATEGORY, id, fmt, arg);
    NVList* attrs = msg.attribute_list();
    if (attrs != nullptr)
        entries->append(attrs, (s8)0);
}

// {"ErrorMessages": entries, "ExitCode": code} as a new[] text; takes entries.
char* entries_reply(VList* entries, s32 exit_code)
{
    NVList* reply = new NVList(false, false);
    reply->append("ErrorMessages", entries, 0, nullptr, false);
    reply->append("ExitCode", exit_code, nullptr, false);
    TAQStrBuffer buffer(256, TAQStrBuffer::NO_LIMIT);
    // detach takes the text out of the buffer so that it outlives this function. A failed
    // conversion gives nullptr, and reply is deleted either way.
    char* text = JSONGenerator::convert(buffer, reply, 0) ? buffer.detach() : nullptr;
    delete reply;
    return text;
}

// Answers a rejected request with one error entry and ExitCode 1.
char* refusal(s32 id, const char* fmt, const char* arg = nullptr)
{
    VList* entries = new VList();
    add_entry(entries, false, id, fmt, arg);
    return entries_reply(entries, 1);
}

// A stop counts only from this daemon's own cluster. The sender is the
// identity intake authenticated, never the "SourceCluster" a message names.
bool stop_from_local_cluster(ZEBOperation* op, const OperationSource& source)
{
    HostConfig* hc = HostConfig::instance();
    const char* claimed = op->get_source_cluster();
    const char* local = hc->get_local_cluster_name();
    // A message may leave its source out, but if it names one, that must match the local name
    // exactly, case included. With local "east", a claim of "west" or "East" fails here whatever
    // the credential says.
    if (claimed != nullptr && (local == nullptr || std::strcmp(claimed, local) != 0))
        return false;
    // Without an authenticated cluster there is nothing to compare, so the stop is refused even
    // when the claimed name is the local one.
    if (source.cluster_uuid == nullptr)
        return false;
    Cluster* c = Cluster::find_by_name(local);
    // The registered cluster's UUID comes first; the configured one stands in when the cluster is
    // not registered or its UUID is null or empty. The comparison below ignores case, unlike the
    // one for names.
    const char* uuid = c != nullptr && c->get_uuid() != nullptr && c->get_uuid()[0] != '\0'
                           ? c->get_uuid()
                           : hc->get_local_clusteruuid();
    return uuid != nullptr && strcasecmp(uuid, source.cluster_uuid) == 0;
}

// Shared by the refusal sent at intake and the warning logged when the stop is performed, so both
// read the same.
const char* const STOP_IGNORED = "Request to stop daemon received from remote cluster %s ignored.";

// Who asked for a stop that is not carried out: the remote cluster it names;
// else (it names none, or the local cluster, which a stop from the local
// cluster's own credential would have armed) the sender its credential
// shows.
const char* stop_requester(ZEBOperation* op, const OperationSource& source, const char* requester)
{
    // On local cluster "east", a message naming "west" gives "west". One naming "east" or nothing
    // gives the name registered for the sender's UUID, or the bare UUID if none is found. With no
    // UUID either, it gives requester, or "unknown" if that is empty. The result is borrowed from
    // these objects and must be used while they live.
    const char* claimed = op->get_source_cluster();
    const char* local = HostConfig::instance()->get_local_cluster_name();
    if (claimed != nullptr && (local == nullptr || std::strcmp(claimed, local) != 0))
        return claimed;
    if (source.cluster_uuid != nullptr) {
        Cluster* c = Cluster::find(source.cluster_uuid);
        return c != nullptr && c->name() != nullptr ? c->name() : source.cluster_uuid;
    }
    return requester != nullptr && requester[0] != '\0' ? requester : "unknown";
}

// A missing map and a missing option both come back as nullptr, so callers need one test only.
NVElem* option(NVList* map, const char* name)
{
    return map != nullptr ? map->inquire(name, false) : nullptr;
}

}  // namespace

// Runs in two modes. With is_cli_op false it only acknowledges the operation, except that an
// accepted stop is armed at once; with it true the operation is performed. The stop check is made
// in both modes, so the answer and the later log line follow the same rule. A nullptr result means
// there is no reply text.
const char* process_operation(ZEBOperation* op, bool is_cli_op, const OperationSource& source, const char* requester)
{
    if (op == nullptr)
        return nullptr;
    const char* type = op->get_operation_type();
    if (!is_cli_op) {
        if (is(type, ARG_STOP)) {
            // A stop that is not armed is answered as refused; the warning
            // comes when the queued stop is performed.
            if (!stop_from_local_cluster(op, source)) {
                TAQErrorMsg msg;
                msg.format_err_msg(LOG_CATEGORY, 30063, STOP_IGNORED, stop_requester(op, source, requester));
                return msg.to_response_JSON(true);
            }
            // Zero means that no stop is pending, so a clock reading of 0 is stored as 1. A
            // repeated stop keeps the time of the first.
            if (stop_req_time == 0)
                stop_req_time = TAQGetElapsedTime(1) != 0 ? TAQGetElapsedTime(1) : 1;
            return success(30064, "Initiating shutdown of the quillon service daemon.");
        }
        if (is(type, ARG_ADD))
            return success(30112, "Adding log message to the quillon service daemon.");
        return success(30113, "Received message in business service daemon.");
    }
    // Performing a stop only logs the outcome; stop_req_time was set when the request was
    // acknowledged.
    if (is(type, ARG_STOP)) {
        if (!stop_from_local_cluster(op, source)) {
            ZEB_LOG(SEV_WARN, LOG_CATEGORY, 30063, STOP_IGNORED, stop_requester(op, source, requester));
        } else {
            ZEB_LOG(SEV_INFO, LOG_CATEGORY, 30064, "Initiating shutdown of the quillon service daemon.");
        }
        return nullptr;
    }
    if (is(type, ARG_ADDTAGS) || is(type, ARG_DELTAGS))
        return add_del_logtags(type, op->get_object_names());
    if (is(type, ARG_ADD))
        return process_log_message(type, op);
    return nullptr;
}

// Switches each named tag and reports the tags then in force. Any op_type other than ARG_ADDTAGS
// disables, so the caller has to filter the type first.
char* add_del_logtags(const char* op_type, NVList* names)
{
    VList* entries = new VList();
    bool any_valid = false;
    if (names == nullptr || names->count() == 0) {
        add_entry(entries, false, 30070, "No debug tags are set");
        return entries_reply(entries, 1);
    }
    bool add = is(op_type, ARG_ADDTAGS);
    for (NVElem* e = names->head(); e != nullptr; e = e->next()) {
        const char* name = e->name();
        // An unknown tag adds an error entry and the loop goes on, so the valid names around it
        // still take effect.
        if (name != nullptr && Log::get_dbgtag_ndx(name) >= 0) {
            if (_unified_log_function__ != nullptr) {
                if (add)
                    _unified_log_function__->enable_debug(name);
                else
                    _unified_log_function__->disable_debug(name);
            }
            any_valid = true;
        } else {
            add_entry(entries, false, 30114, "%s is an invalid debug log tag.", name != nullptr ? name : "");
        }
    }
    char enabled[4096];
    // Must start empty: with no logger, or one that writes nothing into the buffer, the test below
    // would otherwise read uninitialised memory.
    enabled[0] = '\0';
    if (_unified_log_function__ != nullptr)
        _unified_log_function__->get_all_set_dbg_tags(enabled, sizeof enabled);
    if (enabled[0] != '\0')
        add_entry(entries, true, 30101, "Debug tags enabled are %s", enabled);
    else
        add_entry(entries, true, 30100, "All debug tags are disabled");
    // One valid tag is enough for success. Given one known and one unknown name, the reply holds
    // the error for the unknown one and the enabled list, with ExitCode 0; if all are unknown it
    // is 1.
    return entries_reply(entries, any_valid ? 0 : 1);
}

// Checks the options, writes the message to the local log, then sends the whole operation to the
// controller's cluster if a service is named. An absent or empty option map gives no reply at all,
// while a bad option gives a refusal before anything is logged.
char* process_log_message(const char*, ZEBOperation* op)
{
    NVList* map = op->get_operation_option_map();
    if (map == nullptr || map->count() == 0)
        return nullptr;
    NVElem* text = option(map, argname(ARG_ADD));
    if (text == nullptr || text->vtype() != VTYPE_STR || text->getstr() == nullptr)
        return refusal(30107, "Incorrect log message. Argument '%s' expected", argname(ARG_ADD));
    NVElem* sev_opt = option(map, argname(ARG_SEV));
    // A severity that is absent or not an S32 becomes 5; one that is present but outside SEV_CRIT
    // to SEV_INFO is refused.
    s32 sev = sev_opt != nullptr && sev_opt->vtype() == VTYPE_S32 ? sev_opt->gets32() : 5;
    if (sev < SEV_CRIT || sev > SEV_INFO)
        return refusal(30107, "Incorrect log message. Argument '%s' expected", argname(ARG_SEV));
    NVElem* zeb = option(map, argname(ARG_ZEB));
    const char* service = zeb != nullptr && zeb->vtype() == VTYPE_STR ? zeb->getstr() : nullptr;
    NVElem* id_opt = option(map, argname(ARG_MSGID));
    // The default of -1 makes a missing or wrongly typed ID fail the range check below, which
    // accepts 0 to 65534 and refuses 65535.
    s32 id = id_opt != nullptr && id_opt->vtype() == VTYPE_S32 ? id_opt->gets32() : -1;
    if (id < 0 || id > 65534)
        return refusal(30108, "Incorrect log message. Message ID must be under 65535");
    NVElem* params = option(map, argname(ARG_PARAMETERS));
    // Parameters of another type count as none, and the text is then formatted without arguments.
    VList* args = params != nullptr && params->vtype() == VTYPE_VLIST ? params->getvlist() : nullptr;
    MsgStruct* ms = TAQUtils::msg_to_msgstruct(text->getstr(), LOG_CATEGORY, id, args, nullptr);
    if (ms == nullptr)
        return refusal(30109, "Error processing log message.");
    // Has to come before write_app, which is given ms with LOG_FREE_MSG and may delete it. Without
    // a logger ms is deleted here instead.
    if (Log::is_ffdc_enabled())
        Log::write_ffdc(sev, "process_log_message", __FILE__, __LINE__, 0, LOG_CATEGORY, id, ms);
    if (_unified_log_function__ != nullptr)
        _unified_log_function__->write_app(sev, "process_log_message", __FILE__, __LINE__, LOG_FREE_MSG,
                                           LOG_CATEGORY, id, ms);
    else
        delete ms;
    if (service != nullptr) {
        QuillonService* s = QuillonService::find(service);
        const char* ctl = s != nullptr ? s->get_controller_cluster() : nullptr;
        Cluster* c = ctl != nullptr ? Cluster::find_by_name(ctl) : nullptr;
        const char* local = HostConfig::instance()->get_local_cluster_name();
        // An unknown service, a service without a controller and a controller that is not
        // registered all end in this one message.
        if (c == nullptr) {
            // The local log already holds the message, so nothing is sent when the controller is
            // this cluster; the names are compared without regard to case.
            ZEB_LOG(SEV_INFO, LOG_CATEGORY, 30111,
                    "Could not find the remote cluster to log the message for quillon service '%s'.", service);
        } else if (local == nullptr || strcasecmp(c->name(), local) != 0) {
            // An empty last working address means the cluster has not been reached yet, so the
            // message is not sent and only a log line tells of it.
            const char* lw = c->get_lastworking_ipaddr();
            if (lw != nullptr && lw[0] != '\0') {
                char* json = op->to_JSON();
                if (json != nullptr) {
                    ZEBMsgStruct msg(json, false);
                    HTTPTransport::send_message(&msg, ZEB_PROTOCOL_HTTPS, "/ZEB", c->get_uuid(), nullptr, false);
                }
            } else {
                ZEB_LOG(SEV_INFO, LOG_CATEGORY, 30110,
                        "Cluster '%s' is not yet discovered. So cannot send log message to it.", c->name());
            }
        }
    }
    // An empty entry list with ExitCode 0 reports the local write; trouble in reaching the
    // controller does not change it.
    return entries_reply(new VList(), 0);
}
