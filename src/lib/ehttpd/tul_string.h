// Bounded string functions of the web server's library. Strings handed back
// are malloc'ed and freed by the caller.
#pragma once

#include <cstddef>

void my_strlcpy(char* dst, const char* src, size_t n);
char* my_strndup(const char* s, size_t len);
char* my_strdup(const char* s);
int my_snprintf(char* buf, size_t size, const char* format, ...) __attribute__((format(printf, 3, 4)));
