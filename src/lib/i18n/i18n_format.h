// Analysis of printf formats in catalogue texts, argument lists, and the
// formatting of a text with its arguments.
#pragma once

#include <stdarg.h>
#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

int i18n_is_standard_spec(int c);
int i18n_is_width_spec(int c);
int i18n_is_number(int c);
int i18n_is_numeric(const char* text);
int i18n_has_standard_spec(const char* format);
int i18n_count_specifiers(const char* format);
// Occurrences of "%s"; when there are none, of the positional "%N$s".
int i18n_count_string_specifiers(const char* format);

// Leading non-NULL arguments among six (ten).
int i18n_count_args(const char* a1, const char* a2, const char* a3, const char* a4, const char* a5,
                    const char* a6);
int i18n_count_args2(const char* a1, const char* a2, const char* a3, const char* a4, const char* a5,
                     const char* a6, const char* a7, const char* a8, const char* a9, const char* a10);
// One plus the summed lengths of the first count arguments.
int i18n_get_args_len(const char* const* args, int count);

// printf formatting, never beyond size bytes; returns the bytes written plus
// one (the NUL), or 0 when size is 0.
int i18n_format_msg(char* buf, size_t size, const char* format, ...) __attribute__((format(printf, 3, 4)));
int i18n_format_msgv(char* buf, size_t size, const char* format, va_list ap);

// 1 when every conversion of format is "%s" or "%N$s" naming one of nargs text
// arguments, "%%" aside, and the two forms are not mixed; else 0.
int i18n_check_string_format(const char* format, int nargs);
// format checked by i18n_check_string_format, with its arguments substituted.
// Returns the bytes written plus one, or 0 when the result does not fit.
int i18n_format_strings(char* buf, size_t size, const char* format, const char* const* args, int nargs);
// 1 when format holds a "%n" conversion (one that writes through its argument).
int i18n_has_write_spec(const char* format);

#ifdef __cplusplus
}
#endif
