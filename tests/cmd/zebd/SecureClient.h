// A client of a daemon's secure port on the real library: its own profile,
// the cluster credential found there (or none), one request and the reply.
#pragma once

#include <string>

namespace zebdtest {

// What a client of the secure port saw.
struct SecureReply {
    std::string stage;  // "done", or the step that failed
    int status = 0;     // the library's status of that step
    std::string text;   // the daemon's reply
};

// Runs in a child process of its own (the library is loaded there and
// nowhere else, one profile per process); addr is the daemon's address.
SecureReply secureExchange(const std::string& profile_dir, bool present_credential, const std::string& request,
                           const std::string& addr = "127.0.0.1");

}  // namespace zebdtest
