// Putting a broker host's authentication data back from a snapshot
// directory, and the file helpers of that work.
#pragma once

#include <stdio.h>

#include <string>

#include "StoreLocations.h"
#include "zelkat_api.h"

// 0 when restored, -1 otherwise; its own texts go to standard output.
int RestoreBroker(const char* archived);

// The local configuration file as a canonical path (free() it); -1 after
// the message when the library cannot name it.
int getLocalConfigLocation(zelkat_handle_t handle, char** out, FILE* stream);
int resolvePath(const char* path, std::string& out);
// A string value of the configuration file (a library text, or NULL); 0 or -1
// after the message.
int ReadRegistry(const char* section, const char* name, const char* file, char** out);
bool fileOrDirExist(const char* path, bool flag, int mode);

// Copies one file atomically (links at the source followed): a file it
// replaces keeps its bits and owner, a new file gets 0644 less the umask;
// 0 or -1 after the message on standard error.
int copyFiles(const char* source, const char* destination);
