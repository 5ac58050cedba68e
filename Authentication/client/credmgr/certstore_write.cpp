// The writing operations of the certificate store: storing a chain (and
// carrying a renewed credential into the file it renews) and the three
// deletions. Each holds the store's write lock for the whole operation; a
// credential file only ever changes by the rename of a complete transient
// file over it, or by its removal.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/pem.h>

#include "at_cert.h"
#include "at_memory.h"
#include "at_os.h"
#include "at_records.h"
#include "at_trace.h"
#include "certstore_internal.h"

namespace certstore {

bool write_certs(int fd, STACK_OF(X509)* certs)
{
    BIO* bio = BIO_new(BIO_s_mem());
    bool ok = bio != nullptr;
    for (int i = 0; ok && i < sk_X509_num(certs); ++i)
        ok = PEM_write_bio_X509(bio, sk_X509_value(certs, i)) == 1;
    char* data = nullptr;
    long len = ok ? BIO_get_mem_data(bio, &data) : 0;
    ok = ok && len > 0 && at_os_write_all(fd, data, size_t(len)) == 0;
    BIO_free(bio);
    return ok;
}

namespace {

// The user and system stores write under their file lock, so one transient
// name per credential is enough; the local-host store has no file lock and
// is shared by every user, so each process writes its own transient file.
std::string transient_name(const zelkat_certstore_t* store, const std::string& name)
{
    std::string t = kTransientPrefix + name;
    if (store->kind == CERTSTORE_KIND_LHC)
        t += "." + std::to_string(getpid());
    return t;
}

int create_transient(const std::string& path, int* fd)
{
    int rc = at_os_open2_r(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600, fd);
    if (rc == AT_OK)
        return AT_OK;
    // A leftover of an interrupted store: remove it and try once more.
    if (unlink(path.c_str()) != 0 && errno != ENOENT) {
        CM_ERROR(0, CM_E_DELETE, "Failed to delete temporary file");
        return CM_E_DELETE;
    }
    return at_os_open2_r(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600, fd);
}

// A transient file is written, synced and renamed within moments; one this
// much older was left by a writer that was killed, or failed after closing
// it (in the local-host store its name carries that writer's process id,
// so no later write of the same name replaces it).
constexpr time_t kStaleTransientSeconds = 600;

// Removes the caller's own transient files of d that no write can still be
// using. Only regular files owned by the caller are removed, looked at
// without following links: the local-host store's directory is shared by
// every user of the host (mode 01777), and anyone may place names in it.
void remove_stale_transients(const std::string& d)
{
    DIR* dir = nullptr;
    if (at_os_opendir_i(d.c_str(), &dir) != AT_OK)
        return;
    const int fd = dirfd(dir);
    const uid_t me = geteuid();
    const time_t stale = time(nullptr) - kStaleTransientSeconds;
    at_dirent_t buf;
    at_dirent_t* e = nullptr;
    while (at_os_readdir_i(dir, &buf, &e) == AT_OK && e) {
        struct stat st;
        if (!is_transient_name(e->d_name) || fstatat(fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 ||
            !S_ISREG(st.st_mode) || st.st_uid != me || st.st_mtime > stale)
            continue;
        if (unlinkat(fd, e->d_name, 0) != 0 && errno != ENOENT)
            yublog_msg(2, "Failed to remove file %s/%s in %s(%d)\n", d.c_str(), e->d_name, __FILE__, __LINE__);
    }
    at_os_closedir_i(&dir);
}

void remove_logged(const std::string& path)
{
    if (unlink(path.c_str()) != 0 && errno != ENOENT)
        yublog_msg(1, "Failed to remove file %s in %s(%d)\n", path.c_str(), __FILE__, __LINE__);
}

// -1: missing argument, unreadable or no certificate; 0: the file's first
// certificate is the given one; 1: a valid certificate of the same subject
// and issuer that expires no earlier.
int compare_cred_with_file(X509* cert, const std::string& path)
{
    if (!cert)
        return -1;
    X509* have = nullptr;
    if (load_from_disk(path.c_str(), &have) != AT_OK) {
        ERR_clear_error();
        return -1;
    }
    int result = -1;
    if (X509_cmp(have, cert) == 0)
        result = 0;
    else if (!has_expired(have, 0) &&
             X509_NAME_cmp(X509_get_subject_name(have), X509_get_subject_name(cert)) == 0 &&
             X509_NAME_cmp(X509_get_issuer_name(have), X509_get_issuer_name(cert)) == 0 &&
             ASN1_TIME_compare(X509_get0_notAfter(have), X509_get0_notAfter(cert)) >= 0)
        result = 1;
    X509_free(have);
    return result;
}

bool expires_later_file(const std::string& a, const std::string& b)
{
    X509* xa = nullptr;
    X509* xb = nullptr;
    bool later = load_from_disk(a.c_str(), &xa) == AT_OK && load_from_disk(b.c_str(), &xb) == AT_OK &&
                 ASN1_TIME_compare(X509_get0_notAfter(xa), X509_get0_notAfter(xb)) > 0;
    ERR_clear_error();
    X509_free(xa);
    X509_free(xb);
    return later;
}

int store_renewed_cred(zelkat_certstore_t* store, STACK_OF(X509)* chain, const zelkat_userinfo_t* user,
                       const zelkat_brokerinfo_t* broker, X509* renewed, std::string* best)
{
    std::vector<std::string> paths;
    int rc = find_files_to_process(store, user, broker, &paths);
    if (rc != AT_OK)
        return rc;
    for (const std::string& p : paths) {
        std::string name = base_name(p);
        int cmp = compare_cred_with_file(renewed, p);
        if (cmp == 0)
            return store_certchain_in_file(store, name, chain);
        if (cmp == 1 && (best->empty() || (*best != name && expires_later_file(p, dir(store) + "/" + *best))))
            *best = name;
    }
    return CM_E_NOT_FOUND;
}

int store_with_renewal(zelkat_certstore_t* store, STACK_OF(X509)* chain, const zelkat_userinfo_t* user,
                       const zelkat_brokerinfo_t* broker, X509* renewed, const std::string& name)
{
    std::string best;
    int cmp = compare_cred_with_file(renewed, dir(store) + "/" + name);
    if (cmp == 0)
        return store_certchain_in_file(store, name, chain);
    if (cmp == 1)
        best = name;
    at_string_t shortname{nullptr, 0};
    int rc = CM_E_NOT_FOUND;
    if (get_short_domainname(user->domain.domainname, &shortname) == AT_OK && shortname.data) {
        zelkat_userinfo_t copy = *user;
        copy.domain.domainname = shortname.data;
        rc = store_renewed_cred(store, chain, &copy, broker, renewed, &best);
    }
    at_strfini(&shortname);
    if (rc == AT_OK)
        return AT_OK;
    ERR_clear_error();
    rc = store_renewed_cred(store, chain, nullptr, nullptr, renewed, &best);
    if (rc == AT_OK)
        return AT_OK;
    ERR_clear_error();
    return store_certchain_in_file(store, best.empty() ? name : best, chain);
}

// Shared by delete_credentials and delete_expired_credentials.
int delete_credentials_internal(zelkat_certstore_t* store, const zelkat_userinfo_t* user,
                                const zelkat_brokerinfo_t* broker, int* count, bool expired_only)
{
    int rc = check(store, 0);
    if (rc != AT_OK)
        return rc;
    Locked lock(store, true);
    if (lock.status() != AT_OK)
        return lock.status();
    std::vector<std::string> paths;
    if ((rc = find_files_to_process(store, user, broker, &paths)) != AT_OK)
        return rc;
    for (const std::string& p : paths) {
        X509* cert = nullptr;
        if (expired_only || store->session_cb) {
            load_from_disk(p.c_str(), &cert);
            ERR_clear_error();
        }
        if (expired_only && cert && is_valid_cert(cert, store->tolerance)) {
            X509_free(cert);
            continue;
        }
        if (unlink(p.c_str()) != 0) {
            X509_free(cert);
            CM_ERROR(0, -1, "delete_credentials");
            return -1;
        }
        notify_session_cache(store, cert);
        X509_free(cert);
        if (count)
            ++*count;
    }
    return AT_OK;
}

bool same_digest(const std::string& path, const unsigned char want[20])
{
    X509* have = nullptr;
    unsigned char got[20];
    bool same = load_from_disk(path.c_str(), &have) == AT_OK && get_hash(have, got) == AT_OK &&
                memcmp(got, want, 20) == 0;
    ERR_clear_error();
    X509_free(have);
    return same;
}

// The second name under which a credential may have been stored: the
// short domain of a "tul" principal, or the local-host unit of the
// system-authenticated domain types.
int alternate_base(X509* cert, const std::string& first, std::string* out)
{
    at_string_t type{nullptr, 0}, domain{nullptr, 0}, principal{nullptr, 0};
    int rc = get_prpl_details_X509(X509_get_subject_name(cert), &type, &domain, &principal, 1);
    std::string ou;
    static const char* const kLocal[] = {"unixpwd", "nis", "nisplus", "ldap", "gssapi", "pam", "secureid"};
    bool found = false;
    if (rc == AT_OK && type.data && principal.data) {
        if (strcmp(type.data, "tul") == 0) {
            const char* at = domain.data ? strchr(domain.data, '@') : nullptr;
            if (at) {
                ou.assign(domain.data, size_t(at - domain.data));
                found = true;
            }
        } else {
            for (const char* t : kLocal)
                if (strcmp(type.data, t) == 0) {
                    ou = ZELKAT_LOCALHOST_OU;
                    found = true;
                }
        }
    }
    if (found && !ou.empty()) {
        zelkat_userinfo_t u{{type.data, const_cast<char*>(ou.c_str())}, principal.data, nullptr};
        at_string_t base{nullptr, 0};
        found = make_file_filter(&u, nullptr, nullptr, &base) == AT_OK && first != base.data;
        if (found)
            *out = base.data;
        at_strfini(&base);
    } else {
        found = false;
    }
    ERR_clear_error();
    at_strfini(&type);
    at_strfini(&domain);
    at_strfini(&principal);
    return found ? AT_OK : CM_E_NOT_FOUND;
}

int delete_matching(zelkat_certstore_t* store, X509* cert, const std::string& prefix, const unsigned char want[20])
{
    std::vector<std::string> names;
    int rc = list_files(dir(store), prefix, &names);
    if (rc != AT_OK)
        return rc;
    for (const std::string& n : names) {
        std::string p = dir(store) + "/" + n;
        if (!same_digest(p, want))
            continue;
        if (unlink(p.c_str()) != 0) {
            CM_ERROR(0, CM_E_DELETE, "Unable to delete file");
            return CM_E_DELETE;
        }
        notify_session_cache(store, cert);
        return AT_OK;
    }
    return CM_E_NOT_FOUND;
}

} // namespace

int write_by_rename(zelkat_certstore_t* store, const std::string& d, const std::string& name, STACK_OF(X509)* certs,
                    const FileWrite& how)
{
    const std::string tmp = d + "/" + transient_name(store, name);
    const std::string path = d + "/" + name;
    remove_stale_transients(d);
    int fd = -1;
    int rc = create_transient(tmp, &fd);
    if (rc != AT_OK) {
        CM_ERROR(how.func, rc, how.op);
        return rc;
    }
    if (how.mode == 0600)
        fchmod(fd, 0600);
    const bool written = write_certs(fd, certs);
    if (!written || fsync(fd) != 0) {
        close(fd);
        remove_logged(tmp);
        if (written && !how.sync_is_write) {
            CM_ERROR(how.func, CM_E_WRITE, "Failed to write to file");
            return CM_E_WRITE;
        }
        yublog_msg(1, how.failed, __FILE__, __LINE__);
        CM_ERROR(how.func, CM_E_CERT, "Failed to write certificate to file");
        return CM_E_CERT;
    }
    close(fd);
    if (how.mode != 0600 && (rc = at_os_chmod_i(tmp.c_str(), how.mode)) != AT_OK) {
        CM_ERROR(how.func, rc, how.op);
        return rc;
    }
    if ((rc = at_os_rename_i(tmp.c_str(), path.c_str())) != AT_OK) {
        if (unlink(tmp.c_str()) != 0 && errno != ENOENT)
            rc = -1;
        CM_ERROR(how.func, rc, how.op);
        return rc;
    }
    return AT_OK;
}

bool is_transient_name(const std::string& name)
{
    return name.compare(0, sizeof kTransientPrefix - 1, kTransientPrefix) == 0;
}

int store_certchain_in_file(zelkat_certstore_t* store, const std::string& name, STACK_OF(X509)* chain)
{
    const FileWrite how{0, "store_certchain_in_file", "Failed to write certificate in %s(%d)\n",
                        mode_t(store->kind == CERTSTORE_KIND_LHC ? 0744 : 0600), false};
    int rc = write_by_rename(store, dir(store), name, chain, how);
    if (rc == AT_OK)
        notify_session_cache(store, sk_X509_num(chain) ? sk_X509_value(chain, 0) : nullptr);
    return rc;
}

} // namespace certstore

using namespace certstore;

extern "C" {

int certstore_store_certificate_chain(zelkat_certstore_t* store, STACK_OF(X509)* chain, const zelkat_userinfo_t* user,
                                      const zelkat_brokerinfo_t* broker, X509* renewed)
{
    int rc = check(store, 0);
    if (rc != AT_OK)
        return rc;
    if (!chain || sk_X509_num(chain) == 0) {
        CM_ERROR(0, ZELKAT_ERR_INVALIDARG, "cert_chain is invalid");
        return ZELKAT_ERR_INVALIDARG;
    }
    Locked lock(store, true);
    if (lock.status() != AT_OK)
        return lock.status();
    at_string_t base{nullptr, 0};
    if ((rc = make_file_filter(user, broker, user ? nullptr : sk_X509_value(chain, 0), &base)) != AT_OK)
        return rc;
    std::string name = std::string(base.data) + ".0";
    at_strfini(&base);
    if (!renewed || !user)
        return store_certchain_in_file(store, name, chain);
    return store_with_renewal(store, chain, user, broker, renewed, name);
}

int certstore_delete_credentials(zelkat_certstore_t* store, const zelkat_userinfo_t* user,
                                 const zelkat_brokerinfo_t* broker, int* count)
{
    return delete_credentials_internal(store, user, broker, count, false);
}

int certstore_delete_expired_credentials(zelkat_certstore_t* store, const zelkat_userinfo_t* user,
                                         const zelkat_brokerinfo_t* broker, int* count)
{
    return delete_credentials_internal(store, user, broker, count, true);
}

int certstore_delete_credential(zelkat_certstore_t* store, X509* cert)
{
    int rc = check(store, 0);
    if (rc != AT_OK)
        return rc;
    unsigned char want[20];
    if (!cert || get_hash(cert, want) != AT_OK) {
        CM_ERROR(0, ZELKAT_ERR_INVALIDARG, "Unable to calculate sha1 digest of cert");
        return ZELKAT_ERR_INVALIDARG;
    }
    Locked lock(store, true);
    if (lock.status() != AT_OK)
        return lock.status();
    at_string_t base{nullptr, 0};
    if ((rc = make_file_filter(nullptr, nullptr, cert, &base)) != AT_OK)
        return rc;
    std::string first = base.data;
    at_strfini(&base);
    rc = delete_matching(store, cert, first, want);
    std::string second;
    if (rc == CM_E_NOT_FOUND && alternate_base(cert, first, &second) == AT_OK)
        rc = delete_matching(store, cert, second, want);
    if (rc == CM_E_NOT_FOUND)
        CM_ERROR(0, CM_E_NOT_FOUND, "Unable find the cred to delete");
    return rc;
}

} // extern "C"
