// Counted strings: a text block owned by the string and its length.
#pragma once

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

// Pairs a text block with its length, so that the functions below need not measure the text again
// and can work on parts of it. The string owns its block: at_strfini releases it, and copying the
// struct makes two owners of one block, of which only one may release it. Code that writes through
// data must keep length and the final NUL in step.
typedef struct at_string_s {
    char* data;        // NUL-terminated library block, or NULL
    unsigned length;   // characters, without the NUL
} at_string_t;

// Heap-allocated counted strings kept one by one in a vector.
typedef at_string_t zelkat_string_t;

int at_strinit(at_string_t* s, const char* cstr);
int at_strninit(at_string_t* s, const char* cstr, size_t n);
int at_strassign(at_string_t* s, const char* cstr);
// Releases the text but not the struct itself, and leaves the string empty and ready for reuse; a
// second call does no harm.
int at_strfini(at_string_t* s);
int at_strcpy(at_string_t* target, const at_string_t* source);
int at_strcat(at_string_t* target, const at_string_t* source);
int at_strcats(at_string_t* target, const char* cstr);
// Any text out held before is released, so out must be initialised, unlike the out of
// at_strset_substract.
int at_strsubstr(const at_string_t* source, at_string_t* out, int pos, int len);
int at_strtrunc(at_string_t* s, int n);
char* at_str(const at_string_t* s);
const char* at_conststr(const at_string_t* s);
unsigned at_strlen(const at_string_t* s);
int at_verify_string(const at_string_t* s);
int at_strnfind(const at_string_t* s, char c, int start, int* out);
int at_strfind(const at_string_t* s, char c, int* out);
int at_strrfind(const at_string_t* s, char c, int start, int* out);
int at_strfindstr(const at_string_t* text, const at_string_t* pattern, int start, int* out);
int at_strrfindstr(const at_string_t* text, const at_string_t* pattern, int start, int* out);
int at_strfindword(const at_string_t* text, const at_string_t* word, int start, int* out);
int at_strset_substract(const at_string_t* a, const at_string_t* b, at_string_t* out);
int at_strcmp(const at_string_t* a, const at_string_t* b);
int at_strcmpi(const at_string_t* a, const at_string_t* b);
int at_strncmp(const at_string_t* a, const at_string_t* b, size_t n);
int at_strncmpi(const at_string_t* a, const at_string_t* b, size_t n);
int at_strncasecmp(const char* a, const char* b, size_t n);

#ifdef __cplusplus
}
#endif
