// The controller's heartbeat to the standby controller of its services, and
// the standby's check that each controller it stands by for is still heard.
#include <cstdint>

#include "ArgValue.h"
#include "Cluster.h"
#include "ControllerHB.h"
#include "HostConfig.h"
#include "Log.h"
#include "ObjectCache.h"
#include "PeerPost.h"
#include "QuillonService.h"
#include "TAQTime.h"
#include "VList.h"
#include "ZEBOperation.h"
#include "ZEBTaskScheduler.h"

namespace {

const char* const HB_TO_STANDBY_JOB = "HB_TO_STANDBY";
const char* const HB_FROM_CONTROLLER_JOB = "HB_FROM_CONTROLLER";
const int32_t DEFAULT_HB_INTERVAL = 20;
const int32_t DEFAULT_HB_LIMIT = 3;

// A zeb.conf value read as signed: absent (all ones) or not above 0 takes the default.
int32_t configured(uint32_t raw, const char* key, int32_t fallback)
{
    int32_t value = static_cast<int32_t>(raw);
    if (value > 0)
        return value;
    ZEB_DBG(DBG_RES, "'%s' is not configured or set to '%d'. So using default value of '%d'", key, value, fallback);
    return fallback;
}

void heartbeat_settings(int32_t& interval, int32_t& limit)
{
    HostConfig* conf = HostConfig::instance();
    interval = configured(conf->get_controller_hb_retry_interval(), "CONTROLLER_HB_RETRY_INTERVAL",
                          DEFAULT_HB_INTERVAL);
    limit = configured(conf->get_controller_hb_retry_frequency(), "CONTROLLER_HB_RETRY_LIMIT", DEFAULT_HB_LIMIT);
}

void add_heartbeat_job(const char* name, int32_t interval, int32_t limit)
{
    ControllerHB* job = new ControllerHB(name);
    VList* intervals = new VList;
    intervals->append(static_cast<s32>(interval));
    job->set_interval(intervals);
    job->set_frequency(limit);
    ZEBTaskScheduler::add_task(job, false);
}

// The cluster of a peer-list pair: the object cache keeps it beside the name.
Cluster* cluster_of(NVElem* e)
{
    if (e->vtype() == VTYPE_OBJECT && e->getobject() != nullptr)
        return static_cast<Cluster*>(e->getobject());
    if (e->vtype() == VTYPE_PTR && e->getptr() != nullptr)
        return static_cast<Cluster*>(e->getptr());
    return Cluster::find_by_name(e->name());
}

}  // namespace

u64 controller_silence_window()
{
    int32_t interval, limit;
    heartbeat_settings(interval, limit);
    // In 64 bits, since large settings would overflow their product.
    return static_cast<u64>(static_cast<uint32_t>(interval)) * static_cast<uint32_t>(limit);
}

void QuillonService::add_hb_to_standby_task()
{
    if (ZEBTaskScheduler::find_task(HB_TO_STANDBY_JOB) != nullptr)
        return;
    int32_t interval, limit;
    heartbeat_settings(interval, limit);
    if (limit == 1 && interval != 1) {
        // With a single allowed miss the standby must hear about three beats per window.
        interval = static_cast<int32_t>(static_cast<int64_t>(interval) * 3 / 10);
        ZEB_DBG(DBG_RES, "Will Send Heartbeat to Controllers every '%d' seconds.", interval);
    }
    add_heartbeat_job(HB_TO_STANDBY_JOB, interval, limit);
}

void QuillonService::add_hb_from_controller_task()
{
    if (ZEBTaskScheduler::find_task(HB_FROM_CONTROLLER_JOB) != nullptr)
        return;
    int32_t interval, limit;
    heartbeat_settings(interval, limit);
    add_heartbeat_job(HB_FROM_CONTROLLER_JOB, interval, limit);
}

void QuillonService::send_hb_to_standby()
{
    // Also while the controller is still being settled: the standby counts
    // its silence from the start, and a controller that waited for the
    // answer to its query before beating would be taken over meanwhile.
    NVList standbys(false, false);
    ObjectCache::get_standby_from_ctrlist(standbys, false);
    for (NVElem* e = standbys.head(); e != nullptr; e = e->next()) {
        Cluster* standby = cluster_of(e);
        if (standby == nullptr)
            continue;
        ZEBOperation* hb = ZEBOperation::create(argname(ARG_CONTROLLER_HB), "ObjectCache");
        if (hb == nullptr)
            continue;
        stamp_source(hb, true);
        if (post_operation(hb, standby->get_uuid(), nullptr, false))
            ZEB_DBG(DBG_MSG, "Sent alive message to cluster [%s]", standby->get_uuid());
        else
            ZEB_DBG(DBG_MSG, "Failed to send alive message to cluster [%s]", standby->get_uuid());
        delete hb;
    }
}

void QuillonService::check_hb_from_controller()
{
    uint32_t now = TAQGetElapsedTime(1);
    NVList controllers(false, false);
    ObjectCache::get_controllers_from_ctrlist(controllers);
    // The silence is a 32-bit difference, right across the clock's wrap.
    uint64_t window = controller_silence_window();
    for (NVElem* e = controllers.head(); e != nullptr; e = e->next()) {
        Cluster* controller = Cluster::find_by_name(e->name());
        if (controller == nullptr)
            continue;
        uint32_t silent = now - controller->get_last_msg_recv_time();
        if (silent > window)
            controller->has_not_sent_hb();
    }
}
