/*
 * Offers bounded copying, formatting, splitting and escaping of C strings, plus an allocator that
 * does not return on failure. Both formatting functions go through formatInto and report the
 * length the whole output would have had, so callers can detect a cut. The functions that return a
 * new text allocate it with new[], and the caller releases it.
 */
#include "taqstring.h"

#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <syslog.h>

#include "PlatformStr.h"

namespace {

// Formats into buf (size > 0), always terminated; a failed conversion leaves
// an empty text and counts as length 0.
size_t formatInto(char* buf, size_t size, const char* fmt, va_list ap)
{
    // vsnprintf returns the uncut length: "%d" of 12345 into 4 bytes leaves "123" and returns 5.
    int n = std::vsnprintf(buf, size, fmt, ap);
    if (n < 0) {
        n = 0;
        buf[0] = '\0';
    }
    buf[size - 1] = '\0';
    return static_cast<size_t>(n);
}

}  // namespace

size_t taqstrlcpy(char* dst, const char* src, size_t size)
{
    return zebplat::boundedCopy(dst, src, size);
}

size_t taqstrlcat(char* dst, const char* src, size_t size)
{
    return zebplat::boundedCat(dst, src, size);
}

size_t taqsnprintf(char* buf, size_t size, const char* fmt, ...)
{
    if (size == 0)
        return 0;
    char* tmp = static_cast<char*>(taqmalloc(size, __FILE__, __LINE__));
    va_list ap;
    va_start(ap, fmt);
    size_t n = formatInto(tmp, size, fmt, ap);
    va_end(ap);
    taqstrlcpy(buf, tmp, size);
    std::free(tmp);
    return n;
}

size_t taqsnprintf2(char* buf, size_t size, const char* fmt, ...)
{
    if (size == 0)
        return 0;
    va_list ap;
    va_start(ap, fmt);
    size_t n = formatInto(buf, size, fmt, ap);
    va_end(ap);
    return n;
}

char* taqstrtok(char** stringp, const char* delim)
{
    char* field = *stringp;
    if (field == nullptr)
        return nullptr;
    // Any one character of delim ends the field and is overwritten in the caller's text. "a,,b"
    // split at "," gives "a", "" and "b", then null.
    char* stop = std::strpbrk(field, delim);
    if (stop == nullptr) {
        *stringp = nullptr;
    } else {
        *stop = '\0';
        *stringp = stop + 1;
    }
    return field;
}

s32 taqescfmt(char* dst, const char* src, u32 size)
{
    if (dst == nullptr || src == nullptr || size == 0)
        return 1;
    u32 used = 0;
    for (; *src != '\0'; ++src) {
        if (*src == '%') {
            // A doubled "%" needs three bytes with the terminator. With size 4, "a%b" becomes
            // "a%%" and the b no longer fits, giving -1.
            if (size - used < 3) {
                dst[used] = '\0';
                return 0;
            }
            dst[used++] = '%';
            dst[used++] = '%';
        } else {
            if (size - used < 2) {
                dst[used] = '\0';
                return -1;
            }
            dst[used++] = *src;
        }
    }
    dst[used] = '\0';
    return 0;
}

char* taqstrtoupper(const char* s)
{
    if (s == nullptr)
        return nullptr;
    size_t len = std::strlen(s);
    char* up = new char[len + 1];
    // Running up to and including len copies the terminator; the fixed ranges leave other bytes
    // alone whatever the locale.
    for (size_t i = 0; i <= len; ++i)
        up[i] = (s[i] >= 'a' && s[i] <= 'z') ? static_cast<char>(s[i] - 'a' + 'A') : s[i];
    return up;
}

void* taqmalloc(size_t size, const char* file, u32 line)
{
    // malloc(0) may return null, which would be taken for exhausted memory.
    void* p = std::malloc(size != 0 ? size : 1);
    if (p != nullptr)
        return p;
    const char* fmt =
        "malloc() FAILED at file %s, line %u, memory could not be allocated. TAQ engine dumping core deliberately!";
    syslog(LOG_ALERT, fmt, file != nullptr ? file : "", line);
    std::fprintf(stderr, fmt, file != nullptr ? file : "", line);
    std::fputc('\n', stderr);
    // The crash path hangs off the fault signal, as for a failed assertion.
    std::raise(SIGSEGV);
    // Ends the process if raise() comes back, as it does when a handler returns.
    std::abort();
}

char* eat_escape_character(const char* s)
{
    if (s == nullptr)
        return nullptr;
    size_t len = std::strlen(s);
    char* out = new char[len + 1];
    const char* last_close = std::strrchr(s, '}');
    size_t o = 0;
    for (const char* p = s; *p != '\0'; ++p) {
        // Comparing with the last "}" is enough: if any lies after the "{", the last one does.
        // "^@{x}" becomes "@{x}", while "^@{x" stays as it is.
        if (p[0] == '^' && p[1] == '@' && p[2] == '{' && last_close != nullptr && last_close > p + 2)
            continue;
        out[o++] = *p;
    }
    out[o] = '\0';
    return out;
}

char* TAQ_IToA(s32 n, char* buf, s32 size)
{
    if (buf != nullptr && size > 0)
        std::snprintf(buf, static_cast<size_t>(size), "%d", n);
    return buf;
}
