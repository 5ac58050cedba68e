// Runs a body in a private mount namespace whose /etc is a tmpfs of links to
// the real entries plus an empty /etc/tul/joq, so the fixed global path can
// be written without touching the machine's /etc.
#pragma once

#include <dirent.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <string>

#include "TestSupport.h"

#define REQUIRE(cond)                                                          \
    do {                                                                       \
        if (!(cond)) {                                                         \
            std::fprintf(stderr, "%s:%d: failed: %s\n", __FILE__, __LINE__, #cond); \
            return __LINE__ % 200 + 1;                                         \
        }                                                                      \
    } while (0)

namespace cfgtest {

inline bool fakeEtc(const std::string& scratch) {
    std::string real = scratch + "/realetc";
    if (mkdir(real.c_str(), 0755) != 0) return false;
    if (mount("/etc", real.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0) return false;
    if (mount("zebtest", "/etc", "tmpfs", 0, "mode=0755") != 0) return false;
    DIR* d = opendir(real.c_str());
    if (!d) return false;
    while (dirent* e = readdir(d)) {
        std::string name = e->d_name;
        if (name == "." || name == "..") continue;
        if (symlink((real + "/" + name).c_str(), ("/etc/" + name).c_str()) != 0) {
            closedir(d);
            return false;
        }
    }
    closedir(d);
    return mkdir("/etc/tul", 0755) == 0 && mkdir("/etc/tul/joq", 0755) == 0;
}

inline int withFakeEtc(const std::function<int()>& body) {
    zebtest::TempDir scratch("atetc");
    chmod(scratch.path().c_str(), 0755);
    return zebtest::runInPrivateMounts({}, [&] {
        if (!fakeEtc(scratch.path())) {
            std::perror("fake /etc");
            return 99;
        }
        return body();
    });
}

}  // namespace cfgtest
