#ifndef ZEB_TAQSTRBUFFER_H
#define ZEB_TAQSTRBUFFER_H

// Growable text buffer with a hard bound of 0x40000 bytes (text plus NUL);
// an addition that would pass the bound is dropped whole and raises the flag.
// A buffer made with another limit (NO_LIMIT for replies whose size only
// memory bounds) applies that one instead.
#include <cstddef>

#include "zeb_types.h"

class TAQStrBuffer {
 public:
  static constexpr unsigned long MAX_SIZE = 0x40000;
  static constexpr unsigned long NO_LIMIT = ~0UL;

  explicit TAQStrBuffer(unsigned long init_size, unsigned long limit = MAX_SIZE);
  ~TAQStrBuffer();
  TAQStrBuffer(const TAQStrBuffer&) = delete;
  TAQStrBuffer& operator=(const TAQStrBuffer&) = delete;

  const char* str() const { return storage; }
  char* str() { return storage; }
  unsigned long size() const { return size_; }
  unsigned long capacity() const { return capacity_; }
  char* end() const { return storage + size_; }
  unsigned long available() const { return capacity_ > size_ ? capacity_ - size_ - 1 : 0; }
  int error() const { return error_flag; }
  unsigned long limit() const { return limit_; }

  TAQStrBuffer& append(const char* start, const char* last);
  TAQStrBuffer& operator<<(const char* str);
  TAQStrBuffer& operator<<(s32 val);
  TAQStrBuffer& operator<<(char ch);
  void insert(char* pos, const char* str);
  void insert(char* pos, char ch, u16 count);
  bool attach(char* buffer, unsigned long bufsize);
  char* detach();
  unsigned long trim();
  void reset();
  void clear_flag() { error_flag = 0; }

 private:
  char* allocbuf(unsigned long min_size_incr, unsigned long& size);
  // size_ + len + 1 > limit_, without overflow.
  bool passes_limit(unsigned long len) const { return size_ >= limit_ || len >= limit_ - size_; }
  void insert_bytes(char* pos, const char* bytes, char fill, unsigned long len);

  char* storage;
  unsigned long capacity_;
  unsigned long size_;
  int error_flag;
  unsigned long limit_;
};

class TAQStrBufferReader {
 public:
  explicit TAQStrBufferReader(const TAQStrBuffer& buf) : buffer(buf), read_offset(0) {}
  unsigned read(char* buf, size_t max_buf_size);

 private:
  const TAQStrBuffer& buffer;
  size_t read_offset;
};

#endif
