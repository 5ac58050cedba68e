// Controller heartbeats of the business services: the calls are recorded.
#include "Doubles.h"
#include "QuillonService.h"

// The entry carries no service name or detail, so a test can count these calls and see their order
// among the others, while nothing is scheduled or sent.
void QuillonService::add_hb_to_standby_task() { zebdouble::rec().calls.push_back({"add_hb_to_standby_task", "", ""}); }
void QuillonService::add_hb_from_controller_task()
{
    zebdouble::rec().calls.push_back({"add_hb_from_controller_task", "", ""});
}
void QuillonService::send_hb_to_standby() { zebdouble::rec().calls.push_back({"send_hb_to_standby", "", ""}); }
void QuillonService::check_hb_from_controller() { zebdouble::rec().calls.push_back({"check_hb_from_controller", "", ""}); }
