/*
 * Expands backslash escapes, trims white space and copies text within a given size. The two insert
 * functions share insert_escapes and differ only in the lookup table they pass, whose result is a
 * character, 0 for nothing or -1 for a refused pair. Trimming works in the caller's storage and
 * allocates nothing.
 */
#include "i18n_text.h"

#include <stdio.h>
#include <string.h>

int i18n_get_esc_char(int letter)
{
    switch (letter) {
    case '"': return '"';
    case '\'': return '\'';
    case '?': return '?';
    case '\\': return '\\';
    case 'a': return '\a';
    case 'b': return '\b';
    case 'f': return '\f';
    case 'n': return '\n';
    case 'r': return '\r';
    case 't': return '\t';
    case 'v': return '\v';
    default: return -1;
    }
}

int i18n_get_script_esc_char(int letter)
{
    switch (letter) {
    case '\\': return '\\';
    case 'b': return '\b';
    case 'c': return 0;
    case 'f': return '\f';
    case 'n': return '\n';
    case 'r': return '\r';
    case 't': return '\t';
    default: return -1;
    }
}

static int insert_escapes(char* out, size_t size, const char* src, int (*lookup)(int))
{
    // Expansion never lengthens a text, so a source that fits guarantees room for the result. Text
    // that would fit only after expansion is refused.
    if (out == NULL || src == NULL || strlen(src) >= size)
        return 0;
    size_t n = 0;
    for (const char* p = src; *p != '\0'; ++p) {
        // A lone backslash at the very end has no partner and is copied as it stands.
        if (*p == '\\' && p[1] != '\0') {
            int c = lookup((unsigned char)*++p);
            if (c < 0) {
                out[n] = '\0';
                return 0;
            }
            // A zero from the lookup adds no byte, so script text "a\cb" becomes "ab".
            if (c > 0)
                out[n++] = (char)c;
        } else {
            out[n++] = *p;
        }
    }
    out[n++] = '\0';
    return (int)n;
}

int i18n_insert_esc_chars(char* out, size_t size, const char* src)
{
    return insert_escapes(out, size, src, i18n_get_esc_char);
}

int i18n_insert_script_esc_chars(char* out, size_t size, const char* src)
{
    return insert_escapes(out, size, src, i18n_get_script_esc_char);
}

int i18n_is_white_spc(int c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

char* i18n_ltrim(char* text)
{
    if (text == NULL)
        return NULL;
    // The result may point inside the block, so the caller must keep the original pointer for
    // freeing.
    while (i18n_is_white_spc((unsigned char)*text))
        ++text;
    return text;
}

char* i18n_rtrim(char** textp)
{
    if (textp == NULL || *textp == NULL)
        return NULL;
    char* text = *textp;
    size_t n = strlen(text);
    while (n > 0 && i18n_is_white_spc((unsigned char)text[n - 1]))
        text[--n] = '\0';
    return text;
}

const char* i18n_get_exename(const char* path)
{
    if (path == NULL)
        return NULL;
    const char* slash = strrchr(path, '/');
    // A path ending in a slash gives an empty name.
    return slash != NULL ? slash + 1 : path;
}

size_t i18n_taqstrlcpy(char* dst, const char* src, size_t size)
{
    size_t len = strlen(src);
    if (size > 0) {
        size_t n = len < size ? len : size - 1;
        memcpy(dst, src, n);
        dst[n] = '\0';
    }
    // The full source length is returned, so a result of size or more means the copy was cut.
    return len;
}

size_t i18n_taqstrlcat(char* dst, const char* src, size_t size)
{
    size_t used = strnlen(dst, size);
    // Without a NUL inside size there is no end to append to, so dst is left alone and the result
    // signals truncation.
    if (used == size)
        return size + strlen(src);
    return used + i18n_taqstrlcpy(dst + used, src, size - used);
}

void i18n_hexdump(const char* text)
{
    for (const unsigned char* p = (const unsigned char*)text; p != NULL && *p != '\0'; ++p)
        printf("0x%x ", *p);
    printf("\n");
}
