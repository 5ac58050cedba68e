/*
 * Stores the input as a log file in a scratch directory and reads it back through one LdfReader
 * with several filters and starting positions. Results are not compared with anything, so a
 * failure shows only as a crash, a hang or a sanitizer report. The order of calls matters: a walk
 * runs until reading stops, and a rewind, jump or tail has to set the position before the next
 * one.
 */
#include "HashTable.h"
#include "LdfReader.h"
#include "VList.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

namespace {

std::string scratchDir()
{
    // Made once per process and reused, so each input overwrites the same file. If mkdtemp fails,
    // /tmp itself is used.
    static std::string dir;
    if (dir.empty()) {
        char tmpl[] = "/tmp/ldfreader-fuzz-XXXXXX";
        const char* d = mkdtemp(tmpl);
        dir = d != nullptr ? d : "/tmp";
    }
    return dir;
}

int walk(LdfReader& r, s32 cat, s32 id, s8 sev, s8 ot, HashTable* t, s32 flags)
{
    static ldf_dbg_info_t dbg;
    ldf_msg_header_t h;
    VList* args = nullptr;
    int n = 0;
    // Each record's argument list belongs to this loop and is deleted before the next read. The
    // count bounds the time one input can take.
    while (r.get_next(cat, id, sev, ot, t, &h, &dbg, &args, flags) == 0 && n < 100000) {
        delete args;
        ++n;
    }
    return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static HashTable* names = [] {
        HashTable* t = new HashTable();
        t->init(8, ht_func);
        t->append("grp1", nullptr);
        t->append("sys2", nullptr);
        return t;
    }();
    LdfReader::init("fuzz");
    std::string dir = scratchDir();
    std::string path = dir + "/input.ldf";
    FILE* f = fopen(path.c_str(), "wb");
    if (f == nullptr)
        return 0;
    fwrite(data, 1, size, f);
    // Closing flushes the buffered bytes, which must be on file before the reader opens it.
    fclose(f);

    LdfReader* r = new LdfReader();
    if (r->open(dir.c_str(), "input") == 0) {
        // Ranges from -1 to 4: a last byte of 11 gives 11 % 6 - 1 = 4, and 6 gives -1.
        s8 sev = size > 0 ? static_cast<s8>(data[size - 1] % 6) - 1 : -1;
        walk(*r, -1, -1, -1, -1, nullptr, 0);
        r->rewind();
        walk(*r, -1, -1, sev, -1, names, 0x10);
        r->rewind();
        walk(*r, 0, 3, sev, 2, names, 0x11);
        r->jumpto(2);
        r->jumpto(1);
        walk(*r, -1, -1, -1, -1, nullptr, 0);
        r->tail(3);
        walk(*r, -1, -1, -1, -1, nullptr, 0);
    }
    delete r;
    return 0;
}
