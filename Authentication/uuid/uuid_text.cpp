/*
 * Converts os_uuid_t records to and from their braced text. Parsing goes purely by position:
 * digits_at picks digits at fixed offsets and maps them through HexCharToDec, so parse_uuid_text
 * gives some record for whatever text it gets and reports no error. Callers that must reject
 * malformed text have to call well_formed_uuid_text first, because neither parse_uuid_text nor
 * os_string_to_uuid does. format_uuid writes lowercase digits, and its output passes that check
 * and parses back to the same field values.
 */
#include "uuid_text.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "uuid_debug.h"

namespace hostuid {

namespace {

constexpr unsigned char digit_value(int c) {
    return c >= '0' && c <= '9'   ? static_cast<unsigned char>(c - '0')
           : c >= 'a' && c <= 'f' ? static_cast<unsigned char>(c - 'a' + 10)
           : c >= 'A' && c <= 'F' ? static_cast<unsigned char>(c - 'A' + 10)
                                  : 0;
}

// Value of the count digits starting at position first; text has length len.
uint64_t digits_at(const char* text, size_t len, size_t first, size_t count) {
    uint64_t value = 0;
    for (size_t pos = first; pos < first + count; ++pos) {
        // A position at or past len reads as NUL, whose table value is 0. The cast keeps the table
        // index within 0 to 255 where char is signed.
        unsigned char c = pos < len ? static_cast<unsigned char>(text[pos]) : 0;
        // Each digit moves the earlier ones up four bits: "1b4e" goes through 0x1, 0x1b and 0x1b4
        // to 0x1b4e.
        value = (value << 4) | HexCharToDec[c];
    }
    return value;
}

}  // namespace

// ROW expands to sixteen digit_value calls, so the 256 entries are constants computed before the
// program starts; '0' (48) falls in ROW(48) and 'A' (65) in ROW(64).
const unsigned char HexCharToDec[256] = {
#define D(c) digit_value(c)
#define ROW(b) D(b), D(b + 1), D(b + 2), D(b + 3), D(b + 4), D(b + 5), D(b + 6), D(b + 7), \
               D(b + 8), D(b + 9), D(b + 10), D(b + 11), D(b + 12), D(b + 13), D(b + 14), D(b + 15)
    ROW(0), ROW(16), ROW(32), ROW(48), ROW(64), ROW(80), ROW(96), ROW(112),
    ROW(128), ROW(144), ROW(160), ROW(176), ROW(192), ROW(208), ROW(224), ROW(240)
#undef ROW
#undef D
};

void format_uuid(const os_uuid_t& u, char out[kUuidTextLength + 1]) {
    std::snprintf(out, kUuidTextLength + 1, "{%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x}",
                  static_cast<unsigned>(u.time_low), static_cast<unsigned>(u.time_mid),
                  static_cast<unsigned>(u.time_hi_and_version),
                  static_cast<unsigned>(u.clock_seq_hi_and_reserved), static_cast<unsigned>(u.clock_seq_low),
                  static_cast<unsigned>(u.node[0]), static_cast<unsigned>(u.node[1]),
                  static_cast<unsigned>(u.node[2]), static_cast<unsigned>(u.node[3]),
                  static_cast<unsigned>(u.node[4]), static_cast<unsigned>(u.node[5]));
}

bool well_formed_uuid_text(const char* text, int length) {
    // 'x' stands for a hexadecimal digit; every other character for itself.
    static const char pattern[] = "{xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx}";
    static_assert(sizeof pattern == kUuidTextLength + 1, "the pattern is the text form");
    if (!text || length != kUuidTextLength) return false;
    for (int pos = 0; pos < kUuidTextLength; ++pos) {
        char c = text[pos];
        bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
        if (pattern[pos] == 'x' ? !hex : c != pattern[pos]) return false;
    }
    return true;
}

void parse_uuid_text(const char* text, os_uuid_t* u) {
    // Nothing past position 36 is read, nor past the terminating NUL.
    size_t len = strnlen(text, kUuidTextLength);
    // The brace is at 0 and the hyphens at 9, 14, 19 and 24, which gives the starts 1, 10, 15, 20
    // and 25 used here.
    u->time_low = static_cast<uint32_t>(digits_at(text, len, 1, 8));
    u->time_mid = static_cast<uint16_t>(digits_at(text, len, 10, 4));
    u->time_hi_and_version = static_cast<uint16_t>(digits_at(text, len, 15, 4));
    u->clock_seq_hi_and_reserved = static_cast<uint8_t>(digits_at(text, len, 20, 2));
    u->clock_seq_low = static_cast<uint8_t>(digits_at(text, len, 22, 2));
    // The last byte, i = 5, takes positions 35 and 36, just before the closing brace.
    for (size_t i = 0; i < 6; ++i) u->node[i] = static_cast<uint8_t>(digits_at(text, len, 25 + 2 * i, 2));
}

// On success the caller owns the record and releases it with free; on 3, *uuid is left as it was.
int os_string_to_uuid(const char* text, os_uuid_t** uuid) {
    debug_line(1, "os_string_to_uuid: Entered.\n");
    auto* record = static_cast<os_uuid_t*>(std::malloc(sizeof(os_uuid_t)));
    if (!record) {
        debug_line(0, "\tos_string_to_uuid: error in malloc.\n");
        return 3;
    }
    parse_uuid_text(text, record);
    *uuid = record;
    return 0;
}

}  // namespace hostuid
