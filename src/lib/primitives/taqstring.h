// Bounded, always-terminated string operations for the fixed 256- and
// 4096-byte text buffers of the business-services side, a tokenizer that
// keeps empty fields, and the "%" doubling that makes a text safe as a format.
#pragma once

#include <cstddef>

#include "zeb_types.h"

// Copies src into dst (at most size - 1 characters, terminated when size > 0);
// returns strlen(src), so a result >= size means the copy was cut.
size_t taqstrlcpy(char* dst, const char* src, size_t size);
// Appends src to the text in dst within size bytes in all; returns the length
// it tried to create. Without a terminator in dst's first size bytes nothing
// is written and the result is size + strlen(src).
size_t taqstrlcat(char* dst, const char* src, size_t size);
// Formats through a temporary buffer, so buf may also be an argument; returns
// the length of the whole output, cut or not. size must be at least 1.
size_t taqsnprintf(char* buf, size_t size, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
// Formats straight into buf (which must not be an argument).
size_t taqsnprintf2(char* buf, size_t size, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
// Returns the field at *stringp and moves *stringp past the next delimiter
// character (to null when the field ran to the end); empty fields are kept.
char* taqstrtok(char** stringp, const char* delim);
// Copies src with every "%" doubled: 1 for bad arguments, 0 when complete
// (or cut just before a "%" that no longer fits doubled), -1 when cut.
s32 taqescfmt(char* dst, const char* src, u32 size);
// New copy (new[]) with a-z turned into A-Z; null for null.
char* taqstrtoupper(const char* s);
// Heap block (released with free); ends the process when memory is exhausted.
void* taqmalloc(size_t size, const char* file, u32 line);
// New copy (new[]) without each "^" that directly precedes "@{" with a "}"
// somewhere after it; null for null.
char* eat_escape_character(const char* s);
// "%d" of n into buf (bounded by size); returns buf.
char* TAQ_IToA(s32 n, char* buf, s32 size);
