// Scrambling of short values for storage: thin wrappers over the stored-
// value scrambling, which owns every key and constant.
#include <openssl/crypto.h>

#include "at_client_api.h"
#include "at_crypt.h"
#include "zelkat_client_api.h"

namespace {

// Size of the buffer and the length requested from gen_key_material; the length it reports back is
// what is passed on as the key length.
constexpr int kSeedKeyLength = 60;
constexpr int kSeedVariant = 1;

// Key material derived from the caller's seed, wiped when it goes.
struct SeedKey {
    unsigned char bytes[kSeedKeyLength];
    int length = 0;
    SeedKey(const char* seed, int seedlen)
    {
        // A constructor has no return code, so failure is shown as length 0, which both seed
        // functions test before using the bytes.
        if (gen_key_material(seed, seedlen, bytes, kSeedKeyLength, &length) != AT_OK)
            length = 0;
    }
    // OPENSSL_cleanse is used because a compiler may drop a plain memset on memory that is about
    // to go out of scope.
    ~SeedKey() { OPENSSL_cleanse(bytes, sizeof bytes); }
};

} // namespace

extern "C" {

AT_API_EXPORT zelkat_error_t zelkAtOb(const char* data, int len, char** out, int* outlen, int)
{
    return encsu(data, len, out, outlen);
}

AT_API_EXPORT zelkat_error_t zelkAtUnOb(const char* text, int len, char** out, int* outlen, int)
{
    return decsu(text, len, out, outlen);
}

// The context argument is passed as null, and the trailing int is ignored, as in the other exports
// here.
AT_API_EXPORT zelkat_error_t zelkAtObInCtx(const char* data, int len, char** out, int* outlen, int)
{
    return encryptInContext(nullptr, data, len, out, outlen);
}

AT_API_EXPORT zelkat_error_t zelkAtUnObInCtx(const char* text, int len, char** out, int* outlen, int)
{
    return decryptInContext(nullptr, text, len, out, outlen);
}

AT_API_EXPORT zelkat_error_t zelkAtObSeed(const char* data, int len, const char* seed, int seedlen, char** out,
                                          int* outlen, int)
{
    SeedKey key(seed, seedlen);
    if (key.length <= 0)
        return ZELKAT_ERR_SEEDKEY;
    return encryptWithSeed(nullptr, data, len, out, outlen, key.bytes, key.length, kSeedVariant);
}

AT_API_EXPORT zelkat_error_t zelkAtUnObSeed(const char* text, int len, const char* seed, int seedlen, char** out,
                                            int* outlen, int)
{
    // Key length and variant must stay the same as in zelkAtObSeed, or text scrambled there would
    // be read back with different key parameters.
    SeedKey key(seed, seedlen);
    if (key.length <= 0)
        return ZELKAT_ERR_SEEDKEY;
    return decryptWithSeed(nullptr, text, len, out, outlen, key.bytes, key.length, kSeedVariant);
}

} // extern "C"
