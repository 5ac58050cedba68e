// Link-time stand-ins for the business services, the scheduler, the host
// configuration and the transport, with a recorder that tests read.
#pragma once
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "zeb_types.h"

class QuillonService;

namespace zebdouble {

struct LogLine {
    s32 sev;
    s32 cat;
    s32 id;
    std::string text;
    bool debug;
};

struct Post {
    std::string cluster_uuid;
    std::string text;
    s32 protocol;
    std::string path;
    bool has_address;
    bool verbose;
    std::string address;  // the explicit address, "" when none
};

// One recorded call of a stand-in: what, on which object, with what.
struct Call {
    std::string what;
    std::string object;
    std::string arg;
};

struct Recorder {
    std::vector<LogLine> log;
    std::vector<Post> posts;
    std::vector<Call> calls;

    // Behaviour knobs.
    bool transport_fails = false;
    int transport_refusals = 0;  // the next sends the transport refuses
    std::string zebdr_option = "-online";
    bool debug_enabled = true;
    std::string local_cluster = "east";
    std::string local_cluster_uuid;  // "" when the data directory names none
    bool acl_written = true;  // what the access-list writer reports
    std::string host_name = "node1";
    // What every followed post reports when asked (HTTPTransport::Delivery:
    // 0 on its way, 1 taken, 2 failed); how many were made and how many are
    // not yet released.
    s32 delivery = 1;
    int followed_posts = 0;
    int followed_open = 0;
    // Run as each post is recorded, to look at other objects at that moment.
    std::function<void()> on_post;
    // zeb.conf values (all-ones: the key is absent) and the connection check.
    u32 hb_interval = 0xFFFFFFFF;
    u32 ping_retry_frequency = 0xFFFFFFFF;
    u32 controller_notify_retry_interval = 0xFFFFFFFF;
    std::vector<s32> ping_retry_intervals;
    bool ping_intervals_set = false;
    std::string check_connect_result;
    // The local cluster's configured address ("" when unknown).
    std::string local_cluster_address;
    // zeb.conf's key = value pairs (keys as the code asks for them).
    std::map<std::string, std::string> conf;
    // TASK_TIMEOUT (all ones: absent) and the task ids handed out so far.
    u32 task_timeout = 0xFFFFFFFF;
    int uuids_made = 0;
    bool uuid_fails = false;
};

Recorder& rec();
// Clears the records and restores the knobs.
void reset();
// Points the process log at a recording log (once).
void install_log();

// The message numbers of the application lines, in order.
std::vector<s32> log_ids();
// Number of application lines with this number.
size_t log_count(s32 id);
// The whole recorded text (application and debug lines).
std::string all_log_text();
// Calls of one kind.
std::vector<Call> calls_of(const std::string& what);
// The service's "ControllerClusterList", in order.
void set_controller_list(QuillonService* service, const std::vector<std::string>& names);

}  // namespace zebdouble
