// File access of the OS-UUID store, shaped like a registry: a handle is a
// directory, a key is a file, a value is a "name:value" record in the file.
#pragma once

#include <cstddef>
#include <cstdio>

namespace hostuid {

constexpr int kMaxPathLength = 1023;
constexpr int kDigestLength = 20;
// A key file is one short record; anything larger is damaged and not read.
constexpr long kMaxKeyFileSize = 4096;

extern const char* const kHashFile;  // "/etc/.hashosuuid"

// An open key: a file opened for reading, or a new file being written beside
// the one it will replace.
struct RegKey {
    FILE* stream = nullptr;
    char path[kMaxPathLength + 2] = {};
    char temp_path[kMaxPathLength + 10] = {};
};

// Writes data to a new file beside path and renames it over path, so that a
// crash leaves the old or the new content. 0; 7 when the file cannot be made
// or put in place; 8 when a write wrote nothing.
int replace_file(const char* path, const void* data, size_t length, bool sync);

int reg_open_handle(char** handle, int red);
int reg_close_handle(char* handle);
int reg_open_key(const char* handle, const char* name, RegKey* key, int mode);
int reg_create_key(const char* handle, const char* name, RegKey* key);
int reg_uuid_set_string_value(RegKey* key, const char* name, const char* value);
int reg_uuid_get_string_value(RegKey* key, const char* name, char** value, int* length);
int reg_close_key(RegKey* key);

int openFile(const char* directory, const char* name, RegKey* key, int mode);
int createFile(const char* directory, const char* name, RegKey* key);
int writeToFile(RegKey* key, const char* name, const char* value, int length);
int readFromFile(RegKey* key, const char* name, char** value, int* length);

int writeHashToFile(const unsigned char* digest, int length);
int readHashFromFile(unsigned char** bytes, int* length);

}  // namespace hostuid
