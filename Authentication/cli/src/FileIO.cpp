/*
 * Moves whole files between disk and memory with POSIX calls and makes relative paths absolute.
 * The two readers differ only in how they open and vet the file; both then hand the descriptor to
 * readOpened, which closes it on each of its paths. Writing fills a temporary file that takes the
 * target's name only once its data is flushed and the descriptor closed. No state is kept between
 * calls.
 */
#include "FileIO.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "Messages.h"

namespace {

void labelPath(uint32_t id, const char* label, const char* path)
{
    PrintI18NFormattedStringMessage(id, label);
    printf("%s\n", path);
}

void readFailed(const char* path)
{
    labelPath(0xc00000c1, "Failed to read file : ", path);
}

bool writeAll(int fd, const unsigned char* buffer, unsigned length)
{
    // write may take fewer bytes than asked: of 10 bytes with 4 written first, the next call
    // offers the remaining 6. EINTR is retried, while a return of 0 counts as failure so the loop
    // cannot spin. Length 0 succeeds at once.
    while (length > 0) {
        ssize_t n = write(fd, buffer, length);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        buffer += n;
        length -= static_cast<unsigned>(n);
    }
    return true;
}

// "a/b" gives "a", "/x" gives "/" and "x" gives ".". writeToFile needs the target's own directory
// because rename cannot cross file systems.
std::string directoryOf(const std::string& path)
{
    size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

}  // namespace

namespace {

// Reads the opened file whole and closes it; st: what fstat gave.
int readOpened(int fd, const struct stat& st, const char* path, unsigned char** buffer, unsigned* length)
{
    // The limit is tested before the allocation and keeps the later cast to unsigned lossless; a
    // file of exactly kMaxReadFileSize bytes passes. A directory can be opened read-only, so it is
    // turned away here.
    if (!S_ISREG(st.st_mode) || st.st_size > static_cast<off_t>(kMaxReadFileSize)) {
        close(fd);
        readFailed(path);
        return -1;
    }
    size_t size = static_cast<size_t>(st.st_size);
    // The extra byte holds the NUL, so an empty file still yields a block to free; length leaves
    // the NUL out.
    auto* block = static_cast<unsigned char*>(malloc(size + 1));
    if (!block) {
        PrintI18NFormattedStringMessage(0xc00000c2, "Failed to allocate memory of size : ");
        printf("%zu\n", size);
        close(fd);
        readFailed(path);
        return -1;
    }
    block[size] = 0;
    size_t have = 0;
    // A file that shrinks after fstat ends early with n == 0 and fails; bytes added after fstat
    // are not read.
    while (have < size) {
        ssize_t n = read(fd, block + have, size - have);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            close(fd);
            free(block);
            readFailed(path);
            return -1;
        }
        have += static_cast<size_t>(n);
    }
    close(fd);
    *buffer = block;
    *length = static_cast<unsigned>(size);
    return 0;
}

}  // namespace

int readFromFile(const char* path, unsigned char** buffer, unsigned* length)
{
    *buffer = nullptr;
    *length = 0;
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        labelPath(0xc0000048, "Error Opening File:", path);
        return -1;
    }
    struct stat st;
    if (fstat(fd, &st) != 0) {
        close(fd);
        readFailed(path);
        return -1;
    }
    return readOpened(fd, st, path, buffer, length);
}

int readTrustedFile(const char* path, unsigned char** buffer, unsigned* length)
{
    *buffer = nullptr;
    *length = 0;
    // Checked on the file opened, so that nothing can be put in its place
    // between the check and the read; no link is followed and a FIFO does
    // not block the open.
    int fd = open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        // With O_NOFOLLOW, a link as the last path component gives ELOOP, which stays silent like
        // the refusals below.
        if (errno != ELOOP) labelPath(0xc0000048, "Error Opening File:", path);
        return -1;
    }
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || (st.st_uid != 0 && st.st_uid != geteuid()) ||
        (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        close(fd);
        return -1;
    }
    return readOpened(fd, st, path, buffer, length);
}

int writeToFile(const char* path, const unsigned char* buffer, unsigned length, mode_t mode)
{
    std::string temp = directoryOf(path) + "/.joqat.XXXXXX";
    // mkostemp writes the chosen name over the X's, so temp must be writable and names the real
    // file from here on. fchmod then sets mode exactly, unaffected by the umask.
    int fd = mkostemp(&temp[0], O_CLOEXEC);
    if (fd < 0 || fchmod(fd, mode) != 0) {
        if (fd >= 0) {
            close(fd);
            unlink(temp.c_str());
        }
        labelPath(0xc0000048, "Error Opening File:", path);
        return -1;
    }
    // Flushing before the rename keeps the target's name from pointing at data not yet on disk
    // after a crash. A failing close counts too, as some file systems report write errors only
    // there.
    bool written = writeAll(fd, buffer, length) && fsync(fd) == 0;
    if (close(fd) != 0) written = false;
    if (!written || rename(temp.c_str(), path) != 0) {
        unlink(temp.c_str());
        labelPath(0xc00000c4, "Failed to write to file : ", path);
        return -1;
    }
    return 0;
}

char* get_absolute_path(const char* path)
{
    if (!path || !*path) return nullptr;
    // The working directory takes at most 1023 characters, plus a slash and the NUL, so snprintf
    // never truncates. "." and ".." stay: "../b" in /home becomes "/home/../b".
    size_t size = strlen(path) + 1026;
    auto* out = static_cast<char*>(calloc(1, size));
    if (!out) return nullptr;
    if (path[0] == '/') {
        memcpy(out, path, strlen(path));
        return out;
    }
    char cwd[1024];
    if (!getcwd(cwd, sizeof cwd)) {
        free(out);
        return nullptr;
    }
    snprintf(out, size, "%s/%s", cwd, path);
    return out;
}
