// Maps a path under the default install directory onto the directory where
// the product really is installed.
#pragma once

#include <stddef.h>

#include "zelkat_public_types.h"

#ifdef __cplusplus
extern "C" {
#endif

#define ZELKAT_DEFAULT_INSTALL_DIR "/opt/ZELKat"
#define ZELKAT_LOCATOR_FILE "/etc/tul/joq/ZELKat.loc"

int zelkat_rmm_method_make_path_ex(int kind, const char* path, const zelkat_profile_t* dirs,
                                   size_t size, char* buffer, int* status);
int zelkat_rmm_method_make_path(int kind, const char* path, size_t size, char* buffer, int* status);

#ifdef __cplusplus
}
#endif
