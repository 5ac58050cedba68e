// Calls of a loaded plug-in into the system that tests count: the program
// exports these names, so the plug-in's references bind here first and each
// call is passed on to the next definition.
#pragma once

namespace plugintest {

int cryptCalls();
int pamStartCalls();
// Group scans (setgrent to endgrent) that began while another was running.
int overlappingGroupScans();
void resetCallCounts();

}  // namespace plugintest
