/*
 * Copies, compares and formats C strings within explicit length limits, and tests a path against a
 * list of file extensions. Both duplicating functions share one scan that stops at the given
 * length, and the extension test builds on the case-blind comparison.
 */
#include "tul_string.h"

#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

void my_strlcpy(char* dst, const char* src, size_t n)
{
    size_t i = 0;
    for (; i + 1 < n && src[i]; i++)
        dst[i] = src[i];
    dst[i] = 0;
}

int my_strncasecmp(const char* a, const char* b, size_t len)
{
    if (len == 0)
        len = 1;
    int d = 0;
    for (size_t i = 0; i < len; i++) {
        d = tolower(static_cast<unsigned char>(a[i])) - tolower(static_cast<unsigned char>(b[i]));
        if (d != 0 || a[i] == 0)
            break;
    }
    return d;
}

char* my_strndup(const char* s, size_t len)
{
    size_t n = 0;
    while (n < len && s[n])
        n++;
    char* out = static_cast<char*>(malloc(n + 1));
    if (!out)
        return nullptr;
    memcpy(out, s, n);
    out[n] = 0;
    return out;
}

char* my_strdup(const char* s) { return my_strndup(s, strlen(s)); }

int my_snprintf(char* buf, size_t size, const char* format, ...)
{
    if (size == 0)
        return 0;
    va_list ap;
    va_start(ap, format);
    int n = vsnprintf(buf, size, format, ap);
    va_end(ap);
    if (n < 0) {
        buf[0] = 0;
        return 0;
    }
    // vsnprintf reports the untruncated length, so the result is cut to what buf holds: 12
    // characters formatted into size 8 return 7.
    return static_cast<size_t>(n) >= size ? static_cast<int>(size - 1) : n;
}

int match_extension(const char* path, const char* list)
{
    size_t path_len = strlen(path);
    const char* p = list;
    for (;;) {
        while (*p == ' ' || *p == ',')
            p++;
        if (!*p)
            return 0;
        // For the list "gif, jpg" and the path "a.jpg", the first pass compares "jpg" with "gif"
        // and fails; the second matches.
        size_t len = strcspn(p, ", ");
        if (path_len > len && my_strncasecmp(path + path_len - len, p, len) == 0)
            return 1;
        p += len;
    }
}
