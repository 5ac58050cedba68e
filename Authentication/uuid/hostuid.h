// Host UUID library: the host's long-lived OS UUID, its text form and a
// generator of fresh version-1 UUIDs.
//
// Every record and text handed out belongs to the caller, who releases it with
// uuid_free. Results are small integers: 0 success, 1 path too long, 3 no
// memory, 4 OS UUID already stored (create_os_uuid with force 0), 5 generator
// failed, 7 file cannot be opened, 8 write wrote nothing, 9 read read nothing,
// 11 stored UUID does not match its HMAC file, 12 positioning failed, 13 file
// empty or value missing, 23 directory missing, -1 HMAC gave no result.
#ifndef HOSTUID_H
#define HOSTUID_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define HOSTUID_API __attribute__((visibility("default")))

// 16 bytes, RFC 4122 field order, each field in host byte order.
typedef struct os_uuid_t {
    uint32_t time_low;
    uint16_t time_mid;
    uint16_t time_hi_and_version;
    uint8_t clock_seq_hi_and_reserved;
    uint8_t clock_seq_low;
    uint8_t node[6];
} os_uuid_t;

// Attribute passed to uuid_initialize; the library does not read it.
typedef struct uuid_attribute_t {
    char* name;
    int type;
    char* value;
} uuid_attribute_t;

HOSTUID_API int uuid_initialize(uuid_attribute_t* attributes, int count, void** handle);
HOSTUID_API int uuid_terminate(void* handle);
HOSTUID_API int uuid_free(void* handle, void* block);
HOSTUID_API int os_uuid_to_string(void* handle, const os_uuid_t* uuid, char** text, int* length);
HOSTUID_API int get_os_uuid_str(void* handle, char** text, int* length);
HOSTUID_API int get_os_uuid(void* handle, os_uuid_t** uuid);
HOSTUID_API int create_os_uuid(void* handle, os_uuid_t** uuid, int force);
HOSTUID_API int get_os_uuid_str_new(void* handle, char** text, int* length);
HOSTUID_API int create_host_uuid(void);
HOSTUID_API int get_host_uuid_str(void);

#ifdef __cplusplus
}
#endif

#endif
