/*
 * Quotes values into a growing command string and copies the finished text into a fixed buffer,
 * reporting whether it fitted.
 */
#include "TAQShellWord.h"

#include <cstring>

void TAQAppendShellWord(std::string& out, const char* value) {
    out += '"';
    if (value) {
        for (const char* p = value; *p; ++p) {
            char c = *p;
            if (c == '$' || c == '`' || c == '"' || c == '\\') out += '\\';
            out += c;
        }
    }
    out += '"';
}

bool TAQCopyCommand(char* buf, u32 size, const std::string& text) {
    // Without this test the unsigned size - 1 would wrap around.
    if (size == 0) return false;
    size_t n = text.size() < size - 1 ? text.size() : size - 1;
    std::memcpy(buf, text.data(), n);
    buf[n] = '\0';
    return n == text.size();
}
