// The serialised connection information as another process hands it over:
// whatever the text, the reader refuses it or fills a record that writes
// back as the same text.
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <string>

#include <openssl/err.h>

#include "at_memory.h"
#include "conninfo.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::string text(reinterpret_cast<const char*>(data), size);
    zelkat_conn_info_t* info = nullptr;
    if (conninfo_new(&info) != 0)
        return 0;
    if (conninfo_deserialize(text.c_str(), int(text.size()) + 1, info) == 0) {
        if (info->read_offset < 0 || info->read_buffer_len < 0 ||
            info->read_offset + info->read_buffer_len > CONNINFO_MAX_APP)
            __builtin_trap();
        char* once = nullptr;
        int len1 = 0;
        if (conninfo_serialize(info, &once, &len1) == 0) {
            zelkat_conn_info_t* again = nullptr;
            char* twice = nullptr;
            int len2 = 0;
            if (conninfo_new(&again) != 0 || conninfo_deserialize(once, len1, again) != 0 ||
                conninfo_serialize(again, &twice, &len2) != 0 || len1 != len2 || memcmp(once, twice, size_t(len1)))
                __builtin_trap();   // what we write we must read back unchanged
            at_free(twice);
            conninfo_free(again);
            at_free(once);
        }
    }
    conninfo_free(info);
    ERR_clear_error();
    return 0;
}
