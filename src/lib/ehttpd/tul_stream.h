// Growable byte stream used to build texts and packed buffers. A zero byte
// always follows the content.
#pragma once

#include <cstdarg>

#include "tul_types.h"

struct tul_stream {
    unsigned char* buffer;
    size_t pos;   // read and write position, 0 .. size
    size_t max;   // capacity of buffer
    size_t size;  // content bytes
};

tul_stream* new_tul_stream(size_t capacity);
void tul_delete_stream(tul_stream* s);
void tul_rewind_stream(tul_stream* s);
void tul_reset_stream(tul_stream* s);
// whence 0 from the start, 1 from pos, 2 from the end; the position is
// clamped to 0 .. size. Any other whence changes nothing.
void tul_seek_stream(tul_stream* s, long offset, int whence);
// Writes at pos, growing the buffer as needed. n, or 0 when no room could be
// obtained (the stream is then unchanged).
size_t tul_write_stream(tul_stream* s, const void* bytes, size_t n);
size_t tul_read_stream(tul_stream* s, void* out, size_t n);
// Offset of the first occurrence of the n bytes, searching from pos when
// whence is 1 and from the start otherwise; -1 when there is none.
long tul_find_stream(const tul_stream* s, const void* bytes, size_t n, int whence);
// Appends the whole formatted text at pos; returns its length.
int tul_vprintf_stream(tul_stream* s, const char* format, ...) __attribute__((format(printf, 2, 3)));
// Formats with room for size characters and appends.
int tul_vprintf_stream_va(tul_stream* s, size_t size, const char* format, va_list args);
// Appends each byte as two lowercase hex digits, a blank before every
// eighth byte after the first.
void tul_print_stream_binary(tul_stream* s, const void* bytes, size_t n);
void tul_concat_stream(tul_stream* dest, const tul_stream* src);
// Sets the capacity; pos and size are cut so the content and its trailing
// zero fit. Returns the capacity.
size_t tul_resize_stream(tul_stream* s, size_t capacity);
// Hands the buffer to the caller (free) and leaves the stream empty without one.
unsigned char* tul_get_data_stream(tul_stream* s, size_t* size);
// Writes the whole content to fd; stops at the first error. Returns 0.
int tul_print_stream(int fd, const tul_stream* s);
