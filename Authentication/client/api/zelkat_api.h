// Public interface of the library's start-up, client handles and memory.
#pragma once

#include <stddef.h>

#include "zelkat_public_types.h"
#include "zelkat_status.h"

#ifdef __cplusplus
extern "C" {
#endif

#define ZELKAT_INIT_FIPS       1   // force FIPS mode
#define ZELKAT_INIT_HOME_ONLY  2   // use only the home directory
#define ZELKAT_INIT_NO_FIPSCFG 4   // ignore the configured FipsMode

int library_init(void);
int library_fini(void* force);

zelkat_error_t zelkAtInit(zelkat_version_t* version, zelkat_handle_t* handle);
#ifdef __cplusplus
// The last two parameters are ignored.
zelkat_error_t zelkAtInitEx(zelkat_version_t* version, zelkat_handle_t* handle, zelkat_profile_t* profile,
                            int flags, void* reserved1 = NULL, void* reserved2 = NULL);
#else
zelkat_error_t zelkAtInitEx(zelkat_version_t* version, zelkat_handle_t* handle, zelkat_profile_t* profile,
                            int flags, void* reserved1, void* reserved2);
#endif
zelkat_error_t zelkAtTerminate(zelkat_handle_t handle);
zelkat_error_t zelkAtGetFipsMode(zelkat_handle_t handle, int* mode);
zelkat_error_t zelkAtSetFipsMode(zelkat_handle_t handle, int mode);
zelkat_error_t zelkAtRemoveThreadState(void);

void* zelkAtAlloc(size_t size);
void* zelkAtRealloc(void* block, size_t size);
void* zelkAtChainAlloc(void* parent, size_t size);
zelkat_error_t zelkAtLinkMemory(void* parent, void* block);
zelkat_error_t zelkAtUnlinkMemory(void* block);
int zelkAtFree(void* block);

#ifdef __cplusplus
}
#endif
