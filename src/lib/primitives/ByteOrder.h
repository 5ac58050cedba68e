// Big-endian (network order) fields at any alignment, as the message and log
// data file layouts store them.
#pragma once

#include <arpa/inet.h>

#include <cstdint>
#include <cstring>

inline void putBE16(void* p, uint16_t v)
{
    v = htons(v);
    std::memcpy(p, &v, 2);
}

inline void putBE32(void* p, uint32_t v)
{
    v = htonl(v);
    std::memcpy(p, &v, 4);
}

inline uint32_t getBE32(const void* p)
{
    uint32_t v;
    std::memcpy(&v, p, 4);
    return ntohl(v);
}
