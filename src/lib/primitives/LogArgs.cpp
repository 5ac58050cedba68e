/*
 * Turns a printf format and its arguments into message elements: the finished text under
 * MSGID_TEXT, then each rendered argument under MSGID_ARGS. addTextAndArgs first lets renderPlain
 * do both in one walk over a copy of the argument list. If that meets something it does not
 * handle, its work is dropped, vsnprintf makes the text from a second copy, and appendFormatArgs
 * walks the original list through forEachFormatArg and its sink. The original list must stay
 * unread until that last step, which uses it up.
 */
#include "LogArgs.h"

#include "MsgStruct.h"

#include <cstdio>
#include <cstring>

namespace zeblog {

// The text handed to sink is valid for that call alone: it may lie in out, which the next argument
// overwrites, or be the caller's own string. A conversion has to take exactly its own argument
// from args even when nothing is rendered, or the later ones would be read from the wrong place.
void forEachFormatArg(const char* fmt, va_list args, void (*sink)(void* ctx, const char* text), void* ctx)
{
    char one_fmt[64];
    char out[4096];
    const char* p = fmt;
    while ((p = std::strchr(p, '%')) != nullptr) {
        const char* start = p++;
        // The conversion (flags, width, precision) is copied as it goes; a "*" takes its value from
        // the arguments (as the formatter does), so the ones after it stay in step.
        size_t n = 0;
        bool fits = true;
        auto keep = [&](const char* s, size_t len) {
            // One byte is held back for the NUL, so 63 characters fit. A longer conversion still
            // consumes its argument below but sends nothing to sink.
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
        // A negative width comes out right as text: for -8 the copy reads "%-8", which printf
        // takes as left-justify with width 8, the same meaning it gives to -8 passed through "*".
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
        // ll is noted as 'q' and hh as 'H', so one character carries the size. Both h and hh end
        // in the int branches, because variable arguments promote short and char to int.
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
                // Negating in unsigned arithmetic covers the smallest int, whose positive value
                // does not fit in int: -2147483648 gives u = 2147483648. Digits are written
                // backwards from the end of out, so -42 stores '2', then '4', then '-'.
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
            // A short string goes to sink without copying; from 4096 characters on it is cut to
            // 4095 by snprintf. strlen is limited to a bare %s because a string printed with a
            // precision need not end in a NUL.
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
        // "%%" also ends here. It takes no argument, and p has already moved past the second
        // percent sign, so that sign is not read as a new conversion.
        default:
            rendered = false;
            break;
        }
        if (rendered)
            sink(ctx, out);
    }
}

namespace {

// Digits of v, written backwards ending at end; returns the first character.
// The base is a constant so that no division instruction is needed.
template <unsigned Base>
char* digitsBackwards(unsigned long long v, const char* digits, char* end)
{
    char* q = end;
    do {
        *--q = digits[v % Base];
        v /= Base;
    } while (v != 0);
    return q;
}

// text is borrowed: it points either at the caller's string or into the numbers array, so it must
// not be used after either is gone.
struct RenderedArg {
    const char* text;
    size_t len;
};

const int kFastArgs = 16;
const size_t kNumberRoom = 24;  // a 64-bit value in decimal with its sign, and the NUL

// One walk over a format of plain conversions: the arguments are rendered once
// and the text is put together from the literal runs and those renderings.
// False when the format holds anything else; args is then left untouched by
// the caller (it walks a copy).
bool renderPlain(const char* fmt, va_list args, char* text, size_t size, size_t* textLen, RenderedArg* out,
                 int* count, char (*numbers)[kNumberRoom])
{
    size_t n = 0;
    // size must be at least 1, as 0 would wrap round to a huge room.
    size_t room = size - 1;
    auto put = [&](const char* s, size_t len) {
        size_t take = len < room - n ? len : room - n;
        std::memcpy(text + n, s, take);
        n += take;
    };
    int argc = 0;
    const char* p = fmt;
    for (;;) {
        const char* pct = std::strchr(p, '%');
        if (pct == nullptr) {
            put(p, std::strlen(p));
            break;
        }
        put(p, static_cast<size_t>(pct - p));
        p = pct + 1;
        if (*p == '%') {
            put(p++, 1);
            continue;
        }
        char size1 = 0;
        if (*p == 'l' || *p == 'z' || *p == 'j' || *p == 't') {
            size1 = *p++;
            if (size1 == 'l' && *p == 'l') {
                size1 = 'q';
                ++p;
            }
        }
        // A format ending in a lone % makes conv the NUL and moves p past the end; no branch
        // accepts it, so the function returns false before p is read again. An h size lands in
        // conv the same way and is refused.
        char conv = *p++;
        if (argc == kFastArgs)
            return false;
        RenderedArg& a = out[argc];
        if (conv == 's' && size1 == 0) {
            const char* s = va_arg(args, const char*);
            // The slow path turns a null string into the argument text "(null)".
            if (s == nullptr)
                return false;
            a.text = s;
            a.len = std::strlen(s);
            if (a.len >= 4096)
                return false;  // the argument element would be cut; the slow path knows how
        } else if (conv == 'd' || conv == 'i' || conv == 'u' || conv == 'x' || conv == 'X') {
            bool isSigned = conv == 'd' || conv == 'i';
            unsigned long long u;
            bool negative = false;
            if (isSigned) {
                long long v;
                if (size1 == 'q')
                    v = va_arg(args, long long);
                else if (size1 != 0)
                    v = va_arg(args, long);
                else
                    v = va_arg(args, int);
                negative = v < 0;
                u = negative ? 0ull - static_cast<unsigned long long>(v) : static_cast<unsigned long long>(v);
            } else if (size1 == 'q') {
                u = va_arg(args, unsigned long long);
            } else if (size1 != 0) {
                u = va_arg(args, unsigned long);
            } else {
                u = va_arg(args, unsigned int);
            }
            char* end = numbers[argc] + kNumberRoom - 1;
            *end = '\0';
            char* q = conv == 'x'   ? digitsBackwards<16>(u, "0123456789abcdef", end)
                      : conv == 'X' ? digitsBackwards<16>(u, "0123456789ABCDEF", end)
                                    : digitsBackwards<10>(u, "0123456789", end);
            if (negative)
                *--q = '-';
            a.text = q;
            a.len = static_cast<size_t>(end - q);
        } else {
            return false;  // flags, width, precision, other conversions
        }
        put(a.text, a.len);
        ++argc;
    }
    text[n] = '\0';
    *textLen = n;
    *count = argc;
    return true;
}

}  // namespace

void addTextAndArgs(const char* fmt, va_list args, char* text, size_t size, MsgStruct* msg)
{
    RenderedArg rendered[kFastArgs];
    char numbers[kFastArgs][kNumberRoom];
    size_t len = 0;
    int count = 0;
    va_list walk;
    va_copy(walk, args);
    bool plain = renderPlain(fmt, walk, text, size, &len, rendered, &count, numbers);
    va_end(walk);
    if (plain) {
        // len + 1 counts the NUL. A text too long for size is cut, but the argument elements keep
        // their full length.
        msg->add_elem(MSGID_TEXT, text, static_cast<s32>(len + 1));
        for (int i = 0; i < count; ++i)
            msg->append_elem(MSGID_ARGS, rendered[i].text, static_cast<s32>(rendered[i].len + 1));
        return;
    }
    // vsnprintf uses up the list it is given, and appendFormatArgs still needs args from the
    // start, hence a second copy. Any partial text left by renderPlain is overwritten here.
    va_list copy;
    va_copy(copy, args);
    vsnprintf(text, size, fmt, copy);
    va_end(copy);
    msg->add_elem(MSGID_TEXT, text, 0);
    appendFormatArgs(fmt, args, msg);
}

void appendFormatArgs(const char* fmt, va_list args, MsgStruct* msg)
{
    forEachFormatArg(
        fmt, args, [](void* ctx, const char* text) { static_cast<MsgStruct*>(ctx)->append_elem(MSGID_ARGS, text, 0); },
        msg);
}

}  // namespace zeblog
