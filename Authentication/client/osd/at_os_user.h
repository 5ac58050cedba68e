// Password-database look-ups of the operating-system layer.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

// One library block; the lookup buffer is chained to it.
typedef struct at_os_userinfo_s {
    int uid;
    int gid;
    char* name;   // "root" for uid 0
    char* home;
} at_os_userinfo_t;

int at_get_os_userinfo(int uid, at_os_userinfo_t** out);

#ifdef __cplusplus
}
#endif
