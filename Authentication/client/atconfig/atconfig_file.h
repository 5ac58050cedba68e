// The file source behind the configuration store: loads the tree from one
// file, reloads it when another process replaced the file, and writes the
// whole tree back after every change (temporary file, fsync, rename, fsync of
// the directory), all under the file's record lock.
#pragma once

#include <sys/types.h>

#include <string>

#include "atconfig.h"
#include "atconfig_flock.h"

#define AT_ERRMOD_CONFIG 11

struct atconfig_file_store_s {
    at_string_t path = {nullptr, 0};
    std::string tmp_path;
    std::string dir_path;
    int mtime_sec = 0;      // modification time at the last load or write
    int mtime_nsec = 0;
    ino_t inode = 0;        // the file replaced by a rename is a new inode
    uint64_t generation = 0;
    uint64_t version = 0;   // new (never reused by any store) at every load and write
    size_t image_size = 0;  // bytes of the file at the last load or write, to size the next image
    atconfig_flock lock;
};

// Test hook: called with a stage name ("before-rename" while a write holds
// the lock; "before-recovery-lock" when a local configuration is about to be
// restored), so that tests can stop or kill the process there, or play the
// other process.
extern "C" void atconfig_file_set_write_hook(void (*hook)(const char* stage));
// The store's version after bringing it up to date with the file.
int atconfig_file_version(atconfig_t* cfg, uint64_t* out);
void atconfig_file_run_hook(const char* stage);
