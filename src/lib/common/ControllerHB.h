// The timer jobs of the controller-resiliency protocol and of the
// reachability checks. A job's kind follows from its name, which also names
// the cluster, service or task it is about.
#pragma once
#include <string>

#include "ZEBScheduledTask.h"

enum hb_action_type {
    HB_TO_STANDBY = 0,
    HB_FROM_CONTROLLER = 1,
    QUERY_TO_CONTROLLER_LIST = 2,
    QUERY_FROM_STANDBY = 3,
    TIER_REACHABILITY_TIMER = 4,
    QUERY_UNREACHABLE_TIERS = 5,
    CONTROLLER_NOTIFICATION = 6
};

class ControllerHB : public ZEBScheduledTask {
public:
    explicit ControllerHB(const char* name);
    ~ControllerHB() override;

    void execute() override;
    bool complete() override { return _completed_status; }
    const char* obj_name() override { return _obj_name; }

    void set_complete(bool flag) { _completed_status = flag; }
    hb_action_type get_action_type() const { return _action_type; }
    bool get_skip_first_time() const { return _skip_first_time; }

    // The kind of a job of that name.
    static hb_action_type kind_of(const char* name);

private:
    char* _obj_name;
    bool _completed_status;
    bool _skip_first_time;
    hb_action_type _action_type;
};

// The silence after which a standby takes over from its controller, in
// seconds: the heartbeat interval times the misses allowed.
u64 controller_silence_window();

// Part n (0-based) of a job name split at ":" (each ":" ends a part, parts
// may be empty); empty when missing.
std::string controller_job_name_part(const char* name, int n);
