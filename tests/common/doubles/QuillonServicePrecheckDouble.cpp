// Reachability prechecks of a start or stop: the calls are recorded and the
// answer of try_initiate_inprogress_task is a knob.
#include "Cluster.h"
#include "ControllerHB.h"
#include "Doubles.h"
#include "QuillonService.h"

bool QuillonService::try_initiate_inprogress_task(Cluster* responding, bool)
{
    zebdouble::rec().calls.push_back({"try_initiate", name(), responding != nullptr ? responding->name() : ""});
    return zebdouble::rec().try_initiate_result;
}

void QuillonService::add_job_for_tiers_reachability_check(bool) {}
void QuillonService::initiate_prechecks() {}

void QuillonService::reachability_timer_expired(ControllerHB* job)
{
    zebdouble::rec().calls.push_back({"reachability_timer_expired", "", job != nullptr ? job->obj_name() : ""});
}
