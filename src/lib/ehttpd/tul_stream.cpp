/*
 * Keeps a growing byte buffer in memory with one position shared by reading and writing.
 * Formatting, hex output and concatenation all hand their bytes to tul_write_stream, which gets
 * space from make_room. While there is a buffer, pos does not pass size, size stays below max, and
 * a zero byte follows the content. tul_get_data_stream gives the buffer away and leaves an empty
 * stream, for which the next write allocates a new one.
 */
#include "tul_stream.h"

#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

const size_t kDefaultCapacity = 256;
const size_t kScratch = 1024;

// Makes room for n more bytes at pos plus the trailing zero.
bool make_room(tul_stream* s, size_t n)
{
    // The new capacity must not wrap around.
    if (n >= SIZE_MAX / 2 - s->max)
        return false;
    if (s->buffer && s->max - s->pos >= n + 1)
        return true;
    // Doubles the capacity, or adds the request when that is larger. With max 256 and pos 250,
    // writing 10 bytes gives 512, and writing 300 gives 557.
    size_t room = n + 1 > s->max ? s->max + n + 1 : s->max * 2;
    if (room < s->pos + n + 1)
        room = s->pos + n + 1;
    unsigned char* b = static_cast<unsigned char*>(realloc(s->buffer, room));
    // A failed realloc leaves the old block intact, so the stream keeps its content and the write
    // is refused.
    if (!b)
        return false;
    s->buffer = b;
    s->max = room;
    return true;
}

}  // namespace

tul_stream* new_tul_stream(size_t capacity)
{
    tul_stream* s = static_cast<tul_stream*>(calloc(1, sizeof(tul_stream)));
    if (!s)
        return nullptr;
    s->max = capacity ? capacity : kDefaultCapacity;
    s->buffer = static_cast<unsigned char*>(calloc(1, s->max));
    if (!s->buffer) {
        free(s);
        return nullptr;
    }
    return s;
}

void tul_delete_stream(tul_stream* s)
{
    if (!s)
        return;
    free(s->buffer);
    free(s);
}

void tul_rewind_stream(tul_stream* s) { s->pos = 0; }

void tul_reset_stream(tul_stream* s)
{
    s->pos = 0;
    s->size = 0;
    if (s->buffer)
        s->buffer[0] = 0;
}

// The target is clamped to the range from 0 to size, so a seek cannot leave a gap in the content.
// An unknown whence changes nothing.
void tul_seek_stream(tul_stream* s, long offset, int whence)
{
    long base;
    switch (whence) {
    case 0: base = 0; break;
    case 1: base = static_cast<long>(s->pos); break;
    case 2: base = static_cast<long>(s->size); break;
    default: return;
    }
    long p = base + offset;
    if (p < 0)
        p = 0;
    if (p > static_cast<long>(s->size))
        p = static_cast<long>(s->size);
    s->pos = static_cast<size_t>(p);
}

// Writes all n bytes or none. Bytes at pos are overwritten, not shifted: writing "XY" at position
// 1 of "hello" gives "hXYlo" with pos 3 and size still 5.
size_t tul_write_stream(tul_stream* s, const void* bytes, size_t n)
{
    if (!make_room(s, n))
        return 0;
    if (n)
        memcpy(s->buffer + s->pos, bytes, n);
    s->pos += n;
    if (s->pos > s->size)
        s->size = s->pos;
    s->buffer[s->size] = 0;
    return n;
}

size_t tul_read_stream(tul_stream* s, void* out, size_t n)
{
    size_t left = s->pos < s->size ? s->size - s->pos : 0;
    if (n > left)
        n = left;
    if (n == 0)
        return 0;
    memcpy(out, s->buffer + s->pos, n);
    s->pos += n;
    return n;
}

// Stores at most size characters of the text but returns the full length from vsnprintf, so a
// result above size means that the text was cut.
int tul_vprintf_stream_va(tul_stream* s, size_t size, const char* format, va_list args)
{
    char* text = static_cast<char*>(malloc(size + 1));
    if (!text)
        return 0;
    int n = vsnprintf(text, size + 1, format, args);
    if (n > 0)
        tul_write_stream(s, text, static_cast<size_t>(n) > size ? size : static_cast<size_t>(n));
    free(text);
    return n;
}

int tul_vprintf_stream(tul_stream* s, const char* format, ...)
{
    // Measure first with a scratch buffer that grows until the text fits.
    size_t room = kScratch;
    for (;;) {
        char* scratch = static_cast<char*>(malloc(room));
        if (!scratch)
            return 0;
        va_list ap;
        // Started afresh in each round, because vsnprintf uses up the argument list.
        va_start(ap, format);
        int n = vsnprintf(scratch, room, format, ap);
        va_end(ap);
        if (n < 0) {
            free(scratch);
            return 0;
        }
        // n leaves out the trailing zero, so n equal to room is already cut off. For n 1024 the
        // next round takes 1025 bytes and fits.
        if (static_cast<size_t>(n) < room) {
            tul_write_stream(s, scratch, static_cast<size_t>(n));
            free(scratch);
            return n;
        }
        free(scratch);
        room = static_cast<size_t>(n) + 1;
    }
}

// With whence 1 the search starts at pos, otherwise at the beginning. The result counts from the
// start of the buffer in both cases, and pos does not move.
long tul_find_stream(const tul_stream* s, const void* bytes, size_t n, int whence)
{
    size_t from = whence == 1 ? s->pos : 0;
    if (from > s->size || !s->buffer)
        return -1;
    const void* hit = memmem(s->buffer + from, s->size - from, bytes, n);
    return hit ? static_cast<const unsigned char*>(hit) - s->buffer : -1;
}

void tul_print_stream_binary(tul_stream* s, const void* bytes, size_t n)
{
    static const char kHex[] = "0123456789abcdef";
    const unsigned char* b = static_cast<const unsigned char*>(bytes);
    for (size_t i = 0; i < n; i++) {
        char out[3];
        size_t len = 0;
        // A space goes before each group of eight bytes except the first, so 9 bytes give 16
        // digits, a space and 2 digits.
        if (i > 0 && i % 8 == 0)
            out[len++] = ' ';
        out[len++] = kHex[b[i] >> 4];
        out[len++] = kHex[b[i] & 0xf];
        tul_write_stream(s, out, len);
    }
}

void tul_concat_stream(tul_stream* dest, const tul_stream* src)
{
    if (dest != src) {
        tul_write_stream(dest, src->buffer, src->size);
        return;
    }
    // Growing dest would move the bytes being copied: copy them first.
    unsigned char* copy = static_cast<unsigned char*>(malloc(src->size ? src->size : 1));
    if (!copy)
        return;
    size_t n = src->size;
    if (n)
        memcpy(copy, src->buffer, n);
    tul_write_stream(dest, copy, n);
    free(copy);
}

size_t tul_resize_stream(tul_stream* s, size_t capacity)
{
    if (capacity == 0) {
        // No room even for the trailing zero: the stream is left without a
        // buffer, as after tul_get_data_stream.
        free(s->buffer);
        s->buffer = nullptr;
        s->pos = s->size = s->max = 0;
        return 0;
    }
    unsigned char* b = static_cast<unsigned char*>(realloc(s->buffer, capacity));
    if (!b)
        return s->max;
    s->buffer = b;
    s->max = capacity;
    // One byte stays reserved for the trailing zero: shrinking 10 bytes of content to capacity 4
    // keeps 3.
    if (s->size > capacity - 1)
        s->size = capacity - 1;
    if (s->pos > s->size)
        s->pos = s->size;
    s->buffer[s->size] = 0;
    return capacity;
}

// The caller takes over the buffer and must free it; the result is null if the stream had none.
unsigned char* tul_get_data_stream(tul_stream* s, size_t* size)
{
    unsigned char* b = s->buffer;
    if (size)
        *size = s->size;
    s->buffer = nullptr;
    s->pos = s->size = s->max = 0;
    return b;
}

int tul_print_stream(int fd, const tul_stream* s)
{
    size_t done = 0;
    while (done < s->size) {
        ssize_t w = write(fd, s->buffer + done, s->size - done);
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0)
            break;
        // write may take only part of the data, so the loop goes on from the first unsent byte.
        done += static_cast<size_t>(w);
    }
    return 0;
}
