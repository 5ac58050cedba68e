// Type check of one member of a snapshot element. Snapshots come from
// outside: a member of the wrong JSON type is skipped with a warning.
#pragma once
#include "zeb_types.h"

class NVList;

// True when element holds name with the value type vtype. A member of
// another type logs a warning naming the section and yields false.
bool snapshot_member_is(NVList* element, const char* name, s8 vtype, const char* section);
