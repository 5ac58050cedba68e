// Bounded copies and new[] copies of texts, shared by the libraries above
// the platform layer as well.
#pragma once

#include <cstddef>
#include <cstring>

namespace zebplat {

// Copies at most size - 1 characters and always terminates (size > 0).
inline size_t boundedCopy(char* dst, const char* src, size_t size) {
    size_t len = std::strlen(src);
    if (size == 0) return len;
    size_t n = len < size - 1 ? len : size - 1;
    std::memcpy(dst, src, n);
    dst[n] = '\0';
    return len;
}

// Appends within the total size of dst; always terminates when dst was.
inline size_t boundedCat(char* dst, const char* src, size_t size) {
    size_t used = strnlen(dst, size);
    if (used == size) return size + std::strlen(src);
    return used + boundedCopy(dst + used, src, size - used);
}

// A new[] copy of s (null for null).
inline char* newText(const char* s) {
    if (!s) return nullptr;
    size_t n = std::strlen(s) + 1;
    char* t = new char[n];
    std::memcpy(t, s, n);
    return t;
}

}  // namespace zebplat
