// Records and XML packets as the peer of a handed-over connection sends
// them. The first byte picks the framing (bit 0: TLS records, else XML
// packets), whether records are encrypted (bit 1) and the protocol and
// suite (bits 2-3: TLS 1.0 AES-CBC, TLS 1.1 AES-CBC, TLS 1.2 AES-CBC with
// HMAC-SHA256, TLS 1.2 AES-GCM); the rest arrives on the socket. Keys:
// AES-128 key 00..0f, IV 32 bytes of 0x20 (for AES-GCM the salt 20202020),
// HMAC secret 20 (SHA-1) or 32 (SHA-256) bytes of 0x22, sequence number 0.
#include <stddef.h>
#include <stdint.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>

#include "at_memory.h"
#include "conninfo.h"

namespace {

conninfo_cipher_t* cipher(zelkat_conn_info_t* info, bool gcm)
{
    auto* c = static_cast<conninfo_cipher_t*>(at_calloc(sizeof(conninfo_cipher_t), info));
    c->cipher = gcm ? EVP_aes_128_gcm() : EVP_aes_128_cbc();
    c->block_mask = gcm ? 0 : 15;
    c->key_len = c->cipher_data_len = 16;
    for (int i = 0; i < 16; ++i)
        c->cipher_data[i] = static_cast<unsigned char>(i);
    memset(c->iv, 0x20, 16);
    memset(c->oiv, 0x20, 16);
    return c;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1 || size > 100000)
        return 0;
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0)
        return 0;
    int big = 1 << 20;
    setsockopt(sv[0], SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
    setsockopt(sv[1], SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
    size_t off = 1;
    while (off < size) {
        ssize_t n = write(sv[0], data + off, size - off);
        if (n <= 0)
            break;
        off += size_t(n);
    }
    shutdown(sv[0], SHUT_WR);   // the reader meets the end of the stream
    zelkat_conn_info_t* info = nullptr;
    if (conninfo_new(&info) == 0) {
        info->socket = sv[1];
        info->mode = (data[0] & 1) ? CONNINFO_MODE_TLS : CONNINFO_MODE_XML;
        info->read_fn = info->mode == CONNINFO_MODE_TLS ? fast_ssl_read : XML_ENC_read;
        info->write_fn = info->mode == CONNINFO_MODE_TLS ? fast_ssl_write : XML_ENC_write;
        const int suite = (data[0] >> 2) & 3;
        const bool gcm = suite == 3 && (data[0] & 2);
        info->version = suite == 0 ? 0x0301 : suite == 1 ? 0x0302 : 0x0303;
        info->encrypt = (data[0] & 2) ? 1 : 0;
        if (info->encrypt)
            info->read_ctx = cipher(info, gcm);
        info->mac = gcm ? 0 : 1;
        info->read_md = info->write_md = suite >= 2 ? EVP_sha256() : EVP_sha1();
        memset(info->read_mac_secret, 0x22, size_t(EVP_MD_get_size(info->read_md)));
        unsigned char buf[20000];
        for (int i = 0; i < 64; ++i) {
            int status = 0;
            int n = conninfo_recv(info, buf, sizeof buf, nullptr, &status);
            if (n < 0)
                break;
            if (n == 0 || n > int(sizeof buf))
                __builtin_trap();
        }
        conninfo_free(info);
    }
    close(sv[0]);
    close(sv[1]);
    ERR_clear_error();
    return 0;
}
