// Feeds arbitrary bytes to the property-set unpacker; whatever it accepts
// must pack and unpack again to the same bytes.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "propset.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    propertyset_t* set = nullptr;
    if (ps_unmarshal(data, size, &set) != 0)
        return 0;
    size_t n = 0;
    unsigned char* packed = ps_marshal(set, &n);
    propertyset_t* again = nullptr;
    if (ps_unmarshal(packed, n, &again) != 0)
        __builtin_trap();
    size_t n2 = 0;
    unsigned char* repacked = ps_marshal(again, &n2);
    if (n2 != n || memcmp(packed, repacked, n) != 0)
        __builtin_trap();
    // The renderings walk every value.
    tul_stream* s = new_tul_stream(0);
    ps_print(s, set, 0);
    ps_printjson(s, set, 0);
    tul_delete_stream(s);
    free(packed);
    free(repacked);
    ps_free(again);
    ps_free(set);
    return 0;
}
