// String buffer: growth, the hard bound and its flag, insertion, attach and
// detach, trimming and the reader.
#include "TAQStrBuffer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {
// The text goes in as a begin and end pointer, so it is the range append that gets tested. The
// string dies on return, so later checks hold only if the buffer made its own copy.
void add(TAQStrBuffer& b, size_t n, char c = 'x') {
  std::string s(n, c);
  b.append(s.data(), s.data() + s.size());
}
}  // namespace

TEST(TAQStrBuffer, StartsEmpty) {
  TAQStrBuffer b(256);
  // Capacity counts the terminating NUL: 256 bytes leave room for 255 characters.
  EXPECT_STREQ("", b.str());
  EXPECT_EQ(0u, b.size());
  EXPECT_EQ(256u, b.capacity());
  EXPECT_EQ(255u, b.available());
  EXPECT_EQ(0, b.error());
  // A size of 0 puts off the storage: str() stays null until the first addition, which takes 256
  // bytes.
  TAQStrBuffer none(0);
  EXPECT_EQ(nullptr, none.str());
  EXPECT_EQ(0u, none.available());
  none << "late";
  EXPECT_STREQ("late", none.str());
  EXPECT_EQ(256u, none.capacity());
}

TEST(TAQStrBuffer, GrowsByDoubling) {
  TAQStrBuffer b(256);
  // 300 characters and the NUL need 301 bytes, so 256 doubles once to 512. The next 300 need 601
  // bytes and double it to 1024.
  add(b, 300);
  EXPECT_EQ(512u, b.capacity());
  add(b, 300);
  EXPECT_EQ(1024u, b.capacity());
  EXPECT_EQ(600u, b.size());
  EXPECT_EQ(std::string(600, 'x'), b.str());
  EXPECT_EQ(b.str() + 600, b.end());
  // 1001 bytes are needed, so one addition goes through 64, 128, 256 and 512 to 1024.
  TAQStrBuffer small(32);
  add(small, 1000);  // doubled until it fits
  EXPECT_EQ(1024u, small.capacity());
}

TEST(TAQStrBuffer, BoundDropsWholeAdditionAndSetsFlag) {
  TAQStrBuffer b(256);
  add(b, 261000);
  add(b, 1000);
  EXPECT_EQ(0, b.error());
  EXPECT_EQ(262000u, b.size());
  add(b, 144);  // text plus NUL would be 262145 bytes
  EXPECT_EQ(1, b.error());
  EXPECT_EQ(262000u, b.size());
  // Each of these would fit by itself, but while the flag is set additions are dropped, so a text
  // cannot go on after a gap. Only clear_flag() lets "ab" in again.
  b << "y" << 'z' << (s32)5;
  EXPECT_EQ(262000u, b.size());
  b.clear_flag();
  b << "ab";
  EXPECT_EQ(262002u, b.size());
  EXPECT_EQ(0, b.error());
}

TEST(TAQStrBuffer, LargestTextIs262143Characters) {
  TAQStrBuffer b(256);
  // 262143 characters and the NUL fill the bound of 262144 bytes (0x40000) exactly; one more
  // character is refused.
  add(b, 262143);
  EXPECT_EQ(0, b.error());
  EXPECT_EQ(262143u, b.size());
  b << 'x';
  EXPECT_EQ(1, b.error());
  EXPECT_EQ(262143u, b.size());
  // reset() drops the flag along with the text, so no clear_flag() is needed before the next
  // addition.
  b.reset();
  EXPECT_EQ(0u, b.size());
  EXPECT_EQ(0, b.error());
  EXPECT_STREQ("", b.str());
  b << "again";
  EXPECT_STREQ("again", b.str());
}

TEST(TAQStrBuffer, OneCharacterGrowsBy256) {
  TAQStrBuffer b(1000);
  add(b, 999);
  EXPECT_EQ(0u, b.available());
  // 999 characters and the NUL fill the 1000 bytes. A single character adds 256 bytes instead of
  // doubling, giving 1256.
  b << 'q';
  EXPECT_EQ(1256u, b.capacity());
  EXPECT_EQ(1000u, b.size());
  EXPECT_EQ('q', b.str()[999]);
  EXPECT_EQ('\0', b.str()[1000]);
}

TEST(TAQStrBuffer, StreamOperators) {
  TAQStrBuffer b(4);
  b << (s32)-42;
  EXPECT_STREQ("-42", b.str());
  TAQStrBuffer& same = (b << static_cast<const char*>(nullptr));
  EXPECT_EQ(&b, &same);
  // A NUL character is skipped. If it were stored, the text would seem to end there while size()
  // went on counting.
  b << "" << '\0';
  EXPECT_STREQ("-42", b.str());
  // The smallest s32 is written as a subtraction because 2147483648 by itself does not fit the
  // type.
  b << ' ' << (s32)2147483647 << " " << (s32)(-2147483647 - 1);
  EXPECT_STREQ("-42 2147483647 -2147483648", b.str());
  const char* t = "abcdef";
  b.append(t, t);  // empty range
  b.append(nullptr, t);
  // 3 for "-42", two blanks, 10 digits and 11 characters for the smallest number make 26; the two
  // calls above added nothing.
  EXPECT_EQ(26u, b.size());
}

TEST(TAQStrBuffer, InsertText) {
  TAQStrBuffer b(256);
  b << "abc";
  // The position is a pointer into the text, so it has to be taken from str() anew for each call:
  // an insertion may move the storage.
  b.insert(b.str() + 1, "XY");
  EXPECT_STREQ("aXYbc", b.str());
  EXPECT_EQ(5u, b.size());
  b.insert(b.end(), "!");
  EXPECT_STREQ("aXYbc!", b.str());
  // The text has 6 characters, so str() + 6 is the last valid position and str() + 7 is ignored.
  b.insert(b.str() + 7, "beyond");
  b.insert(b.str(), "");
  b.insert(b.str(), static_cast<const char*>(nullptr));
  EXPECT_STREQ("aXYbc!", b.str());
  b.insert(b.str(), '-', 3);
  EXPECT_STREQ("---aXYbc!", b.str());
  b.insert(b.str(), '\0', 3);
  EXPECT_EQ(9u, b.size());
}

TEST(TAQStrBuffer, InsertIntoABufferWithoutStorage) {
  // The empty text of a buffer without storage ends at str(): inserting there
  // takes storage like an addition does.
  TAQStrBuffer b(0);
  b.insert(b.str(), "ab");
  EXPECT_STREQ("ab", b.str());
  EXPECT_EQ(2u, b.size());
  EXPECT_EQ(256u, b.capacity());
  TAQStrBuffer c(64);
  c << "xyz";
  // detach() hands the array to the caller, who releases it with delete[], and leaves the buffer
  // without storage.
  delete[] c.detach();
  c.insert(c.str(), '=', 3);
  EXPECT_STREQ("===", c.str());
  EXPECT_EQ(3u, c.size());
  TAQStrBuffer d(0);
  char other[4] = "abc";
  d.insert(other, "no");  // a position outside the (missing) text
  EXPECT_EQ(nullptr, d.str());
  EXPECT_EQ(0u, d.size());
}

TEST(TAQStrBuffer, InsertGrowsAndRespectsBound) {
  TAQStrBuffer b(8);
  b << "0123456";
  // 7 + 10 characters and the NUL need 18 bytes, more than the 8 there are. The storage is
  // replaced during the call, and the offset of 3 must survive that.
  b.insert(b.str() + 3, "abcdefghij");
  EXPECT_STREQ("012abcdefghij3456", b.str());
  EXPECT_EQ(17u, b.size());
  EXPECT_GE(b.capacity(), 18u);
  TAQStrBuffer big(256);
  // 262141 characters: three more and the NUL would make 262145 bytes, one too many, while two
  // more fill the bound exactly.
  add(big, 0x40000 - 3);
  big.insert(big.str(), '#', 3);
  EXPECT_EQ(1, big.error());
  EXPECT_EQ((unsigned long)0x40000 - 3, big.size());
  big.insert(big.str(), '#', 2);  // inserting ignores the flag and still fits
  EXPECT_EQ((unsigned long)0x40000 - 1, big.size());
  EXPECT_EQ('#', big.str()[1]);
}

TEST(TAQStrBuffer, AttachAndDetach) {
  TAQStrBuffer b(256);
  b << "old";
  char* t = new char[6];
  strcpy(t, "hello");
  // A bufsize of 0 has the text measured: 5 characters, capacity 6. The array now belongs to the
  // buffer, so the test does not release it.
  EXPECT_TRUE(b.attach(t, 0));
  EXPECT_EQ(t, b.str());
  EXPECT_EQ(5u, b.size());
  EXPECT_EQ(6u, b.capacity());
  b << " world";  // grows out of the attached text
  EXPECT_STREQ("hello world", b.str());

  char* refused = new char[4];
  strcpy(refused, "abc");
  // 0x40001 is one byte over the bound. A refused array stays with the caller, hence the delete[]
  // below.
  EXPECT_FALSE(b.attach(refused, 0x40001));
  EXPECT_FALSE(b.attach(nullptr, 0));
  EXPECT_STREQ("hello world", b.str());
  delete[] refused;

  char* text = b.detach();
  EXPECT_STREQ("hello world", text);
  EXPECT_EQ(nullptr, b.str());
  EXPECT_EQ(0u, b.size());
  EXPECT_EQ(0u, b.capacity());
  delete[] text;
  b << 'z';
  EXPECT_STREQ("z", b.str());
  EXPECT_EQ(256u, b.capacity());
}

TEST(TAQStrBuffer, AttachWithLargerBufsizeKeepsIt) {
  TAQStrBuffer b(0);
  char* t = new char[64];
  strcpy(t, "ab");
  // A bufsize other than 0 is taken as given: capacity 64 and size 63, one less for the NUL.
  EXPECT_TRUE(b.attach(t, 64));
  EXPECT_EQ(64u, b.capacity());
  EXPECT_EQ(63u, b.size());
}

TEST(TAQStrBuffer, TrimRemovesOnlyLineEnds) {
  TAQStrBuffer b(64);
  b << "abc\r\n\n";
  // trim() returns how many characters it removed, not the new length; the " \n" below shows the
  // difference by returning 1.
  EXPECT_EQ(3u, b.trim());
  EXPECT_STREQ("abc", b.str());
  b << " \n";
  EXPECT_EQ(1u, b.trim());
  EXPECT_STREQ("abc ", b.str());
  b.reset();
  // A form feed counts as a line end too, so nothing is left of this text.
  b << "\f\r\n";
  EXPECT_EQ(3u, b.trim());
  EXPECT_EQ(0u, b.size());
  EXPECT_EQ(0u, b.trim());
}

TEST(TAQStrBuffer, ReaderReadsInPieces) {
  TAQStrBuffer b(64);
  b << "abcdef";
  TAQStrBufferReader r(b);
  char buf[4];
  // The size passed includes the NUL, so 4 bytes carry 3 characters. The reader keeps its place
  // between calls, and at the end it returns 0 and an empty text.
  EXPECT_EQ(3u, r.read(buf, 4));
  EXPECT_STREQ("abc", buf);
  EXPECT_EQ(3u, r.read(buf, 4));
  EXPECT_STREQ("def", buf);
  EXPECT_EQ(0u, r.read(buf, 4));
  EXPECT_STREQ("", buf);
  EXPECT_EQ(0u, r.read(nullptr, 4));
  EXPECT_EQ(0u, r.read(buf, 0));
  TAQStrBufferReader one(b);
  // One byte has room for the NUL only, so 0 is returned although the text is unread.
  EXPECT_EQ(0u, one.read(buf, 1));
  EXPECT_STREQ("", buf);
}

// Random additions and insertions against a plain string with the same
// bound: the text always matches and never passes 262,143 characters.
TEST(TAQStrBuffer, MatchesAStringModelUpToTheBound) {
  TAQStrBuffer b(32);
  std::string model;
  unsigned x = 99;
  // A fixed seed and unsigned wrap-around make every run take the same steps. The shift drops the
  // low bits, which repeat soonest in such a generator.
  auto next = [&x] { return x = x * 1664525u + 1013904223u, x >> 8; };
  bool flag = false, reached = false;
  for (int step = 0; step < 3000; step++) {
    size_t len = next() % 400;
    std::string chunk(len, (char)('a' + next() % 26));
    switch (next() % 4) {
      case 0:
      case 1:
        b.append(chunk.data(), chunk.data() + len);
        // An append is dropped while the flag is set, so the model skips it too. An empty chunk
        // neither adds nor sets the flag.
        if (!flag && len > 0) {
          if (model.size() + len + 1 > 0x40000) {
            flag = true;
          } else {
            model += chunk;
          }
        }
        break;
      case 2: {
        // The added 1 lets the position fall on the end of the text as well.
        size_t at = model.empty() ? 0 : next() % (model.size() + 1);
        b.insert(b.str() + at, chunk.c_str());
        // Unlike the append above, this does not ask for the flag: a short insertion still goes in
        // while appends are being dropped.
        if (len > 0) {
          if (model.size() + len + 1 > 0x40000) {
            flag = true;
          } else {
            model.insert(at, chunk);
          }
        }
        break;
      }
      default:
        // About one step in 200 clears the flag, which leaves long stretches that run with it set.
        if (next() % 50 == 0) {
          b.clear_flag();
          flag = false;
        }
        break;
    }
    reached = reached || flag;
    ASSERT_EQ(flag ? 1 : 0, b.error()) << step;
    ASSERT_EQ(model.size(), b.size()) << step;
    ASSERT_LT(b.size(), b.capacity());
    ASSERT_EQ('\0', b.str()[b.size()]);
  }
  // Guards the test itself: without a refusal, the steps would have said nothing about the bound.
  EXPECT_TRUE(reached);
  EXPECT_EQ(model, b.str());
}

TEST(TAQStrBuffer, BoundHoldsForABufferWithoutStorage) {
  // A buffer made without storage, or emptied by detach, takes its first
  // storage from the addition itself; the bound must hold there too.
  TAQStrBuffer none(0);
  add(none, 262144);
  EXPECT_EQ(1, none.error());
  EXPECT_EQ(0u, none.size());
  none.clear_flag();
  add(none, 262143);
  EXPECT_EQ(0, none.error());
  EXPECT_EQ(262143u, none.size());

  TAQStrBuffer b(256);
  b << "abc";
  delete[] b.detach();
  add(b, 300000);
  EXPECT_EQ(1, b.error());
  EXPECT_EQ(0u, b.size());
  // Whether a refused addition leaves storage behind is left open; only the text must be empty.
  EXPECT_TRUE(b.str() == nullptr || b.str()[0] == '\0');
}

// A buffer given its own limit applies it on every path that grows the text;
// NO_LIMIT takes texts far beyond the usual bound.
TEST(TAQStrBuffer, OwnLimitAppliesToEveryAddition) {
  EXPECT_EQ(TAQStrBuffer::MAX_SIZE, TAQStrBuffer(256).limit());
  // The limit counts the NUL as well, so 1000 allows 999 characters.
  TAQStrBuffer b(16, 1000);
  add(b, 998);
  add(b, 2);  // 1001 bytes with the NUL
  EXPECT_EQ(1, b.error());
  EXPECT_EQ(998u, b.size());
  b.clear_flag();
  b << 'x';
  EXPECT_EQ(999u, b.size());
  b << 'y';
  EXPECT_EQ(1, b.error());
  EXPECT_EQ(999u, b.size());

  TAQStrBuffer ins(0, 64);
  ins << "abc";
  // 3 + 61 characters and the NUL are 65 bytes, one over the limit of 64; with 60 they fit
  // exactly.
  ins.insert(ins.str() + 1, 'z', 61);  // 64 characters and the NUL
  EXPECT_EQ(1, ins.error());
  EXPECT_STREQ("abc", ins.str());
  ins.clear_flag();
  ins.insert(ins.str() + 1, 'z', 60);
  EXPECT_EQ(0, ins.error());
  EXPECT_EQ(63u, ins.size());

  TAQStrBuffer att(0, 10);
  char* small = new char[10];
  std::strcpy(small, "123456789");
  // Nine characters and the NUL are just the limit of 10. The 12 bytes below are refused and stay
  // with the test.
  EXPECT_TRUE(att.attach(small, 0));
  char* big = new char[12];
  std::strcpy(big, "12345678901");
  EXPECT_FALSE(att.attach(big, 12));
  EXPECT_STREQ("123456789", att.str());
  delete[] big;
}

TEST(TAQStrBuffer, NoLimitHoldsTextsPastTheBound) {
  TAQStrBuffer b(256, TAQStrBuffer::NO_LIMIT);
  std::string model;
  // Each round adds over 300 characters, so 3000 rounds pass 900,000. Text and single character
  // are both added, as they grow the storage differently.
  for (int i = 0; i < 3000; ++i) {
    std::string piece = "piece " + std::to_string(i) + std::string(300, 'a' + i % 26) + "\n";
    b << piece.c_str();
    b << 'x';
    model += piece + "x";
  }
  ASSERT_GT(model.size(), 3 * TAQStrBuffer::MAX_SIZE);
  EXPECT_EQ(0, b.error());
  EXPECT_EQ(model.size(), b.size());
  EXPECT_EQ(model, std::string(b.str()));
  b.insert(b.str() + 5, "<in>");
  model.insert(5, "<in>");
  EXPECT_EQ(model, std::string(b.str()));
  char* text = b.detach();
  EXPECT_EQ(model, std::string(text));
  delete[] text;
}
