// Opening files as SSL-library I/O objects.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/bio.h>

#include "at_error.h"
#include "at_os.h"
#include "at_status.h"

namespace {

struct OpenMode {
    int flags;
    const char* stream_mode;
    bool writes;
};

OpenMode open_mode_for(int f)
{
    if (f & AT_BIO_WRITE_NEW) {
        if (f & AT_BIO_TRUNCATE)
            return {O_WRONLY | O_CREAT | O_TRUNC, "w", true};
        return {O_WRONLY | O_CREAT | O_EXCL, "w", true};
    }
    if (f & AT_BIO_APPEND)
        return {O_WRONLY | O_APPEND, "a", true};
    if (f & AT_BIO_APPEND_CREATE)
        return {O_WRONLY | O_APPEND | O_CREAT, "a", true};
    return {O_RDONLY, "r", false};
}

} // namespace

extern "C" int create_BIO(create_bio_args_t* args)
{
    if (!args || !args->bio) {
        AT_ERROR(AT_ERRMOD_OS, AT_E_INVALID_ARG, "bp is NULL or invalid oflags");
        return AT_E_INVALID_ARG;
    }
    *args->bio = nullptr;
    if (args->flags & AT_BIO_MEMORY) {
        BIO* m = BIO_new(BIO_s_mem());
        if (!m) {
            AT_ERROR(AT_ERRMOD_OS, AT_E_NO_MEMORY, "Failed to create BIO object");
            return AT_E_NO_MEMORY;
        }
        *args->bio = m;
        return AT_OK;
    }
    if (!args->path.data || args->path.length == 0) {
        AT_ERROR(AT_ERRMOD_OS, AT_E_INVALID_ARG, "bp is NULL");
        return AT_E_INVALID_ARG;
    }
    OpenMode om = open_mode_for(args->flags);
    int fd = -1;
    int rc = at_os_open2_r(args->path.data, om.flags, 0600, &fd);
    if (rc != AT_OK) {
        if (rc == AT_E_NOT_FOUND) {
            AT_ERROR(AT_ERRMOD_OS, AT_E_NOT_FOUND, "No such file or directory");
            return AT_E_NOT_FOUND;
        }
        AT_ERROR(AT_ERRMOD_OS, AT_E_CANNOT_OPEN, "Unable to open file");
        return AT_E_CANNOT_OPEN;
    }
    // Owner-only permissions, on the descriptor, and only for files this
    // call may have created or will write.
    bool keep = (args->flags & (AT_BIO_KEEP_PERMS | AT_BIO_KEEP_PERMS2)) != 0;
    if (om.writes && !keep && fchmod(fd, 0600) != 0) {
        close(fd);
        AT_ERROR(AT_ERRMOD_OS, AT_E_CHMOD, "Unable to open file");
        return AT_E_CHMOD;
    }
    FILE* f = fdopen(fd, om.stream_mode);
    if (!f) {
        close(fd);
        AT_ERROR(AT_ERRMOD_OS, AT_E_NO_MEMORY, "Failed to create BIO object");
        return AT_E_NO_MEMORY;
    }
    BIO* b = BIO_new_fp(f, BIO_CLOSE);
    if (!b) {
        fclose(f);
        AT_ERROR(AT_ERRMOD_OS, AT_E_NO_MEMORY, "Failed to create BIO object");
        return AT_E_NO_MEMORY;
    }
    *args->bio = b;
    return AT_OK;
}
