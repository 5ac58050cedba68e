/*
 * Turns operations into JSON and hands them to the HTTPS transport, builds acknowledgements, and
 * settles which cluster an incoming operation may act for. A sender stamps the operation first and
 * then posts it, because posting renders it as it stands. authenticated_sender compares the name a
 * message claims with the cluster that intake identified. The functions keep no state of their own
 * and read the local identity from HostConfig.
 */
#include "PeerPost.h"

#include <cstring>

#include "ArgValue.h"
#include "Cluster.h"
#include "HTTPTransport.h"
#include "HostConfig.h"
#include "Log.h"
#include "OperationSource.h"
#include "ZEBMsgStruct.h"
#include "ZEBOperation.h"

const char* local_cluster_name() { return HostConfig::instance()->get_local_cluster_name(); }

void stamp_source(ZEBOperation* op, bool with_version)
{
    HostConfig* conf = HostConfig::instance();
    op->set_source_cluster(conf->get_local_cluster_name());
    op->set_source_system(conf->get_host_name());
    if (with_version)
        op->set_source_version();
}

bool post_operation(ZEBOperation* op, const char* cluster_uuid, const char* address, bool verbose)
{
    // The rendered text is independent of op, so the caller can delete op as soon as this returns.
    char* text = op->to_JSON();
    if (text == nullptr)
        return false;
    ZEBMsgStruct msg(text, false);
    return HTTPTransport::send_message(&msg, ZEB_PROTOCOL_HTTPS, "/ZEB", cluster_uuid, address, verbose);
}

bool post_text(const char* text, const char* cluster_uuid, bool verbose)
{
    if (text == nullptr)
        return false;
    // The flag is true here, unlike in post_operation, because the text stays with the caller, who
    // may post it again.
    ZEBMsgStruct msg(const_cast<char*>(text), true);
    return HTTPTransport::send_message(&msg, ZEB_PROTOCOL_HTTPS, "/ZEB", cluster_uuid, nullptr, verbose);
}

char* ack_reply(const char* obj_type)
{
    ZEBOperation* ack = ZEBOperation::create(argname(ARG_ACK), obj_type);
    if (ack == nullptr)
        return nullptr;
    // The acknowledgement is rendered without stamp_source, so no source cluster or system is set
    // on it here.
    char* text = ack->to_JSON();
    delete ack;
    return text;
}

Cluster* authenticated_sender(ZEBOperation* op, const OperationSource& source, bool& forged)
{
    forged = false;
    Cluster* sender = Cluster::find(source.cluster_uuid);
    const char* claimed = op != nullptr ? op->get_source_cluster() : nullptr;
    // With no claim there is nothing to contradict, so the result is whatever the uuid gave,
    // possibly null.
    if (claimed == nullptr)
        return sender;
    // A command-line program on this host speaks for the local cluster.
    if (sender == nullptr && source.local_host) {
        const char* local = local_cluster_name();
        if (local != nullptr && std::strcmp(local, claimed) == 0)
            return Cluster::find_by_name(local);
    }
    // If the uuid belongs to c2, a claim of c2 returns that cluster and a claim of c3 is forged. A
    // claim from an unknown sender is forged as well, since real is null. The comparison is
    // case-sensitive.
    const char* real = sender != nullptr ? sender->name() : nullptr;
    if (real != nullptr && std::strcmp(real, claimed) == 0)
        return sender;
    forged = true;
    ZEB_LOG(SEV_WARN, LOG_CATEGORY, 40995,
            "Dropped '%s' operation: it names the source cluster '%s' but was sent by cluster '%s'.",
            op->get_operation_type() != nullptr ? op->get_operation_type() : "",
            claimed, source.cluster_uuid != nullptr ? source.cluster_uuid : "unknown");
    return nullptr;
}
