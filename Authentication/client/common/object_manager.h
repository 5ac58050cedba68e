// The library's process-wide registry of shared objects, found by a text key.
#pragma once

#include "at_string.h"

#ifdef __cplusplus
extern "C" {
#endif

#define OBJMGR_LOCKS_KEY "LOCKS_KEY"
#define OBJMGR_DATA_OBJS_KEY "DATA_OBJS_KEY"
#define OBJMGR_GLOBAL_CONFIG_OBJ_KEY "GLOBAL_CONFIG_OBJ_KEY"

// Allocated by the caller as a library block; owned by the registry from a
// successful registration on.
typedef struct object_manager_cleanup_s {
    void (*cleanup)(void* object, void* user_data);
    void* user_data;
} object_manager_cleanup_t;

int object_manager_initialize(void);
int object_manager_register(const at_string_t* key, void* object, object_manager_cleanup_t* cleanup);
int object_manager_search(const at_string_t* key, void** out);
int object_manager_unregister(const at_string_t* key, void** object, object_manager_cleanup_t** cleanup);
int object_manager_finalize(void);

#ifdef __cplusplus
}
#endif
