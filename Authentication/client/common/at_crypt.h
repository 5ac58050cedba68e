// Scrambling of values kept on disk (secrets in configuration files,
// session keys of the key store): a symmetric cipher keyed from a seed, in
// base64 text. This is obfuscation, not protection: the key material is
// derived from data any local user can know or read, and only keeps stored
// values from being readable at a glance.
#pragma once

#include <openssl/evp.h>

#ifdef __cplusplus
extern "C" {
#endif

// Settings that replace the built-in mixing table and installation seed.
// Each holds the base64 text of exactly the right number of bytes and must
// be a root-owned regular file that nobody else can write (the seed file
// nobody else can read either). Absent files leave the built-in values.
#define AT_SCRAMBLE_MIX_FILE  "/etc/tul/joq/ZELKat.mix"
#define AT_SCRAMBLE_SEED_FILE "/etc/tul/joq/ZELKat.seed"
#define AT_SCRAMBLE_MIX_LEN   68
#define AT_SCRAMBLE_SEED_LEN  62

int encryptWithSeed(const EVP_CIPHER* cipher, const void* data, int length, char** out, int* out_length,
                    const void* seed, int seed_length, int variant);
int decryptWithSeed(const EVP_CIPHER* cipher, const char* data, int length, char** out, int* out_length,
                    const void* seed, int seed_length, int variant);
int encsu(const void* data, int length, char** out, int* out_length);
int decsu(const char* data, int length, char** out, int* out_length);
int encryptInContext(const EVP_CIPHER* cipher, const void* data, int length, char** out, int* out_length);
int decryptInContext(const EVP_CIPHER* cipher, const char* data, int length, char** out, int* out_length);
int gen_key_material(const void* input, int input_length, unsigned char* out, int out_length, int* written);
int key_cb(char* buf, int size, int rwflag, void* userdata);
int transformKey(const void* seed, int seed_length, char** key, int* key_length);
int transformKey2(const void* seed, int seed_length, char** key, int* key_length);

#ifdef __cplusplus
}
#endif
