// The connection information: snapshot of a live connection, record
// protection (MAC-then-encrypt with AES-CBC, the IV chained in TLS 1.0 and
// explicit per record from TLS 1.1; AES-GCM in TLS 1.2), the TLS record
// framing and the application read and write over either framing.
#include "conninfo.h"

#include <errno.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/hmac.h>
#include <openssl/kdf.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>

#include "at_error.h"
#include "at_memory.h"
#include "at_trace.h"
#include "sslcomm_status.h"
#include "ssltap.h"

namespace {

int put(int func, int status, const char* text)
{
    at_error_put(AT_ERRMOD_SSL, func, status, "conninfo.c", __LINE__, text);
    return status;
}

// Adds one to a big-endian 8-byte counter: the carry moves left only while a byte wraps to zero,
// so 00..00 ff becomes 00..01 00. It serves the record sequence numbers and the explicit AES-GCM
// nonce alike.
void seq_increment(unsigned char seq[8])
{
    for (int i = 7; i >= 0; --i)
        if (++seq[i] != 0)
            break;
}

// TLS record framing: 5-byte header, then the protected bytes.
struct tls_wpkt_t {
    unsigned char record[5 + CONNINFO_MAX_CIPHER];
    // The record is built once and may go out over several calls; written is how much of to_write
    // the socket has taken, and app_len is what the caller is told once the whole record is out.
    int to_write;
    int written;
    int app_len;
};

struct tls_rpkt_t {
    unsigned char record[5 + CONNINFO_MAX_CIPHER];
    // header_read and body_read let a read that ran into a retry go on where it stopped, without
    // losing bytes already taken from the socket.
    int header_read;
    int body_len;
    int body_read;
    const unsigned char* app;   // inside record after unprotecting
    int app_len;
};

constexpr int kGcmSalt = 4;       // implicit part of the AES-GCM nonce
constexpr int kGcmExplicit = 8;   // carried in each record
constexpr int kGcmTag = 16;

// The key block: client MAC, server MAC, client key, server key, client IV,
// server IV. TLS 1.2 derives it with the suite's own PRF digest.
bool derive_key_block(SSL* ssl, const char* prf_md, unsigned char* out, size_t out_len)
{
    unsigned char master[48];
    size_t mlen = SSL_SESSION_get_master_key(SSL_get_session(ssl), master, sizeof master);
    // The seed is 77 bytes: the label at 0, the server random at 13 and the client random at 45.
    // Key expansion wants the server random first; swapped, the keys would not match the peer's.
    unsigned char seed[13 + 64];
    memcpy(seed, "key expansion", 13);
    SSL_get_server_random(ssl, seed + 13, 32);
    SSL_get_client_random(ssl, seed + 45, 32);
    bool ok = false;
    EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "TLS1-PRF", nullptr);
    EVP_KDF_CTX* kctx = kdf ? EVP_KDF_CTX_new(kdf) : nullptr;
    if (kctx && mlen) {
        OSSL_PARAM params[] = {
            OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, const_cast<char*>(prf_md), 0),
            OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SECRET, master, mlen),
            OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SEED, seed, sizeof seed), OSSL_PARAM_END};
        ok = EVP_KDF_derive(kctx, out, out_len, params) == 1;
    }
    EVP_KDF_CTX_free(kctx);
    EVP_KDF_free(kdf);
    OPENSSL_cleanse(master, sizeof master);
    return ok;
}

// The PRF digest: MD5-SHA1 before TLS 1.2; from then on SHA-256 unless the
// suite names SHA-384.
const char* prf_digest(int version, const SSL_CIPHER* suite)
{
    if (version < TLS1_2_VERSION)
        return "MD5-SHA1";
    const EVP_MD* md = SSL_CIPHER_get_handshake_digest(suite);
    return md && EVP_MD_get_type(md) == NID_sha384 ? "SHA384" : "SHA256";
}

bool is_gcm(const conninfo_cipher_t* c)
{
    return c && c->cipher && EVP_CIPHER_get_mode(c->cipher) == EVP_CIPH_GCM_MODE;
}

bool explicit_iv(const zelkat_conn_info_t* info)
{
    return info->version >= TLS1_1_VERSION;
}

void put_be16(unsigned char* at, int v)
{
    at[0] = static_cast<unsigned char>(v >> 8);
    at[1] = static_cast<unsigned char>(v);
}

// The ciphers a handed-over connection can go on with: AES-CBC in every
// version, AES-GCM in TLS 1.2, or none.
bool supported_cipher(int nid, int version)
{
    // NID_undef is what a suite without encryption reports; such a connection goes on with its MAC
    // alone. AES-GCM suites do not exist before TLS 1.2, hence the version test.
    switch (nid) {
    case NID_undef:
    case NID_aes_128_cbc:
    case NID_aes_256_cbc:
        return true;
    case NID_aes_128_gcm:
    case NID_aes_256_gcm:
        return version == TLS1_2_VERSION;
    default:
        return false;
    }
}

conninfo_cipher_t* new_cipher_ctx(zelkat_conn_info_t* info, const EVP_CIPHER* cipher, int enc,
                                  const unsigned char* key, const unsigned char* oiv, const unsigned char* iv)
{
    auto* c = static_cast<conninfo_cipher_t*>(at_calloc(sizeof(conninfo_cipher_t), info));
    if (!c)
        return nullptr;
    c->cipher = cipher;
    c->block_mask = EVP_CIPHER_get_block_size(cipher) - 1;
    c->encrypt = enc;
    c->flags = long(EVP_CIPHER_get_flags(cipher));
    c->key_len = EVP_CIPHER_get_key_length(cipher);
    c->cipher_data_len = c->key_len;
    // snapshot_keys has already checked the key length against CONNINFO_MAX_KEY. Both IV arguments
    // must be 16 bytes long even when fewer are in use, as with the 4-byte AES-GCM salt.
    memcpy(c->cipher_data, key, size_t(c->key_len));
    memcpy(c->oiv, oiv, 16);
    memcpy(c->iv, iv, 16);
    return c;
}

// Has to run again whenever mode changes, as conninfo_send and conninfo_recv reach the framing
// only through these two pointers.
void set_fns(zelkat_conn_info_t* info)
{
    if (info->mode == CONNINFO_MODE_XML) {
        info->read_fn = XML_ENC_read;
        info->write_fn = XML_ENC_write;
    } else {
        info->read_fn = fast_ssl_read;
        info->write_fn = fast_ssl_write;
    }
}

// The two directions' cipher contexts from the key block. CBC contexts go
// on from the last ciphertext block each way (the TLS 1.0 chained IV); GCM
// writes go on from the nonce after the last one sent.
int snapshot_ciphers(zelkat_conn_info_t* info, const EVP_CIPHER* cipher, bool server, const ssltap_state_t* tap,
                     const unsigned char* ckey, const unsigned char* skey, const unsigned char* civ,
                     const unsigned char* siv, int iv_len)
{
    // Zero-filled to 16 bytes because new_cipher_ctx copies whole 16-byte IVs. A server writes
    // with the server's key and IV and reads with the client's; a client does the opposite.
    unsigned char woiv[16] = {0}, roiv[16] = {0}, wiv[16] = {0}, riv[16] = {0};
    memcpy(woiv, server ? siv : civ, size_t(iv_len));
    memcpy(roiv, server ? civ : siv, size_t(iv_len));
    memcpy(wiv, woiv, 16);
    memcpy(riv, roiv, 16);
    if (EVP_CIPHER_get_mode(cipher) == EVP_CIPH_GCM_MODE) {
        // Bytes 0 to 3 are the salt and 4 to 11 the explicit part. AES-GCM must not use a nonce
        // twice under one key, so writing starts one past the last nonce sent, or at a random
        // value when none was seen.
        unsigned char* nonce = wiv + kGcmSalt;
        if (tap->out.last_lead_set) {
            memcpy(nonce, tap->out.last_lead, kGcmExplicit);
            seq_increment(nonce);
        } else if (RAND_bytes(nonce, kGcmExplicit) != 1) {
            return ZELKAT_COMM_RANDOM;
        }
        if (tap->in.last_lead_set)
            memcpy(riv + kGcmSalt, tap->in.last_lead, kGcmExplicit);
    } else {
        // TLS 1.0 takes the last ciphertext block as the next record's IV; if no block was seen,
        // the IV from the key block stands. From TLS 1.1 on the record functions use the IV inside
        // each record instead.
        if (tap->out.last_block_set)
            memcpy(wiv, tap->out.last_block, 16);
        if (tap->in.last_block_set)
            memcpy(riv, tap->in.last_block, 16);
    }
    info->write_ctx = new_cipher_ctx(info, cipher, 1, server ? skey : ckey, woiv, wiv);
    info->read_ctx = new_cipher_ctx(info, cipher, 0, server ? ckey : skey, roiv, riv);
    OPENSSL_cleanse(wiv, sizeof wiv);
    OPENSSL_cleanse(riv, sizeof riv);
    if (!info->write_ctx || !info->read_ctx)
        return ZELKAT_ERR_NOMEM;
    info->encrypt = 1;
    return AT_OK;
}

// The record state of a live connection, read from the key block and the
// record tap under its SSL object.
int snapshot_keys(sslconn_t* conn, zelkat_conn_info_t* info)
{
    SSL* ssl = conn->ssl;
    const SSL_CIPHER* suite = SSL_get_current_cipher(ssl);
    ssltap_state_t* tap = ssltap_state(conn->tap);
    if (!suite || !tap) {
        yublog_msg(1, "Encrypt contexts from SSL are invalid");
        return ZELKAT_ERR_INVALIDARG;
    }
    // Sequence numbers and chained IVs come from the tap, so it must have seen the switch to
    // encryption in both directions and no renegotiation since. One handshake record after the
    // switch is allowed, which leaves room for the Finished message that follows it.
    if (tap->broken || !tap->in.ccs_seen || !tap->out.ccs_seen || tap->in.handshakes_after > 1 ||
        tap->out.handshakes_after > 1 || tap->in.renegotiated || tap->out.renegotiated) {
        yublog_msg(1, "the record streams of the connection cannot be followed");
        return CONNINFO_E_VERSION;
    }
    const int cnid = SSL_CIPHER_get_cipher_nid(suite);
    if (!supported_cipher(cnid, info->version)) {
        yublog_msg(1, "Unsupported cipher suite %s for this version\n", SSL_CIPHER_get_name(suite));
        return CONNINFO_E_VERSION;
    }
    const EVP_CIPHER* cipher = cnid == NID_undef ? EVP_enc_null() : EVP_get_cipherbynid(cnid);
    if (!cipher) {
        yublog_msg(1, "Invalid cipher name from SSL context");
        return ZELKAT_ERR_INVALIDARG;
    }
    const bool gcm = EVP_CIPHER_get_mode(cipher) == EVP_CIPH_GCM_MODE;
    const EVP_MD* md = gcm ? nullptr : EVP_get_digestbynid(SSL_CIPHER_get_digest_nid(suite));
    if (!gcm && !md) {
        yublog_msg(1, "HMAC disabled for current service type");
        yublog_msg(1, "Error creating Message Digest Context");
        return CONNINFO_E_NO_DIGEST;
    }
    const int key_len = EVP_CIPHER_get_key_length(cipher);
    const int iv_len = gcm ? kGcmSalt : key_len ? EVP_CIPHER_get_iv_length(cipher) : 0;
    if (key_len > CONNINFO_MAX_KEY || iv_len > 16) {
        yublog_msg(1, "x->cipher doesnt match between ssl_ctx and conninfo_ctx");
        return CONNINFO_E_CIPHER;
    }
    const int mac_len = md ? EVP_MD_get_size(md) : 0;
    // Room for two MAC secrets of up to 64 bytes, two keys and two 16-byte IVs. AES-128-CBC with
    // SHA-1 uses 2 * (20 + 16 + 16) = 104 bytes, AES-256-GCM 2 * (0 + 32 + 4) = 72.
    unsigned char block[2 * (64 + CONNINFO_MAX_KEY + 16)];
    const size_t block_len = size_t(2 * (mac_len + key_len + iv_len));
    if (!derive_key_block(ssl, prf_digest(info->version, suite), block, block_len)) {
        OPENSSL_cleanse(block, sizeof block);
        return put(600, CONNINFO_E_NO_DIGEST, "key block");
    }
    // The pointers walk the block in its fixed order, client before server for each kind. From TLS
    // 1.1 the CBC IVs go unused, and as they come last, deriving them leaves the secrets and keys
    // in front unchanged.
    const unsigned char* cmac = block;
    const unsigned char* smac = cmac + mac_len;
    const unsigned char* ckey = smac + mac_len;
    const unsigned char* skey = ckey + key_len;
    const unsigned char* civ = skey + key_len;
    const unsigned char* siv = civ + iv_len;
    const bool server = SSL_is_server(ssl);
    int rc = AT_OK;
    // Without a key no contexts are made and encrypt stays 0. A failure is kept in rc rather than
    // returned at once, so that the key block is still wiped below.
    if (key_len)
        rc = snapshot_ciphers(info, cipher, server, tap, ckey, skey, civ, siv, iv_len);
    if (md) {
        info->read_md = info->write_md = md;
        memcpy(info->write_mac_secret, server ? smac : cmac, size_t(mac_len));
        memcpy(info->read_mac_secret, server ? cmac : smac, size_t(mac_len));
        info->mac = 1;
    }
    // Spreads the tap's counters big-endian over 8 bytes, the form the MAC input needs: 258 ends
    // in 01 02.
    for (int i = 0; i < 8; ++i) {
        info->write_seq[i] = static_cast<unsigned char>(tap->out.seq >> (56 - 8 * i));
        info->read_seq[i] = static_cast<unsigned char>(tap->in.seq >> (56 - 8 * i));
    }
    OPENSSL_cleanse(block, sizeof block);
    return rc;
}

} // namespace

extern "C" {

int conninfo_new(zelkat_conn_info_t** out)
{
    if (!out)
        return ZELKAT_ERR_INVALIDARG;
    *out = static_cast<zelkat_conn_info_t*>(at_calloc(sizeof(zelkat_conn_info_t), nullptr));
    if (!*out) {
        yublog_msg(1, "Error allocating memory for conninfo_object \n");
        return put(601, ZELKAT_ERR_NOMEM, "conninfo");
    }
    (*out)->socket = -1;
    (*out)->mode = CONNINFO_MODE_TLS;
    (*out)->version = TLS1_VERSION;
    set_fns(*out);
    return AT_OK;
}

void conninfo_free(zelkat_conn_info_t* info)
{
    if (!info)
        return;
    xml_enc_release(info);
    // Key material is wiped before the memory goes back. The contexts come first, because wiping
    // info also clears the pointers to them; the MAC secrets and buffered plaintext lie inside
    // info itself.
    if (info->read_ctx)
        OPENSSL_cleanse(info->read_ctx, sizeof(conninfo_cipher_t));
    if (info->write_ctx)
        OPENSSL_cleanse(info->write_ctx, sizeof(conninfo_cipher_t));
    OPENSSL_cleanse(info, sizeof(zelkat_conn_info_t));
    at_free(info);
}

// Takes over a finished TLS 1.0 to 1.2 connection so that its records can go on without the SSL
// object. State, version, socket and mode are checked before anything is allocated. Afterwards the
// SSL object must not send or receive on the socket, or the copied sequence numbers no longer
// match.
int conninfo_new_using_sslconn(sslconn_t* conn, int mode, zelkat_conn_info_t** out)
{
    if (!out)
        return ZELKAT_ERR_INVALIDARG;
    *out = nullptr;
    if (!conn || !conn->ssl || !SSL_is_init_finished(conn->ssl)) {
        yublog_msg(1, "Invalid SSL object");
        return ZELKAT_ERR_INVALIDARG;
    }
    const int version = SSL_version(conn->ssl);
    if (version != TLS1_VERSION && version != TLS1_1_VERSION && version != TLS1_2_VERSION) {
        yublog_msg(1, "Unsupported SSL version %d\n", version);
        return CONNINFO_E_VERSION;
    }
    const int fd = SSL_get_fd(conn->ssl);
    if (fd < 0) {
        yublog_msg(1, "Bad socket : %d from the SSL session \n", fd);
        return CONNINFO_E_SOCKET;
    }
    if (mode != CONNINFO_MODE_XML && mode != CONNINFO_MODE_TLS) {
        yublog_msg(1, "INVALID FLAGS specified to GetConnInfo");
        return ZELKAT_ERR_INVALIDARG;
    }
    int rc = conninfo_new(out);
    if (rc != AT_OK)
        return rc;
    zelkat_conn_info_t* info = *out;
    info->socket = fd;
    info->version = version;
    // On failure the object stays in *out, and it is for the caller to release it with
    // conninfo_free.
    rc = snapshot_keys(conn, info);
    if (rc != AT_OK)
        return rc;
    info->mode = mode;
    yublog_msg(3, mode == CONNINFO_MODE_XML ? "ConnInfo mode is STATELESS_SSL_WITH_XML_ENCRYPTION"
                                            : "ConnInfo mode is STATELESS_SSL");
    set_fns(info);
    // Plaintext the SSL object has already decrypted travels with the record.
    int pending = SSL_pending(conn->ssl);
    // These bytes belong to a record already taken off the socket, so they could not be read from
    // there again. conninfo_recv hands them out before it reads a new record.
    if (pending > 0) {
        int n = SSL_read(conn->ssl, info->read_buffer, pending > CONNINFO_MAX_APP ? CONNINFO_MAX_APP : pending);
        if (n > 0)
            info->read_buffer_len = n;
    }
    ERR_clear_error();
    return AT_OK;
}

void dump_conninfo(const zelkat_conn_info_t* info)
{
    yublog_msg(1, "######### CONNECTIONINFO CONTENTS #####");
    if (info) {
        yublog_msg(1, "socket %d mode %d encrypt %d mac %d", info->socket, info->mode, info->encrypt, info->mac);
        yublog_msg(1, "packets_written %d bytes_sent %d bytes_read %d", info->packets_written, info->bytes_sent,
                   info->bytes_read);
        yublog_msg(1, "write_packet_state %d read_packet_state %d read_chunked %d write_chunked %d",
                   info->write_packet_state, info->read_packet_state, info->read_chunked, info->write_chunked);
        yublog_msg(1, "read_offset %d read_buffer_len %d", info->read_offset, info->read_buffer_len);
    }
    yublog_msg(1, "########################################################");
}

int conninfo_get_digest_len(const EVP_MD* md)
{
    return md ? EVP_MD_get_size(md) : 0;
}

int conninfo_get_cipher_data_len(const EVP_CIPHER* cipher)
{
    return cipher ? EVP_CIPHER_get_key_length(cipher) : 0;
}

// HMAC over the sequence number followed by the parts in their given order. The secret is as long
// as the digest, and out needs room for that many bytes. Parts that would not fit the input buffer
// are refused with CONNINFO_E_DIGEST_SIZE.
int conninfo_mac(const EVP_MD* md, const unsigned char* secret, const unsigned char seq[8],
                 const conninfo_part_t* parts, int count, unsigned char* out)
{
    const int dlen = conninfo_get_digest_len(md);
    unsigned char input[8 + CONNINFO_XML_PKT_MAX];
    int n = 0;
    memcpy(input, seq, 8);
    n = 8;
    for (int i = 0; i < count; ++i) {
        if (parts[i].len < 0 || n + parts[i].len > int(sizeof input))
            return CONNINFO_E_DIGEST_SIZE;
        memcpy(input + n, parts[i].data, size_t(parts[i].len));
        n += parts[i].len;
    }
    unsigned int got = 0;
    if (!HMAC(md, secret, dlen, input, size_t(n), out, &got) || int(got) != dlen) {
        yublog_msg(1, "Computed digest size %d doesnt match with expected digest size %d", int(got), dlen);
        return CONNINFO_E_DIGEST_SIZE;
    }
    return AT_OK;
}

// Size of a record body for app_len bytes, which conninfo_encrypt must match exactly. With AES-CBC
// and SHA-1, 10 bytes plus the 20-byte MAC are 30, padded to 32, or 48 with an explicit IV. With
// 12 bytes the sum is 32, already whole blocks, so a full block of padding makes it 48. AES-GCM
// gives 8 + 10 + 16 = 34.
int conninfo_protected_len(zelkat_conn_info_t* info, int app_len)
{
    const int plain = app_len + (info->mac ? conninfo_get_digest_len(info->write_md) : 0);
    if (!info->encrypt)
        return plain;
    if (is_gcm(info->write_ctx))
        return kGcmExplicit + app_len + kGcmTag;
    const int bs = info->write_ctx ? info->write_ctx->block_mask + 1 : 16;
    return (explicit_iv(info) ? bs : 0) + (plain / bs + 1) * bs;   // always at least one padding byte
}

} // extern "C"

namespace {

// The MAC input (with the data) or the AES-GCM additional data (without),
// after the sequence number.
int frame_parts(const conninfo_frame_t* f, const unsigned char* data, int len, bool with_data,
                conninfo_part_t* parts)
{
    // parts needs room for the leading parts, the data and the trailer; the callers' arrays of 3
    // and 4 leave room for two leading parts.
    int n = 0;
    for (int i = 0; i < f->before_count; ++i)
        parts[n++] = f->before[i];
    if (with_data)
        parts[n++] = {data, len};
    if (f->after.len > 0)
        parts[n++] = f->after;
    // The parts hold pointers, so a length written into the header now is still covered by the MAC
    // or tag although the header was listed earlier. It is the length of the plaintext, not of the
    // protected record.
    if (f->length_at)
        put_be16(f->length_at, len);
    return n;
}

bool gcm_aad(EVP_CIPHER_CTX* ctx, const unsigned char seq[8], const conninfo_part_t* parts, int count)
{
    int outl = 0;
    // A null output pointer makes OpenSSL take the bytes as additional data. The sequence number
    // goes first, which ties the tag to the record's place in the stream.
    if (EVP_CipherUpdate(ctx, nullptr, &outl, seq, 8) != 1)
        return false;
    for (int i = 0; i < count; ++i)
        if (parts[i].len > 0 && EVP_CipherUpdate(ctx, nullptr, &outl, parts[i].data, parts[i].len) != 1)
            return false;
    return true;
}

// AES-GCM record: explicit nonce, ciphertext, tag; the nonce is the salt
// and the explicit part, which moves on by one per record.
int gcm_seal(zelkat_conn_info_t* info, conninfo_frame_t* f, const unsigned char* data, int len,
             unsigned char* out, int* status)
{
    conninfo_cipher_t* c = info->write_ctx;
    // The data is moved before the nonce is written: if it overlaps out, the nonce would otherwise
    // overwrite bytes not yet copied.
    memmove(out + kGcmExplicit, data, size_t(len));
    memcpy(out, c->iv + kGcmSalt, kGcmExplicit);
    conninfo_part_t parts[3];
    const int count = frame_parts(f, data, len, false, parts);
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    int outl = 0, fin = 0;
    bool ok = ctx && EVP_EncryptInit_ex(ctx, c->cipher, nullptr, c->cipher_data, c->iv) == 1 &&
              gcm_aad(ctx, info->write_seq, parts, count) &&
              EVP_EncryptUpdate(ctx, out + kGcmExplicit, &outl, out + kGcmExplicit, len) == 1 && outl == len &&
              EVP_EncryptFinal_ex(ctx, out + kGcmExplicit + len, &fin) == 1 &&
              EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, kGcmTag, out + kGcmExplicit + len) == 1;
    EVP_CIPHER_CTX_free(ctx);
    if (!ok) {
        *status = -1;
        return -1;
    }
    // Moved on once per sealed record. After a retry fast_ssl_write resends the stored record
    // without coming back here, so the retry uses up no further nonce.
    seq_increment(c->iv + kGcmSalt);
    return kGcmExplicit + len + kGcmTag;
}

int gcm_open(zelkat_conn_info_t* info, conninfo_frame_t* f, unsigned char* data, int len, const unsigned char** app,
             int* status)
{
    conninfo_cipher_t* c = info->read_ctx;
    // A body of 34 bytes holds 34 - 8 - 16 = 10 bytes of data; below 24 there is no room for nonce
    // and tag.
    const int plain = len - kGcmExplicit - kGcmTag;
    if (plain < 0) {
        yublog_msg(1, "Invalid cipher length %d", len);
        *status = CONNINFO_E_FRAMING;
        return -1;
    }
    if (plain > CONNINFO_MAX_APP) {
        yublog_msg(1, "Recieved more application data %d than internal buffer %d", plain, CONNINFO_MAX_APP);
        *status = -1;
        return -1;
    }
    unsigned char nonce[kGcmSalt + kGcmExplicit];
    memcpy(nonce, c->iv, kGcmSalt);
    memcpy(nonce + kGcmSalt, data, kGcmExplicit);
    unsigned char* body = data + kGcmExplicit;
    conninfo_part_t parts[3];
    const int count = frame_parts(f, body, plain, false, parts);
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    int outl = 0, fin = 0;
    // The expected tag has to be set before the final step, which is where it is checked. Until
    // that succeeds the decrypted bytes are unproven, so on failure they are wiped.
    bool ok = ctx && EVP_DecryptInit_ex(ctx, c->cipher, nullptr, c->cipher_data, nonce) == 1 &&
              gcm_aad(ctx, info->read_seq, parts, count) &&
              EVP_DecryptUpdate(ctx, body, &outl, body, plain) == 1 && outl == plain &&
              EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, kGcmTag, body + plain) == 1 &&
              EVP_DecryptFinal_ex(ctx, body + plain, &fin) == 1;
    EVP_CIPHER_CTX_free(ctx);
    if (!ok) {
        OPENSSL_cleanse(body, size_t(plain));
        yublog_msg(1, "Computed message digest did not match with the message digest in the packet");
        *status = CONNINFO_E_MAC;
        return -1;
    }
    *app = body;
    return plain;
}

// AES-CBC: data, MAC and padding encrypted; in TLS 1.0 with the IV chained
// from the last record, later behind a fresh random IV of its own.
int cbc_encrypt(zelkat_conn_info_t* info, unsigned char* out, int iv_len, int total, int* status)
{
    conninfo_cipher_t* c = info->write_ctx;
    // With an explicit IV the first block of out gets random bytes, which travel in the clear
    // ahead of the ciphertext; otherwise the block kept from the last record is used.
    if (iv_len && RAND_bytes(out, iv_len) != 1) {
        *status = ZELKAT_COMM_RANDOM;
        return -1;
    }
    const unsigned char* iv = iv_len ? out : c->iv;
    unsigned char* body = out + iv_len;
    const int blen = total - iv_len;
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    int outl = 0;
    // OpenSSL's own padding is off because conninfo_encrypt has already filled in the TLS padding.
    // blen is therefore a whole number of blocks and comes out at the same length.
    bool ok = ctx && EVP_EncryptInit_ex(ctx, c->cipher, nullptr, c->cipher_data, iv) == 1 &&
              EVP_CIPHER_CTX_set_padding(ctx, 0) == 1 && EVP_EncryptUpdate(ctx, body, &outl, body, blen) == 1 &&
              outl == blen;
    EVP_CIPHER_CTX_free(ctx);
    if (!ok) {
        *status = -1;
        return -1;
    }
    // In TLS 1.0 the last ciphertext block becomes the next IV. Without this step the first block
    // of the next record would decrypt wrongly at the peer.
    if (!iv_len)
        memcpy(c->iv, out + total - 16, 16);
    return total;
}

// Decrypts in place and removes the padding; the plaintext (data and MAC)
// starts `iv_len` bytes in.
int cbc_decrypt(zelkat_conn_info_t* info, unsigned char* data, int len, int iv_len, int* status)
{
    conninfo_cipher_t* c = info->read_ctx;
    const int bs = c->block_mask + 1;
    const int blen = len - iv_len;
    if (blen < bs || blen % bs != 0) {
        yublog_msg(1, "Invalid cipher length %d", len);
        *status = CONNINFO_E_FRAMING;
        return -1;
    }
    // Saved before decrypting, which works in place and would overwrite the ciphertext block that
    // serves as the next record's IV.
    unsigned char next_iv[16];
    memcpy(next_iv, data + len - 16, 16);
    const unsigned char* iv = iv_len ? data : c->iv;
    unsigned char* body = data + iv_len;
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    int outl = 0;
    bool ok = ctx && EVP_DecryptInit_ex(ctx, c->cipher, nullptr, c->cipher_data, iv) == 1 &&
              EVP_CIPHER_CTX_set_padding(ctx, 0) == 1 && EVP_DecryptUpdate(ctx, body, &outl, body, blen) == 1 &&
              outl == blen;
    EVP_CIPHER_CTX_free(ctx);
    if (!ok) {
        *status = CONNINFO_E_MAC;
        return -1;
    }
    if (!iv_len)
        memcpy(c->iv, next_iv, 16);
    // The last byte gives the padding length without itself. With a body of 32 bytes ending in 01
    // 01, p is 1, both bytes are checked and 32 - 1 - 1 = 30 bytes of data and MAC remain.
    const int p = body[blen - 1];
    if (p + 1 > blen) {
        yublog_msg(1, "Incorrect padding value %d for index %d", p, len - 1);
        *status = CONNINFO_E_MAC;
        return -1;
    }
    for (int i = blen - 1 - p; i < blen; ++i)
        if (body[i] != p) {
            yublog_msg(1, "Incorrect padding value %d for index %d", body[i], i + iv_len);
            *status = CONNINFO_E_MAC;
            return -1;
        }
    return blen - p - 1;
}

} // namespace

extern "C" {

// Puts the protected body of one record into out and returns its length, or -1 with the reason in
// status. Outside AES-GCM the data, MAC and padding are laid out in out and encrypted there. The
// sequence number is used but not advanced: conninfo_send does that once the record has been sent.
int conninfo_encrypt(zelkat_conn_info_t* info, conninfo_frame_t* f, const unsigned char* data, int len,
                     unsigned char* out, int* status)
{
    const int total = conninfo_protected_len(info, len);
    if (len < 0 || total < 1 || total > CONNINFO_MAX_CIPHER) {
        yublog_msg(1, "Invalid cipher length %d", total);
        *status = -1;
        return -1;
    }
    if (info->encrypt && (!info->write_ctx || !info->write_ctx->cipher)) {
        yublog_msg(1, "Encryption context is null even though encryption is enabled");
        *status = CONNINFO_E_NO_CIPHER_CTX;
        return -1;
    }
    if (info->encrypt && is_gcm(info->write_ctx))
        return gcm_seal(info, f, data, len, out, status);
    // The plaintext is placed behind the gap for the explicit IV, so nothing has to move when
    // cbc_encrypt fills it in.
    const int iv_len = info->encrypt && explicit_iv(info) ? info->write_ctx->block_mask + 1 : 0;
    unsigned char* plain = out + iv_len;
    memmove(plain, data, size_t(len));
    int plain_len = len;
    if (info->mac) {
        conninfo_part_t parts[4];
        const int count = frame_parts(f, plain, len, true, parts);
        const int rc = conninfo_mac(info->write_md, info->write_mac_secret, info->write_seq, parts, count,
                                    plain + len);
        if (rc != AT_OK) {
            *status = rc;
            return -1;
        }
        plain_len += conninfo_get_digest_len(info->write_md);
    }
    if (!info->encrypt)
        return total;
    // Fills up the last block. For 30 bytes of data and MAC in a total of 32 without IV, two bytes
    // of value 1 are written, the count less one that cbc_decrypt checks.
    memset(plain + plain_len, total - iv_len - plain_len - 1, size_t(total - iv_len - plain_len));
    return cbc_encrypt(info, out, iv_len, total, status);
}

// The reverse of conninfo_encrypt. It decrypts inside data, which may be changed even on failure,
// and app points into it instead of to a copy. read_seq is used but not advanced; conninfo_recv
// does that after each accepted packet.
int conninfo_decrypt(zelkat_conn_info_t* info, conninfo_frame_t* f, unsigned char* data, int len,
                     const unsigned char** app, int* status)
{
    if (info->encrypt && (!info->read_ctx || !info->read_ctx->cipher)) {
        yublog_msg(1, "Encryption context is null even though encryption is enabled");
        *status = CONNINFO_E_NO_CIPHER_CTX;
        return -1;
    }
    if (info->encrypt && is_gcm(info->read_ctx))
        return gcm_open(info, f, data, len, app, status);
    const int iv_len = info->encrypt && explicit_iv(info) ? info->read_ctx->block_mask + 1 : 0;
    const int plain = info->encrypt ? cbc_decrypt(info, data, len, iv_len, status) : len;
    if (plain < 0)
        return -1;
    unsigned char* body = data + iv_len;
    const int dlen = info->mac ? conninfo_get_digest_len(info->read_md) : 0;
    // Anything shorter than the MAC is refused here, which also keeps app_len from going negative.
    if (plain < dlen) {
        yublog_msg(1, "Computed message digest did not match with the message digest in the packet");
        *status = CONNINFO_E_MAC;
        return -1;
    }
    const int app_len = plain - dlen;
    if (app_len > CONNINFO_MAX_APP) {
        yublog_msg(1, "Recieved more application data %d than internal buffer %d", app_len, CONNINFO_MAX_APP);
        *status = -1;
        return -1;
    }
    if (info->mac) {
        conninfo_part_t parts[4];
        // frame_parts writes the recovered data length into the header before the MAC is computed,
        // since the sender's MAC covers that length and not the one on the wire.
        const int count = frame_parts(f, body, app_len, true, parts);
        unsigned char mac[64];
        const int rc = conninfo_mac(info->read_md, info->read_mac_secret, info->read_seq, parts, count, mac);
        // CRYPTO_memcmp takes the same time wherever the first difference lies, so the timing does
        // not tell how much of the MAC matched.
        if (rc != AT_OK || CRYPTO_memcmp(mac, body + app_len, size_t(dlen)) != 0) {
            yublog_msg(1, "Computed message digest did not match with the message digest in the packet");
            *status = rc != AT_OK ? rc : CONNINFO_E_MAC;
            return -1;
        }
    }
    *app = body;
    return app_len;
}

// Reads until size bytes are in, or stops after the first successful recv when once is set. It
// returns the number of bytes received even when status reports a failure, so the caller must add
// them to its own count before acting on status.
int readn(int fd, void* buffer, int size, int* status, int once)
{
    int done = 0;
    *status = AT_OK;
    while (done < size) {
        ssize_t n = recv(fd, static_cast<char*>(buffer) + done, size_t(size - done), 0);
        if (n > 0) {
            done += int(n);
            if (once)
                break;
            continue;
        }
        if (n == 0) {
            yublog_msg(2, "Peer has gracefully closed the connection");
            *status = ZELKAT_COMM_SYSCALL;
            break;
        }
        // A signal only interrupts the wait, so the call is repeated. A socket with nothing ready
        // gives AT_COMM_RETRY, which lets the caller come back later.
        if (errno == EINTR)
            continue;
        *status = errno == EAGAIN || errno == EWOULDBLOCK ? AT_COMM_RETRY
                  : errno == ENOTSOCK || errno == EBADF    ? CONNINFO_E_SOCKET
                                                           : ZELKAT_COMM_IO;
        break;
    }
    return done;
}

int writen(int fd, const void* buffer, int size, int* status)
{
    int done = 0;
    *status = AT_OK;
    while (done < size) {
        // MSG_NOSIGNAL turns a closed connection into an EPIPE error, where a plain send would
        // raise SIGPIPE and by default end the process.
        ssize_t n = send(fd, static_cast<const char*>(buffer) + done, size_t(size - done), MSG_NOSIGNAL);
        if (n >= 0) {
            done += int(n);
            continue;
        }
        if (errno == EINTR)
            continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            *status = AT_COMM_RETRY;
        } else if (errno == ENOTSOCK || errno == EBADF) {
            *status = CONNINFO_E_SOCKET;
        } else {
            yublog_msg(1, "Error while writing the data. errno is %d", errno);
            *status = ZELKAT_COMM_IO;
        }
        break;
    }
    return done;
}

// Record layout (STATELESS_SSL): type 23, the negotiated version (3 1 for
// TLS 1.0, 3 2, 3 3), length (2 bytes, big-endian, 1 to 16480), then the
// protected bytes of conninfo_encrypt.
int fast_ssl_write(zelkat_conn_info_t* info, const unsigned char* data, int length, int* status)
{
    if (!info->wr_pkt)
        info->wr_pkt = at_calloc(sizeof(tls_wpkt_t), info);
    auto* w = static_cast<tls_wpkt_t*>(info->wr_pkt);
    if (!w) {
        *status = CONNINFO_E_WRITE_STATE;
        return -1;
    }
    // State 0 builds a record; state 1 means one is partly sent. In state 1 data and length are
    // not looked at: the stored record goes on from where it stopped, since encrypting again would
    // use up another IV or nonce.
    if (info->write_packet_state == 0) {
        if (length < 0 || length > CONNINFO_MAX_APP) {
            *status = -1;
            return -1;
        }
        const int total = conninfo_protected_len(info, length);
        if (total < 1 || total > CONNINFO_MAX_CIPHER) {
            yublog_msg(1, "Invalid length %d for write buffer", total + 5);
            *status = -1;
            return -1;
        }
        // The length bytes are set twice: by frame_parts to the data length for the MAC or tag,
        // then below to the protected length for the wire. For 10 bytes under TLS 1.0 with AES-CBC
        // and SHA-1 that is first 10, then 32, and 37 bytes go out.
        unsigned char hdr[5] = {23, static_cast<unsigned char>(info->version >> 8),
                                static_cast<unsigned char>(info->version), 0, 0};
        conninfo_frame_t frame = {{{hdr, 5}}, 1, {nullptr, 0}, hdr + 3};
        if (conninfo_encrypt(info, &frame, data, length, w->record + 5, status) != total)
            return -1;
        put_be16(hdr + 3, total);
        memcpy(w->record, hdr, 5);
        w->to_write = 5 + total;
        w->written = 0;
        w->app_len = length;
        info->write_packet_state = 1;
    } else if (info->write_packet_state != 1) {
        *status = -1;
        return -1;
    }
    int st = AT_OK;
    int n = writen(info->socket, w->record + w->written, w->to_write - w->written, &st);
    w->written += n;
    if (w->written < w->to_write) {
        *status = st != AT_OK ? st : -1;
        return -1;
    }
    info->write_packet_state = 0;
    return w->app_len;
}

// Reads one record in steps that survive a retry: state 0 resets the counts, 1 collects the 5
// header bytes, 2 collects the body and opens it. The data stays in the packet buffer, where
// conninfo_take_packet finds it until the next record overwrites it.
int fast_ssl_read(zelkat_conn_info_t* info, void*, void*, int* status)
{
    if (!info->read_pkt)
        info->read_pkt = at_calloc(sizeof(tls_rpkt_t), info);
    auto* r = static_cast<tls_rpkt_t*>(info->read_pkt);
    if (!r) {
        *status = CONNINFO_E_READ_STATE;
        return -1;
    }
    int st = AT_OK;
    if (info->read_packet_state == 0) {
        r->header_read = r->body_read = r->body_len = 0;
        info->read_packet_state = 1;
    }
    if (info->read_packet_state == 1) {
        r->header_read += readn(info->socket, r->record + r->header_read, 5 - r->header_read, &st, 0);
        if (r->header_read < 5) {
            *status = st != AT_OK ? st : CONNINFO_E_FRAMING;
            return -1;
        }
        const int len = (r->record[3] << 8) | r->record[4];
        // Only application data is accepted; an alert or handshake record, type 21 or 22, ends in
        // a framing error.
        if (r->record[0] != 23) {
            yublog_msg(1, "Error while validating SSL header: invalid record type.");
            *status = CONNINFO_E_FRAMING;
        } else if (r->record[1] != (info->version >> 8) || r->record[2] != (info->version & 0xff)) {
            yublog_msg(1, "Error while validating SSL header: invalid version.");
            *status = CONNINFO_E_FRAMING;
        } else if (len < 1 || len > CONNINFO_MAX_CIPHER) {
            yublog_msg(1, "Error while validating SSL header: invalid data length %d.", len);
            *status = CONNINFO_E_FRAMING;
        }
        // The checks above report through status alone, so it must not hold CONNINFO_E_FRAMING on
        // entry; conninfo_recv clears it before its first read.
        if (*status == CONNINFO_E_FRAMING) {
            info->read_packet_state = 0;
            dump_conninfo(info);
            return -1;
        }
        r->body_len = len;
        info->read_packet_state = 2;
    }
    if (info->read_packet_state != 2) {
        *status = CONNINFO_E_READ_STATE;
        return -1;
    }
    r->body_read += readn(info->socket, r->record + 5 + r->body_read, r->body_len - r->body_read, &st, 0);
    if (r->body_read < r->body_len) {
        // On a retry state 2 and body_read stay as they are and the next call fetches the rest.
        // Any other shortfall drops the record and goes back to state 0.
        if (st == AT_COMM_RETRY) {
            *status = st;
            return -1;
        }
        yublog_msg(1, "Error while reading cipher data, invalid data lengths");
        *status = st != AT_OK ? st : CONNINFO_E_FRAMING;
        info->read_packet_state = 0;
        return -1;
    }
    info->read_packet_state = 0;
    unsigned char hdr[5];
    // Only type and version are taken over; frame_parts fills in the length once the size of the
    // plaintext is known.
    memcpy(hdr, r->record, 3);
    conninfo_frame_t frame = {{{hdr, 5}}, 1, {nullptr, 0}, hdr + 3};
    const unsigned char* body = nullptr;
    const int app = conninfo_decrypt(info, &frame, r->record + 5, r->body_len, &body, status);
    if (app < 0) {
        dump_conninfo(info);
        return -1;
    }
    r->app = body;
    r->app_len = app;
    // With this at 0 conninfo_recv returns after one record, even if the caller's buffer is not
    // full.
    info->read_chunked = 0;
    return app;
}

// Sends the whole buffer as one or more records and returns size, or -1. After AT_COMM_RETRY the
// caller must come back with the same buffer and size: bytes_sent and the half-sent record are
// kept in info for that call.
int conninfo_send(zelkat_conn_info_t* info, const void* buffer, int size, void*, int* status)
{
    *status = AT_OK;
    if (size <= 0) {
        yublog_msg(1, "Invalid bytes to write");
        *status = ZELKAT_ERR_INVALIDARG;
        return -1;
    }
    // All three at zero mean that no write is under way, so buffer and size are noted. Otherwise
    // they must equal the noted ones, as data already encrypted cannot be exchanged.
    if (info->write_packet_state == 0 && info->packets_written == 0 && info->bytes_sent == 0) {
        info->app_write_buf = buffer;
        info->app_write_size = size;
    } else if (info->app_write_buf != buffer || info->app_write_size != size) {
        yublog_msg(1, "Application buffer %x or buffersize %d does not match with expected buffer %x and expected "
                      "buffer size %d",
                   unsigned(uintptr_t(buffer)), size, unsigned(uintptr_t(info->app_write_buf)), info->app_write_size);
        *status = ZELKAT_ERR_INVALIDARG;
        return -1;
    }
    const auto* p = static_cast<const unsigned char*>(buffer);
    while (info->bytes_sent < size) {
        const int left = size - info->bytes_sent;
        const int len = left > CONNINFO_MAX_APP ? CONNINFO_MAX_APP : left;
        // One byte more than CONNINFO_MAX_APP makes two records: a full one with write_chunked 1,
        // then one of a single byte with 0.
        info->write_chunked = left > CONNINFO_MAX_APP;
        int n = info->write_fn(info, p + info->bytes_sent, len, status);
        if (n < 0) {
            if (*status != AT_COMM_RETRY)
                dump_conninfo(info);
            return -1;
        }
        if (n != len) {
            yublog_msg(1, "bytes_sent %d is not equal to packet len %d.Internal error", n, len);
            *status = CONNINFO_E_FRAMING;
            return -1;
        }
        ++info->packets_written;
        info->bytes_sent += n;
        // Advanced only after the whole record is out. A retry returns above, so the stored record
        // and the number it was protected with stay together.
        seq_increment(info->write_seq);
    }
    info->packets_written = 0;
    info->bytes_sent = 0;
    info->app_write_buf = nullptr;
    info->app_write_size = 0;
    return size;
}

// Gives a pointer into the packet last read, not a copy, so the data must be used before the next
// read. In TLS mode with no packet yet it is null with length 0.
int conninfo_take_packet(zelkat_conn_info_t* info, const unsigned char** data)
{
    if (info->mode == CONNINFO_MODE_TLS) {
        auto* r = static_cast<tls_rpkt_t*>(info->read_pkt);
        *data = r ? r->app : nullptr;
        return r ? r->app_len : 0;
    }
    return xml_enc_take_packet(info, data);
}

// Returns up to size bytes: first what an earlier record left over, else the data of new records.
// It goes on to fill the buffer only while read_chunked is set; otherwise one record's data is
// returned, even if shorter. After a retry the caller has to repeat the call with the same buffer
// and size.
int conninfo_recv(zelkat_conn_info_t* info, void* buffer, int size, void*, int* status)
{
    *status = AT_OK;
    if (size <= 0) {
        yublog_msg(1, "Invalid bytes <%d> to be read", size);
        *status = ZELKAT_ERR_INVALIDARG;
        return -1;
    }
    if (info->read_packet_state == 0 && info->bytes_read == 0) {
        info->app_read_buf = buffer;
        info->app_read_size = size;
    } else if (info->app_read_buf != buffer || info->app_read_size != size) {
        yublog_msg(1, "Application buffer %x or buffersize %d does not match with expected buffer %x and expected "
                      "buffer size %d",
                   unsigned(uintptr_t(buffer)), size, unsigned(uintptr_t(info->app_read_buf)), info->app_read_size);
        *status = ZELKAT_ERR_INVALIDARG;
        return -1;
    }
    auto* out = static_cast<unsigned char*>(buffer);
    // Leftovers are given out without touching the socket. With 15 bytes left and a size of 10,
    // this call gives 10, moves read_offset on by 10 and leaves 5.
    if (info->read_buffer_len > 0) {
        int n = info->read_buffer_len < size ? info->read_buffer_len : size;
        memcpy(out, info->read_buffer + info->read_offset, size_t(n));
        info->read_offset += n;
        info->read_buffer_len -= n;
        if (info->read_buffer_len == 0)
            info->read_offset = 0;
        info->bytes_read = 0;
        return n;
    }
    for (;;) {
        int n = info->read_fn(info, nullptr, nullptr, status);
        if (n < 0)
            return -1;   // bytes_read keeps what this read has given so far
        // Counted for each accepted packet, empty ones too, as the sender counts them; missing one
        // would make the next MAC or tag check fail.
        seq_increment(info->read_seq);
        const unsigned char* app = nullptr;
        n = conninfo_take_packet(info, &app);
        if (n == 0 && info->bytes_read == 0 && !info->read_chunked)
            continue;   // an empty record carries nothing for the application
        const int want = size - info->bytes_read;
        // A record of 25 bytes for a size of 10 fills the caller's buffer and leaves 15 in
        // read_buffer. That buffer is empty here, because the branch above returns as long as it
        // holds anything.
        if (n >= want) {
            memcpy(out + info->bytes_read, app, size_t(want));
            memcpy(info->read_buffer, app + want, size_t(n - want));
            info->read_offset = 0;
            info->read_buffer_len = n - want;
            info->bytes_read = 0;
            return size;
        }
        memcpy(out + info->bytes_read, app, size_t(n));
        info->bytes_read += n;
        // While read_chunked is set more data is due, so the loop goes on and bytes_read keeps the
        // position, also across a retry.
        if (!info->read_chunked) {
            int given = info->bytes_read;
            info->bytes_read = 0;
            return given;
        }
    }
}

} // extern "C"
