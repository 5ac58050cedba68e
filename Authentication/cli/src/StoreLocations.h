// Where the library keeps a profile's stores, as the commands that copy
// into them must find them.
#pragma once

#include <string>

// The profile's directory within the library's name of its configuration file.
std::string profileDirectory(const char* configName);
// The user credential stores' directory as the library keeps them: the one
// stored, or with none stored (a memory store leaves none) the profile's
// default directory. 0; -1 when the library names none, -2 when the store
// is no file store.
int userStoreDirectory(std::string& dir);
