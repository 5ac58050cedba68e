// The daemon's single loop: configuration until a first snapshot, periodic
// jobs, heartbeats, queued peer operations, one poll over the web server's
// and the HTTP client's sockets, and the dispatch of complete requests.
#include <cstring>

#include "Cluster.h"
#include "HTTPClientQueue.h"
#include "HostConfig.h"
#include "Log.h"
#include "ObjectCache.h"
#include "QuillonService.h"
#include "TAQThread.h"
#include "TAQTime.h"
#include "ZEBSecurity.h"
#include "ZEBTaskScheduler.h"
#include "ehttpd.h"
#include "zebd.h"

namespace {

const char* const WEB_SERVER_CONFIG = "/etc/ZELKzeb/zeb_embedx.conf";
const int POLL_MS = 5000;
const u32 STOP_DELAY_SECONDS = 5;

// Seconds of the monotonic clock at the last discovery refresh of the
// configuration phase (none yet: all ones).
u32 last_refresh = 0xFFFFFFFFu;

// Until a first snapshot arrives every pass reloads the configuration; the
// discovery refresh it starts runs at most once a second.
bool load_configuration()
{
    ZEB_LOG(SEV_INFO, LOG_CATEGORY, 30105, "Loading configuration");
    if (ObjectCache::load_config(false) != 0) {
        const char* name = HostConfig::instance()->get_local_cluster_name();
        if (name == nullptr || name[0] == '\0') {
            ZEB_LOG(SEV_INFO, LOG_CATEGORY, 30061,
                    "Unable to get the local cluster name. Please check if TAQ is running");
            return false;
        }
        ZEB_LOG(SEV_ERR, LOG_CATEGORY, 40116, "Loading configuration failed.");
        return true;
    }
    QuillonService::compute_local_cluster_role();
    ZEB_LOG(SEV_INFO, LOG_CATEGORY, 40117, "Loaded configuration successfully.");
    u32 now = TAQGetElapsedTime(1);
    if (last_refresh == 0xFFFFFFFFu || now != last_refresh) {
        last_refresh = now;
        HostConfig::instance()->refresh_discovery(nullptr);
    }
    ObjectCache::request_state_from_communicators();
    if (!ZEBSecurity::gen_new_acl())
        ZEB_LOG(SEV_ERR, LOG_CATEGORY, 40118, "Failed to generate new ACL.");
    return true;
}

// What the credential set-up tried, so that a person can see what to mend.
void report_cred_attempt(const HostConfig::CredAttempt& a)
{
    const char* data = a.data_dir.empty() ? "not set (yub_data_dir in zeb.conf)" : a.data_dir.c_str();
    if (!a.library_started)
        ZEB_LOG(SEV_ERR, LOG_CATEGORY, 30057,
                "The authentication library did not start (status 0x%x): the loader looks for its entry library "
                "at %s; the profile's home directory is %s and its data directory %s.",
                (unsigned)a.status, a.entry_library.empty() ? "no place" : a.entry_library.c_str(),
                a.home_dir.c_str(), data);
    else
        ZEB_LOG(SEV_ERR, LOG_CATEGORY, 30058,
                "No credential of type tul in domain zeb_domain (status 0x%x) in the profile whose data directory "
                "is %s; zebcred obtains one.",
                (unsigned)a.status, data);
}

bool stop_due()
{
    return stop_req_time != 0 && (u32)(TAQGetElapsedTime(1) - stop_req_time) > STOP_DELAY_SECONDS;
}

}  // namespace

int run_as_server_mt(int, int, char*)
{
    if (!HostConfig::instance()->init_cred()) {
        ZEB_LOG(SEV_ERR, LOG_CATEGORY, 30059, "Failed to get credential for zebd, Exiting...");
        report_cred_attempt(HostConfig::instance()->cred_attempt());
    } else {
        ZEB_LOG(SEV_INFO, LOG_CATEGORY, 30060, "Successfully found  credential for zebd.");
        ehttpd_ctx* ctx = init_from_argc_argv(WEB_SERVER_CONFIG, 0, nullptr);
        if (_unified_log_function__ != nullptr)
            _unified_log_function__->init_eventlog("zebd");
        ehttpd_register_uri(ctx, "/ZEB", process_zeb, nullptr);
        processing = 1;
        open_listening_ports(ctx);
        while (processing != 0) {
            if (!ObjectCache::first_snapshot_received && !load_configuration())
                break;
            ZEBTaskScheduler::schedule_tasks();
            Cluster::check_hb_status();
            Cluster::heartbeat_with_controllers();
            process_message_queue();
            HTTPClientQueue::instance()->setup_for_poll();
            // Queued operations left for the next slice: no wait.
            ehttpd_poll(ctx, queued_operations_waiting() ? 0 : POLL_MS);
            HTTPClientQueue::instance()->do_io();
            if (stop_due()) {
                processing = 0;
                break;
            }
            dispatch_received_requests();
            // The replies just made go out in this pass when the sockets take them.
            ehttpd_run_handlers(ctx);
        }
        release_received_requests();
    }
    Log::stop_logger();
    TAQThreadDeinit(nullptr);
    exit_grace();
    return 0;
}
