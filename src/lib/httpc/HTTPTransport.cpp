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
    if (ip != nullptr)
        return ip;
    NVList* addrs = c->get_cluster_addresses();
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
    if (message == nullptr || path == nullptr || cluster_uuid == nullptr)
        return false;
    Cluster* c = Cluster::find(cluster_uuid);
    if (c == nullptr)
        return false;
    const char* addr = choose_address(c, address);
    if (addr == nullptr) {
        ZEB_LOG(SEV_ERR, 25, 32001,
                "Unable to send message [%d]. Cluster has no valid last working IP address or cluster Virtual IP "
                "address.\n",
                message->getnwmessagesize());
        return false;
    }
    char url[4096];
    std::snprintf(url, sizeof url, "%s://%s:%s/ZEB", protocol == ZEB_PROTOCOL_HTTP ? "http" : "https", addr,
                  c->get_bind_port() != nullptr ? c->get_bind_port() : "");
    return send_message(message, url, HTTPClient::VERB_POST, verbose_nw_logging, c->get_uuid());
}

bool HTTPTransport::send_message(ZEBMsgStruct* message, const char* url, s32 method, bool verbose_nw_logging,
                                 const char* peer_uuid)
{
    HTTPClientTulAT* hc = new HTTPClientTulAT(url, &HostConfig::instance()->zeb_cred);
    hc->set_log(verbose_nw_logging);
    hc->expect_peer(peer_uuid);
    if (method == HTTPClient::VERB_POST) {
        ZEB_DBG(DBG_NETWORK3, "POSTING message to URL [%s]", url != nullptr ? url : "");
        hc->set_post_data(message != nullptr && message->getnwmessage() != nullptr ? message->getnwmessage() : "");
    }
    return HTTPClientQueue::instance()->add_httpc(hc, 0);
}
