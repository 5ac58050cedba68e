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

typedef struct _zelkat_authinfo1 {
    zelkat_userinfo_t* userinfo;
    zelkat_brokerinfo_t* brokerinfo;
    int flags1;
    int flags2;
    int flags3;
} zelkat_authinfo1_t;

#ifdef __cplusplus
}
#endif
