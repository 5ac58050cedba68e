// A profile's session cache turned on as an operator turns it on ("joqat
// setsessioncacheparams -u on"): the library writes the settings and makes
// the profile's ticket keys. Linked with the loader or with the library's
// own archive alike.
#pragma once

#include <string>

namespace zebdtest {

// Runs in a child process of its own (the library is loaded there and
// nowhere else); true when the library took the settings.
bool enableSessionCache(const std::string& profile_dir);

}  // namespace zebdtest
