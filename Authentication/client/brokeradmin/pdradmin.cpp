// Repository objects and their operations. The file layout (per domain
// "PD_state" and "PD_expiryinterval"; per principal "PD_password", a
// 20-byte SHA-1 of the name's bytes then the password's bytes stored as
// "hex:", and the attribute integers) is stated in adminreg.h.
#include "pdradmin.h"

#include <ctype.h>
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include "adminreg.h"
#include "at_memory.h"
#include "at_trace.h"
#include "atadmin_codes.h"

namespace {

// A null string or null data becomes an empty std::string, so callers test for emptiness instead
// of null. The bytes are taken by length, not up to a terminator.
std::string text(const at_string_t* s) { return (s && s->data) ? std::string(s->data, s->length) : std::string(); }

// Tests the effective user id, so a program running set-uid root passes as root.
bool is_root_user() { return geteuid() == 0; }

// Position of the first "@", or -1.
long at_pos(const std::string& s) {
    // Only the first "@" counts: in "a@b@c" the result is 1, and everything after it is treated as
    // the suffix.
    size_t p = s.find('@');
    return p == std::string::npos ? -1 : static_cast<long>(p);
}

// True when there is text on both sides of the first "@". For "a@b" the position is 1 and 2 < 3
// holds. "a@" fails because 2 < 2 is false, and "@b" fails because the position is 0.
bool is_long(const std::string& s) {
    long p = at_pos(s);
    return p > 0 && static_cast<size_t>(p) + 1 < s.size();
}

// Compares byte by byte with tolower. The cast to unsigned char is needed because tolower is
// undefined for negative values other than EOF, which a plain char above 127 could give.
bool iequal(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (tolower(static_cast<unsigned char>(a[i])) != tolower(static_cast<unsigned char>(b[i]))) return false;
    return true;
}

// A suffix this repository answers to: its tag in any letter case, or its
// name exactly.
bool own_suffix(const pdradmin_pdr_t* pdr, const std::string& suffix) {
    // The two tests differ on purpose in strictness: with tag "cl1" and name "Main", the suffixes
    // "CL1" and "Main" match but "main" does not.
    return iequal(suffix, text(&pdr->tag)) || suffix == text(&pdr->name);
}

// Switches a domain name between its short and long form. With tag "cl1", "dom@cl1" becomes "dom"
// and "dom" becomes "dom@cl1". The suffix that is cut off is not compared with the tag here.
std::string other_form(const pdradmin_pdr_t* pdr, const std::string& name) {
    long p = at_pos(name);
    if (p > 0) return name.substr(0, static_cast<size_t>(p));
    return name + "@" + text(&pdr->tag);
}

// Owns an at_string_t for the length of a scope, so the early returns below need no cleanup of
// their own. Pass it on as &x.s and do not copy it: a copy would share the data pointer, and both
// destructors would finish the same string.
struct Str {
    at_string_t s{nullptr, 0};
    Str() = default;
    explicit Str(const std::string& v) { at_strninit(&s, v.data(), v.size()); }
    ~Str() { at_strfini(&s); }
};

// Exact lookup of one section name, with no attempt at other forms; resolve does those. It does
// not check pdr->valid, which lets create_PDR use it before the object is complete.
bool section_exists(pdradmin_pdr_t* pdr, const std::string& name) {
    if (name.empty()) return false;
    Str n(name);
    return adminreg_domain_exists(&pdr->store, &n.s) == ADM_OK;
}

// The section that holds the domain, or "" when it does not resolve.
std::string resolve(pdradmin_pdr_t* pdr, const at_string_t* domain) {
    // The object check and the root-broker rule are applied here too, so callers that go straight
    // to resolve, such as pdradmin_is_user_exists, get "" for a refused name.
    if (!pdradmin_verify_pdr(pdr) || !domain || verify_RB_domain(pdr, domain) != ADM_OK) return std::string();
    std::string given = text(domain);
    // The name as given wins over its other form. When both "dom" and "dom@cl1" exist as sections,
    // asking for "dom" finds the short one.
    if (section_exists(pdr, given)) return given;
    std::string other = other_form(pdr, given);
    if (section_exists(pdr, other)) return other;
    // Last try, for sections filed under the repository's name. With tag "cl1" and name "Main",
    // "dom" is tried as "dom", "dom@cl1" and then "dom@Main". When name and tag are equal this
    // would repeat the second try, and a long name already carries a suffix.
    if (text(&pdr->name) != text(&pdr->tag) && !is_long(given)) {
        std::string by_name = given + "@" + text(&pdr->name);
        if (section_exists(pdr, by_name)) return by_name;
    }
    return std::string();
}

// An existing repository file should be owner-only; a file made here is.
void prepare_file(const at_string_t* path) {
    // Runs before the registry is opened, so that a repository file created here has its
    // permissions settled before anything is stored in it.
    if (!path || !path->data) return;
    struct stat st;
    if (stat(path->data, &st) == 0) {
        // An existing file is left as it is. Loose permissions are logged but do not stop the
        // repository from being opened.
        if (st.st_mode & (S_IRGRP | S_IROTH))
            yublog_msg(2, "Repository file %s is readable by group or others", path->data);
        return;
    }
    // Only a missing file is created. After any other stat error the open of the registry that
    // follows is left to report the problem.
    if (errno != ENOENT) return;
    // O_EXCL makes the call fail if another process created the file after the stat, and neither
    // that file nor the target of a symbolic link is touched. Such a failure is ignored, as the
    // registry open comes next.
    int fd = open(path->data, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) {
        // The mode given to open is reduced by the umask, so fchmod sets exactly 0600 whatever the
        // umask is.
        fchmod(fd, 0600);
        close(fd);
    }
}

// Common constructor behind the four pdradmin_create functions. It prepares and opens the file,
// fills in the names, adds the private domain where the kind has one, and marks the object valid
// last. On failure *out is null; on success the caller owns the object and releases it with
// pdradmin_free.
int create_PDR(const at_string_t* path, const at_string_t* tag, const at_string_t* name, int tolerate,
               int skip_private, int kind, int short_names, pdradmin_pdr_t** out) {
    if (!out || !path || !path->data) return ADM_BAD_ARGS;
    *out = nullptr;
    auto* pdr = static_cast<pdradmin_pdr_t*>(at_calloc(sizeof(pdradmin_pdr_t), nullptr));
    if (!pdr) return ADM_NO_MEMORY;
    prepare_file(path);
    // The lock file sits beside the repository: for path "/d/table" it is "/d/table.lock".
    Str lock(text(path) + ".lock");
    int rc = adminreg_open_registry(&pdr->store, path, &lock.s);
    bool opened = rc == ADM_OK;
    // With tolerate set, a file that cannot be opened is logged and the error dropped, so the
    // caller still gets an object. Having an object is therefore no proof that the store was
    // opened.
    if (!opened && tolerate) {
        yublog_msg(3, "Repository file %s cannot be opened, err=%d", path->data, rc);
        rc = ADM_OK;
    }
    pdr->kind = kind;
    // The cluster and local kinds get no private domain, whatever the caller passed.
    if (kind == PDR_KIND_CLUSTER || kind == PDR_KIND_LOCAL) skip_private = 1;
    // When this is false, rc still holds the open error and tolerate is off, so the object is
    // freed below and filling in its names would be wasted.
    if (kind >= PDR_KIND_CLUSTER || opened || tolerate) {
        // The private domain is "broker" for PDR_KIND_AB and "root" for PDR_KIND_RB. The other
        // kinds use the tag's own text, or "" without a tag.
        const char* priv = kind == PDR_KIND_AB ? "broker" : kind == PDR_KIND_RB ? "root" : tag ? tag->data : "";
        if (at_strcpy(&pdr->path, path) != 0 || at_strcpy(&pdr->tag, tag) != 0 || at_strcpy(&pdr->name, name) != 0 ||
            at_strinit(&pdr->private_domain, priv ? priv : "") != 0)
            rc = ADM_NO_MEMORY;
    }
    if (rc == ADM_OK && !skip_private) {
        // Builds the long form in lower case for the lookup: private domain "broker" with tag
        // "CL1" gives "broker@cl1".
        std::string lowered = text(&pdr->private_domain) + "@" + text(&pdr->tag);
        for (char& c : lowered) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
        // section_exists is used and not resolve, because valid is not set yet and resolve would
        // report every domain as absent.
        if (!section_exists(pdr, lowered)) {
            rc = adminreg_add_domain(&pdr->store, &pdr->private_domain);
            if (rc == ADM_OK) {
                atconfig_handle_t d = nullptr;
                if (adminreg_open_section(&pdr->store, &pdr->private_domain, 0, &d) == ADM_OK) {
                    // The expiry of 0 is written only right after the domain was added, so
                    // reopening a repository does not reset a value that was set later.
                    adminreg_set_int_val(&pdr->store, &d, PDR_EXPIRY, 0);
                    adminreg_free_section(&pdr->store, &d);
                }
            }
        }
        pdr->short_names = short_names;
    }
    // ADM_DOMAIN_EXISTS counts as success here: the lookup above tried one spelling only, and a
    // private domain that is already present is the wanted state.
    if (!tolerate && rc != ADM_OK && rc != ADM_DOMAIN_EXISTS) {
        pdradmin_free(pdr);
        return rc;
    }
    // Set last, because pdradmin_verify_pdr refuses the object until valid is 1.
    pdr->valid = 1;
    *out = pdr;
    return ADM_OK;
}

// The digest and the repository checks shared by the password writes.
int write_password(pdradmin_pdr_t* pdr, const at_string_t* principal, const at_string_t* password,
                   const at_string_t* domain, int create) {
    // The checks run from object to domain rule to caller, so the first failing one decides the
    // code returned. The create flag goes through to the store unchanged: pdradmin_add_user sends
    // 1 and pdradmin_change_pwd sends 0.
    if (!pdradmin_verify_pdr(pdr)) return ADM_BAD_ARGS;
    int rc = verify_RB_domain(pdr, domain);
    if (rc != ADM_OK) return rc;
    if (!is_root_user()) return ADM_NO_PERMISSION;
    unsigned char digest[PDR_DIGEST_LEN];
    // From here to the end there is a single exit. An early return would skip releasing the hold
    // and wiping the digest.
    rc = get_user_pwdhash(principal, password, digest);
    // The domain is looked up and the password written under one hold of
    // the file, so another process's commit cannot fall between them.
    bool held = rc == ADM_OK && adminreg_hold_registry(&pdr->store) == ADM_OK;
    // A rejected name or password keeps its own code and never takes the hold. ADM_SET_PASSWORD
    // here means that the digest was made but the file could not be held.
    if (rc == ADM_OK && !held) rc = ADM_SET_PASSWORD;
    if (rc == ADM_OK) {
        std::string section = resolve(pdr, domain);
        if (section.empty()) {
            rc = ADM_DOMAIN_NOT_FOUND;
        } else {
            Str d(section);
            rc = adminreg_set_pwd_to_usersection(&pdr->store, &d.s, principal, digest, PDR_DIGEST_LEN, create);
        }
    }
    // Released only when it was really taken, which keeps hold and release paired on the failure
    // paths.
    if (held) adminreg_release_registry(&pdr->store);
    // OPENSSL_cleanse is used because a plain memset on a buffer that is about to go out of scope
    // may be optimised away.
    OPENSSL_cleanse(digest, sizeof digest);
    return rc;
}

// Repository operations that need the resolved domain and a root caller.
template <class Op>
int on_resolved(pdradmin_pdr_t* pdr, const at_string_t* domain, bool need_root, Op&& op) {
    // Runs the object check, domain rule, optional root check and lookup in that order, then hands
    // op the section name. That string belongs to this call, so op must not keep the pointer.
    if (!pdradmin_verify_pdr(pdr)) return ADM_BAD_ARGS;
    int rc = verify_RB_domain(pdr, domain);
    if (rc != ADM_OK) return rc;
    if (need_root && !is_root_user()) return ADM_NO_PERMISSION;
    std::string section = resolve(pdr, domain);
    // A domain the rule allows but no section holds ends here, so op runs only with the name of a
    // section that was found.
    if (section.empty()) return ADM_DOMAIN_NOT_FOUND;
    Str d(section);
    return op(&d.s);
}

// Adds the domain under the section name the repository uses for it.
int add_domain_held(pdradmin_pdr_t* pdr, const at_string_t* domain) {
    // Expects the caller to hold the registry, so that this test and the add below see the same
    // file. Any form that resolves counts as existing: with "dom@cl1" present, adding "dom" to a
    // repository tagged "cl1" is refused.
    if (!resolve(pdr, domain).empty()) return ADM_DOMAIN_EXISTS;
    std::string n = text(domain);
    long p = at_pos(n);
    std::string section;
    // short_names decides the stored form. With tag "cl1", "dom@cl1" is stored as "dom" when it is
    // set, and "dom" is stored as "dom@cl1" when it is not.
    if (pdr->short_names)
        section = p > 0 ? n.substr(0, static_cast<size_t>(p)) : n;
    else
        section = is_long(n) ? n : other_form(pdr, n);
    Str s(section);
    return adminreg_add_domain(&pdr->store, &s.s);
}

}  // namespace

extern "C" {

// Creates the kind whose domain names verify_RB_domain restricts to "root".
int pdradmin_create_RBPDR(const at_string_t* path, const at_string_t* tag, const at_string_t* name, int tolerate,
                          int short_names, pdradmin_pdr_t** out) {
    return create_PDR(path, tag, name, tolerate, 0, PDR_KIND_RB, short_names, out);
}

// Creates the kind with "broker" as its private domain.
int pdradmin_create_ABPDR(const at_string_t* path, const at_string_t* tag, const at_string_t* name, int tolerate,
                          int short_names, pdradmin_pdr_t** out) {
    return create_PDR(path, tag, name, tolerate, 0, PDR_KIND_AB, short_names, out);
}

// The cluster serves as both tag and name, so the lookup by repository name in resolve is skipped.
// Tolerate is fixed at 1, so a file that cannot be opened still gives an object.
int pdradmin_create_clusterPDR(const at_string_t* path, const at_string_t* cluster, int short_names,
                               pdradmin_pdr_t** out) {
    return create_PDR(path, cluster, cluster, 1, 1, PDR_KIND_CLUSTER, short_names, out);
}

// Same settings as the cluster kind, with the tag standing for the name as well.
int pdradmin_create_localPDR(const at_string_t* path, const at_string_t* tag, int short_names, pdradmin_pdr_t** out) {
    return create_PDR(path, tag, tag, 1, 1, PDR_KIND_LOCAL, short_names, out);
}

// Accepts null, and also an object create_PDR gave up on halfway. The store is closed before the
// strings and the block itself go, and pointers from pdradmin_get_fqfn end here too.
void pdradmin_free(pdradmin_pdr_t* pdr) {
    if (!pdr) return;
    adminreg_close_registry(&pdr->store);
    at_strfini(&pdr->path);
    at_strfini(&pdr->tag);
    at_strfini(&pdr->name);
    at_strfini(&pdr->private_domain);
    pdr->valid = 0;
    at_free(pdr);
}

// Returns 1 or 0. It looks at the object's own fields and not at the store, so a tolerated open
// failure still passes.
int pdradmin_verify_pdr(const pdradmin_pdr_t* pdr) {
    return pdr && pdr->valid == 1 && pdr->kind >= 0 && pdr->kind < 4 ? 1 : 0;
}

const char* pdradmin_kind_name(int kind) {
    // Indexed by the PDR_KIND_ values, so the order here must follow them.
    static const char* const names[] = {"rb", "ab", "cluster", "local"};
    return kind >= 0 && kind < 4 ? names[kind] : "invalid";
}

// Produces the long form of a domain name and checks its suffix. With tag "cl1", "dom" gives
// "dom@cl1", "dom@CL1" is kept as written, and "dom@other" returns ADM_BAD_TAG.
int pdradmin_get_domainname(pdradmin_pdr_t* pdr, const char* name, at_string_t* out) {
    if (!name || !out || !pdradmin_verify_pdr(pdr)) return ADM_BAD_ARGS;
    // The name is copied before its suffix is judged, so out holds the given name even when
    // ADM_BAD_TAG is returned.
    if (at_strassign(out, name) != 0) return 0x6003;
    std::string n = name;
    long p = at_pos(n);
    if (p <= 0) return at_strcats(out, ("@" + text(&pdr->tag)).c_str()) == 0 ? ADM_OK : 0x6003;
    return own_suffix(pdr, n.substr(static_cast<size_t>(p) + 1)) ? ADM_OK : ADM_BAD_TAG;
}

// Applies to PDR_KIND_RB alone; other kinds accept any name here. The part before the first "@"
// must be exactly "root", so "root" and "root@cl1" pass while "Root" and a null domain do not. A
// null pdr also gives ADM_OK, which is why callers run pdradmin_verify_pdr first.
int verify_RB_domain(const pdradmin_pdr_t* pdr, const at_string_t* domain) {
    if (!pdr || pdr->kind != PDR_KIND_RB) return ADM_OK;
    std::string n = text(domain);
    long p = at_pos(n);
    std::string head = p >= 0 ? n.substr(0, static_cast<size_t>(p)) : n;
    return head == "root" ? ADM_OK : ADM_DOMAIN_NOT_ALLOWED;
}

int pdradmin_is_domain_exists1(pdradmin_pdr_t* pdr, const at_string_t* domain, at_string_t* section) {
    std::string s = resolve(pdr, domain);
    // An unresolved domain assigns null to section, so a name left from an earlier call is not
    // mistaken for a result.
    if (section) at_strassign(section, s.empty() ? nullptr : s.c_str());
    return s.empty() ? 0 : 1;
}

int pdradmin_is_domain_exists(pdradmin_pdr_t* pdr, const at_string_t* domain) {
    return pdradmin_is_domain_exists1(pdr, domain, nullptr);
}

// A plain yes or no: an invalid object, an unresolved domain and an absent principal all give 0.
int pdradmin_is_user_exists(pdradmin_pdr_t* pdr, const at_string_t* principal, const at_string_t* domain) {
    std::string s = resolve(pdr, domain);
    if (s.empty()) return 0;
    Str d(s);
    return adminreg_user_exists(&pdr->store, principal, &d.s) == ADM_OK ? 1 : 0;
}

int pdradmin_add_domain(pdradmin_pdr_t* pdr, const at_string_t* domain) {
    if (!pdradmin_verify_pdr(pdr) || !domain) return ADM_BAD_ARGS;
    // The root repository has a fixed domain, so adding one is refused before the caller's rights
    // are looked at.
    if (pdr->kind == PDR_KIND_RB) return ADM_INVALID_OPERATION;
    if (!is_root_user()) return ADM_NO_PERMISSION;
    // The existence test and the add happen under one hold, so another process cannot add the same
    // domain between them.
    if (adminreg_hold_registry(&pdr->store) != ADM_OK) return ADM_ROOT_SECTION;
    int rc = add_domain_held(pdr, domain);
    adminreg_release_registry(&pdr->store);
    return rc;
}

int pdradmin_delete_domain(pdradmin_pdr_t* pdr, const at_string_t* domain) {
    // These two tests come before on_resolved so that a root repository answers
    // ADM_INVALID_OPERATION whatever domain is named. An invalid object skips both and gets
    // ADM_BAD_ARGS from on_resolved.
    if (pdradmin_verify_pdr(pdr) && pdr->kind == PDR_KIND_RB) return ADM_INVALID_OPERATION;
    if (pdradmin_verify_pdr(pdr) && !is_root_user()) return ADM_NO_PERMISSION;
    return on_resolved(pdr, domain, true, [&](const at_string_t* d) {
        return adminreg_remove_domainsection(&pdr->store, d, 1);
    });
}

int pdradmin_set_domain_attribs(pdradmin_pdr_t* pdr, const at_string_t* domain,
                                const zelkat_pd_domain_attribs_t* attribs) {
    // The checks of on_resolved are repeated here because the return for absent attributes comes
    // before it, and an invalid object, a refused domain or a caller without rights must still
    // fail.
    if (!pdradmin_verify_pdr(pdr)) return ADM_BAD_ARGS;
    int rc = verify_RB_domain(pdr, domain);
    if (rc != ADM_OK) return rc;
    if (!is_root_user()) return ADM_NO_PERMISSION;
    // A null expiry_interval means no change was asked for. That is a success, and the domain is
    // not looked up.
    if (!attribs || !attribs->expiry_interval) return ADM_OK;
    return on_resolved(pdr, domain, true, [&](const at_string_t* d) {
        atconfig_handle_t h = nullptr;
        int r = adminreg_open_section(&pdr->store, d, 0, &h);
        // Only ADM_ROOT_SECTION is passed on; any other failure to open the section is reported as
        // the domain not being found.
        if (r != ADM_OK) return r == ADM_ROOT_SECTION ? r : ADM_DOMAIN_NOT_FOUND;
        r = adminreg_set_int_val(&pdr->store, &h, PDR_EXPIRY, *attribs->expiry_interval);
        adminreg_free_section(&pdr->store, &h);
        return r == ADM_OK ? ADM_OK : ADM_SET_EXPIRY;
    });
}

// Lists each domain in long form. With tag "cl1", section "dom" is listed as "dom@cl1", "dom@CL1"
// is listed as stored, and "dom@other" is left out.
int pdradmin_listdomains(pdradmin_pdr_t* pdr, at_vector_t* names) {
    if (!pdradmin_verify_pdr(pdr) || !names) return ADM_BAD_ARGS;
    atconfig_handle_t root = nullptr;
    if (atconfig_get_rootsection(&pdr->store, &root) != 0) return ADM_ROOT_SECTION;
    at_string_t child{nullptr, 0};
    int rc = ADM_OK;
    for (int i = 0; adminreg_enumerate_sections(&pdr->store, &root, i, &child) == ADM_OK; ++i) {
        std::string n = text(&child);
        long p = at_pos(n);
        std::string listed;
        if (p <= 0)
            listed = n + "@" + text(&pdr->tag);
        else if (own_suffix(pdr, n.substr(static_cast<size_t>(p) + 1)))
            listed = n;
        else
            continue;
        char* block = at_alloc_string(listed.c_str());
        // The block passes to the vector only when the push succeeds; otherwise it is freed here.
        // Names pushed earlier stay in the vector, so the caller must release it after a failure
        // as well.
        if (!block || at_vector_push(names, block) != 0) {
            at_free(block);
            rc = 0x6003;
            break;
        }
    }
    // One string is reused for every child, so it is finished once after the loop, whichever way
    // the loop ended.
    at_strfini(&child);
    atconfig_release_section(&pdr->store, &root);
    return rc;
}

// A name the root broker's repository refuses is simply not found here.
int pdradmin_listusers(pdradmin_pdr_t* pdr, const at_string_t* domain, at_vector_t* names) {
    // No verify_RB_domain call is needed, because resolve applies it and returns "". The caller
    // need not be root.
    if (!pdradmin_verify_pdr(pdr)) return ADM_BAD_ARGS;
    std::string section = resolve(pdr, domain);
    if (section.empty()) return ADM_DOMAIN_NOT_FOUND;
    Str d(section);
    return adminreg_listusers(&pdr->store, &d.s, names);
}

int get_user_pwdhash(const at_string_t* principal, const at_string_t* password, unsigned char digest[PDR_DIGEST_LEN]) {
    // Lengths are counted in bytes and both ends are included: 1 to 64 for the name, 5 to 64 for
    // the password. A multi-byte character uses up more than one.
    if (!principal || !principal->data || principal->length < 1 || principal->length > PDR_NAME_MAX)
        return ADM_NAME_LENGTH;
    if (!password || !password->data || password->length < PDR_PASSWORD_MIN || password->length > PDR_PASSWORD_MAX)
        return ADM_PASSWORD_LENGTH;
    unsigned int n = 0;
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    // Name and password go in one after the other with nothing between. Stored digests depend on
    // this order, so changing it would make existing passwords fail. The chain stops at the first
    // failing step, including a null context.
    bool ok = md && EVP_DigestInit_ex(md, EVP_sha1(), nullptr) == 1 &&
              EVP_DigestUpdate(md, principal->data, principal->length) == 1 &&
              EVP_DigestUpdate(md, password->data, password->length) == 1 &&
              EVP_DigestFinal_ex(md, digest, &n) == 1;
    EVP_MD_CTX_free(md);
    return ok && n >= PDR_DIGEST_LEN ? ADM_OK : ADM_DIGEST;
}

int pdradmin_add_user(pdradmin_pdr_t* pdr, const at_string_t* principal, const at_string_t* password,
                      const at_string_t* domain) {
    return write_password(pdr, principal, password, domain, 1);
}

int pdradmin_change_pwd(pdradmin_pdr_t* pdr, const at_string_t* principal, const at_string_t* password,
                        const at_string_t* domain) {
    return write_password(pdr, principal, password, domain, 0);
}

// Hashes the offered name and password in the same way as write_password and compares the result
// with the stored digest. ADM_OK means they match, and the caller need not be root.
int pdradmin_authenticate_user(pdradmin_pdr_t* pdr, const at_string_t* principal, const at_string_t* password,
                               const at_string_t* domain) {
    if (!pdradmin_verify_pdr(pdr)) return ADM_BAD_ARGS;
    // Checked ahead of the hash so that a refused domain is reported as such, and not as a bad
    // name or password length.
    int rc = verify_RB_domain(pdr, domain);
    if (rc != ADM_OK) return rc;
    unsigned char digest[PDR_DIGEST_LEN];
    rc = get_user_pwdhash(principal, password, digest);
    if (rc == ADM_OK) {
        rc = on_resolved(pdr, domain, false, [&](const at_string_t* d) {
            unsigned char* stored = nullptr;
            int len = 0;
            int r = adminreg_get_pwd_fr_usersection(&pdr->store, d, principal, &stored, &len);
            // The length is tested first, so the comparison does not run past a shorter stored
            // value. CRYPTO_memcmp takes the same time wherever the bytes differ, unlike memcmp.
            if (r == ADM_OK && (len != PDR_DIGEST_LEN || CRYPTO_memcmp(stored, digest, PDR_DIGEST_LEN) != 0))
                r = ADM_WRONG_PASSWORD;
            // The stored digest was handed over by the store, so it is wiped and freed here on a
            // mismatch as well as on success.
            if (stored) {
                OPENSSL_cleanse(stored, static_cast<size_t>(len));
                at_free(stored);
            }
            return r;
        });
    }
    OPENSSL_cleanse(digest, sizeof digest);
    return rc;
}

// Needs root, and the domain may be given in any form that resolve accepts.
int pdradmin_delete_user(pdradmin_pdr_t* pdr, const at_string_t* principal, const at_string_t* domain) {
    return on_resolved(pdr, domain, true, [&](const at_string_t* d) {
        return adminreg_remove_usersection(&pdr->store, d, principal);
    });
}

int pdradmin_set_user_attribs(pdradmin_pdr_t* pdr, const at_string_t* principal, const at_string_t* domain,
                              const zelkat_pd_prpl_attribs_t* attribs) {
    return on_resolved(pdr, domain, true, [&](const at_string_t* d) {
        return adminreg_set_user_attribs(&pdr->store, principal, d, attribs);
    });
}

int pdradmin_get_user_attribs(pdradmin_pdr_t* pdr, const at_string_t* principal, const at_string_t* domain,
                              zelkat_pd_prpl_attribs_t* attribs) {
    // Reading the full attributes needs root, unlike the two expiry getters below.
    return on_resolved(pdr, domain, true, [&](const at_string_t* d) {
        return adminreg_get_user_attribs(&pdr->store, principal, d, attribs);
    });
}

int pdradmin_get_user_expiry_period(pdradmin_pdr_t* pdr, const at_string_t* principal, const at_string_t* domain,
                                    int* out) {
    // The output is set to 0 before the lookup, so the early failures in on_resolved leave a
    // defined value.
    if (!out) return ADM_BAD_ARGS;
    *out = 0;
    int rc = on_resolved(pdr, domain, false, [&](const at_string_t* d) {
        return adminreg_read_int_fr_section_sub(&pdr->store, d, principal, PDR_EXPIRY, out);
    });
    // Store codes are turned into expiry codes: an unresolved domain becomes ADM_OPEN_SECTION and
    // an unread value ADM_GET_EXPIRY.
    if (rc == ADM_DOMAIN_NOT_FOUND) return ADM_OPEN_SECTION;
    return rc == ADM_GET_VALUE ? ADM_GET_EXPIRY : rc;
}

int pdradmin_get_domain_expiry_period(pdradmin_pdr_t* pdr, const at_string_t* domain, int* out) {
    if (!out) return ADM_BAD_ARGS;
    *out = 0;
    int rc = on_resolved(pdr, domain, false, [&](const at_string_t* d) {
        return adminreg_read_int_fr_section(&pdr->store, d, PDR_EXPIRY, out);
    });
    // Unlike the principal's getter, an unresolved domain and a missing value give the same code
    // here.
    return rc == ADM_GET_VALUE || rc == ADM_DOMAIN_NOT_FOUND ? ADM_GET_EXPIRY : rc;
}

// The principal's own period wins and the domain's is the fallback. A stored 0 for the principal
// counts as found and ends the search. Any failure of the first lookup leads to the second, whose
// code is then returned.
int pdradmin_resolve_user_expiry_interval(pdradmin_pdr_t* pdr, const at_string_t* principal,
                                          const at_string_t* domain, int* out) {
    if (pdradmin_get_user_expiry_period(pdr, principal, domain, out) == ADM_OK) return ADM_OK;
    return pdradmin_get_domain_expiry_period(pdr, domain, out);
}

// The pointer is borrowed from the object: do not free it, and do not use it after pdradmin_free.
const char* pdradmin_get_fqfn(const pdradmin_pdr_t* pdr) { return pdradmin_verify_pdr(pdr) ? pdr->path.data : nullptr; }

}  // extern "C"
