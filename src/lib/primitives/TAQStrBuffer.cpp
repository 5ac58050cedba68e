/*
 * Grows a NUL-terminated text in a new[] block up to a limit. Additions go in place while they
 * fit; otherwise the text moves to a larger block. One that would pass the limit is dropped whole
 * and sets error_flag, after which appending does nothing until reset, attach or detach clears it.
 * The reader at the end hands the text out in pieces, keeping its own offset.
 */
#include "TAQStrBuffer.h"

#include <cstdio>
#include <cstring>

TAQStrBuffer::TAQStrBuffer(unsigned long init_size, unsigned long limit)
    : storage(nullptr), capacity_(0), size_(0), error_flag(0), limit_(limit) {
  if (init_size > 0) {
    storage = new char[init_size];
    storage[0] = '\0';
    capacity_ = init_size;
  }
}

TAQStrBuffer::~TAQStrBuffer() { delete[] storage; }

// Only allocates: the caller copies the text and frees the old block, and must have checked the
// limit first, or the cap could leave too little room. With capacity 256 and 250 characters in
// use, adding 300 needs 551 bytes, so 512 is doubled to 1024.
char* TAQStrBuffer::allocbuf(unsigned long min_size_incr, unsigned long& size) {
  unsigned long cap = capacity_ == 0 ? 256 : capacity_ * 2;
  while (cap < size_ + min_size_incr + 1) cap *= 2;
  // Never more room than the limit allows, so that no later addition can
  // pass it without growing.
  if (cap > limit_) cap = limit_;
  size = cap;
  return new char[cap];
}

TAQStrBuffer& TAQStrBuffer::append(const char* start, const char* last) {
  if (error_flag || start == nullptr || last == nullptr || start == last) return *this;
  unsigned long len = (unsigned long)(last - start);
  if (storage == nullptr) {
    // The first storage is sized by this addition: the bound applies here too.
    if (passes_limit(len)) {
      error_flag = 1;
      return *this;
    }
    unsigned long cap;
    storage = allocbuf(len, cap);
    storage[0] = '\0';
    capacity_ = cap;
    size_ = 0;
  }
  if (available() >= len) {
    memcpy(storage + size_, start, len);
    size_ += len;
    storage[size_] = '\0';
    return *this;
  }
  if (passes_limit(len)) {
    error_flag = 1;
    return *this;
  }
  unsigned long cap;
  char* grown = allocbuf(len, cap);
  memcpy(grown, storage, size_);
  // Copied before the old block is freed, since start may point into it.
  memcpy(grown + size_, start, len);
  delete[] storage;
  storage = grown;
  capacity_ = cap;
  size_ += len;
  storage[size_] = '\0';
  return *this;
}

TAQStrBuffer& TAQStrBuffer::operator<<(const char* str) {
  if (str == nullptr || *str == '\0') return *this;
  return append(str, str + strlen(str));
}

TAQStrBuffer& TAQStrBuffer::operator<<(s32 val) {
  char text[16];
  int n = snprintf(text, sizeof text, "%d", val);
  return append(text, text + n);
}

// A NUL is ignored, as it would end the text early.
TAQStrBuffer& TAQStrBuffer::operator<<(char ch) {
  if (error_flag || ch == '\0') return *this;
  if (available() == 0) {
    if (passes_limit(1)) {
      error_flag = 1;
      return *this;
    }
    // One character grows the storage by a fixed step, not by doubling.
    unsigned long cap = capacity_ + 256 < limit_ ? capacity_ + 256 : limit_;
    char* grown = new char[cap];
    if (storage != nullptr) memcpy(grown, storage, size_);
    delete[] storage;
    storage = grown;
    capacity_ = cap;
  }
  storage[size_++] = ch;
  storage[size_] = '\0';
  return *this;
}

// Puts len bytes in front of pos, or len times fill when bytes is null. A pos outside the text is
// ignored without setting error_flag. bytes must not lie in this buffer, whose text is shifted or
// freed before they are copied.
void TAQStrBuffer::insert_bytes(char* pos, const char* bytes, char fill, unsigned long len) {
  if (len == 0) return;
  // Without storage the text is empty and its end, str(), is the only position.
  if (storage == nullptr ? pos != nullptr : (pos < storage || (unsigned long)(pos - storage) > size_)) return;
  // Kept as an offset because pos dangles once the storage is replaced.
  unsigned long at = storage == nullptr ? 0 : (unsigned long)(pos - storage);
  if (available() >= len) {
    // The + 1 takes the terminator along: inserting 2 bytes at offset 1 of "abcd" moves 4 bytes to
    // offset 3.
    memmove(storage + at + len, storage + at, size_ - at + 1);
  } else {
    if (passes_limit(len)) {
      error_flag = 1;
      return;
    }
    unsigned long cap;
    char* grown = allocbuf(len, cap);
    if (storage != nullptr) {
      memcpy(grown, storage, at);
      memcpy(grown + at + len, storage + at, size_ - at + 1);
    } else {
      grown[len] = '\0';
    }
    delete[] storage;
    storage = grown;
    capacity_ = cap;
  }
  if (bytes != nullptr) {
    memcpy(storage + at, bytes, len);
  } else {
    memset(storage + at, fill, len);
  }
  size_ += len;
}

void TAQStrBuffer::insert(char* pos, const char* str) {
  if (str == nullptr || *str == '\0') return;
  insert_bytes(pos, str, '\0', strlen(str));
}

void TAQStrBuffer::insert(char* pos, char ch, u16 count) {
  if (ch == '\0') return;
  insert_bytes(pos, nullptr, ch, count);
}

// On success this object owns the buffer, which must come from new[] and end in a NUL; on false it
// stays the caller's and the old text is kept.
bool TAQStrBuffer::attach(char* buffer, unsigned long bufsize) {
  if (buffer == nullptr || bufsize > limit_) return false;
  unsigned long len = strlen(buffer);
  if (bufsize <= len) bufsize = len + 1;
  delete[] storage;
  error_flag = 0;
  storage = buffer;
  capacity_ = bufsize;
  size_ = bufsize - 1;
  return true;
}

// The caller then frees the text with delete[]; it is null if there was no storage.
char* TAQStrBuffer::detach() {
  char* text = storage;
  storage = nullptr;
  size_ = 0;
  capacity_ = 0;
  error_flag = 0;
  return text;
}

// Blanks and tabs stay: "ab \r\n" becomes "ab " and 2 is returned.
unsigned long TAQStrBuffer::trim() {
  unsigned long removed = 0;
  while (size_ > 0) {
    char c = storage[size_ - 1];
    if (c != '\f' && c != '\r' && c != '\n') break;
    storage[--size_] = '\0';
    removed++;
  }
  return removed;
}

void TAQStrBuffer::reset() {
  if (storage != nullptr) storage[0] = '\0';
  size_ = 0;
  error_flag = 0;
}

// One byte of buf goes to the terminator, so 10 characters read with a max_buf_size of 5 come as
// 4, 4 and 2, then 0.
unsigned TAQStrBufferReader::read(char* buf, size_t max_buf_size) {
  if (buf == nullptr || max_buf_size == 0) return 0;
  size_t len = buffer.size();
  size_t left = read_offset < len ? len - read_offset : 0;
  size_t n = left < max_buf_size - 1 ? left : max_buf_size - 1;
  if (n > 0) memcpy(buf, buffer.str() + read_offset, n);
  buf[n] = '\0';
  read_offset += n;
  return (unsigned)n;
}
