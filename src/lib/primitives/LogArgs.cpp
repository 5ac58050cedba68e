#include "LogArgs.h"

#include "MsgStruct.h"

#include <cstdio>
#include <cstring>

namespace zeblog {

void forEachFormatArg(const char* fmt, va_list args, void (*sink)(void* ctx, const char* text), void* ctx)
{
    char one_fmt[64];
    char out[4096];
    const char* p = fmt;
    while ((p = std::strchr(p, '%')) != nullptr) {
        const char* start = p++;
        while (*p && std::strchr(" #+-0", *p))
            ++p;
        while (*p >= '0' && *p <= '9')
            ++p;
        if (*p == '.') {
            ++p;
            while (*p >= '0' && *p <= '9')
                ++p;
        }
        char size = 0;
        if (*p == 'h' || *p == 'l' || *p == 'L')
            size = *p++;
        char conv = *p;
        if (conv == '\0')
            break;
        ++p;
        size_t n = static_cast<size_t>(p - start);
        if (n >= sizeof one_fmt)
            continue;
        std::memcpy(one_fmt, start, n);
        one_fmt[n] = '\0';
        bool rendered = true;
        bool plain = n == 2;  // "%s", "%d": no flags, width or precision
        switch (conv) {
        case 'd':
        case 'i':
            if (plain) {
                int v = va_arg(args, int);
                char* e = out + sizeof out;
                char* q = e;
                *--q = '\0';
                unsigned int u = v < 0 ? 0u - static_cast<unsigned int>(v) : static_cast<unsigned int>(v);
                do {
                    *--q = static_cast<char>('0' + u % 10);
                    u /= 10;
                } while (u != 0);
                if (v < 0)
                    *--q = '-';
                sink(ctx, q);
                continue;
            }
            if (size == 'l')
                snprintf(out, sizeof out, one_fmt, va_arg(args, long));
            else
                snprintf(out, sizeof out, one_fmt, va_arg(args, int));
            break;
        case 'u':
        case 'o':
        case 'x':
        case 'X':
            if (size == 'l')
                snprintf(out, sizeof out, one_fmt, va_arg(args, unsigned long));
            else
                snprintf(out, sizeof out, one_fmt, va_arg(args, unsigned int));
            break;
        case 'c':
            snprintf(out, sizeof out, one_fmt, va_arg(args, int));
            break;
        case 's': {
            const char* s = va_arg(args, const char*);
            if (plain && s != nullptr && std::strlen(s) < sizeof out) {
                sink(ctx, s);
                continue;
            }
            snprintf(out, sizeof out, one_fmt, s ? s : "(null)");
            break;
        }
        case 'e':
        case 'E':
        case 'f':
        case 'g':
        case 'G':
            if (size == 'L')
                snprintf(out, sizeof out, one_fmt, va_arg(args, long double));
            else
                snprintf(out, sizeof out, one_fmt, va_arg(args, double));
            break;
        case 'p':
            // Consumed so that the following arguments stay in step; not rendered.
            (void)va_arg(args, void*);
            rendered = false;
            break;
        default:
            rendered = false;
            break;
        }
        if (rendered)
            sink(ctx, out);
    }
}

void appendFormatArgs(const char* fmt, va_list args, MsgStruct* msg)
{
    forEachFormatArg(
        fmt, args, [](void* ctx, const char* text) { static_cast<MsgStruct*>(ctx)->append_elem(MSGID_ARGS, text, 0); },
        msg);
}

}  // namespace zeblog
