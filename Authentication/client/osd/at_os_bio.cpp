// Opening files as SSL-library I/O objects.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/bio.h>

#include "at_error.h"
#include "at_os.h"
#include "at_status.h"

namespace {

// Holds the two descriptions of one access mode, for open() and for fdopen(). They must agree,
// since fdopen can refuse a mode that the descriptor doesn't allow.
struct OpenMode {
    int flags;
    const char* stream_mode;
    bool writes;
};

// The first matching flag wins, and without one the file is opened for reading. AT_BIO_WRITE_NEW
// alone fails on an existing file through O_EXCL; with AT_BIO_TRUNCATE it empties it.
// AT_BIO_APPEND together with AT_BIO_APPEND_CREATE still requires the file to exist.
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

// Produces a memory or file BIO that the caller frees; *args->bio is null after later failures. A
// memory request is answered before the path is looked at, so it needs none.
extern "C" int create_BIO(create_bio_args_t* args)
{
    if (!args || !args->bio) {
        AT_ERROR(AT_ERRMOD_OS, ZELKAT_ERR_INVALIDARG, "bp is NULL or invalid oflags");
        return ZELKAT_ERR_INVALIDARG;
    }
    *args->bio = nullptr;
    if (args->flags & AT_BIO_MEMORY) {
        BIO* m = BIO_new(BIO_s_mem());
        if (!m) {
            AT_ERROR(AT_ERRMOD_OS, ZELKAT_ERR_NOMEM, "Failed to create BIO object");
            return ZELKAT_ERR_NOMEM;
        }
        *args->bio = m;
        return AT_OK;
    }
    if (!args->path.data || args->path.length == 0) {
        AT_ERROR(AT_ERRMOD_OS, ZELKAT_ERR_INVALIDARG, "bp is NULL");
        return ZELKAT_ERR_INVALIDARG;
    }
    OpenMode om = open_mode_for(args->flags);
    int fd = -1;
    int rc = at_os_open2_r(args->path.data, om.flags, 0600, &fd);
    if (rc != AT_OK) {
        if (rc == ZELKAT_ERR_NOTFOUND) {
            AT_ERROR(AT_ERRMOD_OS, ZELKAT_ERR_NOTFOUND, "No such file or directory");
            return ZELKAT_ERR_NOTFOUND;
        }
        AT_ERROR(AT_ERRMOD_OS, ZELKAT_ERR_OPENFILE, "Unable to open file");
        return ZELKAT_ERR_OPENFILE;
    }
    // Owner-only permissions, on the descriptor, and only for files this
    // call may have created or will write.
    bool keep = (args->flags & (AT_BIO_KEEP_PERMS | AT_BIO_KEEP_PERMS2)) != 0;
    // The mode given to open affects only new files, so an existing one is tightened here.
    if (om.writes && !keep && fchmod(fd, 0600) != 0) {
        close(fd);
        AT_ERROR(AT_ERRMOD_OS, ZELKAT_ERR_SYSCALL, "Unable to open file");
        return ZELKAT_ERR_SYSCALL;
    }
    // Until fdopen succeeds the descriptor is closed directly; afterwards fclose does it.
    FILE* f = fdopen(fd, om.stream_mode);
    if (!f) {
        close(fd);
        AT_ERROR(AT_ERRMOD_OS, ZELKAT_ERR_NOMEM, "Failed to create BIO object");
        return ZELKAT_ERR_NOMEM;
    }
    // BIO_CLOSE ties the stream to the BIO, so freeing the BIO closes the file.
    BIO* b = BIO_new_fp(f, BIO_CLOSE);
    if (!b) {
        fclose(f);
        AT_ERROR(AT_ERRMOD_OS, ZELKAT_ERR_NOMEM, "Failed to create BIO object");
        return ZELKAT_ERR_NOMEM;
    }
    *args->bio = b;
    return AT_OK;
}
