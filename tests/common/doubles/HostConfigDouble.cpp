// Host configuration stand-in: the local cluster and host come from the recorder.
#include "Doubles.h"
#include "HostConfig.h"
#include "VList.h"

namespace {
HostConfig* the_config = nullptr;
}

HostConfig::HostConfig() {}
HostConfig::~HostConfig() {}

HostConfig* HostConfig::init(const char*)
{
    if (the_config == nullptr)
        the_config = new HostConfig();
    return the_config;
}

HostConfig* HostConfig::instance() { return init(nullptr); }

void HostConfig::destroy()
{
    delete the_config;
    the_config = nullptr;
}

const char* HostConfig::get_local_cluster_name()
{
    const std::string& n = zebdouble::rec().local_cluster;
    return n.empty() ? nullptr : n.c_str();
}

bool HostConfig::set_local_cluster_name(const char* name)
{
    if (name != nullptr && *name != '\0')
        zebdouble::rec().local_cluster = name;
    return !zebdouble::rec().local_cluster.empty();
}

bool HostConfig::set_local_cluster_addr(const char* addr)
{
    if (addr != nullptr)
        zebdouble::rec().local_cluster_addr = addr;
    return !zebdouble::rec().local_cluster_addr.empty();
}

const char* HostConfig::get_local_clusteruuid()
{
    const std::string& u = zebdouble::rec().local_cluster_uuid;
    return u.empty() ? nullptr : u.c_str();
}

const char* HostConfig::get_host_name() { return zebdouble::rec().host_name.c_str(); }
u32 HostConfig::get_hb_interval() { return zebdouble::rec().hb_interval; }
u32 HostConfig::get_ping_retry_frequency() { return zebdouble::rec().ping_retry_frequency; }
u32 HostConfig::get_controller_notify_retry_interval() { return zebdouble::rec().controller_notify_retry_interval; }
u32 HostConfig::get_controller_hb_retry_interval() { return 0xFFFFFFFF; }
u32 HostConfig::get_controller_hb_retry_frequency() { return 0xFFFFFFFF; }
u32 HostConfig::get_tier_reachability_timer_interval() { return 0xFFFFFFFF; }
VList* HostConfig::get_ping_retry_intervals()
{
    if (!zebdouble::rec().ping_intervals_set)
        return nullptr;
    VList* list = new VList();
    for (s32 v : zebdouble::rec().ping_retry_intervals)
        list->append(v);
    return list;
}

s32 HostConfig::refresh_discovery(void*)
{
    zebdouble::rec().calls.push_back({"refresh_discovery", "", ""});
    return 1;
}
