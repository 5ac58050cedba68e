/*
 * Turns bytes into base64 text and back with keys derived from a seed, and checks the results
 * against known texts and against the same derivation written out with plain OpenSSL calls. Two
 * wrappers copy each result into a string and release the library's buffer, so most tests compare
 * plain values. The first tests pass a fixed seed, while later ones use routines that find their
 * key themselves, from the superuser, the effective user or setting files below /etc. Those run
 * inside lambdas that report by return value, with 0 for success, which the surrounding test
 * compares.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include "NssWrapper.h"
#include "TestSupport.h"
#include "at_crypt.h"
#include "at_memory.h"
#include "at_status.h"

namespace {

using authbase_test::asUser;

const unsigned char kSeed[] = "a seed that is long enough for a 3DES key";
// The literal's closing NUL is not part of the seed, which leaves 41 bytes. The key lengths
// expected further down follow from this number.
const int kSeedLen = int(sizeof kSeed - 1);

// text is also empty when the call handed back no buffer, so a test has to look at rc before it
// trusts an empty text.
struct Scrambled {
    int rc;
    std::string text;
};

// A null cipher leaves the choice to the library. The mixing table test below reproduces that
// default with 3DES in CBC mode.
Scrambled scramble(const std::string& data, int variant, const EVP_CIPHER* c = nullptr)
{
    char* out = nullptr;
    int len = 0;
    int rc = encryptWithSeed(c, data.data(), int(data.size()), &out, &len, kSeed, kSeedLen, variant);
    // Copying by length keeps zero bytes inside the data, and it has to happen before the buffer
    // is released.
    Scrambled s{rc, out ? std::string(out, len) : std::string()};
    at_free(out);
    return s;
}

Scrambled unscramble(const std::string& text, int variant, const EVP_CIPHER* c = nullptr)
{
    char* out = nullptr;
    int len = 0;
    int rc = decryptWithSeed(c, text.data(), int(text.size()), &out, &len, kSeed, kSeedLen, variant);
    Scrambled s{rc, out ? std::string(out, len) : std::string()};
    if (out) {
        // Decrypted data carries a NUL just past its counted length, so text values can be used as
        // C strings. The buffer therefore needs len + 1 bytes.
        EXPECT_EQ(out[len], '\0');
    }
    at_free(out);
    // Tests decrypt with wrong keys and damaged text on purpose. Emptying OpenSSL's error queue
    // keeps those errors from showing up in a later call.
    ERR_clear_error();
    return s;
}

TEST(Scrambling, RoundTripPerVariantAndNotAcross)
{
    for (int variant : {0, 1}) {
        Scrambled s = scramble("secret value", variant);
        ASSERT_EQ(s.rc, 0);
        EXPECT_NE(s.text.find('\n'), std::string::npos);
        Scrambled back = unscramble(s.text, variant);
        ASSERT_EQ(back.rc, 0);
        EXPECT_EQ(back.text, "secret value");
        Scrambled other = unscramble(s.text, 1 - variant);
        // A wrong key mostly shows up as bad padding, but by chance the last block can end in
        // valid padding. The call then succeeds with different bytes, so either outcome is
        // accepted.
        EXPECT_TRUE(other.rc != 0 || other.text != "secret value");
    }
    EXPECT_NE(scramble("x", 0).text, scramble("x", 1).text);
}

TEST(Scrambling, AesAndBinaryData)
{
    // The data starts with a zero byte, so the length of 12 must be given; without it the string
    // would come out empty.
    std::string data("\0\x01\x02 binary \xff", 12);
    Scrambled s = scramble(data, 1, EVP_aes_256_cbc());
    ASSERT_EQ(s.rc, 0);
    Scrambled back = unscramble(s.text, 1, EVP_aes_256_cbc());
    ASSERT_EQ(back.rc, 0);
    EXPECT_EQ(back.text, data);
}

TEST(Scrambling, LongValuesAreSpreadOverLinesOf64)
{
    std::string data(100, 'v');   // 104 bytes of ciphertext
    Scrambled s = scramble(data, 0);
    ASSERT_EQ(s.rc, 0);
    // 104 bytes -> 140 base64 characters: 64 + 64 + 12, each line ended.
    ASSERT_EQ(s.text.size(), 64u + 1 + 64 + 1 + 12 + 1);
    EXPECT_EQ(s.text[64], '\n');
    // Index 129 follows 64 characters, the first newline at index 64 and another 64 characters.
    EXPECT_EQ(s.text[129], '\n');
    EXPECT_EQ(s.text.back(), '\n');
    EXPECT_EQ(unscramble(s.text, 0).text, data);
}

TEST(Scrambling, Refusals)
{
    // This address is not a buffer and must not be read or freed. It makes the null check below
    // meaningful, because a refused call has to overwrite it.
    char* out = reinterpret_cast<char*>(0x1);
    int len = 7;
    EXPECT_EQ(encryptWithSeed(nullptr, "x", 0, &out, &len, kSeed, kSeedLen, 0), ZELKAT_ERR_INVALIDARG);
    EXPECT_EQ(encryptWithSeed(nullptr, nullptr, 1, &out, &len, kSeed, kSeedLen, 0), ZELKAT_ERR_INVALIDARG);
    EXPECT_EQ(encryptWithSeed(nullptr, "x", 1, nullptr, &len, kSeed, kSeedLen, 0), ZELKAT_ERR_INVALIDARG);
    EXPECT_EQ(encryptWithSeed(nullptr, "x", 1, &out, &len, nullptr, 5, 0), ZELKAT_ERR_INVALIDARG);
    EXPECT_EQ(encryptWithSeed(nullptr, "x", 1, &out, &len, kSeed, 0, 0), ZELKAT_ERR_INVALIDARG);
    // A seed too short to cover the 24-byte 3DES key.
    EXPECT_EQ(encryptWithSeed(nullptr, "x", 1, &out, &len, kSeed, 6, 0), ZELKAT_ERR_CIPHER);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(decryptWithSeed(nullptr, "not base64 at all!", 18, &out, &len, kSeed, kSeedLen, 0), ZELKAT_ERR_CIPHER);
    Scrambled s = scramble("abc", 0);
    std::string broken = s.text;
    // Swapping one base64 letter for another keeps the text decodable while changing the
    // ciphertext. Choosing B when the letter is already A guarantees a real change. The damaged
    // block may still end in valid padding by chance, so the check below also accepts a wrong
    // plaintext.
    broken[3] = broken[3] == 'A' ? 'B' : 'A';
    Scrambled b = unscramble(broken, 0);
    EXPECT_TRUE(b.rc == ZELKAT_ERR_CIPHER || b.text != "abc");
    ERR_clear_error();
}

TEST(Scrambling, KeyTextDerivation)
{
    char* key = nullptr;
    int len = 0;
    // One seed byte: the work area stays zero.
    ASSERT_EQ(transformKey("z", 1, &key, &len), 0);
    EXPECT_STREQ(key, "AA==");
    EXPECT_EQ(len, 5);   // the NUL is counted
    at_free(key);
    ASSERT_EQ(transformKey2(kSeed, kSeedLen, &key, &len), 0);
    // Every started group of three seed bytes gives four characters: 41 bytes make 14 groups, 56
    // characters, and 57 with the NUL.
    EXPECT_EQ(len, 4 * ((kSeedLen + 2) / 3) + 1);
    EXPECT_EQ(strlen(key), size_t(len - 1));
    at_free(key);
    // The seed array is far shorter than 2000 bytes, so the length has to be refused before the
    // seed is read that far.
    EXPECT_EQ(transformKey(kSeed, 2000, &key, &len), ZELKAT_ERR_INVALIDARG);
}

TEST(Scrambling, KeyMaterialIsIteratedSha1)
{
    // 60 bytes take exactly three SHA-1 digests of 20 bytes. The first is the digest of the name,
    // and each further one is the digest of the 20 bytes before it.
    unsigned char out[60];
    int written = 0;
    ASSERT_EQ(gen_key_material("name", 4, out, sizeof out, &written), 0);
    EXPECT_EQ(written, 60);
    unsigned char d[SHA_DIGEST_LENGTH];
    SHA1(reinterpret_cast<const unsigned char*>("name"), 4, d);
    EXPECT_EQ(memcmp(out, d, 20), 0);
    SHA1(out, 20, d);
    EXPECT_EQ(memcmp(out + 20, d, 20), 0);
    SHA1(out + 20, 20, d);
    EXPECT_EQ(memcmp(out + 40, d, 20), 0);
    EXPECT_EQ(gen_key_material("name", 0, out, sizeof out, &written), ZELKAT_ERR_INVALIDARG);
    EXPECT_EQ(gen_key_material(nullptr, 4, out, sizeof out, &written), ZELKAT_ERR_INVALIDARG);
}

TEST(Scrambling, PassPhraseOfKeyFiles)
{
    char buf[64];
    int n = key_cb(buf, sizeof buf, 0, nullptr);
    // The parameters are those of an OpenSSL pass phrase callback, whose result is the phrase
    // length. 21 means that the zero byte after the 20-byte digest belongs to the phrase.
    EXPECT_EQ(n, 21);
    unsigned char d[SHA_DIGEST_LENGTH];
    SHA1(reinterpret_cast<const unsigned char*>("root"), 4, d);
    EXPECT_EQ(memcmp(buf, d, 20), 0);
    EXPECT_EQ(buf[20], 0);
    char small[10];
    // A buffer smaller than the phrase is filled to its end, and the return value is the number of
    // bytes that fitted.
    EXPECT_EQ(key_cb(small, sizeof small, 0, nullptr), 10);
    EXPECT_EQ(memcmp(small, d, 10), 0);
}

TEST(Scrambling, SuperuserOnlyRoutines)
{
    const char data[] = "stored secret";
    char* out = nullptr;
    int len = 0;
    ASSERT_EQ(encsu(data, int(strlen(data)), &out, &len), 0);
    std::string text(out, len);
    at_free(out);
    ASSERT_EQ(decsu(text.data(), int(text.size()), &out, &len), 0);
    EXPECT_STREQ(out, data);
    at_free(out);
    // The distinct return values tell which of the two calls was not refused properly. Each must
    // give the superuser error and leave the output pointer null.
    EXPECT_EQ(asUser(4242, [&] {
        char* o = nullptr;
        int l = 0;
        if (encsu(data, int(strlen(data)), &o, &l) != ZELKAT_ERR_NOTSUPERUSER || o != nullptr)
            return 1;
        if (decsu(text.data(), int(text.size()), &o, &l) != ZELKAT_ERR_NOTSUPERUSER || o != nullptr)
            return 2;
        return 0;
    }), 0);
}

// ---- keyed from the effective user (names from nss_wrapper) ----

const char kPasswd[] =
    "root:x:0:0:root:/root:/bin/sh\n"
    "alice:x:4242:4242::/home/alice:/bin/sh\n"
    "bob:x:4343:4343::/home/bob:/bin/sh\n";

TEST(Scrambling, UserKeyedValuesUnderNssWrapper)
{
    // The work is done by the NssChild test named here, which needs the user names from kPasswd.
    EXPECT_EQ(authbase_test::runUnderNssWrapper("NssChild.UserKeyed", {kPasswd, "", "", ""}), 0);
}

TEST(NssChild, UserKeyed)
{
    AUTHBASE_NSS_CHILD_ONLY();
    zebtest::TempDir dir("authbase-crypt");
    // The directory belongs to the user running the test, so it is opened up to let uid 4242
    // create the file in it.
    chmod(dir.path().c_str(), 0777);
    std::string file = dir.file("value");
    // Alice scrambles; she reads it back, Bob cannot.
    ASSERT_EQ(asUser(4242, [&] {
        char* out = nullptr;
        int len = 0;
        if (encryptInContext(nullptr, "alice's", 7, &out, &len) != 0)
            return 1;
        // asUser hands back just a number, so the scrambled text travels to the outer test through
        // a file.
        bool ok = zebtest::writeFile(file, std::string(out, len));
        at_free(out);
        return ok ? 0 : 2;
    }), 0);
    std::string text = zebtest::readFile(file);
    ASSERT_FALSE(text.empty());
    auto read_as = [&](uid_t uid) {
        return asUser(uid, [&] {
            char* out = nullptr;
            int len = 0;
            int rc = decryptInContext(nullptr, text.data(), int(text.size()), &out, &len);
            // Checking rc first keeps a failed call from building a string out of a null pointer.
            // A wrong key counts as unreadable whether the call fails or yields other bytes.
            bool same = rc == 0 && std::string(out, len) == "alice's";
            at_free(out);
            return same ? 0 : 1;
        });
    };
    EXPECT_EQ(read_as(4242), 0);
    EXPECT_EQ(read_as(4343), 1);
    // The key store's cipher, the same way round.
    char* out = nullptr;
    int len = 0;
    ASSERT_EQ(encryptInContext(EVP_aes_256_cbc(), "root's", 6, &out, &len), 0);
    char* back = nullptr;
    int blen = 0;
    // Both calls run as the same user without a switch, so both derive the same key.
    ASSERT_EQ(decryptInContext(EVP_aes_256_cbc(), out, len, &back, &blen), 0);
    EXPECT_EQ(std::string(back, blen), "root's");
    at_free(out);
    at_free(back);
}

// ---- the settings that replace the built-in table and seed ----

std::string b64(const unsigned char* data, int len)
{
    // EVP_EncodeBlock also writes a NUL, which needs the extra byte and is cut off again by the
    // resize. For 8 bytes the room is 13 and the text has 12 characters.
    std::string out(4 * ((len + 2) / 3) + 1, '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data, len);
    out.resize(size_t(n));
    return out + "\n";
}

// This writes to the real path below /etc, so call it inside runInPrivateMounts. The mode is set
// last and explicitly, because the tests depend on it and the umask would otherwise influence it.
bool write_setting(const char* path, const std::string& content, mode_t mode)
{
    return system("mkdir -p /etc/tul/joq") == 0 && zebtest::writeFile(path, content) && chmod(path, mode) == 0;
}

// Returns 1 from the enclosing lambda, so it fits code that returns int. The do-while form makes
// it a single statement, which keeps it usable in an if without braces.
#define CHILD_EXPECT(cond) \
    do { if (!(cond)) { fprintf(stderr, "failed: %s (line %d)\n", #cond, __LINE__); return 1; } } while (0)

TEST(ScramblingSettings, MixingTableFromTheSettingFile)
{
    EXPECT_EQ(zebtest::runInPrivateMounts({"/etc"}, [] {
        Scrambled builtin = scramble("value", 0);
        CHILD_EXPECT(builtin.rc == 0);
        unsigned char mix[AT_SCRAMBLE_MIX_LEN];
        // The cast wraps modulo 256: index 36 gives 253, and index 37 gives 260, stored as 4.
        for (int i = 0; i < AT_SCRAMBLE_MIX_LEN; ++i)
            mix[i] = static_cast<unsigned char>(i * 7 + 1);
        CHILD_EXPECT(write_setting(AT_SCRAMBLE_MIX_FILE, b64(mix, sizeof mix), 0644));

        // The value the setting must produce, derived here independently:
        // variant 0 XORs each of the first 67 table bytes with the seed's
        // next-to-last byte; the key is the base64 text of seed-length bytes.
        unsigned char work[1024] = {};
        // For example, mix[0] is 1 and the seed byte at index 39 is 'e' (0x65), so work[0] becomes
        // 0x64.
        for (int i = 0; i < 67; ++i)
            work[i] = mix[i] ^ kSeed[kSeedLen - 2];
        unsigned char keytext[2048];
        EVP_EncodeBlock(keytext, work, kSeedLen);
        EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
        // 3DES takes the first 24 characters of the key text, which come from the first 18 work
        // bytes. The first 8 table bytes serve as the initialization vector, so the table affects
        // the result twice.
        EVP_EncryptInit_ex(ctx, EVP_des_ede3_cbc(), nullptr, keytext, mix);
        unsigned char ct[64];
        int n1 = 0, n2 = 0;
        EVP_EncryptUpdate(ctx, ct, &n1, reinterpret_cast<const unsigned char*>("value"), 5);
        EVP_EncryptFinal_ex(ctx, ct + n1, &n2);
        EVP_CIPHER_CTX_free(ctx);
        std::string want = b64(ct, n1 + n2);

        // The built-in table was already used in this process. A table kept from that call would
        // give the old text here.
        Scrambled custom = scramble("value", 0);
        CHILD_EXPECT(custom.rc == 0);
        CHILD_EXPECT(custom.text == want);

        // Variant 1: each of the first 67 bytes is XORed, once per seed byte
        // but the last, with the table byte XOR that seed byte.
        unsigned char work1[1024] = {};
        for (int i = 0; i < 67; ++i)
            for (int j = 0; j < kSeedLen - 1; ++j)
                work1[i] ^= mix[i] ^ kSeed[j];
        unsigned char keytext1[2048];
        EVP_EncodeBlock(keytext1, work1, kSeedLen);
        ctx = EVP_CIPHER_CTX_new();
        EVP_EncryptInit_ex(ctx, EVP_des_ede3_cbc(), nullptr, keytext1, mix);
        n1 = n2 = 0;
        EVP_EncryptUpdate(ctx, ct, &n1, reinterpret_cast<const unsigned char*>("value"), 5);
        EVP_EncryptFinal_ex(ctx, ct + n1, &n2);
        EVP_CIPHER_CTX_free(ctx);
        CHILD_EXPECT(scramble("value", 1).text == b64(ct, n1 + n2));
        CHILD_EXPECT(custom.text != builtin.text);
        CHILD_EXPECT(unscramble(custom.text, 0).text == "value");
        // Others may not write the setting: refused, nothing scrambled.
        CHILD_EXPECT(chmod(AT_SCRAMBLE_MIX_FILE, 0666) == 0);
        CHILD_EXPECT(scramble("value", 0).rc == ZELKAT_ERR_CIPHER);
        // Malformed: refused as well.
        CHILD_EXPECT(write_setting(AT_SCRAMBLE_MIX_FILE, "c2hvcnQ=\n", 0644));
        CHILD_EXPECT(scramble("value", 0).rc == ZELKAT_ERR_CIPHER);
        ERR_clear_error();
        return 0;
    }), 0);
}

// Values scrambled by earlier builds with the built-in table and seed: they
// must read back for as long as the installation keeps those defaults.
TEST(ScramblingSettings, StoredValuesOfEarlierBuildsReadBack)
{
    EXPECT_EQ(zebtest::runInPrivateMounts({"/etc"}, [] {
        CHILD_EXPECT(unscramble("R5KYV28Vcu2mFXwUYGNdIQ==\n", 0).text == "stored value");
        CHILD_EXPECT(unscramble("9wh0SgksnxjGiZnzTI2Gtw==\n", 1).text == "stored value");
        // The same input, key and vector give the same text, so this also catches a change that
        // alters both directions alike.
        CHILD_EXPECT(scramble("stored value", 0).text == "R5KYV28Vcu2mFXwUYGNdIQ==\n");
        const std::string su = "+yNTCaeP9J67gJnXnUcjug==\n";
        char* out = nullptr;
        int len = 0;
        // decsu is refused to other users, so this part has to run as superuser.
        CHILD_EXPECT(decsu(su.data(), int(su.size()), &out, &len) == 0);
        std::string plain(out, len);
        at_free(out);
        CHILD_EXPECT(plain == "stored value");
        return 0;
    }), 0);
}

TEST(ScramblingSettings, InstallationSeedFromAPrivateFile)
{
    EXPECT_EQ(zebtest::runInPrivateMounts({"/etc"}, [] {
        char* out = nullptr;
        int len = 0;
        CHILD_EXPECT(encsu("v", 1, &out, &len) == 0);
        std::string builtin(out, len);
        at_free(out);
        unsigned char seed[AT_SCRAMBLE_SEED_LEN];
        memset(seed, 0x5a, sizeof seed);
        CHILD_EXPECT(write_setting(AT_SCRAMBLE_SEED_FILE, b64(seed, sizeof seed), 0600));
        CHILD_EXPECT(encsu("v", 1, &out, &len) == 0);
        std::string custom(out, len);
        at_free(out);
        CHILD_EXPECT(custom != builtin);
        // The string is built after the call has succeeded, since && stops at a failure.
        CHILD_EXPECT(decsu(custom.data(), int(custom.size()), &out, &len) == 0 && std::string(out, len) == "v");
        at_free(out);
        // Readable by others: the seed is no longer private, so it is refused.
        CHILD_EXPECT(chmod(AT_SCRAMBLE_SEED_FILE, 0644) == 0);
        // out still holds the address just freed. Clearing it keeps that old value from being
        // mistaken for a result of the refused call.
        out = nullptr;
        CHILD_EXPECT(encsu("v", 1, &out, &len) == ZELKAT_ERR_CIPHER && out == nullptr);
        ERR_clear_error();
        return 0;
    }), 0);
}

} // namespace
