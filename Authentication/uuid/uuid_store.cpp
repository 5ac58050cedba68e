#include "uuid_store.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "hostuid.h"
#include "uuid_debug.h"
#include "uuid_generator.h"
#include "uuid_probes.h"
#include "uuid_registry.h"
#include "uuid_text.h"

// The key is a build setting; every build that reads or writes the hash file
// must use the same one.
#ifndef HOSTUID_HMAC_KEY
#define HOSTUID_HMAC_KEY "q4Vz7Lk"
#endif

namespace hostuid {

const char* const kUuidFileName = ".osuuid";
const char* const kUuidValueName = "OS_UUID";

namespace {

constexpr char kKeySetting[] = HOSTUID_HMAC_KEY;
constexpr int kKeyLength = 7;
static_assert(sizeof(kKeySetting) == kKeyLength + 1, "the OS-UUID HMAC key has 7 characters");

// Only the low byte of each word belongs to the key.
constexpr uint32_t obfuscate(int i) {
    return ((0x9E3779B9u * static_cast<uint32_t>(i + 7)) & 0xFFFFFF00u) | static_cast<unsigned char>(kKeySetting[i]);
}
constexpr uint32_t obfusData[kKeyLength] = {obfuscate(0), obfuscate(1), obfuscate(2), obfuscate(3),
                                            obfuscate(4), obfuscate(5), obfuscate(6)};

constexpr int kStoreLockSeconds = 30;

// Serialises creators of the OS UUID on this host (the lock is on the
// directory of the primary copy and goes with the process). A reader that
// found the copies and the hash file disagreeing takes it shared to wait
// for a creator that is between two of its renames.
class StoreLock {
public:
    explicit StoreLock(int operation) {
        fd_ = open("/etc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd_ < 0) return;
        struct timespec pause = {0, 5000000};
        for (int waited = 0; waited < kStoreLockSeconds * 200; ++waited) {
            if (flock(fd_, operation | LOCK_NB) == 0) return;
            if (errno != EWOULDBLOCK && errno != EINTR) break;
            nanosleep(&pause, nullptr);
        }
        close(fd_);
        fd_ = -1;
    }
    ~StoreLock() {
        if (fd_ >= 0) close(fd_);
    }
    StoreLock(const StoreLock&) = delete;
    StoreLock& operator=(const StoreLock&) = delete;

private:
    int fd_ = -1;
};

// Lines that differ between the primary and the redundant copy.
struct CopyLines {
    const char* read_handle;
    const char* read_key;
    const char* read_value;
    const char* write_handle;
    const char* write_key;
    const char* write_value;
    int write_level;
};

const CopyLines kPrimaryLines = {
    "\tget_os_uuid_str: error in reg_open_handle %s.\n",
    "\tget_os_uuid_str: could not get reg_open_key %s.\n",
    "\tget_os_uuid_str: could not get string value for %s in reg_uuid_get_string_value.\n",
    "\tcreate_os_uuid: error in reg_open_handle.\n",
    "\tcreate_os_uuid: error in reg_create_key %s.\n",
    "\tcreate_os_uuid: error in reg_uuid_set_string_value %s:%s\n",
    0,
};
const CopyLines kRedundantLines = {
    "\tget_os_uuid_str_red: error in reg_open_handle %s.\n",
    "\tget_os_uuid_str_red: could not get reg_open_key %s.\n",
    "\tget_os_uuid_str_red: could not get string value for %s in reg_uuid_get_string_value.\n",
    "\tcreate_os_uuid_red: error in reg_open_handle.\n",
    "\tcreate_os_uuid_red: error in reg_create_key %s.\n",
    "\tcreate_os_uuid_red: error in reg_uuid_set_string_value %s:%s.\n",
    1,
};

// Reads one copy (red 0: "/etc", 1: "/").
int read_copy(int red, char** text, int* length) {
    const CopyLines& lines = red ? kRedundantLines : kPrimaryLines;
    char* handle = nullptr;
    int rc = reg_open_handle(&handle, red);
    if (rc != 0) {
        debug_line(1, lines.read_handle, kUuidFileName);
        return rc;
    }
    RegKey key;
    rc = reg_open_key(handle, kUuidFileName, &key, 0);
    if (rc != 0) {
        debug_line(1, lines.read_key, kUuidFileName);
        reg_close_handle(handle);
        return rc;
    }
    char* value = nullptr;
    int value_length = 0;
    rc = reg_uuid_get_string_value(&key, kUuidValueName, &value, &value_length);
    reg_close_key(&key);
    reg_close_handle(handle);
    if (rc == 0 && !well_formed_uuid_text(value, value_length)) {
        // Whatever its hash, only a UUID text is handed out.
        std::free(value);
        rc = 13;
    }
    if (rc != 0) {
        debug_line(1, lines.read_value, kUuidValueName);
        return rc;
    }
    *text = value;
    *length = value_length;
    return 0;
}

int check_hash(const char* text, int length) {
    debug_line(3, "\tget_os_uuid_str: calling hash on %s\n", text);
    unsigned char digest[EVP_MAX_MD_SIZE];
    char key[kKeyLength + 1];
    build_key(key);
    int rc = hmac_sha1(reinterpret_cast<unsigned char*>(key), kKeyLength, reinterpret_cast<const unsigned char*>(text),
                       length, digest);
    OPENSSL_cleanse(key, sizeof key);
    if (rc != 0) {
        debug_line(1, "\tget_os_uuid_str: error in hmac-sha1.\n");
        return -1;
    }
    unsigned char* stored = nullptr;
    int stored_length = 0;
    rc = readHashFromFile(&stored, &stored_length);
    if (rc != 0) {
        debug_line(1, "\tget_os_uuid_str: error in readHashFromFile.\n");
        return rc;
    }
    bool same = stored_length == kDigestLength && CRYPTO_memcmp(stored, digest, kDigestLength) == 0;
    std::free(stored);
    if (!same) {
        debug_line(1, "\tget_os_uuid_str: error in hash comparision.\n");
        return 11;
    }
    return 0;
}

// Takes the first copy that is a UUID text matching the hash file. A copy
// that does not match gives way to the other one as well: a creator replaces
// the files one at a time, so after a crash only one copy may match. When
// none matches, the first copy read is handed out with its check failure
// (*read_any set), else the redundant copy's read failure is returned.
int read_store(char** text, int* length, bool* read_any) {
    *read_any = false;
    int rc = 0;
    for (int red = 0; red < 2; ++red) {
        if (red) debug_line(1, "get_os_uuid_str_red: Entered.\n");
        char* copy = nullptr;
        int copy_length = 0;
        int read_rc = read_copy(red, &copy, &copy_length);
        if (read_rc != 0) {
            if (!*read_any) rc = read_rc;
            continue;
        }
        int check_rc = check_hash(copy, copy_length);
        if (check_rc == 0 || !*read_any) {
            if (*read_any) std::free(*text);
            *text = copy;
            *length = copy_length;
            rc = check_rc;
            *read_any = true;
            if (check_rc == 0) return 0;
        } else {
            std::free(copy);
        }
    }
    return rc;
}

// get_os_uuid_str; wait says whether a failed check may wait for a
// creator at work (never while this process holds the store lock).
int read_text(char** text, int* length, bool wait) {
    debug_line(1, "get_os_uuid_str: Entered.\n");
    bool read_any = false;
    int rc = read_store(text, length, &read_any);
    if (rc == 0 || !read_any || !wait) return rc;
    StoreLock lock(LOCK_SH);
    std::free(*text);
    *text = nullptr;
    *length = 0;
    return read_store(text, length, &read_any);
}

int read_record(os_uuid_t** uuid, bool wait) {
    debug_line(1, "get_os_uuid: Entered.\n");
    char* text = nullptr;
    int length = 0;
    int rc = read_text(&text, &length, wait);
    if (rc == 0) rc = os_string_to_uuid(text, uuid);
    std::free(text);
    debug_line(1, "get_os_uuid: Exiting, error is %d.\n", rc);
    return rc;
}

// Whether the copy matches the hash file now.
bool copy_matches(int red) {
    char* copy = nullptr;
    int length = 0;
    bool same = read_copy(red, &copy, &length) == 0 && check_hash(copy, length) == 0;
    std::free(copy);
    return same;
}

int write_copy(int red, const char* text) {
    const CopyLines& lines = red ? kRedundantLines : kPrimaryLines;
    char* handle = nullptr;
    int rc = reg_open_handle(&handle, red);
    if (rc != 0) {
        debug_line(lines.write_level, "%s", lines.write_handle);
        return rc;
    }
    RegKey key;
    rc = reg_create_key(handle, kUuidFileName, &key);
    if (rc != 0) {
        debug_line(lines.write_level, lines.write_key, kUuidFileName);
    } else {
        rc = reg_uuid_set_string_value(&key, kUuidValueName, text);
        if (rc != 0) debug_line(lines.write_level, lines.write_value, kUuidValueName, text);
    }
    reg_close_key(&key);
    reg_close_handle(handle);
    return rc;
}

int write_hash(const char* text) {
    debug_line(3, "\tcreate_os_uuid: calling hash on %s.\n", text);
    unsigned char digest[EVP_MAX_MD_SIZE];
    char key[kKeyLength + 1];
    build_key(key);
    int rc = hmac_sha1(reinterpret_cast<unsigned char*>(key), kKeyLength, reinterpret_cast<const unsigned char*>(text),
                       static_cast<int>(std::strlen(text)), digest);
    OPENSSL_cleanse(key, sizeof key);
    if (rc != 0) {
        debug_line(0, "\tcreate_os_uuid: error in hmac-sha1.\n");
        return -1;
    }
    rc = writeHashToFile(digest, kDigestLength);
    if (rc != 0) debug_line(0, "\tcreate_os_uuid: error in writeHashToFile.\n");
    return rc;
}

// The hypervisor's UUID text, when a hypervisor gives one (the Xen inventory
// alone when it exists, else the VMware backdoor).
bool hypervisor_text(char* text) {
    if (FILE* inventory = std::fopen(xenFileName, "rbe")) {
        char* value = nullptr;
        int length = 0;
        if (readVMUUIDFromFile(inventory, "CONTROL_DOMAIN_UUID", "='", "'", &value, &length) != 0) return false;
        // Only a UUID text is stored (readers refuse anything else), which
        // also keeps longer values out of the text buffer.
        bool usable = well_formed_uuid_text(value, length);
        if (usable) std::memcpy(text, value, static_cast<size_t>(length) + 1);
        std::free(value);
        return usable;
    }
    return get_gos_uuid(text) == 0;
}

// Picks the new OS UUID: hands out its record and leaves its text in text.
int make_new_uuid(os_uuid_t** uuid, char* text) {
    if (hypervisor_text(text)) {
        int rc = os_string_to_uuid(text, uuid);
        if (rc != 0) debug_line(0, "\tcreate_os_uuid: error converting string to os uuid.\n");
        return rc;
    }
    auto* record = static_cast<os_uuid_t*>(std::malloc(sizeof(os_uuid_t)));
    if (!record) {
        debug_line(0, "\tcreate_os_uuid : error in malloc.\n");
        return 3;
    }
    if (os_uuid_generate(record) != 0) {
        std::free(record);
        return 5;
    }
    *uuid = record;
    format_uuid(*record, text);
    return 0;
}

int store_copy(int red, const char* text) {
    if (!red) return write_copy(0, text);
    debug_line(1, "create_os_uuid_red: Entered.\n");
    int rc = write_copy(1, text);
    if (rc != 0) debug_line(0, "\tcreate_os_uuid: error in create_os_uuid_red for handle.\n");
    return rc;
}

// The copy that does not hold the current identity is written first, then
// the hash file, then the other copy: wherever a creator stops, one copy
// matches the hash file and the host has its old or its new identity.
// Readers fall back from one copy to the other for this.
int store_uuid(const char* text) {
    int first = copy_matches(0) && !copy_matches(1) ? 1 : 0;
    int rc = store_copy(first, text);
    if (rc == 0) rc = write_hash(text);
    if (rc == 0) rc = store_copy(1 - first, text);
    return rc;
}

bool already_stored(os_uuid_t** uuid) {
    if (read_record(uuid, false) != 0) return false;
    debug_line(1, "\tcreate_os_uuid: already found UUID so not touched again.\n");
    return true;
}

}  // namespace

void build_key(char* out) {
    for (int i = 0; i < kKeyLength; ++i) out[i] = static_cast<char>(obfusData[i] & 0xFF);
    out[kKeyLength] = '\0';
}

int hmac_sha1(const unsigned char* key, int key_length, const unsigned char* data, int data_length,
              unsigned char* digest) {
    unsigned int digest_length = 0;
    if (!HMAC(EVP_sha1(), key, key_length, data, static_cast<size_t>(data_length), digest, &digest_length) ||
        digest_length == 0)
        return -1;
    return 0;
}

}  // namespace hostuid

extern "C" {

int get_os_uuid_str(void*, char** text, int* length) { return hostuid::read_text(text, length, true); }

int get_os_uuid(void*, os_uuid_t** uuid) { return hostuid::read_record(uuid, true); }

int create_os_uuid(void*, os_uuid_t** uuid, int force) {
    using namespace hostuid;
    debug_line(1, "create_os_uuid: Entered.\n");
    if (!force && already_stored(uuid)) return 4;
    StoreLock lock(LOCK_EX);
    // Another process may have stored one while this one waited for the
    // lock, or was storing one while this one read.
    if (!force && already_stored(uuid)) return 4;

    char* text = static_cast<char*>(std::calloc(kUuidTextBufferSize, 1));
    if (!text) {
        debug_line(0, "\tcreate_os_uuid : error in malloc.\n");
        return 3;
    }
    int rc = make_new_uuid(uuid, text);
    if (rc == 0) rc = store_uuid(text);
    std::free(text);
    return rc;
}

}  // extern "C"
