// A throw-away view of the whole machine for code that works on fixed paths
// under /etc and /: an overlay of / with a scratch upper layer, entered with
// chroot, plus a private IPC namespace for the generator's semaphore.
#pragma once

#include <functional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace uuidtest {

// In a process that already has its own mount namespace and an empty tmpfs
// at scratch: mounts the overlay, enters it, unshares IPC and removes any
// OS-UUID, hash, state and Xen inventory file the machine has. False (with a
// line on stderr) when one step fails.
bool enterScratchRoot(const std::string& scratch);

// Runs body in a child inside a fresh scratch root; returns the child's exit
// status (body's result), 128 + signal when it was killed.
int runInScratchRoot(const std::function<int()>& body);

// The same for a body of test checks: a check that fails in the child, or
// the child's failure, fails the calling test.
void inScratchRoot(const std::function<void()>& body);

// Paths of the build's programs and library, for running them as processes.
extern const char* const kToolPath;
extern const char* const kLibraryPath;

// Starts the tool with args in a child whose standard output goes to the
// file out; the child's pid (wait for it with authbase_test::waitExit).
pid_t startTool(const std::string& out, const std::vector<std::string>& args);

}  // namespace uuidtest
