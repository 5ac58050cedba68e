// What the certificate store's three source files share.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "certstore.h"
#include "credmgr_status.h"
#include "credmgr_utils.h"

namespace certstore {

// Validates the store and its details (24578 with the Part's texts).
int check(zelkat_certstore_t* store, int func);
// check, then that the call's required argument was given (the error
// entry says missing otherwise).
int check_arg(zelkat_certstore_t* store, int func, const void* arg, const char* missing);
std::string dir(const zelkat_certstore_t* store);
at_tflock_t* lock_of(zelkat_certstore_t* store);

// Holds the store's read or write lock for one scope.
class Locked {
public:
    Locked(zelkat_certstore_t* store, bool write);
    ~Locked();
    int status() const { return rc_; }

private:
    at_tflock_t* lock_;
    int rc_;
};

// Full paths of the files of an identity and broker, in directory order.
int find_files_to_process(zelkat_certstore_t* store, const zelkat_userinfo_t* user, const zelkat_brokerinfo_t* broker,
                          std::vector<std::string>* out);
// Regular non-empty files of a directory whose names begin with prefix;
// transient files are left out.
int list_files(const std::string& dir, const std::string& prefix, std::vector<std::string>* names);
std::string base_name(const std::string& path);

// How a file of the store is written: the error entries' function number
// and name, the log line of a failed write, the file's mode, and whether a
// failed sync counts as a failed write.
struct FileWrite {
    int func;
    const char* op;
    const char* failed;
    mode_t mode;
    bool sync_is_write;
};

// Writes the certificates to d/name through a transient file in d that is
// synced and then renamed over the name: the name only ever holds a
// complete file. A transient file an interrupted write left is replaced,
// and the caller's own transient files of d that no write can still be
// using are removed.
int write_by_rename(zelkat_certstore_t* store, const std::string& d, const std::string& name, STACK_OF(X509)* certs,
                    const FileWrite& how);
// The names of those transient files.
constexpr char kTransientPrefix[] = "new_";
bool is_transient_name(const std::string& name);

// Writes the chain to dir/name through write_by_rename, then tells the
// session cache.
int store_certchain_in_file(zelkat_certstore_t* store, const std::string& name, STACK_OF(X509)* chain);
void notify_session_cache(zelkat_certstore_t* store, X509* cert);

// The certificates of a file (none, or a null stack, for a file that reads
// but holds none); a status for a file that cannot be read. Pushes no
// error entry.
int read_certs_file(const char* path, STACK_OF(X509)** out);

// PEM certificate blocks on an open descriptor; false when a write fails.
bool write_certs(int fd, STACK_OF(X509)* certs);

} // namespace certstore
