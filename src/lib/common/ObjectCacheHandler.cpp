// The handler of the "ObjectCache" operations (pings, controller heartbeats,
// snapshots, configuration updates, dumps) and the messages the object
// cache sends to peer daemons. Every peer operation acts for the cluster
// that request intake authenticated, never for a "SourceCluster" it claims.
#include <cstring>
#include <string>

#include "ArgValue.h"
#include "Cluster.h"
#include "HostConfig.h"
#include "Log.h"
#include "ObjectCache.h"
#include "OperationSource.h"
#include "PeerPost.h"
#include "QuillonService.h"
#include "TAQStrBuffer.h"
#include "TAQTime.h"
#include "ZEBOperation.h"
#include "ZEBSecurity.h"

namespace {

const char* const OBJECT_CACHE = "ObjectCache";

// op_type must not be null; process_operation checks the type before any call.
bool is(const char* op_type, int arg) { return std::strcmp(op_type, argname(arg)) == 0; }
// A missing text equals nothing, not even another missing text, so a check built on this fails
// when either side is absent.
bool same(const char* a, const char* b) { return a != nullptr && b != nullptr && std::strcmp(a, b) == 0; }
const char* shown(const char* name) { return name != nullptr ? name : "(nullptr)"; }

// The name the operation speaks for: the authenticated cluster's, else the
// one it claims (for messages only).
const char* sender_name(Cluster* sender, ZEBOperation* op)
{
    return sender != nullptr ? sender->name() : op->get_source_cluster();
}

bool send_to(const char* cluster_uuid, int op_type, const char* obj_type)
{
    // The operation is stamped before posting because post_operation renders it to JSON as it
    // stands. That rendering is also why it can be deleted right after. Passing no address leaves
    // the choice to the cluster's known ones.
    ZEBOperation* msg = ZEBOperation::create(argname(op_type), obj_type);
    if (msg == nullptr)
        return false;
    stamp_source(msg, true);
    bool sent = post_operation(msg, cluster_uuid, nullptr, true);
    delete msg;
    return sent;
}

// The deferred half of a ping: the acknowledgement has its own path in process_operation, and this
// sends a separate "-alive" operation back to the sender. The result is none in every case, since
// the answer travels as its own message.
char* perform_ping(Cluster* sender, ZEBOperation* op)
{
    ZEB_DBG(DBG_MSG, "Received PING message from cluster '%s'", shown(sender_name(sender, op)));
    if (sender == nullptr) {
        ZEB_LOG(SEV_INFO, LOG_CATEGORY, 40130, "Cluster '%s' not found", shown(sender_name(sender, op)));
        return nullptr;
    }
    if (send_to(sender->get_uuid(), ARG_ALIVE, OBJECT_CACHE))
        ZEB_DBG(DBG_MSG, "Sent Alive message to cluster [%s]", sender->name());
    return nullptr;
}

// One attempt; logs its outcome.
bool send_snapshot(const char* text, Cluster* requester)
{
    bool sent = post_text(text, requester->get_uuid(), true);
    if (sent)
        ZEB_LOG(SEV_INFO, LOG_CATEGORY, 40108, "Snapshot send succeeded.");
    else
        ZEB_LOG(SEV_INFO, LOG_CATEGORY, 40109, "Snapshot send failed.");
    return sent;
}

// Builds the picture of the requesting cluster, not of the local one, and posts it there as a new
// message instead of returning it. The requester is marked as served only when a post succeeded.
char* perform_request_snapshot(Cluster* sender, ZEBOperation* op, const OperationSource& source)
{
    const char* name = sender_name(sender, op);
    ZEB_LOG(SEV_INFO, LOG_CATEGORY, 40133, "Processing snapshot request from cluster '%s'.", shown(name));
    if (sender == nullptr) {
        // Logged only when there is something to call the sender by: the name, or failing that the
        // uuid.
        if (name != nullptr || source.cluster_uuid != nullptr)
            ZEB_LOG(SEV_INFO, LOG_CATEGORY, 40134, "Received a request from an unknown cluster '%s'.",
                    name != nullptr ? name : source.cluster_uuid);
        return nullptr;
    }
    char* text = ObjectCache::generate_snapshot(sender->name());
    if (text == nullptr)
        return nullptr;
    // Starting from false sends a request without a source system straight to the second attempt.
    // With a source system, the second attempt runs only if the first failed, so there are at most
    // two posts.
    bool sent = false;
    const char* system = op->get_source_system();
    if (system != nullptr) {
        ZEB_LOG(SEV_INFO, LOG_CATEGORY, 40107, "Sending snapshot to system %s on cluster %s.", system,
                sender->name());
        sent = send_snapshot(text, sender);
    }
    if (!sent) {
        ZEB_LOG(SEV_INFO, LOG_CATEGORY, 40110, "Sending snapshot to IP on cluster %s.", sender->name());
        sent = send_snapshot(text, sender);
    }
    // send_snapshot leaves the text with its caller, so it is freed once, after the last attempt.
    delete[] text;
    if (sent)
        sender->set_first_snapshot();
    return nullptr;
}

void reload_configuration()
{
    // A failed load stops everything that follows, so the role, access list and discovery are not
    // recomputed from a configuration that did not load.
    if (ObjectCache::load_config(false) != 0) {
        ZEB_LOG(SEV_ERR, LOG_CATEGORY, 40116, "Loading configuration failed.");
        return;
    }
    // The steps from here on work from the configuration just loaded, so they must stay after it.
    // A failed access list is only logged; discovery and the state requests still go ahead.
    QuillonService::compute_local_cluster_role();
    ZEB_LOG(SEV_INFO, LOG_CATEGORY, 40117, "Loaded configuration successfully.");
    if (!ZEBSecurity::gen_new_acl())
        ZEB_LOG(SEV_ERR, LOG_CATEGORY, 40118, "Failed to generate new ACL.");
    HostConfig::instance()->refresh_discovery(nullptr);
    ObjectCache::request_state_from_communicators();
}

char* dump(ZEBOperation* op)
{
    ZEB_LOG(SEV_INFO, LOG_CATEGORY, 40135,
            "Received request to dump in-memory configuration and state information.");
    VList* services = QuillonService::get_quillon_services();
    // With no services registered the answer is an empty JSON object. The three bytes are the two
    // braces and the ending NUL, allocated with new[] so that the caller frees it the same way as
    // a text from generate_dump.
    if (services == nullptr || services->count() == 0) {
        char* empty = new char[3];
        std::memcpy(empty, "{}", 3);
        return empty;
    }
    return ObjectCache::generate_dump(HostConfig::instance()->get_local_cluster_name(), op->get_object_names());
}

// The local cluster's own identity: a program on this host, or a daemon of
// the local cluster.
bool is_own_identity(const OperationSource& source)
{
    // A program on this host needs no uuid, so this test comes before the uuid is looked at.
    if (source.local_host)
        return true;
    if (source.cluster_uuid == nullptr)
        return false;
    HostConfig* conf = HostConfig::instance();
    // The uuid may match either the host configuration's value or the one of the registered local
    // cluster; one match is enough.
    if (same(source.cluster_uuid, conf->get_local_clusteruuid()))
        return true;
    Cluster* local = Cluster::find_by_name(conf->get_local_cluster_name());
    return local != nullptr && same(source.cluster_uuid, local->get_uuid());
}

// A snapshot replaces the whole picture: it is taken only from this
// cluster's own identity or a registered peer, and only when it was written
// for this cluster. The name it speaks for goes into name.
bool snapshot_allowed(ZEBOperation* op, const OperationSource& source, const char*& name)
{
    const char* local = HostConfig::instance()->get_local_cluster_name();
    const char* claimed = op->get_source_cluster();
    Cluster* peer = Cluster::find(source.cluster_uuid);
    bool own = is_own_identity(source);
    // The name is settled before any check, so the refusals below can log it. The own identity
    // wins over a registered peer; with neither, name is none and the first check refuses.
    name = own ? local : peer != nullptr ? peer->name() : nullptr;
    const char* who = source.cluster_uuid != nullptr ? source.cluster_uuid : "unknown";
    if (!own && peer == nullptr) {
        ZEB_LOG(SEV_WARN, LOG_CATEGORY, 40971,
                "Refused a snapshot from '%s': the sender is neither this cluster nor a registered peer cluster.",
                who);
        return false;
    }
    // A claimed name is optional, but if present it must match the authenticated one. For example,
    // a message sent by peer c2 that claims c1 is refused here, while one that claims c2 or
    // nothing goes on.
    if (claimed != nullptr && !same(claimed, name)) {
        ZEB_LOG(SEV_WARN, LOG_CATEGORY, 40972,
                "Refused a snapshot from '%s': it names the source cluster '%s' but was sent by '%s'.", who, claimed,
                shown(name));
        return false;
    }
    const char* target = op->get_target_cluster_name();
    // Unlike the claimed source, the target is required: a snapshot without a target name is
    // refused, and so is any snapshot while the local cluster has no name. On local cluster c1,
    // one written for c3 stops here.
    if (local == nullptr || !same(target, local)) {
        ZEB_LOG(SEV_WARN, LOG_CATEGORY, 40973,
                "Refused a snapshot from '%s': it was written for cluster '%s', not for the local cluster '%s'.",
                shown(name), shown(target), shown(local));
        return false;
    }
    return true;
}

// The peer cluster uuids, in order, as one text.
std::string peer_uuids()
{
    // The list is new for each call and is deleted below. Each uuid ends with a newline so that
    // different lists cannot join into the same text, as "ab", "c" and "a", "bc" otherwise would.
    // A mere change of order also counts as a difference.
    NVList* list = ObjectCache::get_clusuuid_list();
    std::string text;
    for (NVElem* e = list != nullptr ? list->head() : nullptr; e != nullptr; e = e->next())
        text += std::string(e->name() != nullptr ? e->name() : "") + "\n";
    delete list;
    return text;
}

char* handle_snapshot(ZEBOperation* op, bool is_cli_op, const OperationSource& source)
{
    const char* name = nullptr;
    // The check runs on both passes, so a refused snapshot is neither acknowledged nor applied.
    if (!snapshot_allowed(op, source, name))
        return nullptr;
    if (!is_cli_op) {
        ZEB_LOG(SEV_INFO, LOG_CATEGORY, 40132, "Processing snapshot from cluster '%s'.", shown(name));
        return ack_reply(OBJECT_CACHE);
    }
    ZEB_LOG(SEV_INFO, LOG_CATEGORY, 40103, "Processing snapshot.");
    ObjectCache::first_snapshot_received = true;
    // This must be taken before the snapshot is applied; afterwards the old peer list can no
    // longer be read for the comparison.
    std::string peers_before = peer_uuids();
    ObjectCache::consume_snapshot(op->get_snapshot_data());
    ZEB_LOG(SEV_INFO, LOG_CATEGORY, 40104, "Snapshot processing completed.");
    // The access list follows the clusters the local cluster works with.
    if (peer_uuids() != peers_before && !ZEBSecurity::gen_new_acl())
        ZEB_LOG(SEV_ERR, LOG_CATEGORY, 40118, "Failed to generate new ACL.");
    // Discovery is refreshed after every applied snapshot, whether or not the peer list changed.
    HostConfig::instance()->refresh_discovery(nullptr);
    return nullptr;
}

}  // namespace

char* ObjectCache::process_operation(ZEBOperation* op, bool is_cli_op)
{
    // Without a source the operation has neither a uuid nor the local-host mark, so
    // is_own_identity is false for it.
    OperationSource unknown = {nullptr, false};
    return process_operation(op, is_cli_op, unknown);
}

char* ObjectCache::process_operation(ZEBOperation* op, bool is_cli_op, const OperationSource& source)
{
    // The same operation can pass through here twice: with is_cli_op false it is acknowledged,
    // with is_cli_op true the real work is done. A null operation or one without a type yields
    // none.
    const char* type = op != nullptr ? op->get_operation_type() : nullptr;
    if (type == nullptr)
        return nullptr;
    if (is(type, ARG_DUMP))
        return dump(op);
    // Snapshots are checked by snapshot_allowed, which also requires the right target, so they
    // branch off before the shared sender check below.
    if (is(type, ARG_SNAPSHOT))
        return handle_snapshot(op, is_cli_op, source);
    if (is(type, ARG_NOTIFY_CONFIG_UPDATE)) {
        if (is_cli_op) {
            reload_configuration();
            return nullptr;
        }
        ZEB_LOG(SEV_INFO, LOG_CATEGORY, 40125, "Received notification for reconfiguration");
        return ack_reply(OBJECT_CACHE);
    }
    // These four types are tied to the cluster that sent them, so they share one sender check. Any
    // type not handled by now yields none.
    bool acts_for_sender = is(type, ARG_PING) || is(type, ARG_ALIVE) || is(type, ARG_CONTROLLER_HB) ||
                           is(type, ARG_REQUEST_SNAPSHOT);
    if (!acts_for_sender)
        return nullptr;
    bool forged = false;
    Cluster* sender = authenticated_sender(op, source, forged);
    // A forged operation gets no reply at all. A sender that is merely unknown passes on as null,
    // and each branch below has to cope with that.
    if (forged)
        return nullptr;
    const char* name = sender_name(sender, op);
    if (is(type, ARG_PING))
        return is_cli_op ? perform_ping(sender, op) : ack_reply(OBJECT_CACHE);
    if (is(type, ARG_REQUEST_SNAPSHOT)) {
        if (is_cli_op)
            return perform_request_snapshot(sender, op, source);
        ZEB_LOG(SEV_INFO, LOG_CATEGORY, 40131, "Received request for snapshot  from cluster '%s'.", shown(name));
        return ack_reply(OBJECT_CACHE);
    }
    if (is_cli_op)
        return nullptr;  // "-alive" and "-controller-hb" are done at intake
    if (is(type, ARG_ALIVE)) {
        ZEB_DBG(DBG_MSG, "Received ALIVE message from cluster '%s'", shown(name));
        return ack_reply(OBJECT_CACHE);
    }
    ZEB_DBG(DBG_MSG, "Received heartbeat message from controller cluster '%s'", shown(name));
    char* reply = ack_reply(OBJECT_CACHE);
    // An unknown sender is still acknowledged, but there is no cluster on which to record the
    // heartbeat.
    if (sender != nullptr)
        sender->received_controller_heartbeat();
    return reply;
}

// ---- messages to peer daemons -------------------------------------------------

bool ObjectCache::request_state_from_communicators()
{
    // The result tells whether there were communicators to ask, not whether the requests went out:
    // the outcome of each post is ignored, so one failure does not keep the others from being
    // asked.
    NVList communicators(false, false);
    get_communicator_clusters(communicators, ZEB_ACTIVE_CONTROLLER);
    if (communicators.count() == 0)
        return false;
    for (NVElem* e = communicators.head(); e != nullptr; e = e->next()) {
        Cluster* c = static_cast<Cluster*>(e->getptr());
        ZEB_LOG(SEV_INFO, LOG_CATEGORY, 40127, "Requesting cluster [%s] for state update", c->get_uuid());
        notify_request_state_update(c->get_uuid());
    }
    return true;
}

bool ObjectCache::notify_request_state_update(const char* cluster_uuid)
{
    // The object type is "ServiceGroup", unlike the other messages here, so on the peer it is not
    // an operation of the object cache.
    return send_to(cluster_uuid, ARG_REQUEST_STATE_UPDATE, "ServiceGroup");
}

bool ObjectCache::request_snapshot(const char* cluster_uuid)
{
    bool sent = send_to(cluster_uuid, ARG_REQUEST_SNAPSHOT, OBJECT_CACHE);
    // The time is noted even when the request could not be sent, so a failed attempt counts as a
    // poll too.
    time_last_snap_polled = static_cast<s32>(TAQGetElapsedTime(1));
    return sent;
}

bool ObjectCache::notify_config_update(const char* cluster_uuid)
{
    return send_to(cluster_uuid, ARG_NOTIFY_CONFIG_UPDATE, OBJECT_CACHE);
}
