// Conversions between UTF-8, UTF-16 and UCS-4, and the UTF-8 well-formedness test.
//
// Each conversion advances *sourceStart over what it consumed and *targetStart
// over what it wrote. On CVT_ETGT_EXHAUSTED the source stops at the first
// character that did not fit, so the call can be repeated with more room; on
// CVT_ESRC_EXHAUSTED it stops at the incomplete sequence at the end.
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

enum {
    CVT_SOK = 0,             // all input converted
    CVT_ESRC_EXHAUSTED = 1,  // the input ends inside a sequence
    CVT_ETGT_EXHAUSTED = 2   // the output area is full
};

// bytesWritten (may be NULL): the UTF-8 bytes written.
int ConvertUTF16toUTF8(const uint16_t** sourceStart, const uint16_t* sourceEnd, uint8_t** targetStart,
                       uint8_t* targetEnd, size_t* bytesWritten);
// bytesWritten (may be NULL): two per UTF-16 unit written.
int ConvertUTF8toUTF16(const uint8_t** sourceStart, const uint8_t* sourceEnd, uint16_t** targetStart,
                       uint16_t* targetEnd, size_t* bytesWritten);
int ConvertUCS4toUTF8(const uint32_t** sourceStart, const uint32_t* sourceEnd, uint8_t** targetStart,
                      uint8_t* targetEnd);
// bytesWritten (may be NULL): four per output unit written. Code points above
// U+FFFF are written as two units (a surrogate pair), as the UTF-16 form.
int ConvertUTF8toUCS4(const uint8_t** sourceStart, const uint8_t* sourceEnd, uint32_t** targetStart,
                      uint32_t* targetEnd, size_t* bytesWritten);

// 1 when the length bytes (1 to 4) at source form one well-formed sequence.
int isLegalUTF8(const uint8_t* source, int length);
// 1 when the NUL-terminated text is well-formed UTF-8 (also for ""), else 0.
int isValidUTFString(const char* text);

#ifdef __cplusplus
}
#endif
