// The credential stream parser over arbitrary packet bytes: no read past the
// packet's size (the bytes are copied into a block of exactly that size),
// outputs always NUL-ended counted strings, and a parse that succeeds again
// on its own re-encoded outputs gives the same values.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include <openssl/err.h>

#include "at_msgpacket.h"
#include "at_string.h"
#include "plugin_utils.h"

namespace {

// The packet must stay the first member: get_data receives a pointer to it and casts that back to
// the whole Raw.
struct Raw {
    at_msgpacket_t packet;
    char* data;
};

int get_size(at_msgpacket_t* p)
{
    return p->size;
}

void* get_data(at_msgpacket_t* p)
{
    return reinterpret_cast<Raw*>(p)->data;
}

// Every method other than these two is null, so the parser can use a packet only through its size
// and data.
const at_msgpacket_methods_t kMethods = [] {
    at_msgpacket_methods_t m = {};
    m.get_size = get_size;
    m.get_data = get_data;
    return m;
}();

// Owns the four outputs, in the order command, username, password, domain. The destructor wipes
// them, so each early return releases them too.
struct Parsed {
    at_string_t out[4] = {};
    int rc = 0;
    ~Parsed()
    {
        for (auto& s : out)
            at_plugin_strwipe(&s);
    }
};

void parse(const uint8_t* data, size_t size, Parsed* p)
{
    Raw raw = {};
    raw.packet.ops = &kMethods;
    raw.packet.size = int(size);
    // No terminator is added, so under a sanitizer a read even one byte past the end is reported.
    // An empty input has a null pointer.
    raw.data = size ? static_cast<char*>(malloc(size)) : nullptr;
    if (size)
        memcpy(raw.data, data, size);
    p->rc = parse_input_stream(&raw.packet, &p->out[0], &p->out[1], &p->out[2], &p->out[3]);
    // Freed before the outputs are examined, so an output still pointing into the packet would
    // show up as a use after free.
    free(raw.data);
    ERR_clear_error();
}

// An empty value must be a null pointer with length 0. Otherwise the length is positive and a NUL
// follows the last counted byte.
void check_string(const at_string_t& s)
{
    if (s.data && (s.length == 0 || s.data[s.length] != '\0'))
        abort();
    if (!s.data && s.length != 0)
        abort();
}

// Doubles each quote inside the value, so a"b becomes "a""b".
std::string quoted(const at_string_t& s)
{
    std::string out = "\"";
    for (unsigned i = 0; i < s.length; ++i) {
        out += s.data[i];
        if (s.data[i] == '"')
            out += '"';
    }
    return out + "\"";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > (1u << 20))
        return 0;
    Parsed first;
    parse(data, size, &first);
    // Done before the result code is looked at, because the outputs must be well formed after a
    // failed parse as well.
    for (const auto& s : first.out)
        check_string(s);
    if (first.rc != 0)
        return 0;
    static const char* const names[] = {"command", "username", "password", "domain"};
    std::string again = "<";
    for (int i = 0; i < 4; ++i)
        if (first.out[i].length)
            again += std::string(" ") + names[i] + "=" + quoted(first.out[i]);
    again += ">";
    Parsed second;
    parse(reinterpret_cast<const uint8_t*>(again.data()), again.size(), &second);
    if (second.rc != 0)
        abort();
    // The length test comes first, and memcmp is skipped for empty values, whose pointers are
    // null.
    for (int i = 0; i < 4; ++i)
        if (first.out[i].length != second.out[i].length ||
            (first.out[i].length && memcmp(first.out[i].data, second.out[i].data, first.out[i].length) != 0))
            abort();
    return 0;
}
