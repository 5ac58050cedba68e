// Trust points: one PEM certificate per subject in the store's trusted
// directory, named HASH.0 like the SSL library's hashed directories, so
// that the directory serves as a lookup path without any index.
#include <errno.h>
#include <string.h>
#include <unistd.h>

#include <openssl/err.h>

#include "at_cert.h"
#include "at_os.h"
#include "at_trace.h"
#include "certstore_internal.h"

namespace {

using namespace certstore;

// Only the user store keeps its anchors in a subdirectory, apart from its credentials; for the
// other kinds the store's own directory is the trusted one.
std::string trusted_dir(const zelkat_certstore_t* store)
{
    std::string d = dir(store);
    return store->kind == CERTSTORE_KIND_USER ? d + "/" + CERTSTORE_TRUSTED_DIR : d;
}

// The trust file's directory and name (base name of the subject + ".0").
int trust_file(X509* cert, const zelkat_certstore_t* store, std::string* d, std::string* name)
{
    // The name comes from the subject alone, so two certificates of one subject share one file.
    // That is why certstore_add_trustpoint has to choose between the held certificate and the new
    // one.
    at_string_t base{nullptr, 0};
    int rc = certstore_name_hash(X509_get_subject_name(cert), &base);
    if (rc != AT_OK)
        return rc;
    *d = trusted_dir(store);
    *name = std::string(base.data) + ".0";
    at_strfini(&base);
    return AT_OK;
}

// What an existing trust file holds. A file that reads but holds no whole
// certificate (one an interrupted write of an older version left empty or
// cut short) anchors nothing and counts as absent.
enum class Held { cert, nothing, unreadable };

// On Held::cert the caller owns *have and must free it. On Held::unreadable *have is left
// untouched, so callers start it at null.
Held read_trust_file(const std::string& path, X509** have)
{
    STACK_OF(X509)* certs = nullptr;
    const int rc = read_certs_file(path.c_str(), &certs);
    ERR_clear_error();
    if (rc != AT_OK)
        return Held::unreadable;
    *have = sk_X509_shift(certs);
    // The shift took the first certificate off the stack, so this frees only the rest. Both stack
    // calls accept the null stack of a file without certificates.
    sk_X509_pop_free(certs, X509_free);
    return *have ? Held::cert : Held::nothing;
}

// *same: the file holds this very certificate; *keep: the existing file
// stays (same certificate, or one that started no earlier).
int existing_wins(X509* have, X509* cert, int* same, int* keep)
{
    // A failed digest returns before *same and *keep are set; the caller starts both at 0 and
    // stops on the status anyway.
    unsigned char a[20], b[20];
    if (get_hash(have, a) != AT_OK || get_hash(cert, b) != AT_OK) {
        ERR_clear_error();
        CM_ERROR(40, ZELKAT_ERR_INVALIDARG, "Unable to calculate sha1 digest of certs");
        return ZELKAT_ERR_INVALIDARG;
    }
    const ASN1_TIME* old_nb = X509_get0_notBefore(have);
    // The start times are compared as strings, by length and then by bytes, and an equal start
    // keeps the held file. With 240101000000Z held and 250101000000Z offered the result is
    // negative, so *keep stays 0. If either time is missing, only an identical certificate is
    // kept.
    const ASN1_TIME* new_nb = X509_get0_notBefore(cert);
    *same = memcmp(a, b, 20) == 0;
    *keep = *same || (old_nb && new_nb && ASN1_STRING_cmp(old_nb, new_nb) >= 0);
    return AT_OK;
}

// Written like a credential: a transient file, synced and renamed over the
// name, so the SSL library's lookup never meets a partial trust point and a
// replaced one goes only when its successor is complete.
int write_trust_file(zelkat_certstore_t* store, const std::string& d, const std::string& name, X509* cert)
{
    // write_by_rename takes a stack, so the certificate goes into a stack of one. The push takes
    // no reference: cert still belongs to the caller, and the stack is released with sk_X509_free,
    // which leaves its elements alone.
    STACK_OF(X509)* one = sk_X509_new_null();
    if (!one || !sk_X509_push(one, cert)) {
        sk_X509_free(one);
        CM_ERROR(40, ZELKAT_ERR_NOMEM, "add_trustpoint");
        return ZELKAT_ERR_NOMEM;
    }
    // With the last field true a failed sync is reported as CM_E_CERT, the same status as a failed
    // write.
    const FileWrite how{40, "add_trustpoint", "Failed to write trusted certificate in %s(%d)\n", 0600, true};
    int rc = write_by_rename(store, d, name, one, how);
    sk_X509_free(one);
    return rc;
}

} // namespace

extern "C" {

// The digest is an optional 20-byte SHA-1 pin. Depending on it and on what the file holds, the
// call writes the certificate, leaves the file as it is, or refuses. AT_OK therefore means that
// the subject has an anchor, not that this certificate was written.
int certstore_add_trustpoint(zelkat_certstore_t* store, X509* cert, const unsigned char* digest)
{
    int rc = check_arg(store, 40, cert, "cert NULL");
    if (rc != AT_OK)
        return rc;
    if (digest) {
        unsigned char have[20];
        if (get_hash(cert, have) != AT_OK) {
            CM_ERROR(40, ZELKAT_ERR_INVALIDARG, "Unable to calculate sha1 digest of cert");
            return ZELKAT_ERR_INVALIDARG;
        }
        // The pin is checked before the lock is taken and the file looked at, so a mismatch leaves
        // the store untouched.
        if (memcmp(have, digest, 20) != 0) {
            CM_ERROR(40, CM_E_HASH_MISMATCH, "Hash provided doesn't match cert's hash");
            return CM_E_HASH_MISMATCH;
        }
    }
    std::string d, name;
    if ((rc = trust_file(cert, store, &d, &name)) != AT_OK)
        return rc;
    const std::string path = d + "/" + name;
    // The write lock covers the stat, the read and the rename, so the decision is made about the
    // very file that gets replaced. The destructor releases it on every return below.
    Locked lock(store, true);
    if (lock.status() != AT_OK)
        return lock.status();
    at_stat_t st;
    rc = at_os_stat_i(path.c_str(), &st);
    if (rc == AT_OK) {
        X509* have = nullptr;
        const Held held = read_trust_file(path, &have);
        // A file that cannot be read may still hold an anchor, so the call refuses instead of
        // writing over it.
        if (held == Held::unreadable) {
            CM_ERROR(40, ZELKAT_ERR_INVALIDARG, "Unable to calculate sha1 digest of certs");
            return ZELKAT_ERR_INVALIDARG;
        }
        int same = 0, keep = 0;
        // Without a held certificate there is nothing to compare: same and keep stay 0, and have
        // is null, which X509_free accepts.
        rc = held == Held::cert ? existing_wins(have, cert, &same, &keep) : AT_OK;
        X509_free(have);
        if (rc != AT_OK)
            return rc;
        // The order of the branches matters. Take a held certificate starting in 2024 and a
        // different one starting in 2025: without a digest the call ends in CM_E_HASH_MISMATCH,
        // with a matching digest the file is replaced. If the held one starts in 2025 and the
        // pinned one in 2024, keep is 1 and the file stays, with AT_OK.
        if (held == Held::nothing) {
            yublog_msg(2, "Trust point %s holds no certificate; written anew\n", path.c_str());
        } else if (same) {
            return AT_OK;
        } else if (!digest) {
            // Without a pinned fingerprint nothing vouches for the newcomer:
            // trust on first use never displaces an anchor already held.
            yublog_msg(1, "Trust point %s holds another certificate of this subject; not replaced\n", path.c_str());
            CM_ERROR(40, CM_E_HASH_MISMATCH, "A different trust point exists for this subject");
            return CM_E_HASH_MISMATCH;
        } else if (keep) {
            return AT_OK;
        } else {
            yublog_msg(2, "Replacing trust point %s with a certificate of a later start\n", path.c_str());
        }
    } else if (rc != ZELKAT_ERR_NOTFOUND) {
        CM_ERROR(40, CM_E_STAT, "Stat failed");
        return CM_E_STAT;
    }
    rc = write_trust_file(store, d, name, cert);
    if (rc == AT_OK)
        yublog_msg(3, "Added trust point %s\n", path.c_str());
    return rc;
}

// Mode 3 adds each root of the chain unpinned; in the other modes a root needs a matching entry in
// digests. An error in the middle returns at once, and roots added before it stay in the store.
int certstore_add_trustpoint_from_chain(zelkat_certstore_t* store, STACK_OF(X509)* chain,
                                        const unsigned char** digests, int count, int mode, int* added)
{
    if (!added || !chain || sk_X509_num(chain) == 0) {
        CM_ERROR(58, ZELKAT_ERR_INVALIDARG, "num_added, or cert_chain is NULL or contains no certs");
        return ZELKAT_ERR_INVALIDARG;
    }
    // A null entry has to be refused here: certstore_add_trustpoint takes a null digest to mean
    // that no pin was given, and would add the root unpinned.
    if (mode != 3 && count > 0) {
        bool bad = !digests;
        for (int i = 0; !bad && i < count; ++i)
            bad = digests[i] == nullptr;
        if (bad) {
            CM_ERROR(58, ZELKAT_ERR_INVALIDARG, "invalid hashes arg");
            return ZELKAT_ERR_INVALIDARG;
        }
    }
    *added = 0;
    for (int i = 0; i < sk_X509_num(chain); ++i) {
        X509* cert = sk_X509_value(chain, i);
        if (!is_root(cert))
            continue;
        if (mode == 3) {
            int rc = certstore_add_trustpoint(store, cert, nullptr);
            if (rc != AT_OK)
                return rc;
            // Roots that were already held count too, because adding them again returns AT_OK.
            ++*added;
            continue;
        }
        for (int d = 0; d < count; ++d) {
            int rc = certstore_add_trustpoint(store, cert, digests[d]);
            // With a digest given, this status means that the digest is not this root's, so the
            // next one is tried. For digests {A, B} and a root matching B, the first pass lands
            // here and the second adds the root and leaves the loop.
            if (rc == CM_E_HASH_MISMATCH) {
                ERR_clear_error();
                continue;
            }
            if (rc != AT_OK)
                return rc;
            ++*added;
            break;
        }
    }
    // This also catches a chain without any root, and a count of 0 in a mode other than 3.
    if (*added == 0) {
        CM_ERROR(58, CM_E_HASH_MISMATCH, "No root trusted added");
        return CM_E_HASH_MISMATCH;
    }
    return AT_OK;
}

int certstore_remove_trustpoint(zelkat_certstore_t* store, X509* cert)
{
    int rc = check_arg(store, 41, cert, "userinfo and x509 NULL");
    if (rc != AT_OK)
        return rc;
    std::string d, name;
    if ((rc = trust_file(cert, store, &d, &name)) != AT_OK)
        return rc;
    const std::string path = d + "/" + name;
    Locked lock(store, true);
    if (lock.status() != AT_OK)
        return lock.status();
    if (unlink(path.c_str()) != 0) {
        // errno is saved first because the logging call may change it, and the choice of status
        // below depends on it.
        int err = errno;
        yublog_msg(1, "Failed to remove trusted certificate in %s(%d). Errno : %d\n", __FILE__, __LINE__, err);
        if (err == ENOENT) {
            CM_ERROR(41, CM_E_NOT_FOUND, "Unable to find the trustpoint to remove");
            return CM_E_NOT_FOUND;
        }
        CM_ERROR(41, CM_E_DELETE, "Unable to delete the trustpoint to remove");
        return CM_E_DELETE;
    }
    yublog_msg(3, "Removed trust point %s\n", path.c_str());
    return AT_OK;
}

int certstore_get_all_trustpoints(zelkat_certstore_t* store, STACK_OF(X509)** out)
{
    // Cleared before any check, so the caller finds null after every failure.
    if (out)
        *out = nullptr;
    int rc = check_arg(store, 43, out, "cert_chains NULL");
    if (rc != AT_OK)
        return rc;
    STACK_OF(X509)* certs = sk_X509_new_null();
    if (!certs) {
        CM_ERROR(43, ZELKAT_ERR_NOMEM, "Unable to alloc STACK of X509");
        return ZELKAT_ERR_NOMEM;
    }
    Locked lock(store, false);
    if (lock.status() != AT_OK) {
        sk_X509_free(certs);
        return lock.status();
    }
    std::vector<std::string> names;
    const std::string d = trusted_dir(store);
    // The empty prefix matches every name. On failure the stack is still empty, so freeing the
    // stack alone is enough.
    if ((rc = list_files(d, "", &names)) != AT_OK) {
        sk_X509_free(certs);
        return rc;
    }
    for (const std::string& n : names) {
        X509* cert = nullptr;
        // A file that does not load, or whose certificate is not valid within the store's
        // tolerance, is skipped and does not fail the listing.
        if (load_from_disk((d + "/" + n).c_str(), &cert) != AT_OK || !is_valid_cert(cert, store->tolerance)) {
            ERR_clear_error();
            X509_free(cert);
            continue;
        }
        // A successful push hands the certificate to the stack. After a failed one the certificate
        // is freed separately, and the stack together with those it already holds.
        if (!sk_X509_push(certs, cert)) {
            X509_free(cert);
            sk_X509_pop_free(certs, X509_free);
            CM_ERROR(43, ZELKAT_ERR_NOMEM, "Unable to push X509 cert onto stack");
            return ZELKAT_ERR_NOMEM;
        }
    }
    *out = certs;
    // The caller owns the stack and its certificates. A directory with no usable certificate gives
    // an empty stack, not null.
    return AT_OK;
}

int certstore_get_trusted_store_directory(zelkat_certstore_t* store, at_string_t* out)
{
    int rc = check_arg(store, 35, out, "trusted_store_dir NULL");
    if (rc != AT_OK)
        return rc;
    return at_strassign(out, trusted_dir(store).c_str());
}

} // extern "C"
