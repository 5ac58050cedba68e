// The "localhost" plug-in: a user's name and password checked against the
// shadow database, or the password database when the shadow database has no
// usable entry, by hashing the password with the stored hash as setting.
#include <crypt.h>
#include <pwd.h>
#include <shadow.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <openssl/crypto.h>

#include "at_error.h"
#include "at_lock.h"
#include "at_plugin.h"
#include "at_status.h"
#include "at_utils.h"
#include "plugin_utils.h"
#include "unix_identity.h"

#define PLUGIN_EXPORT extern "C" __attribute__((visibility("default")))

extern "C" int zelkAtLogMessage(void* handle, int level, const char* format, ...);

namespace {

constexpr size_t kMaxUserName = 128;
constexpr size_t kLookupBufferSize = 1024;

zelkat_lock_t* tlock = nullptr;
const char at_localhost_plugin_name[] = "localhost";

int localhost_error(int status, const char* text)
{
    at_error_put(AT_ERRLIB_LOCALHOST, 0, status, "authlocalhost", __LINE__, text);
    return status;
}

// The account entry a verification works on: name and stored hash point
// into buffer; policy is set only for shadow entries.
struct Account {
    char buffer[kLookupBufferSize];
    const char* name = nullptr;
    const char* hash = nullptr;
    bool found = false;
    bool from_shadow = false;
    struct spwd shadow = {};

    ~Account() { OPENSSL_cleanse(buffer, sizeof buffer); }
};

bool usable_name(const char* name, const char* user)
{
    return name && name[0] != '+' && strcmp(name, user) == 0;
}

void look_up_account(authenticate_t* auth, const char* user, Account* account)
{
    struct spwd* sp = nullptr;
    int rc = getspnam_r(user, &account->shadow, account->buffer, sizeof account->buffer, &sp);
    if (rc == 0 && sp && usable_name(sp->sp_namp, user)) {
        account->name = sp->sp_namp;
        account->hash = sp->sp_pwdp;
        account->found = true;
        account->from_shadow = true;
        return;
    }
    zelkAtLogMessage(auth->owner, 2, "getspnam_r failed for %s; err %d", user, rc);
    struct passwd entry;
    struct passwd* pw = nullptr;
    if (getpwnam_r(user, &entry, account->buffer, sizeof account->buffer, &pw) == 0 && pw) {
        account->name = pw->pw_name;
        account->hash = pw->pw_passwd;
        account->found = usable_name(pw->pw_name, user);
    }
}

// An account that policy refuses: locked, due for a password change, or
// expired. Such an account must not log in through this plug-in when PAM
// has refused it.
bool refused_by_policy(const Account& account)
{
    if (account.hash && account.hash[0] == '!')
        return true;
    if (!account.from_shadow)
        return false;
    const struct spwd& sp = account.shadow;
    long today = long(time(nullptr) / 86400);
    if (sp.sp_expire >= 0 && today >= sp.sp_expire)
        return true;
    if (sp.sp_lstchg == 0)
        return true;
    if (sp.sp_lstchg > 0 && sp.sp_max >= 0 && today > sp.sp_lstchg + sp.sp_max)
        return true;   // change due; past the inactive days as well
    return false;
}

// Markers in the hash field of accounts without a usable password:
// AT_OK when the hash is none of them.
int marker_result(authenticate_t* auth, const char* user, const char* hash)
{
    if (strcmp(hash, "NP") == 0 || strcmp(hash, "*NP*") == 0) {
        zelkAtLogMessage(auth->owner, 3, "Password not available for [%s]", user);
        return AT_E_AUTH_FAILED;
    }
    if (strcmp(hash, "LK") == 0 || strcmp(hash, "*LK*") == 0)
        return AT_E_INVALID_CRED;
    if (strcmp(hash, "VAS") == 0 || strcmp(hash, "*VAS*") == 0)
        return AT_E_AUTH_FAILED;
    return AT_OK;
}

// 1 when the password hashes to the stored hash, 0 when it does not, -1
// when no hash could be computed (a failure token counts as none, so a
// stored "*0" never matches).
int password_matches(const char* password, const char* stored)
{
    struct crypt_data* data = static_cast<struct crypt_data*>(calloc(1, sizeof(struct crypt_data)));
    if (!data)
        return -1;
    const char* computed = crypt_r(password, stored, data);
    int result = -1;
    if (computed && computed[0] != '*') {
        size_t n = strlen(computed);
        result = n == strlen(stored) && CRYPTO_memcmp(computed, stored, n) == 0 ? 1 : 0;
    }
    OPENSSL_cleanse(data, sizeof(struct crypt_data));
    free(data);
    return result;
}

int complete_success(authenticate_t* auth, const char* user)
{
    zelkAtLogMessage(auth->owner, 3, "Authentication succeeded for [%s]", user);
    int gid = -1;
    if (at_unix_get_primary_grpid(user, &gid) == AT_OK)
        auth->prpl_gid = gid;
    int rc = at_get_fqhostname(&auth->domain);
    if (rc != AT_OK)
        return localhost_error(rc, "generate_server_context");
    auth->complete = 1;
    return AT_OK;
}

int verify(authenticate_t* auth, const char* user, const at_string_t* password)
{
    Account account;
    look_up_account(auth, user, &account);
    if (!account.found) {
        zelkAtLogMessage(auth->owner, 1, "getspnam_r failed for %s", user);
        return AT_E_AUTH_FAILED;
    }
    const char* stored = account.hash && *account.hash ? account.hash : nullptr;
    if (stored) {
        int marker = marker_result(auth, user, stored);
        if (marker != AT_OK)
            return marker;
    }
    if (refused_by_policy(account)) {
        zelkAtLogMessage(auth->owner, 1, "Account [%s] is locked or expired", user);
        return AT_E_INVALID_CRED;
    }
    // An empty password is never hashed.
    int match = stored && at_strlen(password) > 0 ? password_matches(at_conststr(password), stored) : -1;
    if (match == 1)
        return complete_success(auth, user);
    zelkAtLogMessage(auth->owner, 1, "Authentication failed for [%s]", user);
    return match == 0 ? AT_E_INVALID_CRED : AT_E_AUTH_FAILED;
}

int generate_server_context(authenticate_t* auth, zelkat_authinfo1_t*, at_msgpacket_t* in, at_msgpacket_t*)
{
    if (!auth)
        return localhost_error(ZELKAT_ERR_INVALIDARG, "");
    auth->complete = 0;
    at_string_t command = {nullptr, 0}, password = {nullptr, 0}, domain = {nullptr, 0};
    int rc = parse_input_stream(in, &command, &auth->user, &password, &domain) == AT_OK
                 ? at_plugin_refuse_zero_bytes(auth, &password)
                 : AT_E_AUTH_FAILED;
    if (rc == AT_OK && (at_strlen(&auth->user) == 0 || at_strlen(&auth->user) > kMaxUserName)) {
        zelkAtLogMessage(auth->owner, 1, "Invalid user name");
        rc = AT_E_INVALID_CRED;
    } else if (rc == AT_OK) {
        rc = verify(auth, at_conststr(&auth->user), &password);
    }
    at_plugin_strwipe(&command);
    at_plugin_strwipe(&password);
    at_plugin_strwipe(&domain);
    return rc;
}

int get_groups(authenticate_t* auth, at_string_t* groups)
{
    if (!auth)
        return localhost_error(ZELKAT_ERR_INVALIDARG, "");
    return at_unix_get_user_groups(auth->prpl_gid, &auth->user, tlock, groups);
}

const at_auth_methods_t method = {
    nullptr,                          // initialize
    nullptr,                          // finalize
    nullptr,                          // get_max_token_size
    nullptr,                          // generate_client_context
    generate_server_context,
    at_unix_curr_proc_prpl_context,
    nullptr,                          // get_user_information
    get_groups,
    nullptr,                          // get_domain_information
    nullptr,                          // get_supported_domains
    nullptr,                          // get_displayable_name
};

} // namespace

PLUGIN_EXPORT int initialize_plugin_lib(int, int, int)
{
    if (tlock)
        return AT_OK;
    tlock = at_plugin_new_thread_lock();
    if (!tlock)
        return localhost_error(ZELKAT_ERR_NOMEM, "Unable to alloc store tlock");
    return AT_OK;
}

PLUGIN_EXPORT authenticate_t* get_authentication(void* owner)
{
    authenticate_t* auth = at_plugin_new_object(owner, &method, at_localhost_plugin_name);
    if (!auth)
        localhost_error(ZELKAT_ERR_NOMEM, "Unable to alloc auth");
    return auth;
}

PLUGIN_EXPORT int terminate_plugin_lib(void)
{
    lock_delete(tlock);
    tlock = nullptr;
    return AT_OK;
}
