/*
 * Turns a message for a cluster into a queued HTTPS or HTTP POST. The cluster is looked up by
 * uuid, an address is chosen, the URL is built, and new_client prepares a client that accepts only
 * that cluster as its peer. The client then goes to the HTTPClientQueue, which does the I/O later
 * from the main loop, so a successful return means queued and not delivered. A sender that wants
 * the outcome uses send_followed_message, asks delivery, and ends with release_followed.
 */
#include "HTTPTransport.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "Cluster.h"
#include "HTTPClientQueue.h"
#include "HTTPClientTulAT.h"
#include "HostConfig.h"
#include "Log.h"
#include "ZEBMsgStruct.h"

namespace {

std::string transport_file;
unsigned short transport_port = 0;

// The address to reach a cluster's daemon at: the given one, else its only
// virtual address while that is up, else its last working address.
const char* choose_address(Cluster* c, const char* ip)
{
    // A given address wins without a look at the cluster's own addresses or their state.
    if (ip != nullptr)
        return ip;
    NVList* addrs = c->get_cluster_addresses();
    // The virtual address is used only when exactly one is configured. With two, the choice falls
    // through to the last working address even while the cluster is reachable by a virtual one.
    if (c->is_cluster_vip_available() && addrs != nullptr && addrs->count() == 1) {
        ZEB_DBG(DBG_NETWORK3, "Sending message using cluster virtual IP address [%s]\n", addrs->head()->name());
        return addrs->head()->name();
    }
    const char* last = c->get_lastworking_ipaddr();
    if (last != nullptr && last[0] != '\0') {
        ZEB_DBG(DBG_NETWORK3, "Sending message using last working IP address [%s]\n", last);
        return last;
    }
    return nullptr;
}

// The known cluster a message may go to; none for missing arguments.
Cluster* sendable_cluster(ZEBMsgStruct* message, const char* path, const char* cluster_uuid)
{
    if (message == nullptr || path == nullptr || cluster_uuid == nullptr)
        return nullptr;
    return Cluster::find(cluster_uuid);
}

// The address for the message, or none after saying why.
const char* address_of(Cluster* c, ZEBMsgStruct* message, const char* ip = nullptr)
{
    const char* addr = choose_address(c, ip);
    if (addr == nullptr)
        ZEB_LOG(SEV_ERR, 25, 32001,
                "Unable to send message [%d]. Cluster has no valid last working IP address or cluster Virtual IP "
                "address.\n",
                message->getnwmessagesize());
    return addr;
}

void cluster_url(char* url, size_t size, Cluster* c, s32 protocol, const char* addr)
{
    std::snprintf(url, size, "%s://%s:%s/ZEB", protocol == ZEB_PROTOCOL_HTTP ? "http" : "https", addr,
                  c->get_bind_port() != nullptr ? c->get_bind_port() : "");
}

HTTPClientTulAT* new_client(ZEBMsgStruct* message, const char* url, s32 method, bool verbose, const char* peer_uuid)
{
    HTTPClientTulAT* hc = new HTTPClientTulAT(url, &HostConfig::instance()->zeb_cred);
    hc->set_log(verbose);
    hc->expect_peer(peer_uuid);
    if (method == HTTPClient::VERB_POST) {
        ZEB_DBG(DBG_NETWORK3, "POSTING message to URL [%s]", url != nullptr ? url : "");
        // A POST without a message or without a text still goes out, with an empty body.
        hc->set_post_data(message != nullptr && message->getnwmessage() != nullptr ? message->getnwmessage() : "");
    }
    return hc;
}

}  // namespace

void HTTPTransport::init(const char* filename, unsigned short port)
{
    if (filename != nullptr)
        transport_file = filename;
    if (port != 0)
        transport_port = port;
}

bool HTTPTransport::send_message(ZEBMsgStruct* message, s32 protocol, const char* path, const char* cluster_uuid,
                                 const char* address, bool verbose_nw_logging)
{
    Cluster* c = sendable_cluster(message, path, cluster_uuid);
    // An unknown cluster ends here without a log line; only a known cluster without a usable
    // address is logged, by address_of.
    const char* addr = c != nullptr ? address_of(c, message, address) : nullptr;
    if (addr == nullptr)
        return false;
    char url[4096];
    cluster_url(url, sizeof url, c, protocol, addr);
    return send_message(message, url, HTTPClient::VERB_POST, verbose_nw_logging, c->get_uuid());
}

bool HTTPTransport::send_message(ZEBMsgStruct* message, const char* url, s32 method, bool verbose_nw_logging,
                                 const char* peer_uuid)
{
    // Reference 0 hands the client over to the queue, which deletes it when it has finished, so no
    // pointer is given back.
    return HTTPClientQueue::instance()->add_httpc(new_client(message, url, method, verbose_nw_logging, peer_uuid), 0);
}

HTTPClient* HTTPTransport::send_followed_message(ZEBMsgStruct* message, s32 protocol, const char* path,
                                                 const char* cluster_uuid, bool verbose_nw_logging)
{
    Cluster* c = sendable_cluster(message, path, cluster_uuid);
    const char* addr = c != nullptr ? address_of(c, message) : nullptr;
    if (addr == nullptr)
        return nullptr;
    char url[4096];
    cluster_url(url, sizeof url, c, protocol, addr);
    HTTPClientTulAT* hc = new_client(message, url, HTTPClient::VERB_POST, verbose_nw_logging, c->get_uuid());
    // Reference 1 keeps the finished client alive for the sender, so its state can still be read.
    // The pointer must not be used after release_followed, since the queue may then delete it at
    // any later do_io.
    HTTPClientQueue::instance()->add_httpc(hc, 1);
    return hc;
}

s32 HTTPTransport::delivery(const HTTPClient* hc)
{
    HTTPClient::ST st = hc->get_state();
    if (st == HTTPClient::DONE)
        return DELIVERY_TAKEN;
    if (st == HTTPClient::FAILED || st == HTTPClient::INVALID)
        return DELIVERY_FAILED;
    // Every state other than DONE, FAILED and INVALID, such as a handshake in progress, counts as
    // pending, so the sender has to ask again.
    return DELIVERY_PENDING;
}

void HTTPTransport::release_followed(HTTPClient* hc) { HTTPClientQueue::instance()->release(hc); }
