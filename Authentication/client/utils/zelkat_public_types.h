// Records of the library's public interface that the foundation reads.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

// Directories given when a handle is made; a NULL member falls back to the
// environment.
typedef struct _zelkat_profile {
    char* yub_home_dir;
    char* yub_data_dir;
    char* yub_catalog_dir;
    char* yub_use_libpath;
} zelkat_profile_t;

typedef struct _zelkat_domaininfo {
    char* domaintype;
    char* domainname;
} zelkat_domaininfo_t;

typedef struct _zelkat_userinfo {
    zelkat_domaininfo_t domain;
    char* name;
    char* passwd;
} zelkat_userinfo_t;

// A host written "host!port!service" is reached through the port exchange.
typedef struct _zelkat_broker_info {
    char* host;
    int port;   // 0 or below: 2821
} zelkat_brokerinfo_t;

// The last three members are the application's prompt callbacks, handed on
// unchanged: callback(context, prompt, length, &answer, &answer length)
// returns 0 with an answer, and release(context, answer) frees that answer.
typedef struct _zelkat_authinfo1 {
    zelkat_userinfo_t* userinfo;
    zelkat_brokerinfo_t* brokerinfo;
    void* context;
    void (*release)(void* context, char* answer);
    int (*callback)(void* context, const char* prompt, int prompt_length, char** answer, int* answer_length);
} zelkat_authinfo1_t;

#ifdef __cplusplus
}
#endif
