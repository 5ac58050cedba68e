// Code-set conversion through iconv.
#pragma once

#include <iconv.h>
#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

#define I18N_NO_CONVERTER ((iconv_t)-1)

// Decides whether texts of language lang need converting from "utf8" to the
// system code set and opens that converter (*cdp, *needp). 0; 5 when the
// converter cannot be opened.
int i18n_conv_open(const char* lang, iconv_t* cdp, int* needp);
int i18n_conv_close(iconv_t cd);
// Converts len bytes of text into out (*sizep bytes); *sizep becomes the
// bytes written. 0; -1 (size 0) on failure.
int i18n_conv_UTF8_to_system(iconv_t cd, const char* text, size_t len, char* out, size_t* sizep);
// Converts text including its NUL from code set "from" to "to".
// 0 with *sizep the bytes written; 10 output too small and 1 invalid or
// incomplete input (with the bytes written so far); 5 no converter (size 0);
// -1 other failure (size 0).
int i18n_conv_convert(const char* from, const char* to, const char* text, char* out, size_t* sizep);

// Converts each argument from the system code set to UTF-8 into new copies.
// 0 when all were converted; -1 on a failure or when no conversion is needed.
int i18n_argv_to_utf8(int argc, char** argv, char** new_argv);

#ifdef __cplusplus
}
#endif
