// Runs a body in a private mount namespace whose /etc is a tmpfs of links to
// the real entries plus an empty /etc/tul/joq, so the fixed global path can
// be written without touching the machine's /etc.
#pragma once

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

inline int withFakeEtc(const std::function<int()>& body) {
    zebtest::TempDir scratch("atetc");
    chmod(scratch.path().c_str(), 0755);
    return zebtest::runInPrivateMounts({}, [&] {
        if (!zebtest::linkedEtc(scratch.path(), {"/etc/tul", "/etc/tul/joq"})) {
            std::perror("fake /etc");
            return 99;
        }
        return body();
    });
}

}  // namespace cfgtest
