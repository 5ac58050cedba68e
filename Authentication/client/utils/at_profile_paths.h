// Where a profile keeps its files, from the name of its local configuration
// file. The library and the programs that put a profile's files back (the
// restore of a broker snapshot) place them by these same rules.
#pragma once

#include <stddef.h>
#include <string.h>

#define ATCONFIG_LOCAL_FILE_NAME  "ZELKatlocal.conf"
// The key store's directory within the credential stores' directory; it
// and all below it are the owner's alone.
#define KEYSTORE_DIR              "keystore"

// Length of the profile's directory within a configuration file's name: up
// to "/ZELKatlocal.conf", or the whole name for another file name.
static inline size_t at_config_dir_length(const char* config_file)
{
    const char* hit = strstr(config_file, "/" ATCONFIG_LOCAL_FILE_NAME);
    return hit ? (size_t)(hit - config_file) : strlen(config_file);
}

#ifdef __cplusplus
#include <string>

// The credential stores' directory: "CredentialStoreDirectory" as stored, or,
// when that is empty (a memory store leaves it so), "certstore" in the
// profile's directory.
inline std::string at_store_dir(const char* stored, const std::string& config_dir)
{
    return stored && *stored ? std::string(stored) : config_dir + "/certstore";
}
#endif
