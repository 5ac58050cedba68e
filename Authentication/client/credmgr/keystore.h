// The key store: the principal's key pairs and the session cache's two
// secret keys, in PEM files of the directory "keystore" beside the user's
// credential store, behind one thread-and-file lock.
#pragma once

#include <openssl/evp.h>

#include "at_lock.h"
#include "at_profile_paths.h"
#include "at_string.h"
#include "credmgr_types.h"

#ifdef __cplusplus
extern "C" {
#endif

#define KEYSTORE_LOCK_FILE "KeyStore.lock"
#define KEYSTORE_RSA_BITS  2048

typedef struct zelkat_keystore_s zelkat_keystore_t;
typedef void (*keystore_empty_slot_t)(void);

typedef struct zelkat_keystore_method_s {
    int (*finalize)(zelkat_keystore_t* ks);
    int (*get_privkey)(zelkat_keystore_t* ks, EVP_PKEY** out);
    int (*get_pubkey)(zelkat_keystore_t* ks, EVP_PKEY** out);
    keystore_empty_slot_t slot3, slot4;
    int (*get_AB_privkey)(zelkat_keystore_t* ks, EVP_PKEY** out);
    int (*get_AB_pubkey)(zelkat_keystore_t* ks, EVP_PKEY** out);
    int (*get_RB_privkey)(zelkat_keystore_t* ks, EVP_PKEY** out);
    keystore_empty_slot_t slot8;
    int (*get_session_keys)(zelkat_keystore_t* ks, unsigned char* hmac, int hmac_len, unsigned char* enc, int enc_len);
    int (*set_session_keys)(zelkat_keystore_t* ks, unsigned char* hmac, int hmac_len, unsigned char* enc, int enc_len);
    keystore_empty_slot_t slot11, slot12;
} zelkat_keystore_method_t;

struct zelkat_keystore_s {
    zelkat_store_details_t* details;
    const zelkat_keystore_method_t* method;
};

typedef struct zelkat_file_keystore_s {
    zelkat_keystore_t base;
    at_tflock_t* lock;
    void* decoded;   // keys decoded from the files, with the file texts they came from
} zelkat_file_keystore_t;

// The three key pairs.
#define KEYSTORE_PAIR_OWN 0
#define KEYSTORE_PAIR_AB  1
#define KEYSTORE_PAIR_RB  2

zelkat_keystore_t* keystore_new(void* reserved, const zelkat_store_details_t* details);
zelkat_keystore_t* file_keystore_new(void* reserved, const zelkat_store_details_t* details);
int zelkat_keystore_t_initialize(void* reserved, zelkat_keystore_t* ks, const zelkat_store_details_t* details);
int zelkat_file_keystore_t_initialize(void* reserved, zelkat_file_keystore_t* ks,
                                      const zelkat_store_details_t* details);
int zelkat_keystore_t_finalize(void* reserved, zelkat_keystore_t* ks);
int zelkat_file_keystore_t_finalize(void* reserved, zelkat_keystore_t* ks);
const zelkat_keystore_method_t* get_zelkat_keystore_t_method(void);
const zelkat_keystore_method_t* get_zelkat_file_keystore_t_method(void);
void keystore_free(zelkat_keystore_t* ks);

int get_key(zelkat_keystore_t* ks, EVP_PKEY** out, int pair, int private_half);
// The public half as SubjectPublicKeyInfo PEM text.
int RSA_to_at_string_t(const EVP_PKEY* key, at_string_t* out);
// The file name a key file has in the current FIPS mode.
const char* keystore_file_name(int pair, int private_half);

#ifdef __cplusplus
}
#endif
