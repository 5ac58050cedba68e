// Which role the local cluster plays for each Quillon service after a
// configuration load, and the controller queries that settle the controller
// between the preferred and the backup candidate.
#include <cstring>
#include <map>
#include <string>

#include "Cluster.h"
#include "ControllerHB.h"
#include "HTTPTransport.h"
#include "Log.h"
#include "PeerPost.h"
#include "QuillonService.h"
#include "VList.h"
#include "ZEBMsgStruct.h"
#include "ZEBOperation.h"
#include "ZEBTaskScheduler.h"

namespace {

const char* const QUERY_JOB = "QUERY_TO_CONTROLLER_LIST";
const s32 QUERY_JOB_INTERVAL = 5;

bool same(const char* a, const char* b) { return a != nullptr && b != nullptr && std::strcmp(a, b) == 0; }

// Queues the controller queries of one service that has both candidates;
// the local cluster's position among them decides whom to ask.
void queue_queries(QuillonService* qs, const char* local, Cluster* preferred, Cluster* backup)
{
    NVList* pending = QuillonService::controllers_list;
    if (same(local, preferred->name())) {
        ZEB_DBG(DBG_RES, "Cluster '%s'is the Preferred Controller for the Quillon Service '%s'.", local, qs->name());
        backup->query_zeb_controller(qs->name(), pending);
        backup->add_task_for_query_timeout();
    } else if (same(local, backup->name())) {
        ZEB_DBG(DBG_RES, "Cluster '%s'is the Backup Controller for the Quillon Service '%s'.", local, qs->name());
        preferred->query_zeb_controller(qs->name(), pending);
    } else {
        ZEB_DBG(DBG_RES, "Cluster '%s'is a Communicator for the Quillon Service '%s'.", local, qs->name());
        preferred->query_zeb_controller(qs->name(), pending);
        backup->query_zeb_controller(qs->name(), pending);
    }
    qs->set_build_state(ZEB_DISCOVERING_CONTROLLER);
}

void compute_service_role(QuillonService* qs, const char* local)
{
    Cluster* preferred = qs->get_preferred_controller();
    Cluster* backup = qs->get_backup_controller();
    if (preferred == nullptr || backup == nullptr || same(preferred->name(), backup->name())) {
        if (qs->is_controller_resiliency_enabled())
            ZEB_LOG(SEV_INFO, LOG_CATEGORY, 40279,
                    "Quillon Service '%s' has missing or partial '%s'. Controller Resiliency feature will not be "
                    "available for this Quillon Service.",
                    qs->name(), "ControllerClusterList");
        else
            ZEB_LOG(SEV_INFO, LOG_CATEGORY, 40608, "Controller Resiliency feature is disabled for %s '%s'.",
                    QuillonService::class_label(), qs->name());
        qs->set_build_state(ZEB_RUNNING);
        return;
    }
    // Still discovering: the reload dropped a query that may not have gone
    // out yet, and nothing else would settle the controller.
    if (qs->has_controller_changed() || qs->get_build_state() == ZEB_DISCOVERING_CONTROLLER)
        queue_queries(qs, local, preferred, backup);
    else
        ZEB_DBG(DBG_RES, "Controller has not changed for %s '%s'", QuillonService::class_label(), qs->name());
}

// The posts of pending queries still on their way, by target uuid: a query
// leaves the list once its target took it in and is posted again when it
// could not be delivered (the target not listening yet).
std::map<std::string, HTTPClient*>& deliveries()
{
    static std::map<std::string, HTTPClient*> posts;
    return posts;
}

// The delivery of the query posted to uuid, the post forgotten once its
// outcome is known; failed when none was posted.
s32 outcome_of_post(const char* uuid)
{
    auto it = deliveries().find(uuid);
    if (it == deliveries().end())
        return HTTPTransport::DELIVERY_FAILED;
    s32 d = HTTPTransport::delivery(it->second);
    if (d != HTTPTransport::DELIVERY_PENDING) {
        HTTPTransport::release_followed(it->second);
        deliveries().erase(it);
    }
    return d;
}

void forget_post(const char* uuid)
{
    auto it = deliveries().find(uuid);
    if (it == deliveries().end())
        return;
    HTTPTransport::release_followed(it->second);
    deliveries().erase(it);
}

}  // namespace

bool QuillonService::compute_local_cluster_role()
{
    const char* local_name = local_cluster_name();
    Cluster* local = Cluster::find_by_name(local_name);
    if (local == nullptr)
        return false;
    forget_query_posts();
    delete controllers_list;  // owns the envelopes not sent yet
    controllers_list = new NVList(false, false);
    NVList* services = local->get_zeb_list();
    for (NVElem* e = services != nullptr ? services->head() : nullptr; e != nullptr; e = e->next()) {
        QuillonService* qs = find(e->name());
        if (qs != nullptr)
            compute_service_role(qs, local_name);
    }
    if (controllers_list->count() > 0) {
        add_task_to_send_controller_query();
    } else {
        delete controllers_list;
        controllers_list = nullptr;
    }
    return true;
}

void QuillonService::add_task_to_send_controller_query()
{
    ControllerHB* job = dynamic_cast<ControllerHB*>(ZEBTaskScheduler::find_task(QUERY_JOB));
    if (job != nullptr) {
        // Ended by the last run but not yet swept: the new queries still need it.
        job->set_complete(false);
        return;
    }
    job = new ControllerHB(QUERY_JOB);
    VList* intervals = new VList;
    intervals->append(QUERY_JOB_INTERVAL);
    job->set_interval(intervals);
    job->set_frequency(1);
    ZEBTaskScheduler::add_task(job, false);
}

void QuillonService::remove_task_to_send_controller_query()
{
    ZEB_DBG(DBG_RES, "Marking job '%s' for completion", QUERY_JOB);
    ControllerHB* job = dynamic_cast<ControllerHB*>(ZEBTaskScheduler::find_task(QUERY_JOB));
    if (job == nullptr)
        return;
    ZEB_DBG(DBG_RES, "Marked job '%s' for completion", QUERY_JOB);
    job->set_complete(true);
}

void QuillonService::forget_query_posts()
{
    for (auto& post : deliveries())
        HTTPTransport::release_followed(post.second);
    deliveries().clear();
}

void QuillonService::query_controllers()
{
    for (NVElem* e = controllers_list != nullptr ? controllers_list->head() : nullptr; e != nullptr;) {
        NVElem* next = e->next();
        const char* uuid = e->name();
        Cluster* target = Cluster::find(uuid);
        s32 delivery = uuid != nullptr ? outcome_of_post(uuid) : HTTPTransport::DELIVERY_FAILED;
        if (target != nullptr && delivery == HTTPTransport::DELIVERY_PENDING) {
            // still on its way
        } else if (target != nullptr && delivery == HTTPTransport::DELIVERY_TAKEN) {
            delete e;  // asked once: the answer comes as an operation of its own
        } else if (target != nullptr && target->get_lastworking_ipaddr()[0] == '\0') {
            ZEB_DBG(DBG_RES,
                    "Cluster '%s' is not yet discovered. Will not send Controller query to the cluster for now.",
                    uuid);
        } else if (target != nullptr) {
            // Not posted yet, or the target did not take it (not listening
            // yet): posted now and followed until it is taken in.
            ZEBOperation* query =
                e->vtype() == VTYPE_OBJECT ? static_cast<ZEBOperation*>(e->getobject()) : nullptr;
            char* text = query != nullptr ? query->to_JSON() : nullptr;
            if (text != nullptr) {
                ZEB_DBG(DBG_RES, "Sending Controller query to cluster '%s' on address '%s'", uuid,
                        target->get_lastworking_ipaddr());
                ZEBMsgStruct msg(text, false);
                if (HTTPClient* hc = HTTPTransport::send_followed_message(&msg, ZEB_PROTOCOL_HTTPS, "/ZEB",
                                                                          target->get_uuid(), true))
                    deliveries()[uuid] = hc;
            }
        } else {
            ZEB_LOG(SEV_ERR, LOG_CATEGORY, 40284, "Unknown cluster '%s' found.", uuid != nullptr ? uuid : "NULL");
            if (uuid != nullptr)
                forget_post(uuid);
            delete e;
        }
        e = next;
    }
    if (controllers_list == nullptr || controllers_list->count() == 0)
        remove_task_to_send_controller_query();
}
