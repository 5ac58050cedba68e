// Places a file of the default install tree "/opt/ZELKat" where the product
// really is: under a library directory, a home directory, or the install
// directory named by the locator file. Directories come from the record or
// else from the environment, read with secure_getenv so that a program
// running with raised privileges never takes them from its caller.
#pragma once

#include <stddef.h>

#include "zelkat_public_types.h"

#define ZELKAT_INSTALL_DIR "/opt/ZELKat"
// The entry library the loader opens, named in the default install tree.
#define ZELKAT_ENTRY_LIBRARY ZELKAT_INSTALL_DIR "/lib//libzelkat4L_t.so"
#define ZELKAT_LOCATOR_PATH "/etc/tul/joq/ZELKat.loc"

namespace atloader {

// 1 with the path in buffer; 0 with *status set: 0x6002 for a bad kind (0, 3
// and 4 are known; 3 never uses a home directory) or a template outside the
// install tree, 0x6003 when something does not fit, 0x6016 when no directory
// is given and there is no locator file.
int make_install_path(int kind, const char* path, const zelkat_profile_t* dirs, size_t size, char* buffer,
                      int* status);

// For root, code is loaded only from a file that root owns and nobody else
// may change, in a directory of the same kind; true for everybody else.
bool trusted_for_root(const char* path);

}  // namespace atloader
