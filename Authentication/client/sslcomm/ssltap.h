// The record tap: a filter BIO under every connection's SSL object that
// follows both record streams, so that a live connection can be handed over
// without reading the SSL library's private state.
#pragma once

#include <stdint.h>

#include <openssl/bio.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct ssltap_dir_s {
    unsigned char header[5];
    int header_got;
    int body_left;
    int ccs_seen;            // ChangeCipherSpec passed: records are protected
    uint64_t seq;            // protected records since ChangeCipherSpec
    int handshakes_after;    // handshake records after ChangeCipherSpec
    int renegotiated;        // a second ChangeCipherSpec passed
    unsigned char tail[16];  // last 16 bytes of the current record's body
    unsigned char lead[8];   // first 8 bytes of the current record's body
    int lead_got;
    unsigned char last_block[16];   // of the last complete protected record
    int last_block_set;
    unsigned char last_lead[8];     // its explicit nonce (AES-GCM)
    int last_lead_set;
} ssltap_dir_t;

typedef struct ssltap_state_s {
    ssltap_dir_t in;
    ssltap_dir_t out;
    int broken;   // a stream could not be followed
} ssltap_state_t;

BIO* ssltap_new(void);
// Replaces the BIO under the tap; the tap owns it.
void ssltap_set_next(BIO* tap, BIO* next);
ssltap_state_t* ssltap_state(BIO* tap);
// Gathers the records written from now on, so that they go out in one
// write at ssltap_release: a packet in one segment without a socket option.
void ssltap_hold(BIO* tap);
// Writes what was gathered and ends the hold: 1, or 0 when it could not be
// written (every later read and write then fails).
int ssltap_release(BIO* tap);
// Bounds every wait of the reads and writes under the tap to the given
// seconds from now (0: no bound, the socket's own blocking as before):
// each waits for the socket at most until then, and once that time has
// passed they fail with ETIMEDOUT, as does every later one.
void ssltap_set_wait_bound(BIO* tap, int seconds);
// 1 when a read or write failed because the bound ran out.
int ssltap_timed_out(BIO* tap);
// Feeds bytes seen in one direction (used by the tap and its tests).
void ssltap_follow(ssltap_dir_t* d, const unsigned char* data, int len, int* broken);

#ifdef __cplusplus
}
#endif
