// The controller-resiliency protocol on the cluster side, and the handler of
// every peer operation whose object type is "Cluster".
#include <cstring>
#include <string>

#include "ArgValue.h"
#include "Cluster.h"
#include "HostConfig.h"
#include "Log.h"
#include "OperationSource.h"
#include "PeerPost.h"
#include "QuillonService.h"
#include "TAQTime.h"
#include "ZEBOperation.h"

namespace {

// Lets a missing name go to a %s log argument or a std::string comparison, where a null pointer
// would be undefined behaviour.
const char* safe(const char* text) { return text != nullptr ? text : ""; }

// Null never equals anything, not even another null, so two unset names do not count as a match.
bool same(const char* a, const char* b) { return a != nullptr && b != nullptr && std::strcmp(a, b) == 0; }

bool is(const char* op_type, int arg) { return std::strcmp(op_type, argname(arg)) == 0; }

// False for a null name, so a service without a recorded controller is not taken for one that the
// local cluster controls.
bool is_local_name(const char* name) { return same(name, local_cluster_name()); }

void refresh_discovery()
{
    ZEB_DBG(DBG_RES, "Forking off the discovery");
    HostConfig::instance()->refresh_discovery(nullptr);
}

// The service's preferred and backup controllers; false, with the warning,
// when either is missing.
bool controller_pair(QuillonService* qs, Cluster* source, Cluster*& preferred, Cluster*& backup)
{
    // Both outputs are written before the test, so after a false result either may be null;
    // callers skip the service in that case.
    preferred = qs->get_preferred_controller();
    backup = qs->get_backup_controller();
    if (preferred != nullptr && backup != nullptr)
        return true;
    ZEB_LOG(SEV_WARN, LOG_CATEGORY, 40327,
            "Received controller notification from cluster '%s', but Controller List is not set for the Quillon "
            "Service '%s'",
            safe(source->name()), safe(qs->name()));
    return false;
}

// Dereferences preferred and backup, so it may be called only after controller_pair returned true.
void neither_controller(Cluster* source, Cluster* preferred, Cluster* backup, const char* service)
{
    ZEB_DBG(DBG_RES,
            "Cluster '%s' is neither the Preferred Controller '%s' nor the Backup Controller '%s' for Quillon "
            "Service '%s'",
            safe(source->name()), safe(preferred->name()), safe(backup->name()), service);
}

// The local cluster controls the running service as its preferred
// controller: a claim of the backup is contested.
bool keeps_role_against_backup(QuillonService* qs, Cluster* source, Cluster* preferred)
{
    // The caller has already matched source to one of the two controllers, so source != preferred
    // means the backup. A service that is not yet ZEB_RUNNING is not defended: the backup's claim
    // is then accepted at once.
    return source != preferred && is_local_name(preferred->name()) && is_local_name(qs->get_controller_cluster()) &&
           qs->get_build_state() == ZEB_RUNNING;
}

// Every cluster of the service but the local one and except learns now that
// the local cluster controls it.
void notify_clusters(QuillonService* qs, const Cluster* except)
{
    NVList clusters(false, false);
    qs->get_cluster_list(clusters);
    for (NVElem* c = clusters.head(); c != nullptr; c = c->next()) {
        // The local cluster and names without a Cluster object both end up as null here, so the
        // one test below leaves out both.
        Cluster* other = is_local_name(c->name()) ? nullptr : Cluster::find_by_name(c->name());
        if (other != nullptr && other != except)
            other->renew_controller_notification(qs->name());
    }
}

// The preferred controller takes the role again from its backup, which
// also considers itself controller. The backup is told at once; the other
// clusters only once it has given way (its answer): a backup that does not
// hear the preferred controller keeps its claim, and the clusters that took
// that claim must not be moved to a controller that then gives way.
void retake_role(QuillonService* qs, Cluster* claimant)
{
    ZEB_LOG(SEV_INFO, LOG_CATEGORY, 40325, "Local cluster '%s' will take over the controller role for zeb %s",
            safe(local_cluster_name()), safe(qs->name()));
    // A reference into the service: what is written here is what the next claim, the claimant's
    // answer or end_silent_claim finds.
    QuillonService::RoleContest& contest = qs->role_contest();
    // Only a new claimant starts a fresh contest. For the same one claim_refused is kept: if a
    // claim was refused and a false heartbeat then leads here again, the flag stays true and the
    // next claim is still accepted as a repeated one.
    if (contest.claimant != safe(claimant->name())) {
        contest.claimant = safe(claimant->name());
        contest.claim_refused = false;
    }
    claimant->renew_controller_notification(qs->name());
}

// The local cluster hands the service over: none of its own notifications
// of the role may arrive anywhere later and undo the hand-over.
void end_own_notifications(QuillonService* qs)
{
    // Tests the recorded controller, so it must run before set_controller_cluster stores the new
    // one; afterwards it would return here and leave the notification jobs in place.
    if (!is_local_name(qs->get_controller_cluster()))
        return;
    NVList clusters(false, false);
    qs->get_cluster_list(clusters);
    for (NVElem* c = clusters.head(); c != nullptr; c = c->next()) {
        Cluster* other = is_local_name(c->name()) ? nullptr : Cluster::find_by_name(c->name());
        if (other != nullptr)
            other->remove_job_for_controller_notification(qs->name());
    }
}

// Acts on two answers: the sender names itself, or it names the local cluster. A third cluster's
// name changes nothing, and malformed records are passed over one by one without giving up the
// rest.
void apply_response_record(QuillonService* qs, VList* attrs, Cluster* source)
{
    for (VElem* a = attrs->head(); a != nullptr; a = a->next()) {
        if (a->vtype() != VTYPE_NVLIST || a->getnvlist() == nullptr)
            continue;
        NVElem* an = a->getnvlist()->inquire("AttributeName", false);
        NVElem* v = a->getnvlist()->inquire("Value", false);
        if (an == nullptr || an->vtype() != VTYPE_STR || !same(an->getstr(), "ControllerCluster") || v == nullptr ||
            v->vtype() != VTYPE_STR || v->getstr() == nullptr)
            continue;
        const char* named = v->getstr();
        if (same(named, source->name())) {
            qs->set_build_state(ZEB_RUNNING);
            // The discovery is refreshed only when the recorded controller really changes; an
            // answer that confirms it just ends the discovering state.
            if (!same(named, qs->get_controller_cluster())) {
                qs->set_controller_cluster(named);
                refresh_discovery();
            }
        } else if (is_local_name(named)) {
            // The sender holds the local cluster to be the controller, so the local cluster
            // assumes the role and tells the others. become_controller works from the service name
            // alone; source is merely the object it is called on.
            source->become_controller(qs->name());
        }
    }
}

}  // namespace

char* Cluster::process_operation(ZEBOperation* op, bool perform)
{
    // Both overloads share one path; this one passes a source with a null first member and a false
    // second one.
    OperationSource unknown = {nullptr, false};
    return process_operation(op, perform, unknown);
}

// Checks run in a fixed order: usable operation, forged sender, acknowledgement, known sender,
// then dispatch by operation type. Only the acknowledgement is handed back as the return value;
// answers to performed operations leave as messages of their own, and an operation type without a
// branch ends in null.
char* Cluster::process_operation(ZEBOperation* op, bool perform, const OperationSource& source)
{
    if (op == nullptr || op->get_operation_type() == nullptr)
        return nullptr;
    bool forged;
    // Decided before the acknowledgement, so a forged operation gets no reply at all. A null
    // sender that is not forged is still acknowledged and is rejected only when the operation is
    // to be performed.
    Cluster* sender = authenticated_sender(op, source, forged);
    if (forged)
        return nullptr;
    if (!perform)
        return ack_reply("Cluster");
    const char* op_type = op->get_operation_type();
    if (sender == nullptr) {
        ZEB_LOG(SEV_ERR, LOG_CATEGORY, 40329, "Encountered NULL source cluster for '%s' message", op_type);
        return nullptr;
    }
    ZEB_DBG(DBG_RES, "Received '%s' from %s '%s'", op_type, "cluster", sender->get_uuid());
    ZEB_DBG(DBG_RES2, "Received '%s' from %s '%s'", op_type, "cluster", sender->get_uuid());

    if (is(op_type, ARG_CONTROLLER_QUERY)) {
        // Runs before the reply is built, so subtasks that waited on the sender's previous daemon
        // have failed by the time it learns who controls the services.
        sender->abandon_subtasks_of_new_daemon(op->get_object_names());
        // Null when the list is empty or no named service has a known controller; then nothing is
        // sent. Otherwise the text belongs to this method, which frees it after posting.
        char* text = get_controllers(op->get_object_names());
        if (text != nullptr) {
            ZEB_DBG(DBG_RES, "Sending '%s' to %s '%s'", argname(ARG_CONTROLLER_RESPONSE), "cluster",
                    sender->get_uuid());
            post_text(text, sender->get_uuid(), true);
            delete[] text;
        }
    } else if (is(op_type, ARG_CONTROLLER_RESPONSE)) {
        // Any response stops the time-out, even one whose list is empty or whose records are all
        // skipped below: the sender has shown that it is there.
        sender->delete_task_for_query_timeout();
        update_controllers(op->get_objects(), sender);
    } else if (is(op_type, ARG_CONTROLLER_NOTIFICATION)) {
        process_controller_notification(op->get_object_names(), sender);
    } else if (is(op_type, ARG_CONTROLLER_NOTIFICATION_RESPONSE)) {
        process_controller_notification_response(op->get_object_names(), sender);
    } else if (is(op_type, ARG_CLUSTER_REACHABILITY_QUERY)) {
        sender->send_reachability_response();
    }
    return nullptr;
}

// Applies a peer's answer to our controller query, service by service. A record counts only if the
// service is known, is still looking for its controller, and the sender is one of its two
// controllers.
void Cluster::update_controllers(VList* objects, Cluster* source)
{
    if (objects == nullptr || objects->count() == 0) {
        ZEB_LOG(SEV_WARN, LOG_CATEGORY, 40324,
                "Encountered empty Quillon Service list in controller query response message");
        return;
    }
    if (source == nullptr)
        return;
    for (VElem* o = objects->head(); o != nullptr; o = o->next()) {
        if (o->vtype() != VTYPE_NVLIST || o->getnvlist() == nullptr)
            continue;
        NVElem* on = o->getnvlist()->inquire("ObjectName", false);
        if (on == nullptr || on->vtype() != VTYPE_STR)
            continue;
        QuillonService* qs = QuillonService::find(on->getstr());
        // The first useful answer moves the service to ZEB_RUNNING, so a later one, say from the
        // other controller, is ignored here and cannot overturn it.
        if (qs == nullptr || qs->get_build_state() != ZEB_DISCOVERING_CONTROLLER)
            continue;
        Cluster* preferred;
        Cluster* backup;
        if (!controller_pair(qs, source, preferred, backup))
            continue;
        if (source != preferred && source != backup) {
            neither_controller(source, preferred, backup, on->getstr());
            continue;
        }
        NVElem* attrs = o->getnvlist()->inquire("Attributes", false);
        if (attrs != nullptr && attrs->vtype() == VTYPE_VLIST && attrs->getvlist() != nullptr)
            apply_response_record(qs, attrs->getvlist(), source);
    }
}

// Handles a peer's claim to the controller role. A claim from the preferred controller is accepted
// at once. One from the backup, while the local cluster is preferred and running the service, is
// refused the first time and accepted the second: claim one sets claim_refused and gets no answer,
// claim two finds the flag with the same claimant and falls through to the hand-over.
void Cluster::process_controller_notification(NVList* services, Cluster* source)
{
    if (source == nullptr)
        return;
    if (services == nullptr || services->count() == 0) {
        ZEB_LOG(SEV_WARN, LOG_CATEGORY, 40323, "Encountered empty Quillon Service list in controller notification message");
        return;
    }
    for (NVElem* n = services->head(); n != nullptr; n = n->next()) {
        QuillonService* qs = QuillonService::find(n->name());
        if (qs == nullptr) {
            ZEB_LOG(SEV_WARN, LOG_CATEGORY, 40316,
                    "Encountered unknown Quillon Service '%s' in controller notification message", n->name());
            continue;
        }
        Cluster* preferred;
        Cluster* backup;
        if (!controller_pair(qs, source, preferred, backup))
            continue;
        if (source == preferred || source == backup) {
            QuillonService::RoleContest& contest = qs->role_contest();
            if (keeps_role_against_backup(qs, source, preferred) &&
                !(contest.claim_refused && contest.claimant == safe(source->name()))) {
                // Not answered: the answer would end the backup's claims,
                // whose repetition is the one sign that it does not hear us.
                retake_role(qs, source);
                // Set after retake_role, which clears the flag when the claimant is new; the other
                // way round the refusal would be lost and each claim would count as the first.
                contest.claim_refused = true;
                ZEB_LOG(SEV_INFO, LOG_CATEGORY, 40974,
                        "Local cluster '%s' refuses the claim of its backup controller '%s' to the controller role "
                        "for %s '%s' and notifies it; the claim is accepted when it comes again.",
                        safe(local_cluster_name()), safe(source->name()), qs->object_label(), n->name());
                continue;
            }
            if (contest.claim_refused && contest.claimant == safe(source->name()))
                ZEB_LOG(SEV_INFO, LOG_CATEGORY, 40976,
                        "Local cluster '%s' gives the controller role for %s '%s' to its backup controller '%s', "
                        "whose claim came again: it does not hear the local cluster.",
                        safe(local_cluster_name()), qs->object_label(), n->name(), safe(source->name()));
            // Cleared only after the log test above has read it. Since contest is a reference,
            // this resets the service's own record, and a later claim starts from a first refusal
            // again.
            contest = QuillonService::RoleContest();
            // Must come before set_controller_cluster: it does nothing once the recorded
            // controller is no longer the local cluster.
            end_own_notifications(qs);
            qs->set_build_state(ZEB_RUNNING);
            qs->set_controller_cluster(source->name());
            // The answer makes the claimant drop its notification job for this service, so it is
            // sent only on acceptance.
            source->send_controller_notification_response(n->name());
        } else {
            neither_controller(source, preferred, backup, n->name());
        }
    }
    // Once per message, after all services are handled, whether or not any of them changed hands.
    refresh_discovery();
}

// A peer has accepted our claim to the role. Its notification job is dropped for each known
// service, and if it was the contested claimant, the announcement that retake_role held back goes
// out to the other clusters.
void Cluster::process_controller_notification_response(NVList* services, Cluster* source)
{
    if (source == nullptr)
        return;
    if (services == nullptr || services->count() == 0) {
        ZEB_LOG(SEV_WARN, LOG_CATEGORY, 40330, "Encountered empty Quillon Service list in controller notification response");
        return;
    }
    for (NVElem* n = services->head(); n != nullptr; n = n->next()) {
        QuillonService* qs = QuillonService::find(n->name());
        if (qs != nullptr) {
            source->remove_job_for_controller_notification(n->name());
            // The contested backup gave way: now the other clusters hear
            // again who controls the service.
            if (qs->role_contest().claimant == safe(source->name())) {
                // The contest is over even if the role has moved elsewhere meanwhile; the others
                // are told only while the local cluster is still the recorded controller. The
                // source is left out, as it has just answered.
                qs->role_contest() = QuillonService::RoleContest();
                if (is_local_name(qs->get_controller_cluster()))
                    notify_clusters(qs, source);
            }
        } else
            ZEB_LOG(SEV_WARN, LOG_CATEGORY, 40331,
                    "Encountered unknown Quillon Service '%s' in controller notification response", n->name());
    }
}

// Makes the local cluster the controller of the service and announces it. A null or empty name is
// handled like an unknown service: a warning and no change.
void Cluster::become_controller(const char* service)
{
    QuillonService* qs = service != nullptr && *service != '\0' ? QuillonService::find(service) : nullptr;
    if (qs == nullptr) {
        ZEB_LOG(SEV_WARN, LOG_CATEGORY, 40320, "Encountered unknown Quillon Service '%s'", safe(service));
        return;
    }
    // State and controller are recorded before anyone is notified, so the service already shows
    // the new role when the announcements are set up.
    qs->set_build_state(ZEB_RUNNING);
    qs->set_controller_cluster(local_cluster_name());
    notify_clusters(qs, nullptr);
}

// Called on the cluster that stayed silent. The time-out task goes first, even when there are no
// services to look at.
void Cluster::has_not_responded_to_query()
{
    delete_task_for_query_timeout();
    if (zeb_list == nullptr)
        return;
    for (NVElem* s = zeb_list->head(); s != nullptr; s = s->next()) {
        QuillonService* qs = QuillonService::find(s->name());
        // Only services that have this cluster as standby and the local cluster as recorded
        // controller are confirmed. With no controller recorded, is_local_name gets null and the
        // service is skipped.
        if (qs == nullptr || qs->get_standby_controller() != this || !is_local_name(qs->get_controller_cluster()))
            continue;
        ZEB_LOG(SEV_INFO, LOG_CATEGORY, 40314, "The Cluster '%s' has not responded to Controller query message",
                safe(name()));
        ZEB_LOG(SEV_INFO, LOG_CATEGORY, 40313, "Local Cluster '%s' is taking over Controller Role for Quillon Service '%s'",
                safe(local_cluster_name()), s->name());
        become_controller(s->name());
    }
}

// The reverse case of has_not_responded_to_query: this cluster is the recorded controller and the
// local one its standby. Once become_controller has stored the local name, the service fails the
// test in the loop, so another call does not take it over again.
void Cluster::has_not_sent_hb()
{
    if (zeb_list == nullptr)
        return;
    for (NVElem* s = zeb_list->head(); s != nullptr; s = s->next()) {
        QuillonService* qs = QuillonService::find(s->name());
        Cluster* standby = qs != nullptr ? qs->get_standby_controller() : nullptr;
        if (qs == nullptr || !same(qs->get_controller_cluster(), name()) || standby == nullptr ||
            !is_local_name(standby->name()))
            continue;
        ZEB_LOG(SEV_INFO, LOG_CATEGORY, 40312, "The cluster '%s' has expired heartbeat time", safe(name()));
        ZEB_LOG(SEV_INFO, LOG_CATEGORY, 40313, "Local Cluster '%s' is taking over Controller Role for Quillon Service '%s'",
                safe(local_cluster_name()), s->name());
        // The silent controller's task went with it; what its groups still
        // wait for is all that is left of it here.
        std::string groups;
        const char* lost_type = qs->operation_in_flight(groups);
        reset_service_group_states();
        lost_contact();
        become_controller(s->name());
        // Recorded under the lost controller's name, and only if operation_in_flight reported an
        // operation type.
        if (lost_type != nullptr)
            qs->record_lost_operation(lost_type, groups, name());
    }
}

// Ends a contest whose claimant, this cluster, has stopped talking. Without it the other clusters
// would go on waiting for an answer that does not come, since retake_role tells them nothing.
void Cluster::end_silent_claim(const char* service, u64 limit)
{
    QuillonService* qs = service != nullptr && *service != '\0' ? QuillonService::find(service) : nullptr;
    // The empty test is needed besides the comparison: safe() turns a missing cluster name into an
    // empty string, which would otherwise equal the claimant of a service without a contest.
    if (qs == nullptr || qs->role_contest().claimant.empty() || qs->role_contest().claimant != safe(name()) ||
        !is_local_name(qs->get_controller_cluster()))
        return;
    // Elapsed time since the last message. With a limit of 120 and a last message at 1000, the
    // contest stays open at 1120 (120 is not above the limit) and ends at 1121.
    u32 silent = TAQGetElapsedTime(1) - last_msg_recv_time;
    if (silent <= limit)
        return;
    ZEB_DBG(DBG_RES, "Cluster '%s', contesting the controller role for Quillon Service '%s', has been silent for %u s",
            safe(name()), service, silent);
    // With the claimant cleared, a further call returns at the first test, so the others are
    // notified once per contest.
    qs->role_contest() = QuillonService::RoleContest();
    notify_clusters(qs, this);
}

// One service that this cluster controls with the local one as standby is enough to make the
// heartbeat a proper one, and nothing else happens. Otherwise this cluster thinks itself a
// controller where our records disagree, and each service where it is the standby is looked at.
void Cluster::received_controller_heartbeat()
{
    if (zeb_list != nullptr) {
        for (NVElem* s = zeb_list->head(); s != nullptr; s = s->next()) {
            QuillonService* qs = QuillonService::find(s->name());
            Cluster* standby = qs != nullptr ? qs->get_standby_controller() : nullptr;
            if (standby != nullptr && is_local_name(standby->name()) && same(qs->get_controller_cluster(), name()))
                return;
        }
    }
    ZEB_LOG(SEV_INFO, LOG_CATEGORY, 40326, "Received a false heartbeat from %s cluster", safe(name()));
    if (zeb_list == nullptr)
        return;
    for (NVElem* s = zeb_list->head(); s != nullptr; s = s->next()) {
        QuillonService* qs = QuillonService::find(s->name());
        if (qs == nullptr)
            continue;
        Cluster* standby = qs->get_standby_controller();
        Cluster* preferred = qs->get_preferred_controller();
        // What remains are services that the local cluster controls and for which the sender is
        // only the standby.
        if (standby == nullptr || preferred == nullptr || standby != this ||
            !is_local_name(qs->get_controller_cluster()))
            continue;
        if (!is_local_name(preferred->name())) {
            ZEB_LOG(SEV_INFO, LOG_CATEGORY, 40321, "Local cluster '%s' will NOT take over the controller role for zeb %s",
                    safe(local_cluster_name()), s->name());
        } else if (qs->get_build_state() == ZEB_RUNNING) {
            // Only the preferred controller takes the role back, and only for a running service.
            // This opens or continues the contest without marking a claim as refused, so the
            // backup's first real claim is still refused once.
            retake_role(qs, this);
        }
    }
}
