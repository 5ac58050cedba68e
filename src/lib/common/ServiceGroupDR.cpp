// Global service groups: asking the disaster-recovery script how to bring a
// group online, and answering another party's global-state query.
#include <cstring>
#include <string>

#include "ArgValue.h"
#include "Cluster.h"
#include "Log.h"
#include "PeerPost.h"
#include "ServiceGroup.h"
#include "Subtask.h"
#include "TAQErrorMsg.h"
#include "TAQProcess.h"
#include "TAQShellWord.h"
#include "TAQUtils.h"
#include "Task.h"
#include "ZEBOperation.h"

namespace {

// The home directory comes as a new[] buffer that the caller must release, which is why it is
// copied into path first.
std::string zebdr_path()
{
    char* home = TAQUtils::get_home();
    std::string path = std::string(home) + "/bin/zebdr.pl";
    delete[] home;
    return path;
}

// Runs the script in the foreground under the command runner's time limit;
// -1 when it did not start or did not exit normally.
s32 run_zebdr(const char* group, const char* option)
{
    // The temporary string from zebdr_path() lives until the end of the next statement, long
    // enough for its text to be copied into cmd.
    std::string cmd;
    TAQAppendShellWord(cmd, zebdr_path().c_str());
    std::string args;
    TAQAppendShellWord(args, group);
    // Without an option the script gets the group name as its single argument.
    if (option != nullptr) {
        args += ' ';
        TAQAppendShellWord(args, option);
    }
    return TAQCreateProcessExitStatus(cmd.c_str(), args.c_str(), 0, 1, nullptr, nullptr, nullptr);
}

// The presence of the name is what counts; its value is not looked at. A null list has no options.
bool has_option(NVList* list, const char* name)
{
    return list != nullptr && list->inquire(name, false) != nullptr;
}

bool switch_requested(NVList* op_args, Subtask* subtask)
{
    // An argument list, when given, decides alone: if it lacks the switch option the answer is
    // false, even when the subtask's task has it. The task's options are a fallback for calls
    // without a list.
    if (op_args != nullptr)
        return has_option(op_args, argname(ARG_SWITCH));
    if (subtask != nullptr && subtask->get_task() != nullptr)
        return has_option(subtask->get_task()->get_operation_options(), argname(ARG_SWITCH));
    return false;
}

// The text of "Value" when the attribute record carries one.
const char* attribute_text(NVList* attr)
{
    // Null covers a missing "Value" as well as one that is not a string, so callers need one test
    // for both.
    NVElem* v = attr->inquire("Value", false);
    return v != nullptr && v->vtype() == VTYPE_STR ? v->getstr() : nullptr;
}

// The script may only judge a global group of the local cluster that this
// daemon knows; a query naming anything else is refused without running it.
bool known_local_global_group(const char* group, const char* cluster)
{
    // The order of the tests matters, as find() may return null. The flag must be exactly 1 here,
    // while zebdr_operations() treats each value other than 0 as global.
    ServiceGroup* sg = ServiceGroup::find(group, cluster);
    return sg != nullptr && sg->is_local_group() && sg->get_global_flag() == 1;
}

}  // namespace

// Asks the script one question about the group. The callers here read exit status 0 as yes and
// anything else, including -1 for a script that did not run, as no.
s32 ServiceGroup::zebdr_check_global(const char* group, const char* option)
{
    return run_zebdr(group, option);
}

// The last two parameters are unnamed and unused: the service and cluster names do not reach the
// script, which sees the group and the option.
s32 ServiceGroup::zebdr_check_dr(char* group, char* option, char*, char*)
{
    return run_zebdr(group, option);
}

// Picks how a group is to be brought online and returns the option's text, which initiate_online()
// turns into a command. The questions are asked in a fixed order and the first yes wins. Each runs
// a script in the foreground, so a global group can cost up to three runs before the command
// starts.
const char* ServiceGroup::zebdr_operations(NVList* op_args, Subtask* subtask)
{
    const char* g = group_name();
    if (get_global_flag() == 0) {
        ZEB_DBG(DBG_MSG, "The group is local");
        return argname(ARG_ONLINE);
    }
    // A script that fails counts as no, so control falls through to the next question and in the
    // end to a plain online. A takeover is chosen on an explicit yes.
    if (zebdr_check_global(g, argname(ARG_TAKEOVER)) == 0) {
        ZEB_LOG(SEV_INFO, LOG_CATEGORY, 50001, "Remote Cluster is not Running. Start service group with %s",
                argname(ARG_FORCE));
        return argname(ARG_TAKEOVER);
    }
    // Both this answer and the one above lead to the same option, so the caller can't tell them
    // apart; the log can.
    if (zebdr_check_global(g, argname(ARG_AUTHORITY)) == 0) {
        ZEB_LOG(SEV_INFO, LOG_CATEGORY, 50002,
                "No Cluster has authority for service group %s Service Group will be started with %s", g,
                argname(ARG_FORCE));
        return argname(ARG_TAKEOVER);
    }
    // The request is tested before the script, so without a wish to switch the third run is saved
    // and the group is not taken offline elsewhere.
    if (switch_requested(op_args, subtask) && zebdr_check_global(g, argname(ARG_SWITCH)) == 0) {
        ZEB_LOG(SEV_INFO, LOG_CATEGORY, 50003,
                "The Global service group is running %s service group will be taken offline on remote cluster "
                "and started on the local cluster",
                g);
        return argname(ARG_SWITCH);
    }
    ZEB_LOG(SEV_INFO, LOG_CATEGORY, 50004,
            "Global service group is not running in the remote Cluster. %s  option will be used to online Service "
            "Group",
            argname(ARG_ONLINE));
    return argname(ARG_ONLINE);
}

// Answers a global-state query. The result does not come back as the return value but goes to the
// asking cluster as an operation of its own; a JSON text is returned just when there is no object
// list.
const char* ServiceGroup::zebd_find_gsgstate(VList* objects, const char* source_cluster, NVList* op_args)
{
    // Takeover is used twice: as the script's option and, further down, as an option copied into
    // the acknowledgement.
    const char* option = has_option(op_args, argname(ARG_TAKEOVER)) ? argname(ARG_TAKEOVER) : nullptr;
    if (objects == nullptr) {
        TAQErrorMsg err;
        err.format_err_msg(LOG_CATEGORY, 50063, "No Global Group found");
        return err.to_response_JSON(false);
    }
    // These three point into the request's objects and are gathered over the whole list, so a
    // later value replaces an earlier one. The list must outlive this call.
    const char* group = nullptr;
    const char* cluster = nullptr;
    const char* service = nullptr;
    for (VElem* o = objects->head(); o != nullptr; o = o->next()) {
        if (o->vtype() != VTYPE_NVLIST || o->getnvlist() == nullptr)
            continue;
        NVElem* attrs = o->getnvlist()->inquire("Attributes", false);
        if (attrs == nullptr || attrs->vtype() != VTYPE_VLIST || attrs->getvlist() == nullptr)
            continue;
        for (VElem* a = attrs->getvlist()->head(); a != nullptr; a = a->next()) {
            if (a->vtype() != VTYPE_NVLIST || a->getnvlist() == nullptr)
                continue;
            NVElem* n = a->getnvlist()->inquire("AttributeName", false);
            if (n == nullptr || n->vtype() != VTYPE_STR || n->getstr() == nullptr)
                continue;
            // Skipping an attribute without text keeps a value found earlier from being replaced
            // by null.
            const char* value = attribute_text(a->getnvlist());
            if (value == nullptr)
                continue;
            if (std::strcmp(n->getstr(), "GroupName") == 0)
                group = value;
            else if (std::strcmp(n->getstr(), "ClusterName") == 0)
                cluster = value;
            else if (std::strcmp(n->getstr(), "ZebName") == 0)
                service = value;
        }
    }

    s32 status = 0;
    if (group != nullptr && cluster != nullptr && service != nullptr) {
        ZEB_DBG(DBG_MSG, "Service group %s is global", group);
        // The script is started after this test has passed. A refusal is reported as -1, the same
        // value as for a script that did not run.
        if (known_local_global_group(group, cluster)) {
            // The casts just fit the older parameter types: the group and option are handed on as
            // const text and the other two are not touched.
            status = zebdr_check_dr(const_cast<char*>(group), const_cast<char*>(option), const_cast<char*>(service),
                                    const_cast<char*>(cluster));
        } else {
            ZEB_LOG(SEV_WARN, LOG_CATEGORY, 40992,
                    "Global state query for service group '%s' of cluster '%s' refused: not a global service group "
                    "of the local cluster.",
                    group, cluster);
            status = -1;
        }
    }
    if (status != 0)
        ZEB_LOG(SEV_INFO, LOG_CATEGORY, 50024, "Global Service Group %s can't be made online",
                group != nullptr ? group : "");
    else
        ZEB_DBG(DBG_MSG, "Global Service Group %s can be made online", group != nullptr ? group : "");

    // The acknowledgement needs a known cluster to go to; without one the query ends here, after
    // the result has been logged.
    Cluster* target = Cluster::find_by_name(source_cluster);
    if (target == nullptr)
        return nullptr;
    ZEBOperation* ack = ZEBOperation::create(argname(ARG_GLOBALSGSTATE_ACK), "QuillonService");
    if (ack == nullptr)
        return nullptr;
    stamp_source(ack, true);
    if (option != nullptr)
        ack->add_oper_option(option);
    if (has_option(op_args, argname(ARG_IGNORE_UNKNOWN))) {
        ZEB_DBG(DBG_RES, "Returning the ignore unprobed service groups option.");
        ack->add_oper_option(argname(ARG_IGNORE_UNKNOWN));
    }
    // The asker finds the result under this fixed object name. A script that exits with 0 gives
    // GSTATE 0, a refused query gives GSTATE -1, and "ZebName" is added if the query carried one.
    ack->add_object("GlobalSgState");
    ack->add_object_attribute("GlobalSgState", "GSTATE", status);
    if (service != nullptr)
        ack->add_object_attribute("GlobalSgState", "ZebName", service);
    ZEB_LOG(SEV_INFO, LOG_CATEGORY, 50025, "Send global state ack for service group %s and state=%d",
            group != nullptr ? group : "", status);
    post_operation(ack, target->get_uuid(), nullptr, true);
    // As with other users of post_operation(), the operation still belongs to this function after
    // the post and is released here.
    delete ack;
    return nullptr;
}
