/*
 * Converts text between UTF-8, UTF-16 and UCS-4 one character at a time, and tests UTF-8 for
 * well-formedness. Both conversions from UTF-8 share from_utf8, which decodes a sequence and hands
 * it to put_utf16; the two into UTF-8 join surrogate pairs and write through put_utf8. A character
 * is written whole or not at all, and the source moves on only after that, which is what lets a
 * caller resume. The conversions do not check continuation bytes, so input that must be
 * well-formed has to pass isValidUTFString first.
 */
#include "ConvertUTF.h"

#include <string.h>

namespace {

const uint32_t kReplacement = 0xFFFD;
const uint32_t kMaxBmp = 0xFFFF;
const uint32_t kMaxUtf16 = 0x10FFFF;
const uint32_t kMaxUcs4 = 0x7FFFFFFF;
const uint32_t kHighFirst = 0xD800, kHighLast = 0xDBFF;
const uint32_t kLowFirst = 0xDC00, kLowLast = 0xDFFF;
const int kHalfShift = 10;
const uint32_t kHalfBase = 0x10000, kHalfMask = 0x3FF;

bool is_high(uint32_t u) { return u >= kHighFirst && u <= kHighLast; }
bool is_low(uint32_t u) { return u >= kLowFirst && u <= kLowLast; }

uint32_t combine(uint32_t high, uint32_t low)
{
    // The high half gives the upper ten bits and the low half the lower ten, counted from 0x10000:
    // D83D DE00 gives 0xF400 + 0x200 + 0x10000 = 0x1F600.
    return ((high - kHighFirst) << kHalfShift) + (low - kLowFirst) + kHalfBase;
}

// Number of bytes that follow a lead byte; bytes 0x80..0xBF count as
// one-byte sequences, as do ASCII bytes.
int trailing_bytes(uint8_t lead)
{
    if (lead < 0xC0) return 0;
    if (lead < 0xE0) return 1;
    if (lead < 0xF0) return 2;
    if (lead < 0xF8) return 3;
    if (lead < 0xFC) return 4;
    return 5;
}

// What the sum of the shifted bytes of a sequence exceeds its code point by:
// the lead-byte marks and the 0x80 of every continuation byte.
const uint32_t kOffsets[6] = {0x00000000u, 0x00003080u, 0x000E2080u, 0x03C82080u, 0xFA082080u, 0x82082080u};
// Indexed by the length of the sequence in bytes, not by the trailing count that indexes kOffsets;
// entry 0 only fills the gap.
const uint8_t kLeadMarks[7] = {0x00, 0x00, 0xC0, 0xE0, 0xF0, 0xF8, 0xFC};

// Adds up the raw bytes and takes the marks off in one step: E2 82 AC sums to 0xE412C, less
// 0xE2080 is 0x20AC. Six-byte forms overflow 32 bits, which is harmless because the sum and its
// offset wrap alike. All extra + 1 bytes must be readable.
uint32_t decode(const uint8_t* p, int extra)
{
    uint32_t ch = 0;
    for (int i = 0; i <= extra; ++i)
        ch = (ch << 6) + p[i];
    return ch - kOffsets[extra];
}

// Each limit is the first value too large for the payload bits: three bytes carry 4 + 6 + 6 = 16
// bits, hence 0x10000. Six bytes carry 31 bits, so ch must not exceed kMaxUcs4.
int utf8_length(uint32_t ch)
{
    if (ch < 0x80) return 1;
    if (ch < 0x800) return 2;
    if (ch < 0x10000) return 3;
    if (ch < 0x200000) return 4;
    if (ch < 0x4000000) return 5;
    return 6;
}

void encode(uint32_t ch, int n, uint8_t* out)
{
    // Filled from the end, as the low six bits belong to the last byte. For 0x20AC and n = 3 this
    // writes AC, then 82, and leaves 2 for the lead byte, E2.
    for (int i = n - 1; i > 0; --i) {
        out[i] = (uint8_t)((ch & 0x3F) | 0x80);
        ch >>= 6;
    }
    out[0] = (uint8_t)(ch | kLeadMarks[n]);
}

// Writes ch as UTF-8 at *target; false when it does not fit.
bool put_utf8(uint32_t ch, uint8_t** target, uint8_t* targetEnd)
{
    if (ch > kMaxUcs4)
        ch = kReplacement;
    int n = utf8_length(ch);
    if (targetEnd - *target < n)
        return false;
    encode(ch, n, *target);
    *target += n;
    return true;
}

// Writes ch as one unit or a surrogate pair; out-of-range values become U+FFFD.
template <typename Unit>
bool put_utf16(uint32_t ch, uint32_t max, Unit** target, Unit* targetEnd)
{
    // With the UTF-16 limit, all values above U+10FFFF are replaced here; with the UCS-4 limit,
    // only those above 0x7FFFFFFF.
    if (ch <= kMaxBmp || ch > max) {
        if (*target >= targetEnd)
            return false;
        *(*target)++ = (Unit)(ch > max ? kReplacement : ch);
        return true;
    }
    if (ch > kMaxUtf16) {  // only UCS-4 output gets here: it holds the value itself
        if (*target >= targetEnd)
            return false;
        *(*target)++ = (Unit)ch;
        return true;
    }
    // Room for both halves is needed before either is written, so a full target never ends in half
    // a pair.
    if (targetEnd - *target < 2)
        return false;
    // U+1F600 leaves 0xF600: its upper bits 0x3D give D83D, its lower ten bits 0x200 give DE00.
    ch -= kHalfBase;
    *(*target)++ = (Unit)((ch >> kHalfShift) + kHighFirst);
    *(*target)++ = (Unit)((ch & kHalfMask) + kLowFirst);
    return true;
}

template <typename Unit>
int from_utf8(const uint8_t** sourceStart, const uint8_t* sourceEnd, Unit** targetStart, Unit* targetEnd,
              uint32_t max, size_t* bytesWritten)
{
    int result = CVT_SOK;
    const uint8_t* source = *sourceStart;
    Unit* target = *targetStart;
    while (source < sourceEnd) {
        int extra = trailing_bytes(*source);
        // Tested before decoding, so that no byte past sourceEnd is read: E2 with one byte after
        // it has 2 bytes left and extra 2, and counts as incomplete.
        if (sourceEnd - source <= extra) {
            result = CVT_ESRC_EXHAUSTED;
            break;
        }
        if (!put_utf16(decode(source, extra), max, &target, targetEnd)) {
            result = CVT_ETGT_EXHAUSTED;
            break;
        }
        source += extra + 1;
    }
    // Must come before *targetStart is moved, as the count is the distance from its old value.
    if (bytesWritten != NULL)
        *bytesWritten = (size_t)(target - *targetStart) * sizeof(Unit);
    *sourceStart = source;
    *targetStart = target;
    return result;
}

}  // namespace

int ConvertUTF16toUTF8(const uint16_t** sourceStart, const uint16_t* sourceEnd, uint8_t** targetStart,
                       uint8_t* targetEnd, size_t* bytesWritten)
{
    int result = CVT_SOK;
    const uint16_t* source = *sourceStart;
    uint8_t* target = *targetStart;
    while (source < sourceEnd) {
        uint32_t ch = *source;
        int used = 1;
        if (is_high(ch)) {
            // A high half as the last unit may have its partner in the next piece of input, so it
            // is left unconsumed. A high half followed by anything but a low half is written on
            // its own as three bytes.
            if (sourceEnd - source < 2) {
                result = CVT_ESRC_EXHAUSTED;
                break;
            }
            if (is_low(source[1])) {
                ch = combine(ch, source[1]);
                used = 2;
            }
        }
        if (!put_utf8(ch, &target, targetEnd)) {
            result = CVT_ETGT_EXHAUSTED;
            break;
        }
        source += used;
    }
    if (bytesWritten != NULL)
        *bytesWritten = (size_t)(target - *targetStart);
    *sourceStart = source;
    *targetStart = target;
    return result;
}

int ConvertUCS4toUTF8(const uint32_t** sourceStart, const uint32_t* sourceEnd, uint8_t** targetStart,
                      uint8_t* targetEnd)
{
    int result = CVT_SOK;
    const uint32_t* source = *sourceStart;
    uint8_t* target = *targetStart;
    while (source < sourceEnd) {
        uint32_t ch = *source;
        int used = 1;
        // The UCS-4 form of this library carries surrogate pairs (see ConvertUTF8toUCS4).
        if (is_high(ch) && sourceEnd - source >= 2 && is_low(source[1])) {
            ch = combine(ch, source[1]);
            used = 2;
        }
        if (!put_utf8(ch, &target, targetEnd)) {
            result = CVT_ETGT_EXHAUSTED;
            break;
        }
        source += used;
    }
    *sourceStart = source;
    *targetStart = target;
    return result;
}

int ConvertUTF8toUTF16(const uint8_t** sourceStart, const uint8_t* sourceEnd, uint16_t** targetStart,
                       uint16_t* targetEnd, size_t* bytesWritten)
{
    return from_utf8(sourceStart, sourceEnd, targetStart, targetEnd, kMaxUtf16, bytesWritten);
}

int ConvertUTF8toUCS4(const uint8_t** sourceStart, const uint8_t* sourceEnd, uint32_t** targetStart,
                      uint32_t* targetEnd, size_t* bytesWritten)
{
    return from_utf8(sourceStart, sourceEnd, targetStart, targetEnd, kMaxUcs4, bytesWritten);
}

// The length must be the one the lead byte asks for, as isValidUTFString passes it; it is not
// compared with the lead byte here.
int isLegalUTF8(const uint8_t* source, int length)
{
    if (length < 1 || length > 4)
        return 0;
    for (int i = length - 1; i >= 2; --i)
        if (source[i] < 0x80 || source[i] > 0xBF)
            return 0;
    if (length >= 2) {
        uint8_t second = source[1];
        if (second > 0xBF)
            return 0;
        // Some lead bytes narrow the range of the second byte. E0 9F BF would be U+07FF, which
        // fits two bytes, and F0 8F BF BF would be U+FFFF, which fits three; F4 90 80 80 would be
        // 0x110000, beyond Unicode.
        switch (source[0]) {
        case 0xE0: if (second < 0xA0) return 0; break;
        case 0xF0: if (second < 0x90) return 0; break;
        case 0xF4: if (second > 0x8F) return 0; break;
        default: if (second < 0x80) return 0; break;
        }
    }
    // Rejects continuation bytes in the lead position, C0 and C1, which could only spell ASCII in
    // two bytes (C1 BF would be 0x7F), and leads above F4.
    if ((source[0] >= 0x80 && source[0] < 0xC2) || source[0] > 0xF4)
        return 0;
    return 1;
}

int isValidUTFString(const char* text)
{
    if (text == NULL)
        return 0;
    const uint8_t* p = (const uint8_t*)text;
    const uint8_t* end = p + strlen(text);
    while (p < end) {
        int length = trailing_bytes(*p) + 1;
        // The remaining length is tested first, so a sequence cut off by the end of the text is
        // refused without reading past it. Five- and six-byte forms fail on their length.
        if (end - p < length || !isLegalUTF8(p, length))
            return 0;
        p += length;
    }
    return 1;
}
