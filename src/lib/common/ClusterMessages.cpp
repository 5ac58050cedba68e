// The "Cluster" operations a daemon sends to another cluster's daemon:
// reachability checks and the controller-resiliency messages.
#include <cstring>
#include <strings.h>

#include "ArgValue.h"
#include "Cluster.h"
#include "Log.h"
#include "PeerPost.h"
#include "QuillonService.h"
#include "ZEBOperation.h"

namespace {

// Returns a stamped operation that the caller owns and must delete, or null if none could be
// created.
ZEBOperation* new_cluster_op(u32 option)
{
    ZEBOperation* op = ZEBOperation::create(argname(static_cast<int>(option)), "Cluster");
    if (op != nullptr)
        stamp_source(op, true);
    return op;
}

}  // namespace

// Common path of the single messages to this cluster. True means only that post_operation accepted
// the message; the peer's reaction, if any, arrives later as an operation of its own.
bool Cluster::send_message(u32 option, const char* service, bool verbose_nw_logging)
{
    ZEBOperation* op = new_cluster_op(option);
    if (op == nullptr)
        return false;
    // Without a service the operation carries no object name, as in the reachability response; the
    // empty string below serves only the log.
    if (service != nullptr)
        op->add_object_name(service);
    const char* svc = service != nullptr ? service : "";
    ZEB_DBG(DBG_RES, "Sending '%s' message to Cluster '%s' for Quillon Service '%s'", argname(static_cast<int>(option)),
            get_uuid(), svc);
    ZEB_DBG(DBG_RES2, "Sending '%s' message to Cluster '%s' for Quillon Service '%s'",
            argname(static_cast<int>(option)), get_uuid(), svc);
    bool queued = post_operation(op, get_uuid(), nullptr, verbose_nw_logging);
    // post_operation leaves ownership here, so the operation is freed on success and failure
    // alike.
    delete op;
    return queued;
}

void Cluster::send_reachability_query(const char* service)
{
    send_message(ARG_CLUSTER_REACHABILITY_QUERY, service, true);
}

void Cluster::send_reachability_response() { send_message(ARG_CLUSTER_REACHABILITY_RESPONSE, nullptr, true); }

// The receiver answers an accepted notification with ARG_CONTROLLER_NOTIFICATION_RESPONSE and
// leaves a refused one unanswered, so silence does not mean that the message was lost.
void Cluster::notify_controller_change(const char* service)
{
    send_message(ARG_CONTROLLER_NOTIFICATION, service, false);
}

void Cluster::send_controller_notification_response(const char* service)
{
    send_message(ARG_CONTROLLER_NOTIFICATION_RESPONSE, service, true);
}

// Posts nothing itself: it gathers the queries in pending, one operation per cluster, keyed by
// uuid. Asking the same cluster about services A and B gives one operation naming both; the holder
// of the list has to send it.
void Cluster::query_zeb_controller(const char* service, NVList* pending)
{
    if (pending == nullptr)
        return;
    const char* uuid = get_uuid();
    ZEBOperation* op = nullptr;
    for (NVElem* e = pending->head(); e != nullptr; e = e->next()) {
        // The uuid is compared without regard to case, and the type is checked before the entry is
        // cast back to an operation.
        if (strcasecmp(e->name(), uuid) == 0 && e->vtype() == VTYPE_OBJECT) {
            op = static_cast<ZEBOperation*>(e->getobject());
            break;
        }
    }
    if (op == nullptr) {
        op = new_cluster_op(ARG_CONTROLLER_QUERY);
        if (op == nullptr)
            return;
        // Converted to the base class explicitly, because the entry is read back as an object and
        // cast down from that base.
        pending->append(uuid, static_cast<BusinessObject*>(op), 0, nullptr, false);
    }
    ZEB_DBG(DBG_RES, "Sending '%s' message to Cluster '%s' for Quillon Service '%s'", argname(ARG_CONTROLLER_QUERY),
            uuid, service != nullptr ? service : "");
    op->add_object_name(service);
}

// Builds the text that update_controllers reads on the asking side. Unknown services are left out
// with a warning; the caller must free the result with delete[].
char* Cluster::get_controllers(NVList* service_names)
{
    if (service_names == nullptr || service_names->count() == 0) {
        ZEB_LOG(SEV_WARN, LOG_CATEGORY, 40317, "Encountered empty Quillon Service list in controller query message");
        return nullptr;
    }
    ZEBOperation* response = nullptr;
    for (NVElem* n = service_names->head(); n != nullptr; n = n->next()) {
        QuillonService* qs = QuillonService::find(n->name());
        if (qs == nullptr) {
            ZEB_LOG(SEV_WARN, LOG_CATEGORY, 40318,
                    "Encountered unknown Quillon Service '%s' in controller query message", n->name());
            continue;
        }
        const char* controller = qs->get_controller_cluster();
        if (controller == nullptr)
            continue;  // nothing to report yet; the asker's time-out covers it
        // Created only for the first service that has a controller, so a query with nothing to
        // report yields null instead of an empty response, which the asker would log as a warning.
        if (response == nullptr && (response = new_cluster_op(ARG_CONTROLLER_RESPONSE)) == nullptr)
            return nullptr;
        ZEB_DBG(DBG_RES, "Cluster '%s' is the Controller for Quillon Service '%s'", controller, n->name());
        response->add_object(n->name());
        response->add_object_attribute(n->name(), "ControllerCluster", controller);
    }
    if (response == nullptr)
        return nullptr;
    // The text is independent of the operation, which can therefore be deleted before returning.
    char* text = response->to_JSON();
    delete response;
    return text;
}
