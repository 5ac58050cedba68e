/*
 * Scans printf-style formats and builds texts from them in two ways. The counting functions walk
 * from one '%' to the next and report how many conversions a format holds. i18n_format_msgv hands
 * the format to vsnprintf, whereas i18n_format_strings substitutes text arguments itself and never
 * reads a va_list. That second path shares next_string_conversion with i18n_check_string_format,
 * so both accept the same syntax; the check should come first, as a format error found during
 * formatting gives only 0.
 */
#include "i18n_format.h"

#include <stdio.h>
#include <string.h>

int i18n_is_standard_spec(int c)
{
    // strchr also finds the terminating NUL, so without the first test the end of a format would
    // count as a conversion letter.
    return c != '\0' && strchr("Xcdinosux", c) != NULL;
}

int i18n_is_width_spec(int c)
{
    return (c >= '0' && c <= '9') || c == '.' || c == '-';
}

int i18n_is_number(int c)
{
    return c >= '0' && c <= '9';
}

int i18n_is_numeric(const char* text)
{
    if (text == NULL)
        return 0;
    for (; *text != '\0'; ++text)
        if (!i18n_is_number((unsigned char)*text))
            return 0;
    // An empty text has no offending character and so counts as numeric.
    return 1;
}

static const char* skip_width(const char* p)
{
    while (i18n_is_width_spec((unsigned char)*p))
        ++p;
    return p;
}

static int count_standard(const char* format)
{
    int n = 0;
    for (const char* p = strchr(format, '%'); p != NULL; p = strchr(p, '%')) {
        // "%-5.2d" is counted because the skip ends on 'd'; "%1$s" is not, because it ends on '$'.
        p = skip_width(p + 1);
        if (i18n_is_standard_spec((unsigned char)*p))
            ++n;
    }
    return n;
}

int i18n_has_standard_spec(const char* format)
{
    return format != NULL && count_standard(format) > 0;
}

static int count_positional(const char* format)
{
    int n = 0;
    for (const char* p = strchr(format, '%'); p != NULL; p = strchr(p, '%')) {
        ++p;
        // An escaped percent is stepped over whole, so its second '%' cannot start a conversion.
        if (*p == '%') {
            ++p;
            continue;
        }
        while (i18n_is_number((unsigned char)*p))
            ++p;
        if (*p == '$')
            ++p;
        p = skip_width(p);
        if (i18n_is_standard_spec((unsigned char)*p))
            ++n;
    }
    return n;
}

int i18n_count_specifiers(const char* format)
{
    if (format == NULL)
        return 0;
    int n = count_standard(format);
    // The positional count is consulted only when the plain scan finds nothing.
    return n > 0 ? n : count_positional(format);
}

int i18n_count_string_specifiers(const char* format)
{
    if (format == NULL)
        return 0;
    int plain = 0;
    for (const char* p = strstr(format, "%s"); p != NULL; p = strstr(p + 1, "%s"))
        ++plain;
    if (plain > 0)
        return plain;
    int positional = 0;
    // The distance test keeps p[-2] inside the text. Only a single character may stand between '%'
    // and '$': "%1$s" counts, "%10$s" does not.
    for (const char* p = strstr(format, "$s"); p != NULL; p = strstr(p + 1, "$s"))
        if (p - format >= 2 && p[-2] == '%')
            ++positional;
    return positional;
}

int i18n_count_args(const char* a1, const char* a2, const char* a3, const char* a4, const char* a5,
                    const char* a6)
{
    const char* args[] = {a1, a2, a3, a4, a5, a6};
    int n = 0;
    while (n < 6 && args[n] != NULL)
        ++n;
    return n;
}

int i18n_count_args2(const char* a1, const char* a2, const char* a3, const char* a4, const char* a5,
                     const char* a6, const char* a7, const char* a8, const char* a9, const char* a10)
{
    const char* args[] = {a1, a2, a3, a4, a5, a6, a7, a8, a9, a10};
    int n = 0;
    while (n < 10 && args[n] != NULL)
        ++n;
    return n;
}

int i18n_get_args_len(const char* const* args, int count)
{
    // Starts at one for the NUL; the sum is kept in size_t and clamped to the largest int on
    // return.
    size_t len = 1;
    for (int i = 0; i < count; ++i)
        len += strlen(args[i]);
    return len > 0x7FFFFFFF ? 0x7FFFFFFF : (int)len;
}

int i18n_format_msgv(char* buf, size_t size, const char* format, va_list ap)
{
    if (buf == NULL || size == 0)
        return 0;
    int n = vsnprintf(buf, size, format, ap);
    if (n < 0) {
        buf[0] = '\0';
        n = 0;
    }
    // vsnprintf reports the length the full text would need. With size 8 and a 20 character
    // result, n becomes 7 and the function returns 8.
    if ((size_t)n >= size)
        n = (int)(size - 1);  // truncated
    return n + 1;
}

int i18n_format_msg(char* buf, size_t size, const char* format, ...)
{
    va_list ap;
    va_start(ap, format);
    int n = i18n_format_msgv(buf, size, format, ap);
    va_end(ap);
    return n;
}

// One conversion of a string format: '%' (index 0), 's' (sequential) or the
// positional index 1..9; -1 for anything else. *p is moved past it.
static int next_string_conversion(const char** p)
{
    // Even for an unknown conversion *p moves past the '%', so a caller's scan makes progress.
    const char* q = *p + 1;  // after '%'
    int kind = -1;
    if (*q == '%') {
        kind = 0;
        q += 1;
    } else if (*q == 's') {
        kind = 's';
        q += 1;
    } else if (*q >= '1' && *q <= '9' && q[1] == '$' && q[2] == 's') {
        kind = *q - '0';
        q += 3;
    }
    *p = q;
    return kind;
}

int i18n_check_string_format(const char* format, int nargs)
{
    if (format == NULL)
        return 0;
    int sequential = 0, positional = 0;
    for (const char* p = strchr(format, '%'); p != NULL; p = strchr(p, '%')) {
        int kind = next_string_conversion(&p);
        if (kind < 0)
            return 0;
        if (kind == 's')
            ++sequential;
        else if (kind > 0) {
            if (kind > nargs)
                return 0;
            ++positional;
        }
    }
    if (sequential > 0 && positional > 0)
        return 0;
    // Surplus arguments are accepted; only a format that asks for more than nargs is refused.
    return sequential <= nargs;
}

int i18n_format_strings(char* buf, size_t size, const char* format, const char* const* args, int nargs)
{
    if (buf == NULL || size == 0)
        return 0;
    size_t used = 0;
    int next_arg = 0;
    for (const char* p = format; *p != '\0';) {
        const char* piece = p;
        size_t len = 1;
        if (*p == '%') {
            int kind = next_string_conversion(&p);
            if (kind < 0)
                return 0;  // not a checked format
            if (kind == 0) {
                piece = "%";
            } else {
                // Sequential conversions take the next argument in turn, while "%2$s" gives kind 2
                // and reads args[1].
                int i = kind == 's' ? next_arg++ : kind - 1;
                if (i >= nargs)
                    return 0;
                piece = args[i];
                len = strlen(piece);
            }
        } else {
            len = strcspn(p, "%");
            p += len;
        }
        // used stays below size, so the subtraction cannot wrap, and the >= reserves a byte for
        // the NUL. With size 6, "hello" fits and the result is 6; with size 5 it is refused.
        if (len >= size - used)
            return 0;
        memcpy(buf + used, piece, len);
        used += len;
    }
    buf[used] = '\0';
    return (int)used + 1;
}

int i18n_has_write_spec(const char* format)
{
    if (format == NULL)
        return 0;
    for (const char* p = strchr(format, '%'); p != NULL; p = strchr(p, '%')) {
        ++p;
        if (*p == '%') {
            ++p;
            continue;
        }
        // argument index, flags, width, precision and length modifiers
        p += strspn(p, "0123456789$-+ #'*.hlLqjzZtI");
        // The skip stops at the first character outside the modifier set, so "%5$ln" ends on 'n'
        // and is reported.
        if (*p == 'n')
            return 1;
    }
    return 0;
}
