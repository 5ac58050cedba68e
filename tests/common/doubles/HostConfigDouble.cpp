// Host configuration stand-in: the local cluster and host come from the recorder.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "Doubles.h"
#include "HostConfig.h"
#include "VList.h"

namespace {
// Shared by all callers and made on first use. The answers come from the recorder, so destroying
// this object does not reset any setting; zebdouble::reset() does that.
HostConfig* the_config = nullptr;
}

HostConfig::HostConfig() {}
HostConfig::~HostConfig() {}

HostConfig* HostConfig::init(const char*, bool)
{
    if (the_config == nullptr)
        the_config = new HostConfig();
    return the_config;
}

HostConfig* HostConfig::instance() { return init(nullptr); }

// Clearing the pointer lets a later init() build a new object; without it instance() would hand
// out freed memory.
void HostConfig::destroy()
{
    delete the_config;
    the_config = nullptr;
}

// The pointer leads into the recorder's string and holds only until that string changes. An empty
// name is reported as null.
const char* HostConfig::get_local_cluster_name()
{
    const std::string& n = zebdouble::rec().local_cluster;
    return n.empty() ? nullptr : n.c_str();
}

// Null or empty input keeps the old name, and the result tells whether a name is set at all: with
// "east" in place, passing null still returns true.
bool HostConfig::set_local_cluster_name(const char* name)
{
    if (name != nullptr && *name != '\0')
        zebdouble::rec().local_cluster = name;
    return !zebdouble::rec().local_cluster.empty();
}

// Unlike the name, an empty address is stored, which clears the old one and returns false.
bool HostConfig::set_local_cluster_addr(const char* addr)
{
    if (addr != nullptr)
        zebdouble::rec().local_cluster_address = addr;
    return !zebdouble::rec().local_cluster_address.empty();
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
// These three read the conf map, so a missing key gives all ones.
u32 HostConfig::get_controller_hb_retry_interval() { return get_unsigned_value("CONTROLLER_HB_RETRY_INTERVAL"); }
u32 HostConfig::get_controller_hb_retry_frequency() { return get_unsigned_value("CONTROLLER_HB_RETRY_LIMIT"); }
u32 HostConfig::get_tier_reachability_timer_interval() { return get_unsigned_value("MAX_PRECHECK_DELAY"); }
// Null means not configured, which differs from a configured but empty list. The caller owns the
// new list.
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

bool HostConfig::refresh_config() { return true; }

// The credential is whatever the test placed in zeb_cred.
bool HostConfig::init_cred() { return zeb_cred != nullptr; }

const char* HostConfig::get_local_cluster_address()
{
    const std::string& a = zebdouble::rec().local_cluster_address;
    return a.empty() ? nullptr : a.c_str();
}


char* HostConfig::get_local_config_path(unsigned size, char* buffer)
{
    // A zero size also means a new buffer, even if one was passed; the caller then has to release
    // the result with delete[].
    if (buffer == nullptr || size == 0) {
        size = 4096;
        buffer = new char[size];
    }
    const char* dir = std::getenv("ZEB_CONF");
    std::snprintf(buffer, size, "%s/zeb.conf", dir != nullptr ? dir : "/etc/ZELKzeb");
    return buffer;
}

// Missing keys give all ones, and text with trailing characters gives 0: "30" reads as 30, "30s"
// as 0.
u32 HostConfig::get_unsigned_value(const char* key)
{
    auto it = zebdouble::rec().conf.find(key != nullptr ? key : "");
    if (it == zebdouble::rec().conf.end())
        return 0xFFFFFFFFu;
    char* end = nullptr;
    unsigned long v = std::strtoul(it->second.c_str(), &end, 10);
    return *end == '\0' ? (u32)v : 0;
}
bool HostConfig::refresh_zeb_discovery()
{
    zebdouble::rec().calls.push_back({"refresh_zeb_discovery", "", " --context ZEB=on"});
    return true;
}

// Ids count up as "uuid-1", "uuid-2", so tests can predict them. The caller frees the array; a
// simulated failure uses up no number.
char* HostConfig::get_osuuid()
{
    if (zebdouble::rec().uuid_fails)
        return nullptr;
    std::string id = "uuid-" + std::to_string(++zebdouble::rec().uuids_made);
    char* out = new char[id.size() + 1];
    std::memcpy(out, id.c_str(), id.size() + 1);
    return out;
}

u32 HostConfig::get_task_timeout() { return zebdouble::rec().task_timeout; }
