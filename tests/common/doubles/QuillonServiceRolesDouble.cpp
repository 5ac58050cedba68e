// Controller roles and queries of the business services: the calls are
// recorded, nothing is computed or sent.
#include "Doubles.h"
#include "QuillonService.h"

bool QuillonService::compute_local_cluster_role() { return true; }
void QuillonService::add_task_to_send_controller_query() {}
void QuillonService::remove_task_to_send_controller_query() {}
void QuillonService::query_controllers() { zebdouble::rec().calls.push_back({"query_controllers", "", ""}); }
