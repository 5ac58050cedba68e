// Whole-file reading and writing of joqat, and the absolute form of a path
// typed on the command line.
#pragma once

#include <sys/types.h>

// Largest file readFromFile takes in.
const unsigned kMaxReadFileSize = 16u * 1024 * 1024;

// The file's bytes followed by one NUL in a block the caller frees with
// free(); 0, or -1 after printing why.
int readFromFile(const char* path, unsigned char** buffer, unsigned* length);
// The same for a file no one but its owner (root or the caller) may have
// written: a link, a file that is not regular, of another owner or
// writable by group or others is refused (-1) without a message.
int readTrustedFile(const char* path, unsigned char** buffer, unsigned* length);

// Replaces the file whole: a temporary file beside it is written, flushed
// and renamed over it, so a reader sees the old or the new content and a
// symbolic link at the path is replaced, never followed. 0, or -1 after
// printing why (the old file is then left as it was).
int writeToFile(const char* path, const unsigned char* buffer, unsigned length, mode_t mode = 0600);

// An absolute path is kept, a relative one gets the working directory in
// front; NULL for a missing or empty path. The caller frees the result.
char* get_absolute_path(const char* path);
