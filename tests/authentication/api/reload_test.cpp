// Loading, starting, stopping and unloading the library several times in one
// process. libssl and libcrypto stay mapped across the periods, so anything
// the library left registered in them would point into the unmapped copy;
// the old address range is kept occupied so that a new copy lands elsewhere.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <link.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <openssl/err.h>

#include "TestSupport.h"
#include "zelkat_status.h"

namespace {

using InitFn = int (*)(void*, void**);
using InitExFn = int (*)(void*, void**, void*, int, void*, void*);
using TermFn = int (*)(void*);

struct Range {
    unsigned long lo, hi;
};

// Address ranges the loaded copy of the library occupies.
std::vector<Range> mappedRanges(const std::string& path)
{
    std::vector<Range> out;
    std::ifstream maps("/proc/self/maps");
    std::string line;
    while (std::getline(maps, line)) {
        if (line.find(path) == std::string::npos)
            continue;
        Range r{};
        sscanf(line.c_str(), "%lx-%lx", &r.lo, &r.hi);
        out.push_back(r);
    }
    return out;
}

void occupy(const std::vector<Range>& ranges)
{
    for (const Range& r : ranges)
        mmap(reinterpret_cast<void*>(r.lo), r.hi - r.lo, PROT_NONE,
             MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
}

// One period; with badProfile the only handle creation fails after the
// library was started, and the copy is unloaded without its stop.
const char* textBefore = nullptr;

int period(const std::string& dataDir, bool badProfile)
{
    void* lib = dlopen(ZELKAT_T_PATH, RTLD_NOW | RTLD_LOCAL);
    if (!lib)
        return 20;
    auto init = reinterpret_cast<InitFn>(dlsym(lib, "zelkAtInit"));
    auto term = reinterpret_cast<TermFn>(dlsym(lib, "zelkAtTerminate"));
    if (!init || !term)
        return 21;
    setenv("YUB_DATA_DIR", dataDir.c_str(), 1);
    void* h = nullptr;
    int rc = init(nullptr, &h);
    if (badProfile) {
        if (rc == 0)
            return 22;
    } else {
        if (rc != 0 || !h)
            return 23;
        if (term(h) != 0)
            return 24;
    }
    std::vector<Range> ranges = mappedRanges(ZELKAT_T_PATH);
    dlclose(lib);
    if (dlopen(ZELKAT_T_PATH, RTLD_NOW | RTLD_NOLOAD))
        return 25;
    // The reason texts lived in the unmapped copy: none may be left behind.
    if (ERR_reason_error_string(ERR_PACK(11, 0, 0x6016)) != textBefore)
        return 26;
    occupy(ranges);
    return 0;
}

TEST(LibraryReload, ThreePeriodsWithTheOldRangeOccupied)
{
    zebtest::TempDir dir("authreload");
    std::string scratch = dir.path();
    int rc = zebtest::runInPrivateMounts({"/var"}, [&] {
        if (!zebtest::linkedEtc(scratch, {"/etc/tul", "/etc/tul/joq"}))
            return 90;
        mkdir((scratch + "/data").c_str(), 0700);
        textBefore = ERR_reason_error_string(ERR_PACK(11, 0, 0x6016));
        zebtest::writeFile(scratch + "/plainfile", "x");
        // A failed start of a handle first: the copy is unmapped started.
        if (int r = period(scratch + "/plainfile", true))
            return r;
        for (int i = 0; i < 3; ++i)
            if (int r = period(scratch + "/data", false))
                return 30 + r;
        return 0;
    });
    EXPECT_EQ(0, rc) << "20s: first (failed) period, 50s: a later period";
}

} // namespace
