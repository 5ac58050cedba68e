// The key store on disk.
//
// Directory K = store directory + "/keystore", mode 0700, files 0600:
//   PubKeyFile.pem / PrivKeyFile.pem        own pair
//   ABPubKeyFile.pem / ABPrivKeyFile.pem    AB pair
//   RBPubKeyFile.pem / RBPrivKeyFile.pem    RB pair
//   SessionHMACKey.pem, SessionEncrKey.pem  session-ticket keys
//   KeyStore.lock                           the store's file lock
// In FIPS mode every key file name carries "F" before ".pem".
// Public key: PKCS#1 RSAPublicKey PEM ("RSA PUBLIC KEY"). Private key: the
// traditional PKCS#1 PEM form under DES-EDE3-CBC PEM encryption headers,
// with the per-user pass phrase. Session key: one PEM block ("HMAC KEY" or
// "ENCRYPTION KEY", no headers) whose body is the key scrambled by the
// per-user context encryption.
#include "keystore.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <mutex>
#include <new>
#include <string>
#include <vector>

#include <openssl/core_names.h>
#include <openssl/decoder.h>
#include <openssl/encoder.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>

#include "at_crypt.h"
#include "at_file_stamp.h"
#include "at_memory.h"
#include "at_os.h"
#include "at_os_watch.h"
#include "at_trace.h"
#include "at_utils.h"
#include "credmgr_status.h"
#include "credmgr_utils.h"

namespace {

// Indexed as [pair][half][fips]: the pair follows the KEYSTORE_PAIR_ numbers, half 0 is public and
// 1 private, and the last index is what fips() returns. kNames[1][1][1] is thus
// "ABPrivKeyFileF.pem". Reordering a row would make a store open the wrong files.
const char* const kNames[3][2][2] = {
    {{"PubKeyFile.pem", "PubKeyFileF.pem"}, {"PrivKeyFile.pem", "PrivKeyFileF.pem"}},
    {{"ABPubKeyFile.pem", "ABPubKeyFileF.pem"}, {"ABPrivKeyFile.pem", "ABPrivKeyFileF.pem"}},
    {{"RBPubKeyFile.pem", "RBPubKeyFileF.pem"}, {"RBPrivKeyFile.pem", "RBPrivKeyFileF.pem"}},
};
// Row 0 is the HMAC key and row 1 the encryption key; the second index is again fips().
// get_session_keys and set_session_keys must use the same rows, or one would not find what the
// other wrote.
const char* const kSessionNames[2][2] = {{"SessionHMACKey.pem", "SessionHMACKeyF.pem"},
                                         {"SessionEncrKey.pem", "SessionEncrKeyF.pem"}};

// Gives exactly 0 or 1, because the result is used as an array index. The null argument asks about
// OpenSSL's default library context, and the question is put afresh at each call, so file names
// follow the mode in force at that moment.
int fips()
{
    return EVP_default_properties_is_fips_enabled(nullptr) ? 1 : 0;
}

std::string keystore_dir(const zelkat_keystore_t* ks)
{
    return std::string(ks->details->u.file.details.utf8_dir_name) + "/" + KEYSTORE_DIR;
}

// The cast holds because base is the first member of zelkat_file_keystore_t, so ks must be the
// base of such a structure. decoded_of relies on the same layout.
at_tflock_t* lock_of(zelkat_keystore_t* ks)
{
    return reinterpret_cast<zelkat_file_keystore_t*>(ks)->lock;
}

// Holds the store's lock for the length of a scope, for writing or for reading. The constructor
// cannot report failure by itself, so a user must look at status() before touching the files.
class Locked {
public:
    Locked(at_tflock_t* l, bool write) : lock_(l), rc_(write ? ZELKAT_WLOCK(l) : ZELKAT_RLOCK(l))
    {
        // A lock that was not obtained must not be released by the destructor, so the pointer is
        // dropped here and only the status stays.
        if (rc_ != AT_OK)
            lock_ = nullptr;
    }
    ~Locked() { release(); }
    // Setting the pointer to null makes a second call do nothing, so the destructor may follow an
    // early release.
    void release()
    {
        if (lock_)
            ZELKAT_RELEASE(lock_);
        lock_ = nullptr;
    }
    int status() const { return rc_; }

private:
    at_tflock_t* lock_;
    int rc_;
};

// Opens a key file for reading: it must belong to the effective user and be
// unreadable by anyone else. *stamp (when given) is the opened file's.
int open_private_file(const std::string& path, FILE** out, at_file_stamp* stamp = nullptr)
{
    int fd = -1;
    // O_NOFOLLOW makes the open fail when the last part of the path is a symbolic link.
    int rc = at_os_open_r(path.c_str(), O_RDONLY | O_NOFOLLOW, &fd);
    if (rc != AT_OK)
        return rc;
    struct stat st;
    // The clock is read before the stat and before any content, so the read_at put into the stamp
    // is never later than the reading it describes.
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    // The checks are made on the open descriptor, not on the path, so the file examined is the one
    // read afterwards. Mode 0640 gives 0640 & 077 = 040 and is refused; 0600 gives 0 and passes.
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid() || (st.st_mode & 077)) {
        close(fd);
        yublog_msg(1, "Key file %s is not private to its owner; refused\n", path.c_str());
        return ZELKAT_ERR_ACCESS;
    }
    // On success the stream owns the descriptor and fclose closes both; on failure the descriptor
    // is still ours and has to be closed by hand.
    FILE* f = fdopen(fd, "r");
    if (!f) {
        close(fd);
        return ZELKAT_ERR_OPENFILE;
    }
    if (stamp) {
        *stamp = at_file_stamp::of(st);
        stamp->read_at = now;
    }
    *out = f;
    return AT_OK;
}

// O_EXCL makes the call fail when the file already exists, so a stored key is not overwritten
// through this function. Session keys, which are replaced in place, are opened differently in
// write_session_key.
int create_private_file(const std::string& path, int* fd)
{
    int rc = at_os_open2_r(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600, fd);
    // The umask can take bits away from the mode given at opening: with umask 0200 the file would
    // start as 0400. Setting the mode on the descriptor makes it exactly 0600.
    if (rc == AT_OK)
        fchmod(*fd, 0600);
    return rc;
}

// Passed to OpenSSL both when a private key is written and when it is read, so both directions get
// their pass phrase from key_cb. In this use u is null.
int pass_cb(char* buf, int size, int rwflag, void* u)
{
    return key_cb(buf, size, rwflag, u);
}

// The whole text of a key file, opened as open_private_file checks it.
int read_key_text(const std::string& path, std::string* text, at_file_stamp* stamp = nullptr)
{
    FILE* f = nullptr;
    int rc = open_private_file(path, &f, stamp);
    if (rc != AT_OK)
        return rc;
    char buf[4096];
    size_t n;
    // fread returns 0 at the end of the file and also on an error, so ferror has to be asked
    // afterwards, before fclose makes the stream unusable. Text read before an error stays in
    // *text, and the caller wipes it.
    while ((n = fread(buf, 1, sizeof buf, f)) > 0)
        text->append(buf, n);
    bool failed = ferror(f) != 0;
    // The buffer held key text, and cleansing it before return keeps that text from lingering on
    // the stack. OPENSSL_cleanse is used since a plain memset of a dying buffer may be optimised
    // away.
    OPENSSL_cleanse(buf, sizeof buf);
    fclose(f);
    if (failed) {
        CM_ERROR(0, ZELKAT_ERR_OPENFILE, "Unable to read key file");
        return ZELKAT_ERR_OPENFILE;
    }
    return AT_OK;
}

// Turns PEM text into a key, which the caller then owns. Private text goes through the PEM reader
// with the pass phrase; public text goes through the decoder interface. *out is written only on
// success.
int decode_key(const std::string& text, int private_half, EVP_PKEY** out)
{
    EVP_PKEY* key = nullptr;
    // The memory BIO reads straight from the string without copying it, so text must stay
    // unchanged until BIO_free.
    BIO* bio = BIO_new_mem_buf(text.data(), int(text.size()));
    if (bio && private_half) {
        key = PEM_read_bio_PrivateKey(bio, nullptr, pass_cb, nullptr);
    } else if (bio) {
        // The context keeps the address of key and fills it in during OSSL_DECODER_from_bio. The
        // null structure name leaves the layout of the RSA public key open instead of insisting on
        // one.
        OSSL_DECODER_CTX* dctx =
            OSSL_DECODER_CTX_new_for_pkey(&key, "PEM", nullptr, "RSA", EVP_PKEY_PUBLIC_KEY, nullptr, nullptr);
        if (!dctx || !OSSL_DECODER_from_bio(dctx, bio))
            key = nullptr;
        OSSL_DECODER_CTX_free(dctx);
    }
    BIO_free(bio);
    // OpenSSL's error queue belongs to the thread. Leftovers from a failed decode could be taken
    // for the failure of some later, unrelated call.
    ERR_clear_error();
    if (!key) {
        int status = private_half ? CM_E_PRIVKEY : CM_E_PUBKEY;
        CM_ERROR(0, status, private_half ? "Unable to read priv key" : "Unable to read pub key");
        return status;
    }
    *out = key;
    return AT_OK;
}

// Overwrites the characters before clearing, since clear() alone only resets the length. The empty
// case is skipped because there is no first character to take the address of.
void wipe(std::string* s)
{
    if (!s->empty())
        OPENSSL_cleanse(&(*s)[0], s->size());
    s->clear();
}

// Decoding a key file costs far more than reading it, so each handle keeps
// the keys it decoded with the exact file text: a key is decoded again only
// when its file's content (or the file named) changed. A file whose settled
// stamp is unchanged is not even read again.
struct DecodedKeys {
    // key is a reference owned by the cache, and a null key marks the entry as empty whatever path
    // says. text is what the key was decoded from, and stamp describes the file at that reading.
    struct Entry {
        std::string path, text;
        EVP_PKEY* key = nullptr;
        at_file_stamp stamp;
    };
    // Guards entries between threads, which may share the store's read lock. paths is filled in
    // the constructor and not changed here afterwards, so it is read without this mutex.
    std::mutex lock;
    Entry entries[3][2];
    // Each pair's file names, public then private, without and with FIPS:
    // built with the store, whose directory stays, and not per connection.
    std::string paths[3][2][2];

    // For example, paths[0][1][0] becomes dir + "/PrivKeyFile.pem". Both FIPS variants are built
    // so that a change of mode only selects another string.
    explicit DecodedKeys(const std::string& dir)
    {
        for (int pair = 0; pair < 3; ++pair)
            for (int half = 0; half < 2; ++half)
                for (int f = 0; f < 2; ++f)
                    paths[pair][half][f] = dir + "/" + kNames[pair][half][f];
    }

    // Empties both halves of a pair. Keys already handed to callers stay valid, since each of them
    // holds its own reference and only the cache's reference is dropped here.
    void forget(int pair)
    {
        std::lock_guard<std::mutex> g(lock);
        for (Entry& e : entries[pair]) {
            EVP_PKEY_free(e.key);
            e.key = nullptr;
            wipe(&e.text);
            e.stamp = at_file_stamp();
        }
    }
    ~DecodedKeys()
    {
        for (int pair = 0; pair < 3; ++pair)
            forget(pair);
    }
};

// Null when the cache could not be allocated at initialisation; users must then read and decode
// the files directly.
DecodedKeys* decoded_of(zelkat_keystore_t* ks)
{
    return static_cast<DecodedKeys*>(reinterpret_cast<zelkat_file_keystore_t*>(ks)->decoded);
}

// The kept key of an unchanged file whose last change is settled; the file
// is still the effective user's own (it was private when it was read).
bool kept_key(DecodedKeys* cache, const std::string& path, int pair, int private_half, EVP_PKEY** out)
{
    at_stat_t st;
    if (at_os_watched_stat_i(path.c_str(), 0, &st) != AT_OK || st.st_uid != geteuid())
        return false;
    std::lock_guard<std::mutex> g(cache->lock);
    DecodedKeys::Entry& e = cache->entries[pair][private_half ? 1 : 0];
    // The path is compared because the same entry serves the FIPS and the ordinary file name. The
    // reference is taken last, after the other tests, so a miss leaves the count alone; on a hit
    // the caller owns that reference and frees it.
    if (!e.key || e.path != path || !e.stamp.settled() || !e.stamp.matches(st) || EVP_PKEY_up_ref(e.key) != 1)
        return false;
    *out = e.key;
    return true;
}

// The key of a file; the caller frees it. Called under the store's lock.
int read_key_file(zelkat_keystore_t* ks, const std::string& path, int pair, int private_half, EVP_PKEY** out)
{
    DecodedKeys* cache = decoded_of(ks);
    // The stamps are tried first; only on a miss is the file read, and only if its text differs
    // from the kept text is it decoded.
    if (cache && kept_key(cache, path, pair, private_half, out))
        return AT_OK;
    std::string text;
    at_file_stamp stamp;
    int rc = read_key_text(path, &text, &stamp);
    if (rc != AT_OK) {
        wipe(&text);
        return rc;
    }
    if (cache) {
        std::lock_guard<std::mutex> g(cache->lock);
        DecodedKeys::Entry& e = cache->entries[pair][private_half ? 1 : 0];
        // The file was touched or its stamp was not settled, yet the text is the same, so the
        // decoded key still fits. Renewing the stamp lets kept_key answer later requests without
        // reading.
        if (e.key && e.path == path && e.text == text && EVP_PKEY_up_ref(e.key) == 1) {
            e.stamp = stamp;
            wipe(&text);
            *out = e.key;
            return AT_OK;
        }
    }
    EVP_PKEY* key = nullptr;
    // Decoding runs without the cache mutex, so other threads can use their entries meanwhile. Two
    // threads may decode the same file; the one that finishes last replaces and frees the other's
    // cached key.
    rc = decode_key(text, private_half, &key);
    // A decoded key has one reference and the cache needs a second: one stays in the entry, one
    // goes to the caller. If the second cannot be taken, the key is still returned, just not kept.
    if (rc == AT_OK && cache && EVP_PKEY_up_ref(key) == 1) {
        std::lock_guard<std::mutex> g(cache->lock);
        DecodedKeys::Entry& e = cache->entries[pair][private_half ? 1 : 0];
        EVP_PKEY_free(e.key);
        wipe(&e.text);
        e.key = key;
        e.path = path;
        // The swap avoids another copy of the key text. What text holds afterwards is the old,
        // already wiped string, so the wipe below covers both outcomes.
        e.text.swap(text);
        e.stamp = stamp;
    }
    wipe(&text);
    if (rc == AT_OK)
        *out = key;
    return rc;
}

// For an RSA key "type-specific" selects the PKCS#1 layout of the key files. RSA_to_at_string_t
// writes a different form, SubjectPublicKeyInfo, so the two texts are not interchangeable.
bool write_public(BIO* bio, EVP_PKEY* key)
{
    OSSL_ENCODER_CTX* ectx =
        OSSL_ENCODER_CTX_new_for_pkey(key, EVP_PKEY_PUBLIC_KEY, "PEM", "type-specific", nullptr);
    bool ok = ectx && OSSL_ENCODER_to_bio(ectx, bio) == 1;
    OSSL_ENCODER_CTX_free(ectx);
    return ok;
}

// Creates the file and writes one half of the key into it. A failure after creation leaves a
// partial file behind, which make_pair removes.
int write_key_file(const std::string& path, EVP_PKEY* key, int private_half)
{
    int fd = -1;
    int rc = create_private_file(path, &fd);
    if (rc != AT_OK)
        return rc;
    // BIO_CLOSE hands the descriptor to the BIO, so BIO_free closes it. Only when no BIO was made
    // does close(fd) below apply; doing both would close a descriptor twice.
    BIO* bio = BIO_new_fd(fd, BIO_CLOSE);
    bool ok = bio && (private_half ? PEM_write_bio_PrivateKey_traditional(bio, key, EVP_des_ede3_cbc(), nullptr, 0,
                                                                          pass_cb, nullptr) == 1
                                   : write_public(bio, key));
    // The flush must come before fsync, so that fsync sees all the bytes, and both before
    // BIO_free, which closes the descriptor. A key counts as written only once fsync has
    // succeeded.
    ok = ok && BIO_flush(bio) == 1 && fsync(fd) == 0;
    if (bio)
        BIO_free(bio);
    else
        close(fd);
    ERR_clear_error();
    if (!ok) {
        int status = private_half ? CM_E_PRIVKEY : CM_E_PUBKEY;
        CM_ERROR(0, status, private_half ? "Unable to write priv key" : "Unable to write pub key");
        return status;
    }
    return AT_OK;
}

void remove_pair(const std::string& pub, const std::string& priv)
{
    // A missing file is no error here, because make_pair may have failed before the second file
    // was created.
    for (const std::string& p : {pub, priv})
        if (unlink(p.c_str()) != 0 && errno != ENOENT)
            yublog_msg(1, "Failed to remove file %s in %s(%d)\n", p.c_str(), __FILE__, __LINE__);
}

// Generates a pair and stores both halves. It must run under the store's write lock, as in
// get_key_once. On success the caller owns *key; on failure *key is null and neither file is meant
// to remain.
int make_pair(const std::string& pub, const std::string& priv, EVP_PKEY** key)
{
    *key = EVP_RSA_gen(KEYSTORE_RSA_BITS);
    if (!*key) {
        ERR_clear_error();
        yublog_msg(1, "Failed to generate the RSA key %s(%d)\n", __FILE__, __LINE__);
        CM_ERROR(0, CM_E_KEYGEN, "Failed to generate RSA Key");
        return CM_E_KEYGEN;
    }
    int rc = write_key_file(pub, *key, 0);
    if (rc == AT_OK)
        rc = write_key_file(priv, *key, 1);
    if (rc != AT_OK) {
        // This also removes a private file left from earlier, over which O_EXCL made the write
        // fail, so that a later request can create the pair afresh.
        remove_pair(pub, priv);
        EVP_PKEY_free(*key);
        *key = nullptr;
    }
    return rc;
}

// A copy holding only the asked half.
int key_half(EVP_PKEY* key, int private_half, EVP_PKEY** out)
{
    if (private_half) {
        *out = EVP_PKEY_dup(key);
    } else {
        // Encoding the public part to DER and decoding it again yields a key without the private
        // numbers, which a plain duplicate would carry along. d2i_PUBKEY advances p, so der is
        // kept apart for freeing.
        unsigned char* der = nullptr;
        int n = i2d_PUBKEY(key, &der);
        const unsigned char* p = der;
        *out = n > 0 ? d2i_PUBKEY(nullptr, &p, n) : nullptr;
        OPENSSL_free(der);
    }
    ERR_clear_error();
    if (!*out) {
        CM_ERROR(0, ZELKAT_ERR_NOMEM, private_half ? "Unable to dup RSA priv key" : "Unable to dup RSA pub key");
        return ZELKAT_ERR_NOMEM;
    }
    return AT_OK;
}

// The common gate for calls on a store: method, details and lock must all be there. A finalised
// store fails it, since finalising sets method to null.
int check(zelkat_keystore_t* ks)
{
    if (!ks || !ks->method) {
        CM_ERROR(0, ZELKAT_ERR_INVALIDARG, "keystore or keystore->method null");
        return ZELKAT_ERR_INVALIDARG;
    }
    if (!store_details_valid(ks->details) || !lock_of(ks)) {
        CM_ERROR(0, ZELKAT_ERR_INVALIDARG, "arg keystore invalid");
        return ZELKAT_ERR_INVALIDARG;
    }
    return AT_OK;
}

// The slots of the method table take no pair or half, so each getter is a small function with both
// fixed. get_key does the work, and the getter only adds a trace entry on failure.
#define KEY_GETTER(fn, pair, half)                            \
    int fn(zelkat_keystore_t* ks, EVP_PKEY** out)             \
    {                                                         \
        int rc = get_key(ks, out, pair, half);                \
        if (rc != AT_OK)                                      \
            CM_ERROR(0, rc, "get_key failed");                \
        return rc;                                            \
    }

KEY_GETTER(get_privkey, KEYSTORE_PAIR_OWN, 1)
KEY_GETTER(get_pubkey, KEYSTORE_PAIR_OWN, 0)
KEY_GETTER(get_AB_privkey, KEYSTORE_PAIR_AB, 1)
KEY_GETTER(get_AB_pubkey, KEYSTORE_PAIR_AB, 0)
KEY_GETTER(get_RB_privkey, KEYSTORE_PAIR_RB, 1)

int write_session_key(const std::string& path, const char* label, const unsigned char* key, int len)
{
    char* text = nullptr;
    int text_len = 0;
    // The encrypted result is base64 text and so can serve directly as the PEM body;
    // read_session_key relies on this when it encodes the decoded body again.
    int rc = encryptInContext(EVP_aes_256_cbc(), key, len, &text, &text_len);
    if (rc != AT_OK)
        return rc;
    std::string block = std::string("-----BEGIN ") + label + "-----\n" + std::string(text, size_t(text_len));
    // The END line must start on a line of its own, whether or not the encrypted text came with a
    // final newline.
    if (block.back() != '\n')
        block += '\n';
    block += std::string("-----END ") + label + "-----\n";
    at_free(text);
    int fd = -1;
    // O_TRUNC replaces an existing key in place. The mode argument counts only for a newly created
    // file, so the fchmod below also brings an older file to 0600.
    rc = at_os_open2_r(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, 0600, &fd);
    if (rc == AT_OK) {
        fchmod(fd, 0600);
        rc = at_os_write_all(fd, block.data(), block.size()) == 0 && fsync(fd) == 0 ? AT_OK : -1;
        close(fd);
    }
    return rc;
}

int read_session_key(const std::string& path, unsigned char* out, int len, const char* read_text,
                     const char* bad_text)
{
    FILE* f = nullptr;
    int rc = open_private_file(path, &f);
    if (rc != AT_OK) {
        CM_ERROR(0, CM_E_KEYFILE, read_text);
        return CM_E_KEYFILE;
    }
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long data_len = 0;
    int ok = PEM_read(f, &name, &header, &data, &data_len);
    fclose(f);
    ERR_clear_error();
    char* b64 = nullptr;
    int b64_len = 0;
    char* plain = nullptr;
    int plain_len = 0;
    // PEM_read has already turned the body into bytes, while decryptInContext takes base64 text,
    // hence the encoding step in between. The conditions run left to right, so each works on the
    // result of the one before.
    if (!ok || b64_encode(data, int(data_len), &b64, &b64_len) != AT_OK ||
        decryptInContext(EVP_aes_256_cbc(), b64, b64_len, &plain, &plain_len) != AT_OK) {
        rc = CM_E_KEYFILE;
        CM_ERROR(0, rc, read_text);
    } else if (plain_len != len) {
        rc = CM_E_BAD_KEY;
        CM_ERROR(0, rc, bad_text);
    } else {
        memcpy(out, plain, size_t(len));
        rc = AT_OK;
    }
    if (plain) {
        OPENSSL_cleanse(plain, size_t(plain_len));
        at_free(plain);
    }
    at_free(b64);
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
    return rc;
}

bool session_args_valid(const unsigned char* hmac, int hmac_len, const unsigned char* enc, int enc_len)
{
    return hmac && enc && hmac_len > 0 && enc_len > 0;
}

int get_session_keys(zelkat_keystore_t* ks, unsigned char* hmac, int hmac_len, unsigned char* enc, int enc_len)
{
    if (check(ks) != AT_OK || !session_args_valid(hmac, hmac_len, enc, enc_len)) {
        CM_ERROR(0, ZELKAT_ERR_INVALIDARG, "");
        return ZELKAT_ERR_INVALIDARG;
    }
    const std::string k = keystore_dir(ks);
    const std::string hpath = k + "/" + kSessionNames[0][fips()];
    const std::string epath = k + "/" + kSessionNames[1][fips()];
    Locked lock(lock_of(ks), false);
    if (lock.status() != AT_OK)
        return lock.status();
    // Both files are looked up before either is read, so a missing one is reported with the status
    // of the stat itself rather than as CM_E_KEYFILE, and before hmac is filled.
    at_stat_t st;
    int rc = at_os_stat_i(hpath.c_str(), &st);
    if (rc == AT_OK)
        rc = at_os_stat_i(epath.c_str(), &st);
    if (rc != AT_OK)
        return rc;
    rc = read_session_key(hpath, hmac, hmac_len, "Unable to read hamc key", "bad hmac key");
    if (rc == AT_OK)
        rc = read_session_key(epath, enc, enc_len, "Unable to read encryption key", "bad encryption key");
    return rc;
}

// Despite the name, hmac and enc are outputs: new random keys are put into the caller's buffers
// and then stored. After a failure the buffers may hold keys that are not on disk, so the status
// must be checked before using them.
int set_session_keys(zelkat_keystore_t* ks, unsigned char* hmac, int hmac_len, unsigned char* enc, int enc_len)
{
    if (check(ks) != AT_OK || !session_args_valid(hmac, hmac_len, enc, enc_len)) {
        CM_ERROR(0, ZELKAT_ERR_INVALIDARG, "");
        return ZELKAT_ERR_INVALIDARG;
    }
    const std::string k = keystore_dir(ks);
    const std::string hpath = k + "/" + kSessionNames[0][fips()];
    const std::string epath = k + "/" + kSessionNames[1][fips()];
    if (RAND_bytes(hmac, hmac_len) != 1 || RAND_bytes(enc, enc_len) != 1) {
        CM_ERROR(0, CM_E_RANDOM, "");
        return CM_E_RANDOM;
    }
    // Random bytes are drawn before the lock to keep it short. One write lock spans both files, so
    // a reader holding the read lock cannot come in between the two writes.
    Locked lock(lock_of(ks), true);
    if (lock.status() != AT_OK)
        return lock.status();
    if (write_session_key(hpath, "HMAC KEY", hmac, hmac_len) != AT_OK) {
        CM_ERROR(0, CM_E_KEYFILE, "Unable to write hamc key");
        return CM_E_KEYFILE;
    }
    if (write_session_key(epath, "ENCRYPTION KEY", enc, enc_len) != AT_OK) {
        CM_ERROR(0, CM_E_KEYFILE, "Unable to write encryption key");
        return CM_E_KEYFILE;
    }
    return AT_OK;
}

int base_finalize(zelkat_keystore_t* ks)
{
    return zelkat_keystore_t_finalize(nullptr, ks);
}

int file_finalize(zelkat_keystore_t* ks)
{
    return zelkat_file_keystore_t_finalize(nullptr, ks);
}

zelkat_keystore_method_t base_method()
{
    zelkat_keystore_method_t m{};
    m.finalize = base_finalize;
    return m;
}

const zelkat_keystore_method_t kBaseMethod = base_method();

// Filled by position, so the order must follow zelkat_keystore_method_t; the nulls stand for
// slot3, slot4, slot8, slot11 and slot12. The RB public key has no slot and is reached through
// get_key.
const zelkat_keystore_method_t keystore_file_method = {
    file_finalize, get_privkey, get_pubkey, nullptr, nullptr, get_AB_privkey, get_AB_pubkey, get_RB_privkey,
    nullptr, get_session_keys, set_session_keys, nullptr, nullptr,
};

} // namespace

extern "C" {

// The result points to static text and is not to be freed. Any nonzero private_half means private;
// a pair outside 0 to 2 gives null.
const char* keystore_file_name(int pair, int private_half)
{
    if (pair < 0 || pair > 2)
        return nullptr;
    return kNames[pair][private_half ? 1 : 0][fips()];
}

} // extern "C"

namespace {

int get_key_once(zelkat_keystore_t* ks, EVP_PKEY** out, int pair, int private_half)
{
    int rc;
    DecodedKeys* cache = decoded_of(ks);
    std::string built[2];
    // Only a store without a cache builds its paths at each call. get_key has already checked the
    // range of pair, so keystore_file_name does not return null here.
    if (!cache) {
        const std::string k = keystore_dir(ks);
        built[0] = k + "/" + keystore_file_name(pair, 0);
        built[1] = k + "/" + keystore_file_name(pair, 1);
    }
    const int f = fips();
    const std::string& pub = cache ? cache->paths[pair][0][f] : built[0];
    const std::string& priv = cache ? cache->paths[pair][1][f] : built[1];
    const std::string& want = private_half ? priv : pub;
    // A pair in place whose asked file is unchanged since its settled read
    // is what the locked read below would return: it is served without
    // taking the store's lock, which every connection would otherwise take.
    at_stat_t pub_st;
    if (cache && at_os_watched_stat_i(pub.c_str(), 1, &pub_st) == AT_OK &&
        kept_key(cache, want, pair, private_half, out))
        return AT_OK;
    // The first round looks under the read lock, the second under the write lock. The lock object
    // lives inside the loop body, so continue releases the read lock before the write lock is
    // asked for; the file is then looked up again because another process may have made the pair
    // in between.
    for (int attempt = 0; attempt < 2; ++attempt) {
        Locked lock(lock_of(ks), attempt == 1);
        if (lock.status() != AT_OK)
            return lock.status();
        at_stat_t st;
        rc = at_os_stat_i(pub.c_str(), &st);
        // The public file stands for the whole pair: if it exists, the asked half is read and
        // nothing is generated, even if that reading fails.
        if (rc == AT_OK)
            return read_key_file(ks, want, pair, private_half, out);
        // Only a file known to be absent may lead to a new pair. Any other failure of the stat
        // ends here, since generating then could replace keys that still exist.
        if (rc != ZELKAT_ERR_NOTFOUND) {
            yublog_msg(1, "stat of pub key failed in %s(%d). Errno : %d\n", __FILE__, __LINE__, errno);
            CM_ERROR(0, CM_E_PUBKEY, "PUB Key stat failed");
            return CM_E_PUBKEY;
        }
        if (attempt == 0)
            continue;   // look again under the write lock: one process makes the pair
        // Cached keys of this pair came from files that are gone and must not be served beside the
        // new pair.
        if (DecodedKeys* cache = decoded_of(ks))
            cache->forget(pair);
        EVP_PKEY* key = nullptr;
        if ((rc = make_pair(pub, priv, &key)) != AT_OK)
            return rc;
        // The caller gets its half from the key in memory. Nothing is cached at this point; the
        // next request reads the new files and fills the entry.
        rc = key_half(key, private_half, out);
        EVP_PKEY_free(key);
        return rc;
    }
    return rc;
}

} // namespace

extern "C" {

int get_key(zelkat_keystore_t* ks, EVP_PKEY** out, int pair, int private_half)
{
    int rc = check(ks);
    if (rc != AT_OK)
        return rc;
    if (!out || pair < 0 || pair > 2) {
        CM_ERROR(0, ZELKAT_ERR_INVALIDARG, "rsa NULL");
        return ZELKAT_ERR_INVALIDARG;
    }
    *out = nullptr;
    // Making a pair holds the write lock longer than a lock waits; another
    // process asking meanwhile waits for that pair instead of failing.
    for (int tries = 0;; ++tries) {
        rc = get_key_once(ks, out, pair, private_half);
        // Only the two lock failures are retried. tries runs from 0 to 150, so the last lock
        // failure is returned after 151 calls, while any other status returns at once.
        if ((rc != ZELKAT_ERR_LOCKBUSY && rc != ZELKAT_ERR_LOCK) || tries >= 150)
            return rc;
        ERR_clear_error();
    }
}

} // extern "C"

namespace {

// The text of the last public keys written: a logon sends the same key each
// time and encoding it is dear. Each entry holds a reference to its key, so
// the address cannot come back as another key while it is kept.
struct KeyTexts {
    struct Entry {
        EVP_PKEY* key;
        std::string text;
    };
    std::mutex lock;
    std::vector<Entry> entries;   // most recent last
    bool registered = false;

    void clear()
    {
        std::lock_guard<std::mutex> g(lock);
        for (Entry& e : entries)
            EVP_PKEY_free(e.key);
        entries.clear();
    }
};

KeyTexts* g_key_texts = nullptr;

// Null once the library is being unloaded: nothing is kept any more.
KeyTexts* key_texts()
{
    // The static initialiser runs once, even with several threads. After free_key_texts has set
    // g_key_texts to null, made is still initialised, so no new cache is created and callers see
    // null.
    static KeyTexts* made = g_key_texts = new KeyTexts();
    (void)made;
    return g_key_texts;
}

// Before libcrypto's own exit clean-up: a handler registered later runs
// first.
void drop_key_texts()
{
    if (g_key_texts)
        g_key_texts->clear();
}

// At exit the keys went already (drop_key_texts, before libcrypto's clean-up);
// a library unloaded earlier frees them here, libcrypto still being there.
__attribute__((destructor)) void free_key_texts()
{
    if (g_key_texts)
        g_key_texts->clear();
    delete g_key_texts;
    g_key_texts = nullptr;
}

// Keys are compared by address only. An equal key at another address is a miss and is simply
// encoded again.
bool cached_key_text(const EVP_PKEY* key, std::string* out)
{
    KeyTexts* texts = key_texts();
    if (!texts)
        return false;
    KeyTexts& t = *texts;
    std::lock_guard<std::mutex> g(t.lock);
    for (const KeyTexts::Entry& e : t.entries)
        if (e.key == key) {
            *out = e.text;
            return true;
        }
    return false;
}

void keep_key_text(EVP_PKEY* key, const std::string& text)
{
    KeyTexts* texts = key_texts();
    if (!texts)
        return;
    KeyTexts& t = *texts;
    std::lock_guard<std::mutex> g(t.lock);
    // Registration waits for the first key to be kept, because libcrypto is in use by then and its
    // own exit handler is in place. If atexit fails, nothing is kept, and the next call tries
    // again.
    if (!t.registered && !(t.registered = atexit(drop_key_texts) == 0))
        return;
    if (EVP_PKEY_up_ref(key) != 1)
        return;
    // At most four keys are kept; a fifth pushes out the one inserted first. A hit does not move
    // an entry, so the order is that of insertion, not of last use.
    if (t.entries.size() >= 4) {
        EVP_PKEY_free(t.entries.front().key);
        t.entries.erase(t.entries.begin());
    }
    t.entries.push_back(KeyTexts::Entry{key, text});
}

} // namespace

extern "C" {

int RSA_to_at_string_t(const EVP_PKEY* key, at_string_t* out)
{
    if (!out) {
        CM_ERROR(0, ZELKAT_ERR_INVALIDARG, "str_rsa NULL");
        return ZELKAT_ERR_INVALIDARG;
    }
    if (!key) {
        CM_ERROR(0, ZELKAT_ERR_INVALIDARG, "rsa NULL");
        return ZELKAT_ERR_INVALIDARG;
    }
    std::string text;
    if (!cached_key_text(key, &text)) {
        BIO* bio = BIO_new(BIO_s_mem());
        if (!bio || !PEM_write_bio_PUBKEY(bio, const_cast<EVP_PKEY*>(key))) {
            BIO_free(bio);
            CM_ERROR(0, CM_E_PUBKEY, "Unable to bio write RSA pub key");
            return CM_E_PUBKEY;
        }
        // The data still belongs to the BIO, so it has to be copied into text before BIO_free.
        char* data = nullptr;
        long len = BIO_get_mem_data(bio, &data);
        text.assign(data, size_t(len));
        BIO_free(bio);
        keep_key_text(const_cast<EVP_PKEY*>(key), text);
    }
    // The old value of out is released first, so out must be an initialised string. By now the
    // encoding has succeeded; an encoding failure leaves out as it was.
    at_strfini(out);
    return at_strninit(out, text.data(), text.size());
}

const zelkat_keystore_method_t* get_zelkat_keystore_t_method(void)
{
    return &kBaseMethod;
}

const zelkat_keystore_method_t* get_zelkat_file_keystore_t_method(void)
{
    return &keystore_file_method;
}

int zelkat_keystore_t_initialize(void*, zelkat_keystore_t* ks, const zelkat_store_details_t* details)
{
    if (!ks || !store_details_valid(details)) {
        CM_ERROR(0, ZELKAT_ERR_INVALIDARG, "keystore, or store_details NULL or it's fields incorrect");
        return ZELKAT_ERR_INVALIDARG;
    }
    // The store keeps its own copy of the details, released in zelkat_keystore_t_finalize, so the
    // caller's structure may go away after this call.
    if (dup_store_details(details, &ks->details) != AT_OK) {
        CM_ERROR(0, ZELKAT_ERR_NOMEM, "Unable to dup store_details");
        return ZELKAT_ERR_NOMEM;
    }
    ks->method = &kBaseMethod;
    return AT_OK;
}

// Builds on the base initialiser, then puts in the file method table, the directory, the lock and
// the cache. A late failure leaves the earlier parts in place, so the caller must finalise, as
// file_keystore_new does.
int zelkat_file_keystore_t_initialize(void* reserved, zelkat_file_keystore_t* ks,
                                      const zelkat_store_details_t* details)
{
    int rc = zelkat_keystore_t_initialize(reserved, ks ? &ks->base : nullptr, details);
    if (rc != AT_OK)
        return rc;
    ks->base.method = &keystore_file_method;
    const std::string k = keystore_dir(&ks->base);
    create_path_args_t args{{const_cast<char*>(k.c_str()), unsigned(k.size())}, 0700};
    if ((rc = create_path_with_mode(&args)) != AT_OK) {
        CM_ERROR(0, rc, "Unable to create key store directory str");
        return rc;
    }
    const std::string lock = k + "/" + KEYSTORE_LOCK_FILE;
    ks->lock = at_tflock_new(0, "KeyStore", lock.c_str());
    if (!ks->lock) {
        CM_ERROR(0, ZELKAT_ERR_NOMEM, "Unable to alloc store tflock");
        return ZELKAT_ERR_NOMEM;
    }
    // The cache only saves work, so running out of memory for it does not fail the initialisation;
    // an exception must not leave this C function for that reason.
    try {
        ks->decoded = new DecodedKeys(k);
    } catch (const std::bad_alloc&) {
        ks->decoded = nullptr;   // keys are then decoded at every read
    }
    return AT_OK;
}

int zelkat_keystore_t_finalize(void*, zelkat_keystore_t* ks)
{
    if (!ks) {
        CM_ERROR(0, ZELKAT_ERR_INVALIDARG, "keystore NULL");
        return ZELKAT_ERR_INVALIDARG;
    }
    at_free(ks->details);
    ks->details = nullptr;
    ks->method = nullptr;
    return AT_OK;
}

// Releases the lock object and the cache, then lets the base release the details. The structure
// itself is left to the caller. Resetting the pointers keeps a second call from releasing them
// again.
int zelkat_file_keystore_t_finalize(void* reserved, zelkat_keystore_t* ks)
{
    if (!ks) {
        CM_ERROR(0, ZELKAT_ERR_INVALIDARG, "keystore NULL");
        return ZELKAT_ERR_INVALIDARG;
    }
    auto* fk = reinterpret_cast<zelkat_file_keystore_t*>(ks);
    if (fk->lock) {
        lock_delete(reinterpret_cast<zelkat_lock_t*>(fk->lock));
        fk->lock = nullptr;
    }
    delete decoded_of(ks);
    fk->decoded = nullptr;
    zelkat_keystore_t_finalize(reserved, ks);
    return AT_OK;
}

zelkat_keystore_t* file_keystore_new(void* reserved, const zelkat_store_details_t* details)
{
    // The memory must start zeroed: if initialisation stops early, the finaliser looks at lock and
    // decoded and has to find null for whatever was not yet created.
    auto* fk = static_cast<zelkat_file_keystore_t*>(at_calloc(sizeof(zelkat_file_keystore_t), nullptr));
    if (!fk) {
        CM_ERROR(0, ZELKAT_ERR_NOMEM, "Unable to alloc zelkat_file_keystore_t");
        return nullptr;
    }
    if (zelkat_file_keystore_t_initialize(reserved, fk, details) != AT_OK) {
        zelkat_file_keystore_t_finalize(reserved, &fk->base);
        at_free(fk);
        CM_ERROR(0, ZELKAT_ERR_NOMEM, "zelkat_file_keystore_t initialize failed");
        return nullptr;
    }
    return &fk->base;
}

zelkat_keystore_t* keystore_new(void* reserved, const zelkat_store_details_t* details)
{
    return file_keystore_new(reserved, details);
}

void keystore_free(zelkat_keystore_t* ks)
{
    if (!ks)
        return;
    // Finalising goes through the table, so a file store also gives up its lock and cache. at_free
    // then gets the address of the original block, because base is its first member.
    if (ks->method && ks->method->finalize)
        ks->method->finalize(ks);
    at_free(ks);
}

} // extern "C"
