/*
 * Pings all addresses of one cluster on each run and ends the job once the cluster is reachable
 * again, judged by its working address and contact state.
 */
#include "ClusterPing.h"

#include "BusinessObject.h"
#include "Cluster.h"
#include "Log.h"

ClusterPing::ClusterPing(Cluster* cluster, const char* job_name)
    : ZEBScheduledTask(false), clus(cluster), _obj_name(bo_strdup(job_name))
{
}

ClusterPing::~ClusterPing() { delete[] _obj_name; }

void ClusterPing::execute()
{
    // Warns only while the current frequency equals the configured one, so runs at a changed
    // frequency do not repeat it.
    if (get_current_frequency() == get_frequency() && clus->get_lastworking_ipaddr()[0] == '\0')
        ZEB_LOG(SEV_WARN, LOG_CATEGORY, 50500, "Working ipaddress is not set for cluster [%s]",
                clus->name() != nullptr ? clus->name() : "");
    clus->ping_all_host_ipaddrs();
}

bool ClusterPing::complete()
{
    // The local cluster needs no working address, but being out of contact keeps the job alive in
    // every case.
    if ((clus->get_lastworking_ipaddr()[0] == '\0' && !clus->is_local()) || clus->is_out_of_contact())
        return false;
    ZEB_DBG(DBG_PING, "Task Complete. LastWorking ipaddress is set %s for cluster [%s] ",
            clus->get_lastworking_ipaddr(), clus->name() != nullptr ? clus->name() : "");
    return true;
}
