/*
 * Creates, finds and ends scheduler jobs whose names carry both their kind and their subject. The
 * Cluster methods build such a name, add a job only if the scheduler has none under it, and later
 * find the job by the same name. A job derives its action from the name when constructed, and
 * execute() dispatches on that action; several handlers split the name again to look up the
 * cluster or service. Ending a job only sets a flag that complete() reports, so a job can be ended
 * from within its own run.
 */
#include "ControllerHB.h"

#include <cstring>

#include "BusinessObject.h"
#include "Cluster.h"
#include "HostConfig.h"
#include "Log.h"
#include "ObjectCache.h"
#include "QuillonService.h"
#include "VList.h"
#include "ZEBTaskScheduler.h"

namespace {

// The length of each of the three prefixes compared in kind_of(). A prefix of another length needs
// its own count, or strncmp would cut it short or demand too much.
const size_t PREFIX_LEN = 23;

VList* one_interval(s32 seconds)
{
    VList* list = new VList;
    list->append(seconds);
    return list;
}

// Gives null both when no task has the name and when the task found is of another class.
ControllerHB* find_job(const std::string& name)
{
    return dynamic_cast<ControllerHB*>(ZEBTaskScheduler::find_task(name.c_str()));
}

// Each job gets an interval list of its own, and the job itself is handed to the scheduler, not
// freed here.
void add_job(const std::string& name, s32 interval, bool at_front)
{
    ControllerHB* job = new ControllerHB(name.c_str());
    job->set_interval(one_interval(interval));
    job->set_frequency(1);
    ZEBTaskScheduler::add_task(job, at_front);
}

const char* safe(const char* text) { return text != nullptr ? text : ""; }

std::string notification_job_name(const Cluster* c, const char* service)
{
    return std::string("CONTROLLER_NOTIFICATION:") + safe(c->name()) + ":" + service;
}

// Zero and negative settings both give 60 seconds. The timer path passes false for verbose, so the
// fallback is not reported again at each expiry.
s32 notification_retry_interval(bool verbose)
{
    s32 interval = static_cast<s32>(HostConfig::instance()->get_controller_notify_retry_interval());
    if (interval > 0)
        return interval;
    if (verbose)
        ZEB_DBG(DBG_RES, "'%s' is not configured or set to '%d'. So using default value of '%d'",
                "CONTROLLER_NOTIFICATION_RETRY_INTERVAL", interval, 60);
    return 60;
}

}  // namespace

// For "A:B:C", n = 1 moves start past the first colon and stops at the second, giving "B"; n = 3
// runs out of colons and gives an empty string. A part must therefore not contain a colon itself.
std::string controller_job_name_part(const char* name, int n)
{
    if (name == nullptr)
        return std::string();
    const char* start = name;
    for (int i = 0; i < n; ++i) {
        start = std::strchr(start, ':');
        if (start == nullptr)
            return std::string();
        ++start;
    }
    const char* end = std::strchr(start, ':');
    return end != nullptr ? std::string(start, end) : std::string(start);
}

// The first three kinds need the exact name, the next three only the prefix, since a subject
// follows it. Everything else, null included, counts as QUERY_FROM_STANDBY, so a new kind must be
// added here or its jobs will act as query timeouts.
hb_action_type ControllerHB::kind_of(const char* name)
{
    if (name == nullptr)
        return QUERY_FROM_STANDBY;
    if (std::strcmp(name, "HB_TO_STANDBY") == 0)
        return HB_TO_STANDBY;
    if (std::strcmp(name, "HB_FROM_CONTROLLER") == 0)
        return HB_FROM_CONTROLLER;
    if (std::strcmp(name, "QUERY_TO_CONTROLLER_LIST") == 0)
        return QUERY_TO_CONTROLLER_LIST;
    if (std::strncmp(name, "TIER_REACHABILITY_TIMER", PREFIX_LEN) == 0)
        return TIER_REACHABILITY_TIMER;
    if (std::strncmp(name, "QUERY_UNREACHABLE_TIERS", PREFIX_LEN) == 0)
        return QUERY_UNREACHABLE_TIERS;
    if (std::strncmp(name, "CONTROLLER_NOTIFICATION", PREFIX_LEN) == 0)
        return CONTROLLER_NOTIFICATION;
    return QUERY_FROM_STANDBY;
}

ControllerHB::ControllerHB(const char* name)
    : ZEBScheduledTask(false),
      _obj_name(bo_strdup(name)),
      _completed_status(false),
      _skip_first_time(false),
      _action_type(kind_of(name))
{
    // Set in the body because members are initialised in declaration order, and _action_type is
    // declared after this flag.
    _skip_first_time = _action_type == QUERY_FROM_STANDBY || _action_type == TIER_REACHABILITY_TIMER ||
                       _action_type == QUERY_UNREACHABLE_TIERS;
}

ControllerHB::~ControllerHB() { delete[] _obj_name; }

void ControllerHB::execute()
{
    // For the waiting kinds the first run only starts the clock: the action comes with the second
    // run, one interval later. The other kinds act on their first run.
    if (_skip_first_time) {
        _skip_first_time = false;
        return;
    }
    switch (_action_type) {
    case HB_TO_STANDBY:
        QuillonService::send_hb_to_standby();
        break;
    case HB_FROM_CONTROLLER:
        QuillonService::check_hb_from_controller();
        break;
    case QUERY_TO_CONTROLLER_LIST:
        QuillonService::query_controllers();
        break;
    case TIER_REACHABILITY_TIMER:
        QuillonService::reachability_timer_expired(this);
        break;
    case QUERY_UNREACHABLE_TIERS:
        Cluster::query_state_timer_expired(this);
        break;
    case CONTROLLER_NOTIFICATION:
        Cluster::controller_notification_timer_expired(this);
        break;
    case QUERY_FROM_STANDBY: {
        // The cluster is looked up by name when the timer fires, not held as a pointer, so one
        // that has gone by then is simply passed over.
        std::string cluster = controller_job_name_part(_obj_name, 1);
        Cluster* c = cluster.empty() ? nullptr : Cluster::find_by_name(cluster.c_str());
        if (c != nullptr)
            c->has_not_responded_to_query();
        break;
    }
    }
}

// Starts the wait for an answer. If it is not ended in time through
// delete_task_for_query_timeout(), the job calls has_not_responded_to_query().
void Cluster::add_task_for_query_timeout()
{
    std::string name = std::string("QUERY_FROM_STANDBY:") + safe(this->name());
    if (ZEBTaskScheduler::find_task(name.c_str()) != nullptr)
        return;
    ZEB_DBG(DBG_RES, "Adding job '%s'", name.c_str());
    add_job(name, 25, false);
}

void Cluster::delete_task_for_query_timeout()
{
    ControllerHB* job = find_job(std::string("QUERY_FROM_STANDBY:") + safe(name()));
    if (job == nullptr)
        return;
    ZEB_DBG(DBG_RES, "Marked job '%s' for completion", job->obj_name());
    job->set_complete(true);
}

// One job exists per pair of cluster and service, so notifications about different services repeat
// independently. This kind skips no run, so the job's first run already notifies.
void Cluster::add_job_for_controller_notification(const char* service)
{
    if (service == nullptr)
        return;
    std::string name = notification_job_name(this, service);
    if (ZEBTaskScheduler::find_task(name.c_str()) != nullptr)
        return;
    s32 interval = notification_retry_interval(true);
    ZEB_DBG(DBG_RES, "Adding job '%s'", name.c_str());
    add_job(name, interval, true);
}

// An existing job is kept and the notification sent at once. With no job, the new one's first run
// sends it, so nothing is sent here; a null service ends up in the add method, which ignores it.
void Cluster::renew_controller_notification(const char* service)
{
    ControllerHB* job = service != nullptr ? find_job(notification_job_name(this, service)) : nullptr;
    if (job == nullptr) {
        add_job_for_controller_notification(service);
        return;
    }
    job->set_complete(false);  // an answer may have ended it before this pass swept it
    notify_controller_change(service);
}

void Cluster::remove_job_for_controller_notification(const char* service)
{
    if (service == nullptr)
        return;
    ControllerHB* job = find_job(notification_job_name(this, service));
    if (job == nullptr)
        return;
    ZEB_DBG(DBG_RES, "Marked job '%s' for completion", job->obj_name());
    job->set_complete(true);
}

// Requests made while the job waits collapse into one, as the name is already taken. The job asks
// for the state once, after 60 seconds, and then ends.
void Cluster::add_job_to_query_tier()
{
    std::string name = std::string("QUERY_UNREACHABLE_TIERS:") + safe(this->name());
    if (ZEBTaskScheduler::find_task(name.c_str()) != nullptr)
        return;
    ZEB_DBG(DBG_RES2, "Adding job '%s'", name.c_str());
    add_job(name, 60, false);
}

// The job is not completed here: it repeats at its interval until
// remove_job_for_controller_notification() marks it.
void Cluster::controller_notification_timer_expired(ControllerHB* job)
{
    std::string cluster = controller_job_name_part(job->obj_name(), 1);
    std::string service = controller_job_name_part(job->obj_name(), 2);
    Cluster* c = cluster.empty() ? nullptr : find_by_name(cluster.c_str());
    if (c == nullptr)
        return;
    // A claim repeats within one retry interval, a live controller's
    // heartbeats within one silence window.
    u64 limit = controller_silence_window();
    // The longer of the two periods counts: a window of 30 with a retry of 60 gives 60, a window
    // of 90 gives 90.
    u64 retry = static_cast<u64>(notification_retry_interval(false));
    c->end_silent_claim(service.c_str(), limit > retry ? limit : retry);
    c->notify_controller_change(service.empty() ? nullptr : service.c_str());
}

void Cluster::query_state_timer_expired(ControllerHB* job)
{
    std::string cluster = controller_job_name_part(job->obj_name(), 1);
    Cluster* c = cluster.empty() ? nullptr : find_by_name(cluster.c_str());
    if (c != nullptr) {
        ZEB_DBG(DBG_RES2, "Requesting state update from '%s' '%s'.", c->object_label(), cluster.c_str());
        ObjectCache::notify_request_state_update(c->get_uuid());
    }
    // Marked even when the cluster was not found, so the job does not keep running for a name that
    // no longer exists.
    job->set_complete(true);
}
