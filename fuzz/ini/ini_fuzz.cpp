// Feeds arbitrary bytes to the INI store's parser and checks that what it
// read is written and read back unchanged.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "conf_grammar.h"
#include "conf_store.h"

namespace {

// Inputs no longer than the token limit, so no token can end the process.
const size_t kMaxInput = CONF_TOKEN_MAX;

std::string scratchPath()
{
    const char* tmp = getenv("TMPDIR");
    return std::string(tmp && *tmp ? tmp : "/tmp") + "/zeb-ini-fuzz." + std::to_string(getpid());
}

bool writeAll(const std::string& path, const uint8_t* data, size_t size)
{
    FILE* f = fopen(path.c_str(), "w");
    if (!f)
        return false;
    bool ok = fwrite(data, 1, size, f) == size;
    return fclose(f) == 0 && ok;
}

std::string dump(parser* p)
{
    std::string out;
    tul_vector* sections = nullptr;
    if (p->enum_sections(p, &sections) != 0)
        __builtin_trap();
    for (int i = 0; i < tul_vector_size(sections); i++) {
        const char* s = static_cast<const char*>(tul_vector_at(sections, i));
        out += "[" + std::string(s) + "]";
        tul_vector* keys = nullptr;
        if (p->enum_keys(p, s, &keys) != 0)
            __builtin_trap();
        for (int j = 0; j < tul_vector_size(keys); j++) {
            const char* k = static_cast<const char*>(tul_vector_at(keys, j));
            char* v = nullptr;
            if (p->get(p, s, k, &v) != 0)
                __builtin_trap();
            out += std::string(k) + "=" + v + "\n";
            free(v);
        }
        tul_vector_destroy(keys);
    }
    tul_vector_destroy(sections);
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > kMaxInput)
        return 0;
    static const std::string path = scratchPath();
    conf_parse_init();
    if (!writeAll(path, data, size))
        return 0;
    parser* p = nullptr;
    if (parse_open(path.c_str(), nullptr, &p) == 0) {
        std::string before = dump(p);
        // Rewriting the file in its written form must keep the content.
        tul_vector* keys = nullptr;
        if (p->enum_keys(p, "zz_fuzz", &keys) == 0) {
            tul_vector_destroy(keys);  // the input uses our scratch section
        } else if (p->put(p, "zz_fuzz", "k", "v") == 0 && p->delete_section(p, "zz_fuzz") == 0) {
            parser* again = nullptr;
            if (parse_open(path.c_str(), nullptr, &again) != 0)
                __builtin_trap();
            if (dump(again) != before)
                __builtin_trap();
            again->close(again);
        }
        p->close(p);
    }
    unlink(path.c_str());
    unlink((path + ".tmp").c_str());
    return 0;
}
