/*
 * Scrambles data into base64 text and back, with a cipher keyed from a mixing table and a seed.
 * encryptWithSeed and decryptWithSeed do the work: they load the table, derive a key text, run one
 * cipher pass and convert between bytes and base64 lines. encsu and decsu call them with the
 * machine's seed and key variant 0, encryptInContext and decryptInContext with a seed from the
 * effective user's name and variant 1. Table, seed, variant and cipher must be the same in both
 * directions, or the text cannot be read back.
 */
#include "at_crypt.h"

#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/sha.h>

#include "at_error.h"
#include "at_memory.h"
#include "at_os.h"
#include "at_status.h"
#include "at_trace.h"
#include "at_utils.h"

namespace {

// Upper limit for seed lengths, because derive_key_text encodes as many bytes of its work area as
// the seed is long.
constexpr int kWorkArea = 1024;
// Bytes of the work area that are filled from the table; the rest stay zero. Another value can
// change derived keys and so make stored data unreadable.
constexpr int kMixUsed = 67;
constexpr int kDigest = SHA_DIGEST_LENGTH;

// Built-in values; stored values can only be read back with the same ones.
const unsigned char kBuiltinMix[AT_SCRAMBLE_MIX_LEN] = {
    0x0e, 0x11, 0x08, 0x67, 0x7c, 0x91, 0x65, 0xae, 0xe3, 0x5e, 0x8f, 0x88,
    0x50, 0x3f, 0xe0, 0xdf, 0xc2, 0xa0, 0xcb, 0x84, 0x5c, 0x72, 0xf9, 0x65,
    0x35, 0x17, 0x6a, 0x37, 0x5a, 0x2e, 0xa9, 0xf3, 0x29, 0xe5, 0x6b, 0xf0,
    0x33, 0xd4, 0xd5, 0x87, 0x66, 0x21, 0x70, 0x72, 0x6b, 0xb5, 0xba, 0x75,
    0xf6, 0xb8, 0x6d, 0x51, 0x41, 0x4e, 0x64, 0x37, 0xd6, 0xa6, 0x01, 0x59,
    0x25, 0x62, 0xcd, 0xd9, 0x3e, 0x2d, 0xb2, 0x0e,
};

// Used by with_machine_seed when the seed file is absent.
const unsigned char kBuiltinSeed[AT_SCRAMBLE_SEED_LEN] = {
    0x72, 0xd9, 0xe8, 0x5f, 0x82, 0x9e, 0xb5, 0x67, 0xd4, 0x6e, 0x71, 0xbb,
    0x3d, 0xc7, 0x5f, 0x6f, 0xf8, 0x72, 0xf1, 0x7e, 0x0c, 0xf6, 0x9f, 0x7e,
    0x5b, 0xf4, 0x84, 0x8b, 0x9a, 0xa8, 0x59, 0x44, 0x6d, 0xec, 0x0d, 0x47,
    0x6f, 0x0f, 0xb0, 0x30, 0x32, 0xee, 0xe3, 0x9b, 0xd7, 0xa7, 0xcf, 0xf9,
    0x63, 0x69, 0x64, 0xd5, 0xf6, 0xf5, 0xda, 0x85, 0xb6, 0xb2, 0x92, 0xfc,
    0x7e, 0xfe,
};

// Reads a setting file into out (exactly len bytes). Absent: the built-in
// value. Present but unsafe or malformed: refused, so that nobody but root
// can choose the key material and nothing is scrambled with a wrong key.
int load_setting(const char* path, const unsigned char* builtin, int len, bool secret, unsigned char* out)
{
    // Filled in first, so the not-found return below already has its result.
    memcpy(out, builtin, size_t(len));
    int fd = -1;
    // O_NOFOLLOW makes the open fail if the last path component is a symbolic link.
    int rc = at_os_open_r(path, O_RDONLY | O_NOFOLLOW, &fd);
    if (rc == ZELKAT_ERR_NOTFOUND)
        return AT_OK;
    if (rc != AT_OK) {
        yublog_msg(1, "Cannot read scrambling setting %s; err %d\n", path, rc);
        return ZELKAT_ERR_CIPHER;
    }
    struct stat st;
    char text[512];
    ssize_t n = -1;
    // The checks use the open descriptor, so they apply to the very file that is read. A secret
    // file may give group and others no access; otherwise only their write access is refused. Mode
    // 0644 thus passes for the mixing table but not for the seed, while 0600 passes for both. If a
    // check fails, n stays -1 and the setting is rejected.
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == 0 &&
        (st.st_mode & (secret ? 077 : 022)) == 0)
        n = read(fd, text, sizeof text - 1);
    close(fd);
    // A trailing line end would otherwise hide the '=' signs from the padding count below.
    while (n > 0 && (text[n - 1] == '\n' || text[n - 1] == '\r' || text[n - 1] == ' '))
        --n;
    unsigned char decoded[512];
    int dlen = n > 0 ? EVP_DecodeBlock(decoded, reinterpret_cast<unsigned char*>(text), int(n)) : -1;
    // EVP_DecodeBlock counts padding as decoded bytes. A 68-byte value is 92 characters long and
    // decodes to 69; its single '=' brings dlen back to 68.
    for (ssize_t i = n - 1; i >= 0 && text[i] == '=' && dlen > 0; --i)
        --dlen;
    OPENSSL_cleanse(text, sizeof text);
    // Only the exact length is accepted. This also catches failed checks, read errors and bad
    // base64, which leave dlen at -1.
    if (dlen != len) {
        OPENSSL_cleanse(decoded, sizeof decoded);
        yublog_msg(1, "Invalid scrambling setting %s\n", path);
        at_error_put(AT_ERRMOD_UTILS, 0, ZELKAT_ERR_CIPHER, __FILE__, __LINE__, "Invalid scrambling setting");
        return ZELKAT_ERR_CIPHER;
    }
    memcpy(out, decoded, size_t(len));
    OPENSSL_cleanse(decoded, sizeof decoded);
    return AT_OK;
}

int load_mix(unsigned char* mix)
{
    // The table is not treated as secret, so its file may be readable by everyone.
    return load_setting(AT_SCRAMBLE_MIX_FILE, kBuiltinMix, AT_SCRAMBLE_MIX_LEN, false, mix);
}

int derive_key_text(const unsigned char* mix, const unsigned char* seed, int seed_length, int variant, char** key,
                    int* key_length)
{
    // The seed limit keeps the encoding below inside the work area.
    if (!seed || seed_length <= 0 || seed_length > kWorkArea || !key || !key_length)
        return ZELKAT_ERR_INVALIDARG;
    *key = nullptr;
    *key_length = 0;
    unsigned char work[kWorkArea];
    memset(work, 0, sizeof work);
    if (variant == 0) {
        // Variant 0 mixes in a single seed byte, the last but one: seed[60] for a 62-byte seed.
        // The test keeps a one-byte seed from indexing before the array.
        if (seed_length >= 2)
            for (int i = 0; i < kMixUsed; ++i)
                work[i] = mix[i] ^ seed[seed_length - 2];
    } else {
        // Variant 1 folds in all seed bytes but the last, and the table byte once for each of
        // them. With a 100-byte seed the table byte is applied 99 times; as that is odd, it
        // remains in the result.
        for (int i = 0; i < kMixUsed; ++i)
            for (int j = 0; j < seed_length - 1; ++j)
                work[i] ^= mix[i] ^ seed[j];
    }
    // The seed's length, not kMixUsed, sets how much is encoded: 62 bytes give 84 characters, 100
    // bytes give 136. Changing a seed's length therefore changes the text as well.
    int text_len = 4 * ((seed_length + 2) / 3);
    char* text = static_cast<char*>(at_alloc(size_t(text_len) + 1));
    if (!text) {
        OPENSSL_cleanse(work, sizeof work);
        return ZELKAT_ERR_NOMEM;
    }
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text), work, seed_length);
    OPENSSL_cleanse(work, sizeof work);
    text[n] = '\0';
    *key = text;
    *key_length = n + 1;   // the NUL is counted
    return AT_OK;
}

// Since key_length counts the NUL, the wipe covers the whole block.
void free_key(char* key, int key_length)
{
    if (key)
        OPENSSL_cleanse(key, size_t(key_length));
    at_free(key);
}

bool is_blowfish_cbc(const EVP_CIPHER* c)
{
    return EVP_CIPHER_get_nid(c) == NID_bf_cbc;
}

// Sets up ctx with the key text and the mixing table as IV; the key text is
// wiped and released as soon as the cipher holds it.
int setup_cipher(EVP_CIPHER_CTX* ctx, const EVP_CIPHER* cipher, const unsigned char* mix, const unsigned char* seed,
                 int seed_length, int variant, int enc)
{
    char* key = nullptr;
    int key_length = 0;
    int rc = derive_key_text(mix, seed, seed_length, variant, &key, &key_length);
    // A length of 1 would be just the NUL, so no key text at all.
    if (rc != AT_OK || !key || key_length <= 1) {
        free_key(key, key_length);
        yublog_msg(1, "Failed to transform Key in %s(%d)\n", __FILE__, __LINE__);
        return ZELKAT_ERR_CIPHER;
    }
    // Selects the cipher without a key, because the key length has to be set before the key is
    // loaded.
    bool ok = EVP_CipherInit_ex(ctx, cipher, nullptr, nullptr, nullptr, enc) == 1;
    if (ok && is_blowfish_cbc(cipher))
        ok = EVP_CIPHER_CTX_set_key_length(ctx, 56) == 1;
    // The derived text must cover the whole key.
    ok = ok && key_length - 1 >= EVP_CIPHER_CTX_get_key_length(ctx) && EVP_CIPHER_CTX_get_iv_length(ctx) <= AT_SCRAMBLE_MIX_LEN;
    // The cipher takes only the bytes it needs: triple DES reads the first 24 characters of the
    // key text and the first 8 bytes of the table as IV.
    ok = ok && EVP_CipherInit_ex(ctx, nullptr, nullptr, reinterpret_cast<unsigned char*>(key), mix, enc) == 1;
    free_key(key, key_length);
    if (!ok) {
        yublog_msg(1, "Failed to initialize cipher context in %s(%d)\n", __FILE__, __LINE__);
        utils_report_sslerr();
        return ZELKAT_ERR_CIPHER;
    }
    return AT_OK;
}

// Runs the cipher over in; out is a new block (with room for a NUL).
int run_cipher(EVP_CIPHER_CTX* ctx, const unsigned char* in, int in_length, unsigned char** out, int* out_length)
{
    int block = EVP_CIPHER_CTX_get_block_size(ctx);
    // Padding can add up to a full block: 8 bytes through an 8-byte block cipher become 16. The
    // last extra byte is for the NUL that decryptWithSeed writes.
    unsigned char* buf = static_cast<unsigned char*>(at_alloc(size_t(in_length) + size_t(block) + 1));
    if (!buf)
        return ZELKAT_ERR_NOMEM;
    int n1 = 0, n2 = 0;
    const char* failed = nullptr;
    if (EVP_CipherUpdate(ctx, buf, &n1, in, in_length) != 1)
        failed = "Update";
    else if (EVP_CipherFinal_ex(ctx, buf + n1, &n2) != 1)
        failed = "Close";
    if (failed) {
        yublog_msg(1, "Failed to %s cipher context in %s(%d)\n", failed, __FILE__, __LINE__);
        utils_report_sslerr();
        // When decrypting, the buffer may already hold part of the plain text.
        OPENSSL_cleanse(buf, size_t(in_length) + size_t(block));
        at_free(buf);
        return ZELKAT_ERR_CIPHER;
    }
    *out = buf;
    *out_length = n1 + n2;
    return AT_OK;
}

// Streaming base64: lines of 64 characters, each ended by a newline.
int encode_lines(const unsigned char* data, int length, char** out, int* out_length)
{
    // Each full 48 bytes make 64 characters and a newline, and the rest is rounded up. For 100
    // bytes that is 130 + 8 + 3 = 141, while the encoder writes 139 characters and a NUL.
    size_t cap = size_t(length) / 48 * 65 + 4 * (size_t(length) % 48 + 2) / 3 + 3;
    char* text = static_cast<char*>(at_alloc(cap));
    EVP_ENCODE_CTX* ectx = EVP_ENCODE_CTX_new();
    if (!text || !ectx) {
        at_free(text);
        EVP_ENCODE_CTX_free(ectx);
        return ZELKAT_ERR_NOMEM;
    }
    int n1 = 0, n2 = 0;
    EVP_EncodeInit(ectx);
    if (EVP_EncodeUpdate(ectx, reinterpret_cast<unsigned char*>(text), &n1, data, length) != 1) {
        at_free(text);
        EVP_ENCODE_CTX_free(ectx);
        return ZELKAT_ERR_CIPHER;
    }
    // Writes out the last partial line. Its closing NUL is not counted in n2, so the resized block
    // has no terminator and callers must go by out_length.
    EVP_EncodeFinal(ectx, reinterpret_cast<unsigned char*>(text) + n1, &n2);
    EVP_ENCODE_CTX_free(ectx);
    // Hand out a block of exactly the text's length.
    char* exact = static_cast<char*>(at_realloc(text, size_t(n1 + n2)));
    if (!exact) {
        // A failed resize leaves the old block allocated, so it is released here.
        at_free(text);
        return ZELKAT_ERR_NOMEM;
    }
    *out = exact;
    *out_length = n1 + n2;
    return AT_OK;
}

int decode_lines(const char* text, int length, unsigned char** out, int* out_length)
{
    // Base64 shrinks by a quarter when decoded, so the text's own length is more than enough.
    unsigned char* buf = static_cast<unsigned char*>(at_alloc(size_t(length) + 3));
    EVP_ENCODE_CTX* dctx = EVP_ENCODE_CTX_new();
    if (!buf || !dctx) {
        at_free(buf);
        EVP_ENCODE_CTX_free(dctx);
        return ZELKAT_ERR_NOMEM;
    }
    int n1 = 0, n2 = 0;
    EVP_DecodeInit(dctx);
    // EVP_DecodeUpdate returns 0 at the end of the data and 1 when more could follow; only a
    // negative result is an error.
    bool ok = EVP_DecodeUpdate(dctx, buf, &n1, reinterpret_cast<const unsigned char*>(text), length) >= 0 &&
              EVP_DecodeFinal(dctx, buf + n1, &n2) == 1;
    EVP_ENCODE_CTX_free(dctx);
    // Text that decodes to nothing is refused, since there would be nothing to decrypt.
    if (!ok || n1 + n2 == 0) {
        at_free(buf);
        return ZELKAT_ERR_CIPHER;
    }
    *out = buf;
    *out_length = n1 + n2;
    return AT_OK;
}

// Clears the outputs as well as testing them, so a caller that fails later hands back null and 0.
bool bad_outputs(char** out, int* out_length)
{
    if (!out || !out_length)
        return true;
    *out = nullptr;
    *out_length = 0;
    return false;
}

// The seed that stands for the effective user: the SHA-1 digest of the
// user's name at the start of 100 zero bytes.
void user_seed(unsigned char seed[100])
{
    memset(seed, 0, 100);
    char name[128];
    if (utils_get_effective_user_name(name, sizeof name) == AT_OK) {
        int written = 0;
        // Asking for kDigest bytes takes a single SHA-1 round and leaves the other 80 bytes zero.
        // They still count towards the seed length and so shape the derived key.
        gen_key_material(name, int(strlen(name)), seed, kDigest, &written);
    } else {
        ERR_clear_error();
    }
    OPENSSL_cleanse(name, sizeof name);
}

// One pass of the cipher (triple DES unless given) keyed from the mixing
// table and the seed.
int seeded_pass(const EVP_CIPHER* cipher, const unsigned char* mix, const void* seed, int seed_length, int variant,
                int enc, const unsigned char* in, int in_length, unsigned char** out, int* out_length)
{
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    if (!ctx)
        return ZELKAT_ERR_NOMEM;
    int rc = setup_cipher(ctx, cipher ? cipher : EVP_des_ede3_cbc(), mix, static_cast<const unsigned char*>(seed),
                          seed_length, variant, enc);
    // out is set only when both steps succeed. Freeing the context afterwards also clears the key
    // it holds.
    if (rc == AT_OK)
        rc = run_cipher(ctx, in, in_length, out, out_length);
    EVP_CIPHER_CTX_free(ctx);
    return rc;
}

// Runs op with the machine's seed (root only), wiped afterwards.
template <typename Op>
int with_machine_seed(Op op)
{
    // Tested before the seed is loaded, so other users get this distinct error and op never runs.
    if (geteuid() != 0)
        return ZELKAT_ERR_NOTSUPERUSER;
    unsigned char seed[AT_SCRAMBLE_SEED_LEN];
    // Passing true demands a seed file that only its owner can access. A rejected file stops the
    // operation instead of falling back to the built-in seed.
    int rc = load_setting(AT_SCRAMBLE_SEED_FILE, kBuiltinSeed, AT_SCRAMBLE_SEED_LEN, true, seed);
    if (rc == AT_OK)
        rc = op(seed, AT_SCRAMBLE_SEED_LEN);
    OPENSSL_cleanse(seed, sizeof seed);
    return rc;
}

// Runs op with the effective user's seed, wiped afterwards.
template <typename Op>
int with_user_seed(Op op)
{
    unsigned char seed[100];
    user_seed(seed);
    // The full 100 bytes are passed, zeros included; both directions depend on that length.
    int rc = op(seed, int(sizeof seed));
    OPENSSL_cleanse(seed, sizeof seed);
    return rc;
}

int transform_key(const void* seed, int seed_length, int variant, char** key, int* key_length)
{
    unsigned char mix[AT_SCRAMBLE_MIX_LEN];
    int rc = load_mix(mix);
    if (rc == AT_OK)
        rc = derive_key_text(mix, static_cast<const unsigned char*>(seed), seed_length, variant, key, key_length);
    return rc;
}

} // namespace

extern "C" {

// The key text is a new block that the caller must release. Its length includes the NUL, so a
// 62-byte seed reports 85.
int transformKey(const void* seed, int seed_length, char** key, int* key_length)
{
    return transform_key(seed, seed_length, 0, key, key_length);
}

int transformKey2(const void* seed, int seed_length, char** key, int* key_length)
{
    return transform_key(seed, seed_length, 1, key, key_length);
}

int encryptWithSeed(const EVP_CIPHER* cipher, const void* data, int length, char** out, int* out_length,
                    const void* seed, int seed_length, int variant)
{
    // The data tests come before bad_outputs, so with null or empty data the outputs are left as
    // they were.
    if (!data || length <= 0 || bad_outputs(out, out_length) || !seed || seed_length <= 0 || seed_length > kWorkArea)
        return ZELKAT_ERR_INVALIDARG;
    unsigned char mix[AT_SCRAMBLE_MIX_LEN];
    if (load_mix(mix) != AT_OK)
        return ZELKAT_ERR_CIPHER;
    unsigned char* ct = nullptr;
    int ct_length = 0;
    int rc = seeded_pass(cipher, mix, seed, seed_length, variant, 1, static_cast<const unsigned char*>(data), length,
                         &ct, &ct_length);
    if (rc == AT_OK) {
        // The cipher text is released whether or not the encoding succeeds; on failure out stays
        // null.
        rc = encode_lines(ct, ct_length, out, out_length);
        at_free(ct);
    }
    return rc;
}

int decryptWithSeed(const EVP_CIPHER* cipher, const char* data, int length, char** out, int* out_length,
                    const void* seed, int seed_length, int variant)
{
    if (!data || length <= 0 || bad_outputs(out, out_length) || !seed || seed_length <= 0 || seed_length > kWorkArea)
        return ZELKAT_ERR_INVALIDARG;
    unsigned char mix[AT_SCRAMBLE_MIX_LEN];
    if (load_mix(mix) != AT_OK)
        return ZELKAT_ERR_CIPHER;
    unsigned char* ct = nullptr;
    int ct_length = 0;
    int rc = decode_lines(data, length, &ct, &ct_length);
    // decode_lines has released its own buffer by now, so there is nothing to free.
    if (rc != AT_OK)
        return rc;
    unsigned char* plain = nullptr;
    int plain_length = 0;
    rc = seeded_pass(cipher, mix, seed, seed_length, variant, 0, ct, ct_length, &plain, &plain_length);
    at_free(ct);
    if (rc != AT_OK)
        return rc;
    // Uses the spare byte from run_cipher and is not counted in out_length. The data may contain
    // zero bytes of its own, so the length is what counts.
    plain[plain_length] = '\0';
    *out = reinterpret_cast<char*>(plain);
    *out_length = plain_length;
    return AT_OK;
}

int encsu(const void* data, int length, char** out, int* out_length)
{
    // The final 0 is the key variant and must equal the one in decsu. If the caller is not root,
    // the outputs are not even cleared.
    return with_machine_seed([&](const unsigned char* seed, int seed_length) {
        return encryptWithSeed(nullptr, data, length, out, out_length, seed, seed_length, 0);
    });
}

int decsu(const char* data, int length, char** out, int* out_length)
{
    return with_machine_seed([&](const unsigned char* seed, int seed_length) {
        return decryptWithSeed(nullptr, data, length, out, out_length, seed, seed_length, 0);
    });
}

int encryptInContext(const EVP_CIPHER* cipher, const void* data, int length, char** out, int* out_length)
{
    // The text can be read back only under the same effective user name and with the same cipher;
    // a null cipher means triple DES in both directions.
    return with_user_seed([&](const unsigned char* seed, int seed_length) {
        return encryptWithSeed(cipher, data, length, out, out_length, seed, seed_length, 1);
    });
}

int decryptInContext(const EVP_CIPHER* cipher, const char* data, int length, char** out, int* out_length)
{
    return with_user_seed([&](const unsigned char* seed, int seed_length) {
        return decryptWithSeed(cipher, data, length, out, out_length, seed, seed_length, 1);
    });
}

int gen_key_material(const void* input, int input_length, unsigned char* out, int out_length, int* written)
{
    if (!input || input_length <= 0 || !out || out_length <= 0 || !written) {
        yublog_msg(1, "invalid input");
        return ZELKAT_ERR_INVALIDARG;
    }
    // input must not lie inside out, because it would be erased here before it is hashed.
    memset(out, 0, size_t(out_length));
    unsigned char digest[kDigest];
    const unsigned char* src = static_cast<const unsigned char*>(input);
    size_t src_length = size_t(input_length);
    // Chains digests until out is full: 50 bytes are made of 20, 20 and the first 10 of a third
    // digest.
    for (int pos = 0; pos < out_length; pos += kDigest) {
        if (!SHA1(src, src_length, digest)) {
            yublog_msg(1, "Hash calculation failed for gen string\n");
            return -1;
        }
        int n = out_length - pos < kDigest ? out_length - pos : kDigest;
        memcpy(out + pos, digest, size_t(n));
        src = out + pos;           // each next digest is of the previous 20 bytes
        src_length = kDigest;
        if (n < kDigest)
            break;
    }
    OPENSSL_cleanse(digest, sizeof digest);
    *written = out_length;
    return AT_OK;
}

// Has the form of an OpenSSL password callback: it fills buf and returns the password length,
// ignoring the last two arguments. No user name gives 0, a failed hash -1.
int key_cb(char* buf, int size, int, void*)
{
    if (!buf || size <= 0)
        return 0;
    memset(buf, 0, size_t(size));
    char name[128];
    if (utils_get_effective_user_name(name, sizeof name) != AT_OK) {
        ERR_clear_error();
        return 0;
    }
    unsigned char digest[kDigest];
    if (!SHA1(reinterpret_cast<unsigned char*>(name), strlen(name), digest)) {
        OPENSSL_cleanse(name, sizeof name);
        return -1;
    }
    OPENSSL_cleanse(name, sizeof name);
    memcpy(buf, digest, size_t(size < kDigest ? size : kDigest));
    OPENSSL_cleanse(digest, sizeof digest);
    // For larger buffers the password is 21 bytes: the digest and one zero byte left by the
    // memset. That zero counts as part of the password, so dropping it would change the result. A
    // 16-byte buffer gets 16 digest bytes and returns 16.
    return size <= kDigest + 1 ? size : kDigest + 1;
}

} // extern "C"
