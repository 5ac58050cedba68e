// The connection information of a handed-over connection: a snapshot of a
// live TLS 1.0 to 1.2 connection's record state, its XML form, and the
// record layer that goes on encrypting and authenticating without an SSL
// object.
#pragma once

#include <stdint.h>

#include <openssl/evp.h>

#include "sslconn.h"
#include "zelkat_public_types.h"

#ifdef __cplusplus
extern "C" {
#endif

#define CONNINFO_MODE_XML       0   // STATELESS_SSL_WITH_XML_ENCRYPTION
#define CONNINFO_MODE_TLS       1   // STATELESS_SSL
#define CONNINFO_MAX_APP        16384
#define CONNINFO_MAX_CIPHER     16480
#define CONNINFO_XML_PKT_MAX    17504
#define CONNINFO_MAX_KEY        32
#define CONNINFO_MAX_VALUE      32768

// One direction's cipher state. The SSL library no longer exposes its key
// schedule, so the raw key stands in for the cipher's own data. For AES-GCM
// `iv` holds the 4-byte implicit salt and, when writing, the 8-byte explicit
// nonce of the next record.
typedef struct conninfo_cipher_s {
    const EVP_CIPHER* cipher;
    int block_mask;
    int buf_len;
    unsigned char buf[32];
    int encrypt;
    unsigned char final[32];
    int final_used;
    long flags;
    unsigned char iv[16];    // the chaining IV of the next record
    int key_len;
    int num;
    unsigned char oiv[16];
    unsigned char cipher_data[CONNINFO_MAX_KEY];
    int cipher_data_len;
} conninfo_cipher_t;

typedef int (*conninfo_write_fn)(zelkat_conn_info_t* info, const unsigned char* data, int length, int* status);
typedef int (*conninfo_read_fn)(zelkat_conn_info_t* info, void* r1, void* r2, int* status);

struct zelkat_conn_info_s {
    int socket;
    void* read_pkt;
    void* wr_pkt;
    int packets_written;
    int bytes_sent;
    unsigned char read_buffer[CONNINFO_MAX_APP];
    int read_offset;
    int read_buffer_len;
    int read_chunked;
    int write_chunked;
    int bytes_read;
    int write_packet_state;
    int read_packet_state;
    conninfo_cipher_t* read_ctx;
    conninfo_cipher_t* write_ctx;
    int encrypt;
    const EVP_MD* read_md;
    const EVP_MD* write_md;
    int mac;
    unsigned char read_seq[8];
    unsigned char read_mac_secret[64];
    unsigned char write_seq[8];
    unsigned char write_mac_secret[64];
    const void* app_read_buf;
    int app_read_size;
    const void* app_write_buf;
    int app_write_size;
    void* xml_ctx;
    int mode;
    conninfo_read_fn read_fn;
    conninfo_write_fn write_fn;
    int version;   // the negotiated protocol version (0x0301 to 0x0303)
};

int conninfo_new(zelkat_conn_info_t** out);
int conninfo_new_using_sslconn(sslconn_t* conn, int mode, zelkat_conn_info_t** out);
// Releases the record and wipes the keys in it.
void conninfo_free(zelkat_conn_info_t* info);
int conninfo_serialize(zelkat_conn_info_t* info, char** text, int* length);
int conninfo_deserialize(const char* text, int length, zelkat_conn_info_t* info);
int conninfo_send(zelkat_conn_info_t* info, const void* buffer, int size, void* reserved, int* status);
int conninfo_recv(zelkat_conn_info_t* info, void* buffer, int size, void* reserved, int* status);
void dump_conninfo(const zelkat_conn_info_t* info);

// Record protection shared by both framings. The MAC input is the sequence
// number followed by the given parts.
typedef struct conninfo_part_s {
    const unsigned char* data;
    int len;
} conninfo_part_t;
int conninfo_get_digest_len(const EVP_MD* md);
int conninfo_get_cipher_data_len(const EVP_CIPHER* cipher);
int conninfo_mac(const EVP_MD* md, const unsigned char* secret, const unsigned char seq[8],
                 const conninfo_part_t* parts, int count, unsigned char* out);

// What a packet authenticates besides its data: the MAC input is the
// sequence number, `before`, the data and `after`; the AES-GCM additional
// data is the same without the data. `length_at`, when set, points into
// `before` at the two bytes that carry the data length.
typedef struct conninfo_frame_s {
    conninfo_part_t before[2];
    int before_count;
    conninfo_part_t after;
    unsigned char* length_at;
} conninfo_frame_t;

// The protected length of `app_len` application bytes: with AES-CBC the
// explicit IV (TLS 1.1 and later), data, MAC and padding; with AES-GCM the
// explicit nonce, data and tag.
int conninfo_protected_len(zelkat_conn_info_t* info, int app_len);
// Protects data[0..len) into out (which may hold the data already) with
// the write state; the protected length, or -1 with the status.
int conninfo_encrypt(zelkat_conn_info_t* info, conninfo_frame_t* frame, const unsigned char* data, int len,
                     unsigned char* out, int* status);
// Checks and decrypts data[0..len) in place with the read state; the
// application length with *app pointing at it inside data, or -1 with the
// status.
int conninfo_decrypt(zelkat_conn_info_t* info, conninfo_frame_t* frame, unsigned char* data, int len,
                     const unsigned char** app, int* status);

int readn(int fd, void* buffer, int size, int* status, int once);
int writen(int fd, const void* buffer, int size, int* status);

int fast_ssl_write(zelkat_conn_info_t* info, const unsigned char* data, int length, int* status);
int fast_ssl_read(zelkat_conn_info_t* info, void* r1, void* r2, int* status);
int XML_ENC_write(zelkat_conn_info_t* info, const unsigned char* data, int length, int* status);
int XML_ENC_read(zelkat_conn_info_t* info, void* r1, void* r2, int* status);

// The application bytes of the packet just read (both framings).
int conninfo_take_packet(zelkat_conn_info_t* info, const unsigned char** data);
int xml_enc_take_packet(zelkat_conn_info_t* info, const unsigned char** data);
// Frees the parser of a packet left half read.
void xml_enc_release(zelkat_conn_info_t* info);

#ifdef __cplusplus
}
#endif
