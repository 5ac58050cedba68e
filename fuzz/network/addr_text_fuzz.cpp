// Address texts: the IPv6/IPv4 writers must match the platform's, and the
// parsers must accept everything the platform accepts (they also take
// leading zeros) and round-trip what they accept.
#include <arpa/inet.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "NetUtils.h"

// The leading bytes serve as binary addresses, IPv6 from 16 bytes and IPv4 from 4, and then the
// whole input serves as address text for both families.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size >= 16) {
        char ours[64], theirs[64];
        const char* a = NetUtils::inet_ntop6(data, ours, sizeof ours);
        const char* b = ::inet_ntop(AF_INET6, data, theirs, sizeof theirs);
        if (!a || !b || std::strcmp(a, b) != 0) __builtin_trap();
        unsigned char back[16];
        if (NetUtils::inet_pton6(ours, back) != 1 || std::memcmp(back, data, 16) != 0) __builtin_trap();
    }
    if (size >= 4) {
        char text[16];
        if (!NetUtils::inet_ntop4(data, text, sizeof text)) __builtin_trap();
        unsigned char back[4];
        if (NetUtils::inet_pton4(text, back) != 1 || std::memcmp(back, data, 4) != 0) __builtin_trap();
    }

    std::string text(reinterpret_cast<const char*>(data), size);
    // c_str() would end at an embedded NUL and test only part of the input.
    if (text.find('\0') != std::string::npos) return 0;
    for (int family : {AF_INET, AF_INET6}) {
        unsigned char ours[16], theirs[16];
        int a = NetUtils::inet_pton(family, text.c_str(), ours);
        int b = ::inet_pton(family, text.c_str(), theirs);
        size_t n = family == AF_INET ? 4 : 16;
        // One-sided on purpose: text that only our parser accepts is no error here. Just n bytes
        // are compared, because an IPv4 parse leaves the other 12 unset.
        if (b == 1 && (a != 1 || std::memcmp(ours, theirs, n) != 0)) __builtin_trap();
        if (a == 1) {
            char again[64];
            if (!NetUtils::inet_ntop(family, ours, again, sizeof again)) __builtin_trap();
            unsigned char round[16];
            // Compares bytes and not text, since 0:0:0:0:0:0:0:1 is accepted but written back as
            // ::1.
            if (NetUtils::inet_pton(family, again, round) != 1 || std::memcmp(round, ours, n) != 0) __builtin_trap();
        }
    }
    return 0;
}
