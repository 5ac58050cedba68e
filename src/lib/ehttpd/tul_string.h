// Bounded string functions of the web server's library. Strings handed back
// are malloc'ed and freed by the caller.
#pragma once

#include <cstddef>

// Copies at most n - 1 characters and always terminates dst (n >= 1).
void my_strlcpy(char* dst, const char* src, size_t n);
// Compares up to max(len, 1) characters ignoring ASCII case; the difference
// of the lowered characters where the comparison stopped.
int my_strncasecmp(const char* a, const char* b, size_t len);
char* my_strndup(const char* s, size_t len);
char* my_strdup(const char* s);
int my_snprintf(char* buf, size_t size, const char* format, ...) __attribute__((format(printf, 3, 4)));
// 1 when path is longer than one of the comma-separated extensions of list
// and ends with it, ignoring case; 0 otherwise.
int match_extension(const char* path, const char* list);
