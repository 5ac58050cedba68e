// Keeping a cluster's last working address useful: its single virtual IP,
// or the address from which its daemon answered our pings.
#include <string>

#include "ArgValue.h"
#include "Cluster.h"
#include "ClusterPing.h"
#include "HTTPTransport.h"
#include "HostConfig.h"
#include "Log.h"
#include "ObjectCache.h"
#include "PeerPost.h"
#include "VList.h"
#include "ZEBMsgStruct.h"
#include "ZEBOperation.h"
#include "ZEBTaskScheduler.h"

namespace {

// Marks an unset ping frequency: ping_frequency() turns this value, and no other, into one.
const u32 ABSENT = 0xFFFFFFFFu;
// A cluster that did not answer is pinged this often when PING_RETRY_INTERVALS
// sets nothing: how long a healed cluster may wait to be used again.
const s32 UNANSWERED_PING_INTERVAL = 10;

// Passing null to a %s format or appending it to a std::string is undefined behaviour, so names
// that may be null go through here and come out as empty text.
const char* safe(const char* text) { return text != nullptr ? text : ""; }

// The virtual IP when the cluster has exactly one address and it was
// available at the last snapshot; none otherwise.
const char* single_vip(const Cluster* c)
{
    // The count is tested before the address is fetched, so get_first_ip() can only mean the sole
    // address. With two addresses neither is preferred, and the callers fall back to checking the
    // hosts.
    NVList* addrs = c->get_cluster_addresses();
    if (!c->is_cluster_vip_available() || addrs == nullptr || addrs->count() != 1)
        return nullptr;
    return c->get_first_ip();
}

// Only the unset marker is replaced; a configured zero is returned as it stands.
u32 ping_frequency()
{
    u32 f = HostConfig::instance()->get_ping_retry_frequency();
    if (f == ABSENT) {
        ZEB_LOG(SEV_WARN, LOG_CATEGORY, 40322, "Ping frequency not set. Set default to one");
        f = 1;
    }
    return f;
}

}  // namespace

// Starts a fresh search without testing the stored address first. Without a usable virtual IP, one
// round of pings goes out at once, whether or not retry intervals are configured; the intervals
// only decide if a job repeats it.
void Cluster::determine_working_ipaddr(bool logging)
{
    if (is_local()) {
        ZEB_DBG(DBG_NETWORK1, "This is the local cluster [%s],  no need to find the last working ip address",
                get_uuid());
        return;
    }
    if (const char* vip = single_vip(this)) {
        if (logging)
            ZEB_LOG(SEV_INFO, LOG_CATEGORY, 40311, "Cluster [%s] has virtual IP [%s] set.", get_uuid(), vip);
        set_lastworking_ipaddr(vip);
        return;
    }
    ping_all_host_ipaddrs();
    VList* intervals = HostConfig::instance()->get_ping_retry_intervals();
    if (intervals == nullptr) {
        ZEB_DBG(DBG_MSG, "Automatic finding of virtual IP is not enabled in the cluster");
        return;
    }
    // Ownership of the list depends on the result: true means the new job has it, false means a
    // job of that name was already there and the list must be freed here.
    if (!add_cluster_ping_task(intervals, ping_frequency()))
        delete intervals;
}

// Unlike determine_working_ipaddr(), this keeps a stored address that still belongs to the cluster
// and sends no pings itself; it only schedules them.
void Cluster::check_lastworking_ipaddr(bool logging)
{
    if (is_local()) {
        ZEB_DBG(DBG_NETWORK1, "This is the local cluster [%s],  no need to find the last working ip address",
                get_uuid());
        return;
    }
    if (const char* vip = single_vip(this)) {
        // Comparing through std::string compares text, not pointers, so a repeated check logs the
        // virtual IP only when it differs from the stored one.
        if (logging && std::string(vip) != lastworking_ipaddr)
            ZEB_LOG(SEV_INFO, LOG_CATEGORY, 40311, "Cluster [%s] has virtual IP [%s] set.", get_uuid(), vip);
        set_lastworking_ipaddr(vip);
        return;
    }
    if (is_valid_last_working_ip()) {
        ZEB_DBG(DBG_MSG, "LastWorking Ipaddress is part of host list address\n");
        return;
    }
    // The outdated address is dropped before the intervals are looked up, so it goes even when no
    // ping job can follow.
    set_lastworking_ipaddr("");
    VList* intervals = HostConfig::instance()->get_ping_retry_intervals();
    if (intervals == nullptr) {
        ZEB_DBG(DBG_MSG, "Automatic finding of virtual is not enabled in the cluster[%s]", safe(name()));
        return;
    }
    if (!add_cluster_ping_task(intervals, ping_frequency()))
        delete intervals;
}

// Takes the answer straight from do_check_connect() instead of sending ping messages or scheduling
// a job.
void Cluster::determine_local_working_ipaddr(bool logging)
{
    if (const char* vip = single_vip(this)) {
        if (logging)
            ZEB_LOG(SEV_INFO, LOG_CATEGORY, 40311, "Cluster [%s] has virtual IP [%s] set.", get_uuid(), vip);
        return;
    }
    char* all = get_all_host_ipaddrs();
    char* found = do_check_connect(all);
    if (found != nullptr)
        set_lastworking_ipaddr(found);
    // Both strings belong to this method. When no address connected, found is null, which delete[]
    // accepts.
    delete[] found;
    delete[] all;
}

// The ping is serialised once and the same message goes to each node address: two hosts with two
// addresses each give four sends.
void Cluster::ping_all_host_ipaddrs() const
{
    ZEBOperation* op = ZEBOperation::create(argname(ARG_PING), "ObjectCache");
    if (op == nullptr)
        return;
    stamp_source(op, true);
    char* text = op->to_JSON();
    // Only the text is needed from here on; freeing the operation before the null check covers
    // both outcomes.
    delete op;
    if (text == nullptr)
        return;
    ZEBMsgStruct msg(text, false);
    // Counts messages handed to the transport, not answers; zero means that no usable address was
    // listed.
    int sent = 0;
    if (hosts_list != nullptr) {
        for (NVElem* node = hosts_list->head(); node != nullptr; node = node->next()) {
            if (node->vtype() != VTYPE_VLIST || node->getvlist() == nullptr)
                continue;
            for (VElem* a = node->getvlist()->head(); a != nullptr; a = a->next()) {
                if (a->vtype() != VTYPE_STR || a->getstr() == nullptr)
                    continue;
                ZEB_DBG(DBG_PING, "Ping message sent to cluster [%s] with address [%s]", safe(name()), a->getstr());
                HTTPTransport::send_message(&msg, ZEB_PROTOCOL_HTTPS, "/ZEB", get_uuid(), a->getstr(), true);
                ++sent;
            }
        }
    }
    // Without node addresses a cluster out of contact is still asked, where
    // its other messages go.
    if (sent == 0 && out_of_contact)
        HTTPTransport::send_message(&msg, ZEB_PROTOCOL_HTTPS, "/ZEB", get_uuid(), nullptr, true);
}

// Tests membership in the host list only, not whether the address can be reached now.
bool Cluster::is_valid_last_working_ip() const
{
    if (is_hostip_partof_cluster(lastworking_ipaddr))
        return true;
    ZEB_DBG(DBG_MSG, "LastWorking ipaddress %s of cluster [%s] not part of host list", lastworking_ipaddr,
            safe(name()));
    return false;
}

// The job name allows one ping job per cluster name. An existing job keeps its own intervals and
// frequency, and the arguments are ignored.
bool Cluster::add_cluster_ping_task(VList* intervals, u32 frequency)
{
    std::string job_name = std::string("ClusterPing:") + safe(name());
    if (ZEBTaskScheduler::find_task(job_name.c_str()) != nullptr)
        return false;
    ClusterPing* job = new ClusterPing(this, job_name.c_str());
    job->set_interval(intervals);
    job->set_frequency(static_cast<s32>(frequency));
    ZEBTaskScheduler::add_task(job, false);
    return true;
}

// May be called for each failed contact: the message is logged only on the change into this state,
// and the job name prevents a second job.
void Cluster::lost_contact()
{
    if (is_local())
        return;
    if (!out_of_contact)
        ZEB_LOG(SEV_INFO, LOG_CATEGORY, 40950,
                "The daemon of cluster '%s' could not be reached. It is pinged until it answers.", safe(name()));
    out_of_contact = true;
    VList* intervals = HostConfig::instance()->get_ping_retry_intervals();
    // With no configured intervals, a list holding just 10 is used with frequency 1, so a lost
    // cluster is pinged even where determine_working_ipaddr() would schedule nothing.
    u32 frequency = 1;
    if (intervals != nullptr) {
        frequency = ping_frequency();
    } else {
        intervals = new VList;
        intervals->append(UNANSWERED_PING_INTERVAL);
    }
    if (!add_cluster_ping_task(intervals, frequency))
        delete intervals;  // the ping job there is now waits for an answer too
}

// Clearing the flag lets the next loss be logged again and stops the addressless ping in
// ping_all_host_ipaddrs().
void Cluster::regained_contact()
{
    out_of_contact = false;
    ZEB_LOG(SEV_INFO, LOG_CATEGORY, 40951,
            "The daemon of cluster '%s' answers again. Requesting the states of its service groups.", safe(name()));
    ObjectCache::notify_request_state_update(get_uuid());
}
