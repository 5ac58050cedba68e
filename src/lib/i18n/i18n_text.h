// Text helpers of the catalogue library: escapes, trimming, bounded copies.
#pragma once

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

// The character that a backslash and letter stand for; -1 when not allowed.
int i18n_get_esc_char(int letter);
// As i18n_get_esc_char for script texts; 0 when the pair writes nothing ("\c").
int i18n_get_script_esc_char(int letter);
// Copy of src into out with escape pairs replaced. Returns the bytes written
// including the NUL; 0 when src does not fit or holds a pair not allowed.
int i18n_insert_esc_chars(char* out, size_t size, const char* src);
int i18n_insert_script_esc_chars(char* out, size_t size, const char* src);

int i18n_is_white_spc(int c);
char* i18n_ltrim(char* text);
char* i18n_rtrim(char** textp);
const char* i18n_get_exename(const char* path);

// BSD strlcpy / strlcat.
size_t i18n_taqstrlcpy(char* dst, const char* src, size_t size);
size_t i18n_taqstrlcat(char* dst, const char* src, size_t size);

void i18n_hexdump(const char* text);

#ifdef __cplusplus
}
#endif
