// The connection information: snapshot of a live connection, record
// protection (TLS 1.0 MAC-then-encrypt with chained CBC IVs), the TLS record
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

void seq_increment(unsigned char seq[8])
{
    for (int i = 7; i >= 0; --i)
        if (++seq[i] != 0)
            break;
}

// TLS record framing: 5-byte header, then the protected bytes.
struct tls_wpkt_t {
    unsigned char record[5 + CONNINFO_MAX_CIPHER];
    int to_write;
    int written;
    int app_len;
};

struct tls_rpkt_t {
    unsigned char record[5 + CONNINFO_MAX_CIPHER];
    int header_read;
    int body_len;
    int body_read;
    const unsigned char* app;   // inside record after unprotecting
    int app_len;
};

// The TLS 1.0 key block: client MAC, server MAC, client key, server key,
// client IV, server IV.
bool derive_key_block(SSL* ssl, unsigned char* out, size_t out_len)
{
    unsigned char master[48];
    size_t mlen = SSL_SESSION_get_master_key(SSL_get_session(ssl), master, sizeof master);
    unsigned char seed[13 + 64];
    memcpy(seed, "key expansion", 13);
    SSL_get_server_random(ssl, seed + 13, 32);
    SSL_get_client_random(ssl, seed + 45, 32);
    bool ok = false;
    EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "TLS1-PRF", nullptr);
    EVP_KDF_CTX* kctx = kdf ? EVP_KDF_CTX_new(kdf) : nullptr;
    if (kctx && mlen) {
        char md[] = "MD5-SHA1";
        OSSL_PARAM params[] = {
            OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, md, 0),
            OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SECRET, master, mlen),
            OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SEED, seed, sizeof seed), OSSL_PARAM_END};
        ok = EVP_KDF_derive(kctx, out, out_len, params) == 1;
    }
    EVP_KDF_CTX_free(kctx);
    EVP_KDF_free(kdf);
    OPENSSL_cleanse(master, sizeof master);
    return ok;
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
    memcpy(c->cipher_data, key, size_t(c->key_len));
    memcpy(c->oiv, oiv, 16);
    memcpy(c->iv, iv, 16);
    return c;
}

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

// The record state of a live connection, read from the key block and the
// record tap under its SSL object.
int snapshot_keys(sslconn_t* conn, zelkat_conn_info_t* info)
{
    SSL* ssl = conn->ssl;
    const SSL_CIPHER* suite = SSL_get_current_cipher(ssl);
    ssltap_state_t* tap = ssltap_state(conn->tap);
    if (!suite || !tap) {
        yublog_msg(1, "Encrypt contexts from SSL are invalid");
        return AT_E_INVALID_ARG;
    }
    if (tap->broken || !tap->in.ccs_seen || !tap->out.ccs_seen || tap->in.handshakes_after > 1 ||
        tap->out.handshakes_after > 1) {
        yublog_msg(1, "the record streams of the connection cannot be followed");
        return CONNINFO_E_VERSION;
    }
    const int cnid = SSL_CIPHER_get_cipher_nid(suite);
    const EVP_CIPHER* cipher = cnid == NID_undef ? EVP_enc_null() : EVP_get_cipherbynid(cnid);
    const EVP_MD* md = EVP_get_digestbynid(SSL_CIPHER_get_digest_nid(suite));
    if (!cipher) {
        yublog_msg(1, "Invalid cipher name from SSL context");
        return AT_E_INVALID_ARG;
    }
    if (!md) {
        yublog_msg(1, "HMAC disabled for current service type");
        yublog_msg(1, "Error creating Message Digest Context");
        return CONNINFO_E_NO_DIGEST;
    }
    const int key_len = EVP_CIPHER_get_key_length(cipher);
    const int iv_len = key_len ? EVP_CIPHER_get_iv_length(cipher) : 0;
    if (key_len && (EVP_CIPHER_get_mode(cipher) != EVP_CIPH_CBC_MODE || EVP_CIPHER_get_block_size(cipher) != 16 ||
                    key_len > CONNINFO_MAX_KEY)) {
        yublog_msg(1, "x->cipher doesnt match between ssl_ctx and conninfo_ctx");
        return CONNINFO_E_CIPHER;
    }
    const int mac_len = EVP_MD_get_size(md);
    unsigned char block[2 * (64 + CONNINFO_MAX_KEY + 16)];
    const size_t block_len = size_t(2 * (mac_len + key_len + iv_len));
    if (!derive_key_block(ssl, block, block_len)) {
        OPENSSL_cleanse(block, sizeof block);
        return put(600, CONNINFO_E_NO_DIGEST, "key block");
    }
    const unsigned char* cmac = block;
    const unsigned char* smac = cmac + mac_len;
    const unsigned char* ckey = smac + mac_len;
    const unsigned char* skey = ckey + key_len;
    const unsigned char* civ = skey + key_len;
    const unsigned char* siv = civ + iv_len;
    const bool server = SSL_is_server(ssl);
    int rc = AT_OK;
    if (key_len) {
        const unsigned char* wiv = server ? siv : civ;
        const unsigned char* riv = server ? civ : siv;
        info->write_ctx = new_cipher_ctx(info, cipher, 1, server ? skey : ckey, wiv,
                                         tap->out.last_block_set ? tap->out.last_block : wiv);
        info->read_ctx = new_cipher_ctx(info, cipher, 0, server ? ckey : skey, riv,
                                        tap->in.last_block_set ? tap->in.last_block : riv);
        if (!info->write_ctx || !info->read_ctx)
            rc = AT_E_NO_MEMORY;
        else
            info->encrypt = 1;
    }
    info->read_md = info->write_md = md;
    memcpy(info->write_mac_secret, server ? smac : cmac, size_t(mac_len));
    memcpy(info->read_mac_secret, server ? cmac : smac, size_t(mac_len));
    info->mac = 1;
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
        return AT_E_INVALID_ARG;
    *out = static_cast<zelkat_conn_info_t*>(at_calloc(sizeof(zelkat_conn_info_t), nullptr));
    if (!*out) {
        yublog_msg(1, "Error allocating memory for conninfo_object \n");
        return put(601, AT_E_NO_MEMORY, "conninfo");
    }
    (*out)->socket = -1;
    (*out)->mode = CONNINFO_MODE_TLS;
    set_fns(*out);
    return AT_OK;
}

void conninfo_free(zelkat_conn_info_t* info)
{
    if (!info)
        return;
    xml_enc_release(info);
    if (info->read_ctx)
        OPENSSL_cleanse(info->read_ctx, sizeof(conninfo_cipher_t));
    if (info->write_ctx)
        OPENSSL_cleanse(info->write_ctx, sizeof(conninfo_cipher_t));
    OPENSSL_cleanse(info, sizeof(zelkat_conn_info_t));
    at_free(info);
}

int conninfo_new_using_sslconn(sslconn_t* conn, int mode, zelkat_conn_info_t** out)
{
    if (!out)
        return AT_E_INVALID_ARG;
    *out = nullptr;
    if (!conn || !conn->ssl || !SSL_is_init_finished(conn->ssl)) {
        yublog_msg(1, "Invalid SSL object");
        return AT_E_INVALID_ARG;
    }
    const int version = SSL_version(conn->ssl);
    if (version != TLS1_VERSION) {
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
        return AT_E_INVALID_ARG;
    }
    int rc = conninfo_new(out);
    if (rc != AT_OK)
        return rc;
    zelkat_conn_info_t* info = *out;
    info->socket = fd;
    rc = snapshot_keys(conn, info);
    if (rc != AT_OK)
        return rc;
    info->mode = mode;
    yublog_msg(3, mode == CONNINFO_MODE_XML ? "ConnInfo mode is STATELESS_SSL_WITH_XML_ENCRYPTION"
                                            : "ConnInfo mode is STATELESS_SSL");
    set_fns(info);
    // Plaintext the SSL object has already decrypted travels with the record.
    int pending = SSL_pending(conn->ssl);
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

int conninfo_protected_len(zelkat_conn_info_t* info, int plain_len)
{
    if (!info->encrypt)
        return plain_len;
    const int bs = info->write_ctx ? info->write_ctx->block_mask + 1 : 16;
    return (plain_len / bs + 1) * bs;   // always at least one padding byte
}

int conninfo_encrypt(zelkat_conn_info_t* info, const unsigned char* plain, int len, unsigned char* out)
{
    const int total = conninfo_protected_len(info, len);
    if (total < 1 || total > CONNINFO_MAX_CIPHER) {
        yublog_msg(1, "Invalid cipher length %d", total);
        return -1;
    }
    if (out != plain)
        memmove(out, plain, size_t(len));
    if (!info->encrypt)
        return total;
    conninfo_cipher_t* c = info->write_ctx;
    if (!c || !c->cipher) {
        yublog_msg(1, "Encryption context is null even though encryption is enabled");
        return -1;
    }
    memset(out + len, total - len - 1, size_t(total - len));
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    int outl = 0;
    bool ok = ctx && EVP_EncryptInit_ex(ctx, c->cipher, nullptr, c->cipher_data, c->iv) == 1 &&
              EVP_CIPHER_CTX_set_padding(ctx, 0) == 1 && EVP_EncryptUpdate(ctx, out, &outl, out, total) == 1 &&
              outl == total;
    EVP_CIPHER_CTX_free(ctx);
    if (!ok)
        return -1;
    memcpy(c->iv, out + total - 16, 16);   // TLS 1.0 chains the IV across records
    return total;
}

int conninfo_decrypt(zelkat_conn_info_t* info, unsigned char* data, int len, int* status)
{
    if (!info->encrypt)
        return len;
    conninfo_cipher_t* c = info->read_ctx;
    if (!c || !c->cipher) {
        yublog_msg(1, "Encryption context is null even though encryption is enabled");
        *status = CONNINFO_E_NO_CIPHER_CTX;
        return -1;
    }
    const int bs = c->block_mask + 1;
    if (len < bs || len % bs != 0) {
        yublog_msg(1, "Invalid cipher length %d", len);
        *status = CONNINFO_E_FRAMING;
        return -1;
    }
    unsigned char next_iv[16];
    memcpy(next_iv, data + len - 16, 16);
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    int outl = 0;
    bool ok = ctx && EVP_DecryptInit_ex(ctx, c->cipher, nullptr, c->cipher_data, c->iv) == 1 &&
              EVP_CIPHER_CTX_set_padding(ctx, 0) == 1 && EVP_DecryptUpdate(ctx, data, &outl, data, len) == 1 &&
              outl == len;
    EVP_CIPHER_CTX_free(ctx);
    if (!ok) {
        *status = CONNINFO_E_MAC;
        return -1;
    }
    memcpy(c->iv, next_iv, 16);
    const int p = data[len - 1];
    if (p + 1 > len) {
        yublog_msg(1, "Incorrect padding value %d for index %d", p, len - 1);
        *status = CONNINFO_E_MAC;
        return -1;
    }
    for (int i = len - 1 - p; i < len; ++i)
        if (data[i] != p) {
            yublog_msg(1, "Incorrect padding value %d for index %d", data[i], i);
            *status = CONNINFO_E_MAC;
            return -1;
        }
    return len - p - 1;
}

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

// Record layout (STATELESS_SSL): type 23, version 3 1, length (2 bytes,
// big-endian, 1 to 16480), then the application data, its MAC and the
// padding, encrypted.
int fast_ssl_write(zelkat_conn_info_t* info, const unsigned char* data, int length, int* status)
{
    if (!info->wr_pkt)
        info->wr_pkt = at_calloc(sizeof(tls_wpkt_t), info);
    auto* w = static_cast<tls_wpkt_t*>(info->wr_pkt);
    if (!w) {
        *status = CONNINFO_E_WRITE_STATE;
        return -1;
    }
    if (info->write_packet_state == 0) {
        if (length < 0 || length > CONNINFO_MAX_APP) {
            *status = -1;
            return -1;
        }
        unsigned char* body = w->record + 5;
        const int dlen = info->mac ? conninfo_get_digest_len(info->write_md) : 0;
        const int total = conninfo_protected_len(info, length + dlen);
        if (total < 1 || total > CONNINFO_MAX_CIPHER) {
            yublog_msg(1, "Invalid length %d for write buffer", total + 5);
            *status = -1;
            return -1;
        }
        memcpy(body, data, size_t(length));
        if (info->mac) {
            unsigned char hdr[5] = {23, 3, 1, static_cast<unsigned char>(length >> 8),
                                    static_cast<unsigned char>(length)};
            conninfo_part_t parts[] = {{hdr, 5}, {data, length}};
            int rc = conninfo_mac(info->write_md, info->write_mac_secret, info->write_seq, parts, 2, body + length);
            if (rc != AT_OK) {
                *status = rc;
                return -1;
            }
        }
        if (conninfo_encrypt(info, body, length + dlen, body) != total) {
            *status = -1;
            return -1;
        }
        w->record[0] = 23;
        w->record[1] = 3;
        w->record[2] = 1;
        w->record[3] = static_cast<unsigned char>(total >> 8);
        w->record[4] = static_cast<unsigned char>(total);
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
        if (r->record[0] != 23) {
            yublog_msg(1, "Error while validating SSL header: invalid record type.");
            *status = CONNINFO_E_FRAMING;
        } else if (r->record[1] != 3 || r->record[2] != 1) {
            yublog_msg(1, "Error while validating SSL header: invalid version.");
            *status = CONNINFO_E_FRAMING;
        } else if (len < 1 || len > CONNINFO_MAX_CIPHER) {
            yublog_msg(1, "Error while validating SSL header: invalid data length %d.", len);
            *status = CONNINFO_E_FRAMING;
        }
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
    unsigned char* body = r->record + 5;
    int plain = conninfo_decrypt(info, body, r->body_len, status);
    if (plain < 0) {
        dump_conninfo(info);
        return -1;
    }
    const int dlen = info->mac ? conninfo_get_digest_len(info->read_md) : 0;
    if (plain < dlen) {
        yublog_msg(1, "Computed message digest did not match with the message digest in the packet");
        *status = CONNINFO_E_MAC;
        dump_conninfo(info);
        return -1;
    }
    const int app = plain - dlen;
    if (app > CONNINFO_MAX_APP) {
        yublog_msg(1, "Recieved more application data %d than internal buffer %d", app, CONNINFO_MAX_APP);
        *status = -1;
        return -1;
    }
    if (info->mac) {
        unsigned char hdr[5] = {23, 3, 1, static_cast<unsigned char>(app >> 8), static_cast<unsigned char>(app)};
        conninfo_part_t parts[] = {{hdr, 5}, {body, app}};
        unsigned char mac[64];
        int rc = conninfo_mac(info->read_md, info->read_mac_secret, info->read_seq, parts, 2, mac);
        if (rc != AT_OK || CRYPTO_memcmp(mac, body + app, size_t(dlen)) != 0) {
            yublog_msg(1, "Computed message digest did not match with the message digest in the packet");
            *status = rc != AT_OK ? rc : CONNINFO_E_MAC;
            dump_conninfo(info);
            return -1;
        }
    }
    r->app = body;
    r->app_len = app;
    info->read_chunked = 0;
    return app;
}

int conninfo_send(zelkat_conn_info_t* info, const void* buffer, int size, void*, int* status)
{
    *status = AT_OK;
    if (size <= 0) {
        yublog_msg(1, "Invalid bytes to write");
        *status = AT_E_INVALID_ARG;
        return -1;
    }
    if (info->write_packet_state == 0 && info->packets_written == 0 && info->bytes_sent == 0) {
        info->app_write_buf = buffer;
        info->app_write_size = size;
    } else if (info->app_write_buf != buffer || info->app_write_size != size) {
        yublog_msg(1, "Application buffer %x or buffersize %d does not match with expected buffer %x and expected "
                      "buffer size %d",
                   unsigned(uintptr_t(buffer)), size, unsigned(uintptr_t(info->app_write_buf)), info->app_write_size);
        *status = AT_E_INVALID_ARG;
        return -1;
    }
    const auto* p = static_cast<const unsigned char*>(buffer);
    while (info->bytes_sent < size) {
        const int left = size - info->bytes_sent;
        const int len = left > CONNINFO_MAX_APP ? CONNINFO_MAX_APP : left;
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
        seq_increment(info->write_seq);
    }
    info->packets_written = 0;
    info->bytes_sent = 0;
    info->app_write_buf = nullptr;
    info->app_write_size = 0;
    return size;
}

int conninfo_take_packet(zelkat_conn_info_t* info, const unsigned char** data)
{
    if (info->mode == CONNINFO_MODE_TLS) {
        auto* r = static_cast<tls_rpkt_t*>(info->read_pkt);
        *data = r ? r->app : nullptr;
        return r ? r->app_len : 0;
    }
    return xml_enc_take_packet(info, data);
}

int conninfo_recv(zelkat_conn_info_t* info, void* buffer, int size, void*, int* status)
{
    *status = AT_OK;
    if (size <= 0) {
        yublog_msg(1, "Invalid bytes <%d> to be read", size);
        *status = AT_E_INVALID_ARG;
        return -1;
    }
    if (info->read_packet_state == 0 && info->bytes_read == 0) {
        info->app_read_buf = buffer;
        info->app_read_size = size;
    } else if (info->app_read_buf != buffer || info->app_read_size != size) {
        yublog_msg(1, "Application buffer %x or buffersize %d does not match with expected buffer %x and expected "
                      "buffer size %d",
                   unsigned(uintptr_t(buffer)), size, unsigned(uintptr_t(info->app_read_buf)), info->app_read_size);
        *status = AT_E_INVALID_ARG;
        return -1;
    }
    auto* out = static_cast<unsigned char*>(buffer);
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
        seq_increment(info->read_seq);
        const unsigned char* app = nullptr;
        n = conninfo_take_packet(info, &app);
        if (n == 0 && info->bytes_read == 0 && !info->read_chunked)
            continue;   // an empty record carries nothing for the application
        const int want = size - info->bytes_read;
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
        if (!info->read_chunked) {
            int given = info->bytes_read;
            info->bytes_read = 0;
            return given;
        }
    }
}

} // extern "C"
