// The credential manager object: construction, destruction, settings, and
// the operations that delegate to one store. Settings are read at each use
// (local configuration first, then the global one) and written to the
// local configuration only.
#include "credmgr.h"

#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include <openssl/err.h>

#include "at_cert.h"
#include "at_memory.h"
#include "at_os.h"
#include "at_trace.h"
#include "atconfig.h"
#include "atglobal_config.h"
#include "credmgr_status.h"
#include "credmgr_utils.h"

namespace {

// Names of settings in the CREDMGR_SECTION part of the configuration. They are the stored keys, so
// changing one here would lose the values that existing profiles hold under it.
const char* const kStoreDir = "CredentialStoreDirectory";
const char* const kSysDir = "SystemDefaultTrustDirectory";
const char* const kLhcDir = "LHCDirectory";
const char* const kTolerance = "ValidAfterExpiry";
const char* const kUseSysDir = "UseSystemDefaultTrustDir";

// Pushes the error entry and returns its status, so that a failed check can be written as one
// return statement. func is the function number that the entry carries.
int invalid(int func, const char* text = "Invalid credmgr object")
{
    CM_ERROR(func, ZELKAT_ERR_INVALIDARG, text);
    return ZELKAT_ERR_INVALIDARG;
}

int not_supported(int func)
{
    CM_ERROR(func, CM_E_NOT_SUPPORTED, "Not supported yet");
    return CM_E_NOT_SUPPORTED;
}

// Owns an at_string_t for one scope. It also serves as an output argument through &x.s, so that
// early returns release what a call put there. Copying is disabled because two copies would
// finalize the same string.
struct Str {
    at_string_t s{nullptr, 0};
    Str() = default;
    explicit Str(const char* t) { at_strinit(&s, t); }
    ~Str() { at_strfini(&s); }
    Str(const Str&) = delete;
    Str& operator=(const Str&) = delete;
};

// Reads an integer when ival is given and a string otherwise. credmgr_get_value has already made
// sure that exactly one of the two is set.
int read_setting(atconfig_t* cfg, const char* name, int* ival, at_string_t* cval)
{
    Str path(CREDMGR_SECTION), key(name);
    if (ival)
        return atconfig_get_integer_value_rec(cfg, nullptr, &path.s, &key.s, ival);
    return atconfig_get_string_value_rec(cfg, nullptr, &path.s, &key.s, cval);
}

// Asks for a complete manager, so it cannot serve while build_stores is still running; code that
// runs there calls credmgr_get_value directly.
int get_int(zelkat_credmgr_t* cm, const char* name, int* out, int func)
{
    if (!credmgr_is_valid(cm))
        return invalid(func);
    if (!out)
        return invalid(func, "name is null, or ival or cval need to be non-NULL");
    return credmgr_get_value(cm, name, out, nullptr);
}

int set_int(zelkat_credmgr_t* cm, const char* name, int value, int func)
{
    if (!credmgr_is_valid(cm))
        return invalid(func);
    return credmgr_set_value(cm, name, &value, nullptr);
}

int details_for(zelkat_credmgr_t* cm, const char* name, zelkat_store_details_t** out, int func)
{
    if (out)
        *out = nullptr;
    // Only the local configuration is required, not a valid manager: build_stores comes through
    // here before the stores exist, when credmgr_is_valid would still answer 0.
    if (!cm || !cm->local_config || !out)
        return invalid(func);
    Str dir;
    int rc = credmgr_get_value(cm, name, nullptr, &dir.s);
    if (rc != AT_OK)
        return rc;
    // An empty directory setting names no store.
    if (!dir.s.data || dir.s.length == 0) {
        // user_store_details tells this status from the others and falls back to the default
        // directory on it, so an empty setting must keep a status of its own.
        CM_ERROR(func, CM_E_NO_STORE_DIR, "store dir is NULL");
        return CM_E_NO_STORE_DIR;
    }
    // The caller releases the details with at_free, as build_stores does.
    return make_store_details(&dir.s, out);
}

// ---- table slots ----------------------------------------------------------------

int cm_finalize(zelkat_credmgr_t* cm)
{
    // Frees the stores and the keystore only; the two configurations and the manager itself are
    // not freed here. With the pointers cleared, credmgr_is_valid answers 0 from then on.
    if (!cm)
        return invalid(2, "credmgr or lcl_config NULL");
    keystore_free(cm->keystore);
    certstore_free(cm->user_store);
    certstore_free(cm->sys_store);
    certstore_free(cm->lhc_store);
    cm->keystore = nullptr;
    cm->user_store = cm->sys_store = cm->lhc_store = nullptr;
    return AT_OK;
}

int cm_acquire_credential(zelkat_credmgr_t*) { return not_supported(3); }
int cm_make_AB_cert_and_store(zelkat_credmgr_t*) { return not_supported(36); }
int cm_make_RB_cert_and_store(zelkat_credmgr_t*) { return not_supported(37); }
int cm_take_snapshot(zelkat_credmgr_t*) { return not_supported(46); }
// Unlike the slots above, this one returns the status without pushing an error entry.
int cm_set_LHC_store_details(zelkat_credmgr_t*) { return CM_E_NOT_SUPPORTED; }

// The store still belongs to the manager and is gone after cm_finalize. A null manager gives null
// without an error entry, whereas cm_get_keystore pushes one.
zelkat_certstore_t* cm_get_certstore(zelkat_credmgr_t* cm)
{
    return cm ? cm->user_store : nullptr;
}

zelkat_keystore_t* cm_get_keystore(zelkat_credmgr_t* cm)
{
    if (!credmgr_is_valid(cm)) {
        invalid(34);
        return nullptr;
    }
    return cm->keystore;
}

int cm_is_initialized(zelkat_credmgr_t* cm)
{
    if (!credmgr_is_valid(cm)) {
        invalid(38);
        return 0;
    }
    return 1;
}

// The last argument in these one-line slots is the function number for the error entry, and it
// differs between reading and writing the same setting.
int cm_get_security_level(zelkat_credmgr_t* cm, int* out) { return get_int(cm, "SecurityLevel", out, 15); }
int cm_set_security_level(zelkat_credmgr_t* cm, int v) { return set_int(cm, "SecurityLevel", v, 16); }
int cm_get_is_first_broker_flag(zelkat_credmgr_t* cm, int* out) { return get_int(cm, "FirstBrokerDone", out, 17); }
int cm_get_use_sys_dir(zelkat_credmgr_t* cm, int* out) { return get_int(cm, kUseSysDir, out, 44); }
int cm_set_use_sys_dir(zelkat_credmgr_t* cm, int v) { return set_int(cm, kUseSysDir, v, 45); }
int cm_set_clock_skew_tolerance(zelkat_credmgr_t* cm, int v) { return set_int(cm, kTolerance, v, 53); }

int cm_set_is_first_broker_flag(zelkat_credmgr_t* cm, int flag)
{
    int stored = 0;
    int rc = get_int(cm, "FirstBrokerDone", &stored, 18);
    // Writing is skipped when the flag already has the value, which leaves the local configuration
    // untouched. A failed read ends the call with its status.
    if (rc != AT_OK || stored == flag)
        return rc;
    return set_int(cm, "FirstBrokerDone", flag, 18);
}

int cm_get_clock_skew_tolerance(zelkat_credmgr_t* cm, int* out)
{
    if (!out)
        return AT_OK;
    // Cannot fail: a missing or unreadable setting gives a tolerance of 0 and an empty error
    // queue. Like details_for it needs only the local configuration, because build_stores asks for
    // the tolerance before any store exists.
    if (!cm || !cm->local_config || credmgr_get_value(cm, kTolerance, out, nullptr) != AT_OK) {
        ERR_clear_error();
        *out = 0;
    }
    return AT_OK;
}

int cm_get_store_details(zelkat_credmgr_t* cm, zelkat_store_details_t** out)
{
    return details_for(cm, kStoreDir, out, 19);
}

int cm_set_store_details(zelkat_credmgr_t* cm, const zelkat_store_details_t* details)
{
    // Only the directory name is taken from the details, and only the setting changes. The stores
    // already open in cm keep working where they were opened.
    if (!details || !details->u.file.details.utf8_dir_name)
        return invalid(20, "store details invalid");
    if (!credmgr_is_valid(cm))
        return invalid(20);
    Str dir(details->u.file.details.utf8_dir_name);
    return credmgr_set_value(cm, kStoreDir, nullptr, &dir.s);
}

int cm_get_sys_store_details(zelkat_credmgr_t* cm, zelkat_store_details_t** out)
{
    return details_for(cm, kSysDir, out, 49);
}

int cm_get_LHC_store_details(zelkat_credmgr_t* cm, zelkat_store_details_t** out)
{
    if (out)
        *out = nullptr;
    if (!cm || !cm->local_config || !out)
        return invalid(60);
    Str dir;
    // A missing, unreadable or empty setting falls back to the common folder, so this store does
    // not end in CM_E_NO_STORE_DIR as the other two can.
    if (credmgr_get_value(cm, kLhcDir, nullptr, &dir.s) != AT_OK || !dir.s.data || !dir.s.length) {
        ERR_clear_error();
        int rc = get_common_folder_path(&dir.s);
        if (rc != AT_OK)
            return rc;
    }
    return make_store_details(&dir.s, out);
}

int cm_get_system_default_directory_list_string(zelkat_credmgr_t* cm, at_string_t* out)
{
    if (!out)
        return invalid(33, "dir_list is NULL");
    // Whatever out held is released first, so the caller must pass an initialized string.
    at_strfini(out);
    if (!credmgr_is_valid(cm))
        return invalid(33);
    // No system directory is a normal state: the caller gets AT_OK with a finalized string and has
    // to look at its data, as is_using_custom_sys_trust_store does.
    if (credmgr_get_value(cm, kSysDir, nullptr, out) != AT_OK) {
        ERR_clear_error();
        at_strfini(out);
    }
    return AT_OK;
}

// Makes sure that the directory exists, creating it if needed, and sets its access list in both
// cases. An existing name that is not a directory is refused. The type test comes last because st
// is filled only when the stat succeeded.
int prepare_sys_dir(const at_string_t* dir)
{
    at_stat_t st;
    int rc = at_os_stat_i(dir->data, &st);
    if (rc == ZELKAT_ERR_NOTFOUND) {
        if ((rc = at_os_mkdir(dir)) != AT_OK) {
            CM_ERROR(56, rc, "set_system_default_directory_list_string");
            return rc;
        }
    } else if (rc != AT_OK) {
        CM_ERROR(56, rc, dir->data);
        return rc;
    } else if (!S_ISDIR(st.st_mode)) {
        CM_ERROR(56, ZELKAT_ERR_INVALIDARG, "");
        return ZELKAT_ERR_INVALIDARG;
    }
    if ((rc = at_os_setacl(dir->data)) != AT_OK)
        CM_ERROR(56, rc, "set_system_default_directory_list_string");
    return rc;
}

// The directory is prepared before the setting is written, so a directory that could not be
// prepared does not get into the configuration. A null or empty string inside dir skips the
// preparation and is stored as it is. A failure gets an entry for function 57 on top of the one
// from the failing step.
int cm_set_system_default_directory_list_string(zelkat_credmgr_t* cm, const at_string_t* dir)
{
    int rc;
    if (!dir)
        rc = invalid(57, "dir_list is NULL");
    else if (!credmgr_is_valid(cm))
        rc = invalid(57);
    else if ((!dir->data || !dir->length || (rc = prepare_sys_dir(dir)) == AT_OK))
        rc = credmgr_set_value(cm, kSysDir, nullptr, dir);
    if (rc != AT_OK)
        CM_ERROR(57, rc, "set_system_default_directory_list_string");
    return rc;
}

int cm_get_trusted_store_directory(zelkat_credmgr_t* cm, at_string_t* out)
{
    if (!credmgr_is_valid(cm))
        return invalid(35);
    return cm->user_store->method->get_trusted_store_directory(cm->user_store, out);
}

int cm_get_all_trustpoints(zelkat_credmgr_t* cm, STACK_OF(X509)** out)
{
    if (!credmgr_is_valid(cm))
        return invalid(43);
    // Only the user store is asked; anchors that exist in the system store alone are not listed.
    return cm->user_store->method->get_all_trustpoints(cm->user_store, out);
}

// Trust changes are mirrored into the system trust store only when that
// store is in use and its directory is not the profile's default one.
bool is_using_custom_sys_trust_store(zelkat_credmgr_t* cm)
{
    Str dir, cfgdir;
    bool custom = false;
    if (cm_get_system_default_directory_list_string(cm, &dir.s) == AT_OK && dir.s.data && dir.s.length &&
        at_config_get_dir(cm->local_config, &cfgdir.s) == AT_OK && cfgdir.s.data) {
        // With a configuration directory /p/cfg the default is /p/cfg/systruststore: that setting
        // gives false, while /srv/trust gives true. The comparison is between path strings. If
        // either directory is unknown, the answer is false.
        std::string def = std::string(cfgdir.s.data) + "/systruststore";
        Str d(def.c_str());
        custom = at_strcmp(&dir.s, &d.s) != 0;
    }
    ERR_clear_error();
    return custom;
}

// *out counts only when the status is AT_OK. A manager without a system store is no error and
// simply does not mirror, but a failed read of the use setting is passed on to the caller.
int mirroring(zelkat_credmgr_t* cm, bool* out)
{
    *out = false;
    if (!cm->sys_store)
        return AT_OK;
    int use = 0;
    int rc = credmgr_get_value(cm, kUseSysDir, &use, nullptr);
    if (rc != AT_OK)
        return rc;
    *out = use != 0 && is_using_custom_sys_trust_store(cm);
    return AT_OK;
}

int cm_add_trustpoint(zelkat_credmgr_t* cm, zelkat_credential_t* credential, const unsigned char* digest)
{
    if (!credmgr_is_valid(cm))
        return invalid(40);
    X509* cert = nullptr;
    int rc = to_X509(credential, &cert);
    if (rc != AT_OK)
        return rc;
    bool mirror = false;
    // The user store comes first, and the mirror is considered only after it succeeded; rc keeps
    // the status of the first step that failed. A later failure does not undo the change in the
    // user store.
    if ((rc = cm->user_store->method->add_trustpoint(cm->user_store, cert, digest)) == AT_OK &&
        (rc = mirroring(cm, &mirror)) == AT_OK && mirror)
        rc = cm->sys_store->method->add_trustpoint(cm->sys_store, cert, digest);
    // to_X509 handed over this certificate, so it is freed on success and failure alike, after
    // both stores are done with it.
    X509_free(cert);
    if (rc != AT_OK)
        CM_ERROR(40, rc, "add_trustpoint");
    return rc;
}

int cm_remove_trustpoint(zelkat_credmgr_t* cm, zelkat_credential_t* credential)
{
    if (!credmgr_is_valid(cm))
        return invalid(41);
    X509* cert = nullptr;
    int rc = to_X509(credential, &cert);
    if (rc != AT_OK)
        return rc;
    bool mirror = false;
    if ((rc = cm->user_store->method->remove_trustpoint(cm->user_store, cert)) == AT_OK &&
        (rc = mirroring(cm, &mirror)) == AT_OK && mirror) {
        // The status is dropped and its errors cleared: the anchor may never have been mirrored,
        // so its absence there must not fail a removal that worked in the user store.
        cm->sys_store->method->remove_trustpoint(cm->sys_store, cert);
        ERR_clear_error();
    }
    X509_free(cert);
    return rc;
}

int cm_add_trustpoint_from_chain(zelkat_credmgr_t* cm, STACK_OF(X509)* chain, const unsigned char** digests,
                                 int count, int mode, int* added)
{
    if (!credmgr_is_valid(cm))
        return invalid(58);
    // No chain means nothing to add and is a success. The return comes before the store is called,
    // so *added is not written in that case.
    if (!chain)
        return AT_OK;
    int rc = cm->user_store->method->add_trustpoint_from_chain(cm->user_store, chain, digests, count, mode, added);
    bool mirror = false;
    // The same added pointer goes to both stores, so after mirroring it holds what the second call
    // left there, not a sum of the two.
    if (rc == AT_OK && (rc = mirroring(cm, &mirror)) == AT_OK && mirror)
        rc = cm->sys_store->method->add_trustpoint_from_chain(cm->sys_store, chain, digests, count, mode, added);
    return rc;
}

int cm_set_session_cache_cb_data(zelkat_credmgr_t* cm, void* cache, zelkat_session_cb_t cb)
{
    // The user store is the only one required; the other two may be absent and are skipped in the
    // loop.
    if (!cm || !cm->user_store)
        return invalid(61, "credmgr object is invalid");
    zelkat_certstore_t* stores[] = {cm->user_store, cm->lhc_store, cm->sys_store};
    for (zelkat_certstore_t* s : stores) {
        if (!s)
            continue;
        // Stops at the first failure. The stores earlier in the array then already have the new
        // callback.
        int rc = s->method->set_session_cache_cb_data(s, cache, cb);
        if (rc != AT_OK)
            return rc;
    }
    return AT_OK;
}

// The entries are matched to the members of zelkat_credmgr_method_t by position. Several
// neighbours have the same signature, such as cm_set_security_level and
// cm_set_is_first_broker_flag, so swapping them would still compile and call the wrong one.
const zelkat_credmgr_method_t kMethod = {
    cm_finalize,
    cm_acquire_credential,
    credmgr_store_certificate_chain,
    credmgr_get_credentials,
    credmgr_delete_credentials,
    credmgr_delete_credential,
    credmgr_delete_expired_credentials,
    cm_get_certstore,
    cm_get_security_level,
    cm_set_security_level,
    cm_set_is_first_broker_flag,
    cm_get_is_first_broker_flag,
    cm_get_store_details,
    cm_set_store_details,
    cm_get_sys_store_details,
    cm_get_LHC_store_details,
    cm_set_LHC_store_details,
    credmgr_check_LHC_owner,
    credmgr_add_domain_broker_entry,
    credmgr_delete_domain_broker_entry,
    credmgr_get_domain_broker_entries,
    credmgr_get_broker_TREL_info,
    credmgr_get_brokerinfo,
    credmgr_is_userinfo_valid_for_get_credentials,
    cm_get_system_default_directory_list_string,
    cm_set_system_default_directory_list_string,
    cm_get_keystore,
    cm_get_trusted_store_directory,
    cm_make_AB_cert_and_store,
    cm_make_RB_cert_and_store,
    cm_is_initialized,
    cm_add_trustpoint,
    cm_add_trustpoint_from_chain,
    cm_remove_trustpoint,
    credmgr_get_my_cert_chains,
    cm_get_all_trustpoints,
    cm_get_use_sys_dir,
    cm_set_use_sys_dir,
    cm_take_snapshot,
    cm_get_clock_skew_tolerance,
    cm_set_clock_skew_tolerance,
    cm_set_session_cache_cb_data,
};

// The user store's directory. An empty "CredentialStoreDirectory" (what a
// memory store leaves) names none: the stores stay in the profile's
// default directory, so that the profile still opens.
int user_store_details(zelkat_credmgr_t* cm, zelkat_store_details_t** out)
{
    // Only an empty setting leads to the default directory. Any other failure, such as a setting
    // found in neither configuration, is returned and stops the initialization.
    int rc = cm_get_store_details(cm, out);
    if (rc != CM_E_NO_STORE_DIR)
        return rc;
    ERR_clear_error();
    Str cfgdir;
    if ((rc = at_config_get_dir(cm->local_config, &cfgdir.s)) != AT_OK)
        return rc;
    Str dir(at_store_dir(nullptr, cfgdir.s.data ? cfgdir.s.data : "").c_str());
    return make_store_details(&dir.s, out);
}

// Builds the user store and keystore, then the system store, then the local-host store. An error
// return frees none of those already built: they stay in cm, where cm_finalize releases them.
int build_stores(zelkat_credmgr_t* cm)
{
    zelkat_store_details_t* details = nullptr;
    int rc = user_store_details(cm, &details);
    if (rc != AT_OK)
        return rc;
    int tolerance = 0;
    // Read once here and given to all three stores. The result needs no check, since a failed read
    // leaves 0.
    cm_get_clock_skew_tolerance(cm, &tolerance);
    cm->user_store = certstore_new(nullptr, details, CERTSTORE_KIND_USER, tolerance);
    if (!cm->user_store) {
        at_free(details);
        CM_ERROR(1, ZELKAT_ERR_NOMEM, "Unable to create certstore");
        return ZELKAT_ERR_NOMEM;
    }
    // The keystore is opened from the same details as the user store, so they are released only
    // after both are created.
    cm->keystore = keystore_new(nullptr, details);
    at_free(details);
    if (!cm->keystore) {
        CM_ERROR(1, ZELKAT_ERR_NOMEM, "Unable to create keystore");
        return ZELKAT_ERR_NOMEM;
    }
    // The system store is optional: when its setting is missing or empty, sys_store stays null and
    // mirroring turns itself off. Once a directory is named, however, failing to create the store
    // is an error.
    if (cm_get_sys_store_details(cm, &details) == AT_OK) {
        cm->sys_store = certstore_new(nullptr, details, CERTSTORE_KIND_SYSTEM, tolerance);
        at_free(details);
        if (!cm->sys_store) {
            CM_ERROR(1, ZELKAT_ERR_NOMEM, "Unable to create sys certstore");
            return ZELKAT_ERR_NOMEM;
        }
    } else {
        ERR_clear_error();
    }
    if ((rc = cm_get_LHC_store_details(cm, &details)) != AT_OK)
        return rc;
    cm->lhc_store = certstore_new(nullptr, details, CERTSTORE_KIND_LHC, tolerance);
    at_free(details);
    // Root must get this store. Any other user may go on without it, so code using lhc_store has
    // to expect null.
    if (!cm->lhc_store) {
        if (geteuid() == 0) {
            CM_ERROR(1, ZELKAT_ERR_NOMEM, "Unable to create LHC certstore");
            return ZELKAT_ERR_NOMEM;
        }
        ERR_clear_error();
        yublog_msg(3, "lhc directory doesn't exist");
    }
    return AT_OK;
}

} // namespace

extern "C" {

const zelkat_credmgr_method_t* get_zelkat_credmgr_method_t(void)
{
    return &kMethod;
}

// sys_store, lhc_store and global_config are left out because a working manager may lack them;
// code that uses them tests them itself.
int credmgr_is_valid(const zelkat_credmgr_t* cm)
{
    return cm && cm->method && cm->user_store && cm->keystore && cm->local_config;
}

const char* get_dir_separator(void)
{
    return "/";
}

int get_common_folder_path(at_string_t* out)
{
    if (!out) {
        CM_ERROR(502, ZELKAT_ERR_INVALIDARG, "common_folder is NULL");
        return ZELKAT_ERR_INVALIDARG;
    }
    const char* env = getenv("YUB_LHC_DIR");
    // An empty variable counts as unset. Otherwise CREDMGR_LHC_SUBDIR is appended, so for /srv/x
    // the store lies in that subdirectory of /srv/x and not in /srv/x itself.
    if (env && *env) {
        yublog_msg(1, "Using env passed LHC dir %s\n", env);
        std::string d = std::string(env) + get_dir_separator() + CREDMGR_LHC_SUBDIR;
        return at_strassign(out, d.c_str());
    }
    yublog_msg(1, "Using default LHC (/var/ZELKat_lhc) dir\n");
    return at_strassign(out, CREDMGR_LHC_DEFAULT_DIR);
}

int credmgr_get_value(zelkat_credmgr_t* cm, const char* name, int* ival, at_string_t* cval)
{
    // The comparison of the two negations is true when both pointers are null or both are set, so
    // exactly one of ival and cval must be given.
    if (!cm || !cm->local_config || !name || (!ival) == (!cval))
        return invalid(13, "name is null, or ival or cval need to be non-NULL");
    int rc = read_setting(cm->local_config, name, ival, cval);
    // Any failed local read tries the global configuration, not just a missing name. A local value
    // that reads with AT_OK hides the global one even if it is an empty string. An error entry is
    // pushed only for the final result.
    if (rc != AT_OK && cm->global_config) {
        ERR_clear_error();
        rc = read_setting(cm->global_config, name, ival, cval);
    }
    if (rc != AT_OK)
        CM_ERROR(13, rc, name);
    return rc;
}

int credmgr_set_value(zelkat_credmgr_t* cm, const char* name, const int* ival, const at_string_t* cval)
{
    if (!cm || !cm->local_config || !name || (!ival) == (!cval))
        return invalid(14, "name is null, or ival or cval need to be non-NULL");
    // The global configuration is not touched, so a value set here overrides the global one in
    // later reads.
    Str path(CREDMGR_SECTION), key(name);
    int rc = ival ? atconfig_set_integer_value_rec(cm->local_config, nullptr, &path.s, &key.s, *ival)
                  : atconfig_set_string_value_rec(cm->local_config, nullptr, &path.s, &key.s, cval);
    if (rc != AT_OK)
        CM_ERROR(14, rc, name);
    return rc;
}

int zelkat_credmgr_t_initialize(zelkat_credmgr_t* cm, atconfig_t* local, atconfig_t* global)
{
    // cm must not hold live stores: the assignment below clears every pointer without freeing
    // anything. The configurations are borrowed and have to outlive the manager, which reads them
    // at each use.
    if (!cm || !local)
        return invalid(1, "credmgr or lcl_config NULL");
    *cm = zelkat_credmgr_t{};
    // The method table and both configurations are set before build_stores, because it reads its
    // settings through cm.
    cm->method = &kMethod;
    cm->local_config = local;
    cm->global_config = global;
    return build_stores(cm);
}

} // extern "C"
