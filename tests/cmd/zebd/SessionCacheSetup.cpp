/*
 * Turns on a profile's session cache in a forked child and reports the outcome through the child's
 * exit status.
 */
#include "SessionCacheSetup.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

#include "zelkat_api.h"

namespace zebdtest {

bool enableSessionCache(const std::string& profile_dir)
{
    pid_t pid = ::fork();
    if (pid == 0) {
        ::setenv("YUB_USE_LIBPATH", REAL_LIB_DIR, 1);
        ::alarm(60);
        zelkat_profile_t profile{nullptr, const_cast<char*>(profile_dir.c_str()), nullptr, nullptr};
        zelkat_handle_t h = nullptr;
        if (zelkAtInitEx(nullptr, &h, &profile, 0) != 0)
            ::_exit(1);
        zelkat_session_cache_params_t on{nullptr, 1, -1, -1};
        int rc = zelkAtSessionCacheInit(h, &on, 0);
        zelkAtTerminate(h);
        ::_exit(rc == 0 ? 0 : 2);
    }
    int st = 0;
    // A failed fork, a child ended by a signal or its alarm, and exit codes 1 (init) and 2
    // (settings) all give false.
    return pid > 0 && ::waitpid(pid, &st, 0) == pid && WIFEXITED(st) && WEXITSTATUS(st) == 0;
}

}  // namespace zebdtest
