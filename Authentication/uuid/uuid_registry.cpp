/*
 * Keeps short "name:value" records and a raw digest in small files, and replaces a file as a whole
 * instead of editing it in place. A directory handle and a file name are joined into a path inside
 * a RegKey, which then carries the stream and, for a new file, its temporary name from the open or
 * create step to the value step and the close. New content goes to a temporary file that is
 * renamed over the target, so a reader opening the path finds the old or the new content. Reading
 * loads the file into memory and searches for the name. A caller opens or creates a key, reads or
 * writes one value, then closes the key, which also removes a temporary file that was not put in
 * place.
 */
#include "uuid_registry.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "uuid_debug.h"

namespace hostuid {

const char* const kHashFile = "/etc/.hashosuuid";

namespace {

constexpr mode_t kFileMode = 0644;
// Must stay the directory of kHashFile, because writeHashToFile checks this one and then replaces
// that file.
const char* const kHashDir = "/etc";

// out holds at least kMaxPathLength + 2 bytes.
bool join_path(const char* directory, const char* name, char* out) {
    size_t directory_length = std::strlen(directory);
    size_t name_length = std::strlen(name);
    // The separator and the terminator take the 2 bytes beyond kMaxPathLength, so lengths adding
    // up to exactly 1023 still fit. "/etc" and ".osuuid" give 4 + 7 = 11 and the path
    // "/etc/.osuuid".
    if (directory_length + name_length > static_cast<size_t>(kMaxPathLength)) return false;
    std::memcpy(out, directory, directory_length);
    out[directory_length] = '/';
    std::memcpy(out + directory_length + 1, name, name_length + 1);
    return true;
}

// Returns 0 once every byte is written, or 8 on an error or a write of zero bytes. A short write
// moves p forward and the loop goes on with the rest; the descriptor stays open either way.
int write_all(int fd, const void* data, size_t length) {
    const char* p = static_cast<const char*>(data);
    while (length > 0) {
        ssize_t n = ::write(fd, p, length);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return 8;
        p += n;
        length -= static_cast<size_t>(n);
    }
    return 0;
}

// Opens a new temporary file beside path (mode 0644); -1 on failure.
int open_temp(const char* path, char* temp_path, size_t size) {
    // The temporary name shares the target's directory because rename cannot cross file systems.
    // The suffix adds 7 characters, so a path of 1024 characters needs 1032 bytes with its
    // terminator and fits the 1033 of temp_path.
    std::snprintf(temp_path, size, "%s.XXXXXX", path);
    int fd = mkostemp(temp_path, O_CLOEXEC);
    if (fd < 0) return -1;
    // mkostemp creates the file for its owner alone; fchmod sets the mode without regard to the
    // umask.
    fchmod(fd, kFileMode);
    return fd;
}

// Puts a fully written temporary file in place of path.
int commit_temp(int fd, const char* temp_path, const char* path, bool sync) {
    // The data is flushed before the rename, so that after a crash the name does not point to
    // content that never reached the disk.
    bool ok = !sync || fsync(fd) == 0;
    // close stands first so that it runs even when fsync failed; the descriptor is used up in
    // every case.
    ok = (close(fd) == 0) && ok;
    if (ok && rename(temp_path, path) == 0) return 0;
    // On failure the old file at path is untouched and only the temporary one goes away.
    unlink(temp_path);
    return 7;
}

// Returns the size in bytes and leaves the position at the start, ready for read_all; -1 when the
// stream cannot be positioned.
long file_size(FILE* f) {
    if (std::fseek(f, 0, SEEK_END) != 0) return -1;
    long size = std::ftell(f);
    if (size < 0 || std::fseek(f, 0, SEEK_SET) != 0) return -1;
    return size;
}

bool read_all(FILE* f, char* buffer, size_t length) {
    size_t done = 0;
    while (done < length) {
        size_t n = std::fread(buffer + done, 1, length - done, f);
        // Zero bytes means an error or an early end, for instance a file that shrank after it was
        // measured.
        if (n == 0) return false;
        done += n;
    }
    return true;
}

// Clearing the pointer makes a second call harmless, which reg_close_key relies on after a value
// function has closed the stream.
void close_stream(RegKey* key) {
    if (key->stream) std::fclose(key->stream);
    key->stream = nullptr;
}

}  // namespace

int replace_file(const char* path, const void* data, size_t length, bool sync) {
    char temp_path[kMaxPathLength + 10];
    int fd = open_temp(path, temp_path, sizeof temp_path);
    if (fd < 0) return 7;
    int rc = write_all(fd, data, length);
    // Until commit_temp is called, the descriptor and the temporary file are released here;
    // afterwards commit_temp takes care of both.
    if (rc != 0) {
        close(fd);
        unlink(temp_path);
        return rc;
    }
    return commit_temp(fd, temp_path, path, sync);
}

// The handle is a heap copy of the directory name, to be released with reg_close_handle. It is set
// only on success; 23 means the directory cannot be examined, 3 that memory ran out.
int reg_open_handle(char** handle, int red) {
    const char* directory = red ? "/" : "/etc";
    debug_line(3, "\treg_open_handle: checking the dir %s: red flag %d.\n", directory, red);
    struct stat info;
    if (stat(directory, &info) != 0) return 23;
    char* copy = strdup(directory);
    if (!copy) {
        debug_line(0, "\treg_open_handle: error in malloc.\n");
        return 3;
    }
    *handle = copy;
    return 0;
}

int reg_close_handle(char* handle) {
    std::free(handle);
    return 0;
}

int reg_open_key(const char* handle, const char* name, RegKey* key, int mode) {
    debug_line(1, "reg_open_key: Entered.\n");
    debug_line(3, "\treg_open_key: Opening the dir:file %s:%s.\n", handle, name);
    return openFile(handle, name, key, mode);
}

int reg_create_key(const char* handle, const char* name, RegKey* key) {
    debug_line(1, "reg_create_key: Entered.\n");
    debug_line(3, "\treg_create_key: creating the file %s:%s.\n", handle, name);
    return createFile(handle, name, key);
}

int reg_uuid_set_string_value(RegKey* key, const char* name, const char* value) {
    debug_line(1, "reg_uuid_set_string_value: Entered.\n");
    debug_line(3, "\treg_set_string_value: setting the Key value %s:%s.\n", name, value);
    return writeToFile(key, name, value, static_cast<int>(std::strlen(value)));
}

int reg_uuid_get_string_value(RegKey* key, const char* name, char** value, int* length) {
    debug_line(3, "\ttul_reg_get_string_value: reading the Key value %s.\n", name);
    return readFromFile(key, name, value, length);
}

int reg_close_key(RegKey* key) {
    // The value functions close the stream; this only cleans up after a
    // write that never happened.
    close_stream(key);
    // A non-empty temp_path marks a file that was created but not committed. writeToFile clears it
    // after commit_temp, and createFile after a failure, so closing a key is also valid when
    // creating it failed.
    if (key->temp_path[0]) {
        unlink(key->temp_path);
        key->temp_path[0] = '\0';
    }
    return 0;
}

int openFile(const char* directory, const char* name, RegKey* key, int mode) {
    debug_line(3, "openFile: Entered.\n");
    if (!join_path(directory, name, key->path)) return 1;
    debug_line(3, "\topenFile: Opening the file %s, mode %d.\n", key->path, mode);
    // Both modes need an existing file and neither truncates it; the "e" closes the descriptor on
    // exec.
    key->stream = std::fopen(key->path, mode == 0 ? "rbe" : "r+be");
    if (!key->stream) {
        debug_line(1, "\topenFile: Error in fopen: mode %s:%d\n", key->path, mode);
        return 7;
    }
    if (mode != 0) fchmod(fileno(key->stream), kFileMode);
    debug_line(3, "\topenFile: succeeded\n");
    return 0;
}

int createFile(const char* directory, const char* name, RegKey* key) {
    debug_line(3, "createFile: Entered.\n");
    if (!join_path(directory, name, key->path)) return 1;
    debug_line(3, "\tcreateFile: creating the file %s.\n", key->path);
    int fd = open_temp(key->path, key->temp_path, sizeof key->temp_path);
    if (fd >= 0) {
        key->stream = fdopen(fd, "w+b");
        // A successful fdopen hands the descriptor to the stream; after a failed one it must be
        // closed separately.
        if (!key->stream) close(fd);
    }
    if (!key->stream) {
        debug_line(0, "createFile: Error in fopen %s\n", key->path);
        if (fd >= 0) unlink(key->temp_path);
        // The buffer holds the name pattern even when no file was made, so it is emptied to keep
        // reg_close_key from unlinking that name.
        key->temp_path[0] = '\0';
        return 7;
    }
    debug_line(3, "\tcreateFile: file pointer is %d, error is %d.\n", fileno(key->stream), 0);
    return 0;
}

// The record replaces the whole file: it is written to a new file (the one
// createFile opened, or one made here for a key opened for update), which is
// then renamed over the old one.
int writeToFile(RegKey* key, const char* name, const char* value, int length) {
    debug_line(3, "writeToFile: Entered.\n");
    size_t name_length = std::strlen(name);
    // The record has no newline or terminator: "OS_UUID" with a 38-character value takes 7 + 1 +
    // 38 = 46 bytes. The extra byte allocated below holds a terminator for the debug line and is
    // not written.
    size_t record_length = name_length + 1 + static_cast<size_t>(length);
    char* record = static_cast<char*>(std::malloc(record_length + 1));
    if (!record) {
        debug_line(0, "\twriteToFile: error in malloc.\n");
        close_stream(key);
        return 3;
    }
    std::memcpy(record, name, name_length);
    record[name_length] = ':';
    std::memcpy(record + name_length + 1, value, static_cast<size_t>(length));
    record[record_length] = '\0';
    debug_line(3, "\twriteToFile: writing to the file %d:%s:%d.\n", fileno(key->stream), record,
               static_cast<int>(record_length));
    if (!key->temp_path[0]) {
        // A key opened for update: its file is replaced all the same, so no
        // part of an older, longer record stays behind.
        close_stream(key);
        int rc = replace_file(key->path, record, record_length, true);
        if (rc == 8) debug_line(0, "\twriteToFile: Error in fwrite.\n");
        std::free(record);
        return rc;
    }
    // The duplicate outlives the fclose that follows, because write_all and commit_temp work on a
    // bare descriptor. Nothing was written through the stream, so closing it flushes no data into
    // the file.
    int fd = dup(fileno(key->stream));
    close_stream(key);
    int rc = fd < 0 ? 7 : write_all(fd, record, record_length);
    if (rc == 8) debug_line(0, "\twriteToFile: Error in fwrite.\n");
    std::free(record);
    if (rc != 0) {
        if (fd >= 0) close(fd);
        return rc;  // reg_close_key removes the unfinished file
    }
    rc = commit_temp(fd, key->temp_path, key->path, true);
    // The temporary name is gone whether the commit succeeded or not, so reg_close_key must not
    // unlink it again.
    key->temp_path[0] = '\0';
    return rc;
}

int readFromFile(RegKey* key, const char* name, char** value, int* length) {
    debug_line(3, "readFromFile: Entered.\n");
    debug_line(3, "\treadFromFile: reading from the file %d:%s.\n", fileno(key->stream), name);
    FILE* f = key->stream;
    long size = file_size(f);
    if (size < 0) {
        debug_line(1, "\treadToFile: Error in fseek.\n");
        close_stream(key);
        return 12;
    }
    if (size == 0) {
        debug_line(1, "\treadFromFile: 0 bytes read.\n");
        close_stream(key);
        return 13;
    }
    // An oversized file gets the same code as an empty one or one without the name.
    if (size > kMaxKeyFileSize) {
        close_stream(key);
        return 13;
    }
    size_t content_length = static_cast<size_t>(size);
    char* content = static_cast<char*>(std::malloc(content_length + 1));
    if (!content) {
        debug_line(0, "\treadFromFile: ERROR malloc failed.\n");
        close_stream(key);
        return 3;
    }
    bool complete = read_all(f, content, content_length);
    close_stream(key);
    if (!complete) {
        debug_line(1, "\treadToFile: Error in fread.\n");
        std::free(content);
        return 9;
    }
    content[content_length] = '\0';
    size_t name_length = std::strlen(name);
    const char* found = nullptr;
    // The strict bound keeps the colon's position inside the content, and the first match ends the
    // search. For a 7-character name and 8 bytes of content only at = 0 is tried, since 0 + 7 < 8.
    for (size_t at = 0; at + name_length < content_length && !found; ++at) {
        if (std::memcmp(content + at, name, name_length) == 0 && content[at + name_length] == ':')
            found = content + at;
    }
    if (!found) {
        std::free(content);
        return 13;
    }
    const char* start = found + name_length + 1;
    // The value runs to the end of the file, a trailing newline included. In a 46-byte file
    // starting with "OS_UUID:" it begins at offset 8 and has 38 bytes. The caller frees the copy;
    // the length leaves out the terminator.
    size_t value_length = content_length - static_cast<size_t>(start - content);
    char* out = static_cast<char*>(std::malloc(content_length + 1));
    if (!out) {
        debug_line(0, "\treadFromFile: error malloc failed.\n");
        std::free(content);
        return 3;
    }
    std::memcpy(out, start, value_length);
    out[value_length] = '\0';
    std::free(content);
    *value = out;
    *length = static_cast<int>(value_length);
    debug_line(3, "\treadFromFile: read %s:%d.\n", out, static_cast<int>(size));
    return 0;
}

// Stores the digest as raw bytes without a name. Returns 23 when the directory cannot be examined,
// else the result of replace_file.
int writeHashToFile(const unsigned char* digest, int length) {
    debug_line(3, "\twriteHashToFile: Checking the hashDir %s.\n", kHashDir);
    struct stat info;
    if (stat(kHashDir, &info) != 0) return 23;
    int rc = replace_file(kHashFile, digest, static_cast<size_t>(length), true);
    if (rc == 7) debug_line(1, "\twriteHashToFile: error in opening file %s.\n", kHashFile);
    if (rc == 8) debug_line(0, "\twriteToFile: error in fwrite.\n");
    return rc;
}

int readHashFromFile(unsigned char** bytes, int* length) {
    debug_line(3, "\treadHashFromFile: checking the hashDir %s.\n", kHashDir);
    debug_line(1, "\treadHashFromFile: %s.\n", kHashFile);
    FILE* f = std::fopen(kHashFile, "rbe");
    if (!f) {
        debug_line(1, "\treadHashFromFile: Error in fopen: %s\n", kHashFile);
        return 7;
    }
    long size = file_size(f);
    if (size < 0) {
        debug_line(1, "\treadHashFromFile: Error in fseek.\n");
        std::fclose(f);
        return 12;
    }
    // At most 20 bytes are read. A shorter or empty file still succeeds with a smaller length, so
    // a caller must compare the length before using the bytes as a full digest.
    size_t count = size < kDigestLength ? static_cast<size_t>(size) : static_cast<size_t>(kDigestLength);
    unsigned char buffer[kDigestLength];
    bool complete = read_all(f, reinterpret_cast<char*>(buffer), count);
    std::fclose(f);
    if (!complete) {
        debug_line(1, "\treadHashFromFile: error in fread.\n");
        return 9;
    }
    // malloc(0) may return null, which would pass for a lack of memory, so an empty file gets one
    // byte. The caller frees the result.
    auto* copy = static_cast<unsigned char*>(std::malloc(count ? count : 1));
    if (!copy) {
        debug_line(0, "\treadHashFromFile: error malloc failed.\n");
        return 3;
    }
    std::memcpy(copy, buffer, count);
    *bytes = copy;
    *length = static_cast<int>(count);
    debug_line(1, "\treadHashFromFile: exiting.\n");
    return 0;
}

}  // namespace hostuid
