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
        // The specification is copied as it goes; a "*" takes its value from
        // the arguments (as the formatter does), so the ones after it stay in step.
        size_t n = 0;
        bool fits = true;
        auto keep = [&](const char* s, size_t len) {
            if (n + len >= sizeof one_fmt)
                fits = false;
            else {
                std::memcpy(one_fmt + n, s, len);
                n += len;
            }
        };
        keep(start, 1);
        while (*p && std::strchr(" #+-0", *p))
            keep(p++, 1);
        if (*p == '*') {
            char w[16];
            keep(w, static_cast<size_t>(snprintf(w, sizeof w, "%d", va_arg(args, int))));
            ++p;
        }
        while (*p >= '0' && *p <= '9')
            keep(p++, 1);
        if (*p == '.') {
            keep(p++, 1);
            if (*p == '*') {
                int prec = va_arg(args, int);
                char w[16];
                keep(w, static_cast<size_t>(snprintf(w, sizeof w, "%d", prec < 0 ? 0 : prec)));
                if (prec < 0)
                    n -= 2;  // a negative precision counts as none: drop ".0"
                ++p;
            }
            while (*p >= '0' && *p <= '9')
                keep(p++, 1);
        }
        char size = 0;
        if (*p == 'h' || *p == 'l' || *p == 'L' || *p == 'j' || *p == 'z' || *p == 't' || *p == 'q') {
            size = *p;
            keep(p++, 1);
            if ((size == 'l' && *p == 'l') || (size == 'h' && *p == 'h')) {
                size = size == 'l' ? 'q' : 'H';
                keep(p++, 1);
            }
        }
        char conv = *p;
        if (conv == '\0')
            break;
        keep(p++, 1);
        one_fmt[n < sizeof one_fmt ? n : sizeof one_fmt - 1] = '\0';
        bool rendered = fits;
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
            if (size == 'q')
                snprintf(out, sizeof out, one_fmt, va_arg(args, long long));
            else if (size == 'l' || size == 'j' || size == 'z' || size == 't')
                snprintf(out, sizeof out, one_fmt, va_arg(args, long));
            else
                snprintf(out, sizeof out, one_fmt, va_arg(args, int));
            break;
        case 'u':
        case 'o':
        case 'x':
        case 'X':
            if (size == 'q')
                snprintf(out, sizeof out, one_fmt, va_arg(args, unsigned long long));
            else if (size == 'l' || size == 'j' || size == 'z' || size == 't')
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
        case 'F':
        case 'g':
        case 'G':
        case 'a':
        case 'A':
            if (size == 'L')
                snprintf(out, sizeof out, one_fmt, va_arg(args, long double));
            else
                snprintf(out, sizeof out, one_fmt, va_arg(args, double));
            break;
        case 'p':
        case 'n':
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
