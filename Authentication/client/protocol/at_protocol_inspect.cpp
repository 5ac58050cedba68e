// Credential inspection (the details of a credential, its issuer UUID,
// exported and display names, its authenticating plug-in, web credential
// checks) and the broker's validation and clock requests.
#include <errno.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <vector>

#include <openssl/err.h>
#include <openssl/x509.h>

#include "at_auth_frame.h"
#include "at_cert.h"
#include "at_client_ssl.h"
#include "at_error.h"
#include "at_memory.h"
#include "at_plugin.h"
#include "at_plugin_frame.h"
#include "at_protocol_exchange.h"
#include "at_protocol_logon.h"
#include "at_protocol_status.h"
#include "at_records.h"
#include "at_trace.h"
#include "credmgr.h"
#include "sslctxmgr.h"

#define PR_SRC "at_client_protocol"
// A macro rather than a function, so that __LINE__ gives the line that reports the error.
#define PR_ERROR(func, status, text) at_error_put(AT_ERRLIB_PROTOCOL, (func), (status), PR_SRC, __LINE__, (text))

namespace {

// Codes for the func argument of at_error_put. Some are shared: both name lookups report under 0,
// and validate_group reports under the same code as the parsing of the reply.
constexpr int kFnNames = 0;
constexpr int kFnGroups = 12;
constexpr int kFnUserinfo = 13;
constexpr int kFnExtract = 14;
constexpr int kFnValidate = 15;
constexpr int kFnValidateReply = 16;
constexpr int kFnClock = 22;
constexpr int kFnUuid = 33;
constexpr int kFnPlugin = 43;

// In seconds and still accepted itself: a difference of 4500 passes at_clock_skew_check, 4501 does
// not.
constexpr long kClockSkewLimit = 4500;

// Owns a certificate chain and frees it with all its certificates at scope exit, so early returns
// need no clean-up. Pass it by pointer or reference, since a copy would free the same chain twice.
// What first() returns is borrowed and ends with the Stack.
struct Stack {
    STACK_OF(X509)* s = nullptr;
    ~Stack() { sk_X509_pop_free(s, X509_free); }
    X509* first() const { return s && sk_X509_num(s) > 0 ? sk_X509_value(s, 0) : nullptr; }
};

// Owns a library string for one scope. c() turns a null data pointer into an empty text, so its
// result can go straight into strcmp, strlen or strtol.
struct Text {
    at_string_t s{nullptr, 0};
    ~Text() { at_strfini(&s); }
    const char* c() const { return s.data ? s.data : ""; }
};

// A credential's first certificate; 0x6002 with the text when it has none.
int first_cert(const char* credential, Stack* chain, int func, const char* none)
{
    // The chain is written straight into the caller's Stack, which then owns it whatever this
    // method returns.
    int rc = to_STACK_OF_X509(credential, &chain->s);
    if (rc != 0)
        return rc;
    // A conversion that succeeds may still give no certificate; with this test the callers can use
    // first() without checking it again.
    if (!chain->first()) {
        PR_ERROR(func, AT_PROTO_E_INVALID_ARG, none);
        return AT_PROTO_E_INVALID_ARG;
    }
    return 0;
}

// A copy chained to the details; an empty text stays NULL.
int chain_copy(void* parent, const char* text, char** out)
{
    *out = nullptr;
    // Success with *out left NULL, so a caller can't tell an absent text from an empty one. A
    // single blank counts as text and is copied.
    if (!text || !*text)
        return 0;
    *out = at_chain_alloc_string_val(&parent, text);
    return *out ? 0 : AT_PROTO_E_NO_MEMORY;
}

// Fills the user part of the details from the subject's pieces. The blocks are allocated with the
// details as parent and nothing is released here on failure: extract_info frees the details as a
// whole.
int populate_userinfo(zelkat_credential_details_t* d, const char* type, const char* name, const char* principal)
{
    auto* u = static_cast<zelkat_userinfo_t*>(at_calloc(sizeof(zelkat_userinfo_t), d));
    if (!u) {
        PR_ERROR(kFnUserinfo, AT_PROTO_E_NO_MEMORY, "Unable to alloc zelkat_userinfo_t");
        return AT_PROTO_E_NO_MEMORY;
    }
    d->userinfo = u;
    // Absent or empty pieces become the text "unknown". chain_copy therefore gets a non-empty text
    // each time, and the three members are set whenever this method returns 0.
    auto pick = [](const char* t) { return t && *t ? t : "unknown"; };
    if (chain_copy(d, pick(type), &u->domain.domaintype) != 0 || chain_copy(d, pick(name), &u->domain.domainname) != 0 ||
        chain_copy(d, pick(principal), &u->name) != 0) {
        PR_ERROR(kFnUserinfo, AT_PROTO_E_NO_MEMORY, "Unable to alloc zelkat_userinfo_t");
        return AT_PROTO_E_NO_MEMORY;
    }
    return 0;
}

// Groups split at commas: an empty piece is a NULL entry, and a final
// comma adds no piece.
int populate_groups(zelkat_credential_details_t* d, X509* cert)
{
    Text groups;
    // A certificate whose groups can't be read counts as one without groups: the result is 0, the
    // error queue is emptied, and groups and ngroups keep the zeros from at_calloc.
    if (get_groups(cert, &groups.s) != 0 || at_strlen(&groups.s) == 0) {
        ERR_clear_error();
        return 0;
    }
    const char* text = groups.c();
    const size_t len = strlen(text);
    char** array = nullptr;
    int n = 0;
    size_t p = 0;
    for (;;) {
        const char* comma = strchr(text + p, ',');
        // Example "a,,b,": the pieces end at 1, 2 and 4, giving "a", NULL and "b". Then end + 1 is
        // 5, the text's length, so the loop stops with n = 3.
        size_t end = comma ? size_t(comma - text) : len;
        // The new pointer goes into its own variable because a failed at_realloc leaves the old
        // array to be freed here.
        auto** grown = static_cast<char**>(at_realloc(array, sizeof(char*) * size_t(n + 1)));
        if (!grown) {
            PR_ERROR(kFnGroups, AT_PROTO_E_NO_MEMORY, array ? "Unable to realloc array of char *"
                                                            : "Unable to alloc array of char *");
            at_free(array);
            return AT_PROTO_E_NO_MEMORY;
        }
        array = grown;
        // Set before the length test, so an empty piece leaves a defined NULL and not an unset
        // entry.
        array[n] = nullptr;
        if (end > p) {
            // Each piece hangs on the details at once while the array doesn't yet. That is why the
            // failure path below frees the array alone.
            array[n] = static_cast<char*>(at_chain_alloc(d, end - p + 1));
            if (!array[n]) {
                at_free(array);
                return AT_PROTO_E_NO_MEMORY;
            }
            memcpy(array[n], text + p, end - p);
            array[n][end - p] = '\0';
        }
        ++n;
        if (!comma || end + 1 >= len)
            break;
        p = end + 1;
    }
    // Linked after the loop because each at_realloc may have moved the array; from here on it is
    // released with the details.
    at_link_memory(d, array);
    d->groups = array;
    d->ngroups = n;
    return 0;
}

// Tests the getter itself as well as the handle, so a null getter gives nullptr instead of a
// crash. Callers have to cope with nullptr.
zelkat_credmgr_t* credmgr_of(zelkat_handle_t handle)
{
    return handle && at_client_get_cred_mgr_ctx ? at_client_get_cred_mgr_ctx(handle) : nullptr;
}

// A new library text of the value, for the records' members.
char* value_copy(void* parent, const at_string_t* v)
{
    // A null value is copied as an empty text, so the callers treat a NULL result as lack of
    // memory and not as a missing value.
    return at_chain_alloc_string_val(&parent, v->data ? v->data : "");
}

// Works out which brokers to ask. validate_prpl passes a user, validate_group a domain type and
// name; given is the caller's own broker, if there is one. The callers free *out with at_free.
int broker_list_for(zelkat_handle_t handle, const char* type, const char* name, const zelkat_userinfo_t* user,
                    zelkat_brokerinfo_t* given, zelkat_brokerinfo_t** out)
{
    zelkat_credmgr_t* cm = credmgr_of(handle);
    // Without a credential manager the handle's own configuration serves as the local one and
    // there is no global one.
    atconfig_t* local = cm ? cm->local_config : (at_client_get_config ? at_client_get_config(handle) : nullptr);
    atconfig_t* global = cm ? cm->global_config : nullptr;
    if (user)
        return fill_brokerinfo(local, global, user, given, out);
    return fill_brokerinfo_for_domain(local, global, type, name, given, out);
}

// The exchange of a validation request: proxy, command, request 17 or 19.
int validation_exchange(zelkat_handle_t handle, const zelkat_brokerinfo_t* broker, int request,
                        at_protocol_cmd_t* cmd, at_string_t* reply)
{
    // The proxy lives for this one exchange. The command and the reply stay with the caller, which
    // frees both whatever the result is.
    at_client_proxy_t* p = get_proxy_obj(handle, broker);
    if (!p) {
        PR_ERROR(kFnValidate, AT_PROTO_E_NO_MEMORY, "Unable to get proxy object");
        return AT_PROTO_E_NO_MEMORY;
    }
    int rc = p->ops->set_brokerinfo(p, broker);
    if (rc == 0)
        rc = connect_send_and_recv_cmd(handle, p, request, cmd, 1, nullptr, reply);
    // Reached after a failed set_brokerinfo or a failed exchange too, so the proxy is finalized on
    // each path that obtained one.
    p->ops->finalize(p);
    return rc;
}

// The values picked from one reply. The two flags tell an absent idtype or id from an empty one,
// which fill_id needs; for the other values absent and empty are the same.
struct Values {
    Text fullname, comment, locked, idtype, id, groups;
    int has_idtype = 0, has_id = 0;
};

// Turns the raw reply into Values in two passes: first the whole text is checked, then each value
// is looked up by name.
int read_values(const at_string_t* reply, Values* v, bool principal)
{
    if (!reply || !reply->data) {
        PR_ERROR(kFnValidateReply, AT_PROTO_E_INVALID_ARG, "invalid response");
        return AT_PROTO_E_INVALID_ARG;
    }
    // Must come before the lookups. at_validation_value stops at its first match, so it would not
    // notice a repeated name or broken text further on.
    int rc = at_validation_reply_check(reply->data);
    if (rc != 0) {
        PR_ERROR(kFnValidateReply, rc, "validation reply is not a clean list of values");
        return rc;
    }
    // Takes the flag of the values whose presence doesn't matter; each call overwrites it and it
    // is not read.
    int found = 0;
    at_validation_value(reply->data, "zelkatfullname=", &v->fullname.s, &found);
    at_validation_value(reply->data, "zelkatcomment=", &v->comment.s, &found);
    at_validation_value(reply->data, "zelkatidtype=", &v->idtype.s, &v->has_idtype);
    at_validation_value(reply->data, "zelkatid=", &v->id.s, &v->has_id);
    // Locked state and groups are read for a principal alone; for a group these two stay empty.
    if (principal) {
        at_validation_value(reply->data, "zelkatlocked=", &v->locked.s, &found);
        at_validation_value(reply->data, "zelkatgroups=", &v->groups.s, &found);
    }
    return 0;
}

// idtype 2 for "text", else 1; without an idtype or an id: 1 and 0.
int fill_id(void* parent, const Values& v, int* idtype, zelkat_id_t* id)
{
    // Both have to be present: an id without its type could not be read as either kind, so the
    // pair falls back to number 0.
    if (!v.has_idtype || !v.has_id) {
        *idtype = ZELKAT_ID_NUMBER;
        id->num = 0;
        return 0;
    }
    // An exact, case-sensitive match; any other type text is read as a number.
    if (strcmp(v.idtype.c(), "text") == 0) {
        *idtype = ZELKAT_ID_TEXT;
        id->text = value_copy(parent, &v.id.s);
        return id->text ? 0 : AT_PROTO_E_NO_MEMORY;
    }
    *idtype = ZELKAT_ID_NUMBER;
    errno = 0;
    // A text without leading digits gives 0. Where long is wider than int, a value such as
    // 3000000000 is cut to INT_MAX, 2147483647, instead of wrapping to a negative id.
    long n = strtol(v.id.c(), nullptr, 10);
    id->num = n > INT_MAX ? INT_MAX : n < INT_MIN ? INT_MIN : int(n);
    return 0;
}

// One  name="value"  pair of a validation reply; values carry no escapes,
// so a name holds no quote, blank or angle bracket and every value closes
// before a blank or the final '>'.
struct Pair {
    // Both pointers lead into the reply text and end in no NUL, so use them with their lengths and
    // keep the reply alive as long as the pair.
    const char* name = nullptr;
    size_t name_len = 0;
    const char* value = nullptr;
    size_t value_len = 0;
};

// Sizes the table of names in at_validation_reply_check: a reply with 64 pairs passes, a 65th pair
// refuses it.
constexpr int kMaxPairs = 64;

// 0 with the next pair, 1 at the closing '>' ending the text, -1 when the
// text is not such a list. *pos starts after the opening '<'.
int next_pair(const char** pos, Pair* out)
{
    // Works on a local pointer and moves *pos only when a pair was read. After a="1" it stands on
    // the blank or '>' that follows the closing quote, where the next call starts.
    const char* p = *pos;
    while (*p == ' ')
        ++p;
    // The '>' has to be the last character; text after it makes the whole reply invalid.
    if (*p == '>')
        return p[1] == '\0' ? 1 : -1;
    const char* name = p;
    while (*p && *p != '=' && *p != '"' && *p != ' ' && *p != '<' && *p != '>')
        ++p;
    // Refuses an empty name. The tests run left to right, so p[1] is read only after p[0] proved
    // to be '=' and not the end of the text.
    if (p == name || p[0] != '=' || p[1] != '"')
        return -1;
    // The value runs to the next quote, so blanks and angle brackets may stand inside it. The
    // character after that quote must be a blank or '>', which refuses a="1"b="2".
    const char* close = strchr(p + 2, '"');
    if (!close || (close[1] != ' ' && close[1] != '>'))
        return -1;
    out->name = name;
    out->name_len = size_t(p - name);
    out->value = p + 2;
    // For a="xy" p stands on '=' and close four characters on, so the length is 4 - 2 = 2.
    out->value_len = size_t(close - p - 2);
    *pos = close + 1;
    return 0;
}

} // namespace

extern "C" {

// Builds the details record from the credential's first certificate. The texts are gathered first,
// then the record is made and its members chained to it, so one at_free of the record releases
// them. credential_renew and send_register_unregister use it to learn whose credential they hold.
int extract_info(zelkat_handle_t, zelkat_credential_t credential, zelkat_credential_details_t** out,
                 void* cert_type, int flags)
{
    if (!credential || !out) {
        PR_ERROR(kFnExtract, AT_PROTO_E_INVALID_ARG, "cred or details NULL");
        return AT_PROTO_E_INVALID_ARG;
    }
    *out = nullptr;
    Stack chain;
    int rc = first_cert(credential, &chain, kFnExtract, "Unable to find any cert in the credential handle passed");
    if (rc != 0)
        return rc;
    X509* cert = chain.first();
    Text type;
    // With cert_type the type text goes into the caller's string, which remains the caller's to
    // free; without it a local one is used.
    at_string_t* type_out = cert_type ? static_cast<at_string_t*>(cert_type) : &type.s;
    rc = get_cert_type(cert, type_out);
    if (rc != 0) {
        // A missing extension is reported to callers as AT_PROTO_E_ENTRIES.
        if (rc == AT_PROTO_E_NO_EXTENSION)
            rc = AT_PROTO_E_ENTRIES;
        // With the tolerant flag a failed type lookup, whatever its cause, is dropped and the
        // extraction goes on.
        if (!(flags & AT_EXTRACT_TOLERANT)) {
            PR_ERROR(kFnExtract, rc, "missing cert type extension");
            return rc;
        }
        ERR_clear_error();
    }
    Text subject, dtype, dname, principal, expiry, issuer, serial;
    // The chain stops at the first failure, with rc holding its status. No record exists yet, so
    // the destructors do all the clean-up.
    if ((rc = get_subject_name(cert, &subject.s)) != 0 ||
        (rc = get_prpl_details_X509(X509_get_subject_name(cert), &dtype.s, &dname.s, &principal.s, flags)) != 0 ||
        (rc = get_expiry_time(cert, &expiry.s)) != 0 || (rc = get_issuer_name(cert, &issuer.s)) != 0 ||
        (rc = get_serial_number(cert, &serial.s)) != 0) {
        PR_ERROR(kFnExtract, rc, "extract_info");
        return rc;
    }
    auto* d = static_cast<zelkat_credential_details_t*>(at_calloc(sizeof(zelkat_credential_details_t), nullptr));
    if (!d) {
        PR_ERROR(kFnExtract, AT_PROTO_E_NO_MEMORY, "Unable to alloc zelkat_credential_detials_t");
        return AT_PROTO_E_NO_MEMORY;
    }
    rc = get_hash(cert, d->hash);
    if (rc == 0) {
        // These checks are compared with 1 so that an answer other than 0 or 1 reads as "no"; the
        // errors they may have queued are cleared afterwards.
        d->isRoot = is_rb_auth_broker(cert) == 1;
        d->is_web_credential = is_web_credential(cert) == 1;
        d->can_proxy = is_can_proxy(cert) == 1;
        d->can_accept_proxy = is_can_accept_proxy(cert) == 1;
        ERR_clear_error();
        // The friendly name is one blank because chain_copy would leave an empty text as NULL.
        if (chain_copy(d, subject.c(), &d->utf8_issued_to) != 0 || chain_copy(d, issuer.c(), &d->utf8_issued_by) ||
            chain_copy(d, serial.c(), &d->serial_number) != 0 || chain_copy(d, expiry.c(), &d->expiry_time) != 0 ||
            chain_copy(d, " ", &d->utf8_friendly_name) != 0)
            rc = AT_PROTO_E_NO_MEMORY;
    }
    if (rc == 0)
        rc = populate_userinfo(d, dtype.c(), dname.c(), principal.c());
    if (rc == 0)
        rc = populate_groups(d, cert);
    if (rc != 0) {
        // One exit for each failure since the record was made. *out was set to NULL at the start
        // and still is.
        PR_ERROR(kFnExtract, rc, "extract_info");
        at_free(d);
        return rc;
    }
    *out = d;
    return 0;
}

int extract_uuid_info(zelkat_handle_t, zelkat_credential_t credential, at_string_t* out)
{
    // Emptied before the arguments are checked, so a call refused for a missing credential doesn't
    // leave an old value in the caller's string.
    if (out)
        at_strassign(out, "");
    if (!credential || !out) {
        PR_ERROR(kFnUuid, AT_PROTO_E_INVALID_ARG, "cred is NULL");
        return AT_PROTO_E_INVALID_ARG;
    }
    Stack chain;
    int rc = first_cert(credential, &chain, kFnUuid, "Unable to find any cert in the credential handle passed");
    if (rc == 0)
        rc = get_uuid_name(chain.first(), out);
    if (rc != 0)
        PR_ERROR(kFnUuid, rc, "extract_uuid_info");
    return rc;
}

int extract_auth_plugin_name(zelkat_handle_t, const char* credential, at_string_t* out)
{
    // As in extract_uuid_info, a refused call still leaves the caller's string empty.
    if (out)
        at_strassign(out, "");
    if (!credential || !out) {
        PR_ERROR(kFnPlugin, AT_PROTO_E_INVALID_ARG, "cred is NULL");
        return AT_PROTO_E_INVALID_ARG;
    }
    Stack chain;
    int rc = first_cert(credential, &chain, kFnPlugin, "Unable to find any cert in the credential handle passed");
    if (rc == 0)
        rc = get_auth_plugin_name(chain.first(), out);
    if (rc != 0)
        PR_ERROR(kFnPlugin, rc, "extract_auth_plugin_name");
    return rc;
}

int get_exported_name(zelkat_handle_t handle, zelkat_credential_t credential, char** out)
{
    if (!handle || !credential || !out) {
        PR_ERROR(kFnNames, AT_PROTO_E_INVALID_ARG, "handle or credential or exported_name NULL");
        return AT_PROTO_E_INVALID_ARG;
    }
    *out = nullptr;
    X509* cert = nullptr;
    int rc = to_X509(&credential, &cert);
    Text name;
    if (rc == 0)
        rc = get_gss_name(cert, &name.s);
    // Runs before the status is looked at, so the certificate is released on both paths; X509_free
    // accepts NULL.
    X509_free(cert);
    if (rc != 0) {
        PR_ERROR(kFnNames, rc, "get_exported_name");
        return rc;
    }
    // A certificate with an empty name is no error: the result is 0 and *out stays NULL, so
    // callers must test *out as well.
    if (at_strlen(&name.s) > 0) {
        *out = at_alloc_string(name.c());
        if (!*out) {
            PR_ERROR(kFnNames, AT_PROTO_E_NO_MEMORY, "Unable to alloc char array");
            return AT_PROTO_E_NO_MEMORY;
        }
    }
    return 0;
}

int get_display_name(zelkat_handle_t handle, zelkat_userinfo_t* user, const char* exported, char** out)
{
    if (!handle || !user || !user->domain.domaintype || !exported || !out) {
        PR_ERROR(kFnNames, AT_PROTO_E_INVALID_ARG,
                 "handle or userinfo or userinfo->domain.domaintype or exported_name or display_name NULL");
        return AT_PROTO_E_INVALID_ARG;
    }
    *out = nullptr;
    // The domain type picks the plug-in that knows how to show the name; a type without one is
    // refused as an invalid argument.
    authenticate_t* auth = get_authenticate_t(user->domain.domaintype, handle);
    if (!auth) {
        PR_ERROR(kFnNames, AT_PROTO_E_INVALID_ARG,
                 "AT Client side plugin recognized userinfo->domain.domaintype not passed as argument");
        return AT_PROTO_E_INVALID_ARG;
    }
    Text in, shown;
    int rc = at_strassign(&in.s, exported);
    if (rc == 0)
        rc = get_displayable_name(auth, &in.s, &shown.s);
    if (rc == 0) {
        *out = at_alloc_string(shown.c());
        if (!*out)
            rc = AT_PROTO_E_NO_MEMORY;
    }
    // The shown name has been copied into *out by now. The plug-in is finalized here for success
    // and failure alike.
    auth_finalize(&auth);
    if (rc != 0)
        PR_ERROR(kFnNames, rc, rc == AT_PROTO_E_NO_MEMORY ? "Unable to alloc char array" : "get_display_name");
    return rc;
}

// Accepts a web credential when the verifier's certificate has the proxy right and the web chain
// verifies. A regular credential passes too if the configuration allows it. A missing credential
// returns the status without an error entry.
int web_credential_verify(zelkat_handle_t handle, zelkat_credential_t web, zelkat_credential_t verifier)
{
    Stack web_chain, verifier_chain;
    int rc = web ? first_cert(web, &web_chain, kFnValidate, "Unable to find any cert in the web_credential_certs ")
                 : AT_PROTO_E_INVALID_ARG;
    if (rc != 0)
        return rc;
    X509* web_cert = web_chain.first();
    const bool is_web = is_web_credential(web_cert) == 1;
    ERR_clear_error();
    int allow_regular = 0;
    // The setting is looked up for a regular credential alone, so a real web credential needs no
    // configuration here.
    if (!is_web) {
        zelkat_credmgr_t* cm = credmgr_of(handle);
        if (!cm || !cm->local_config) {
            PR_ERROR(kFnValidate, AT_PROTO_E_NO_CONFIG, "Unable to get config");
            return AT_PROTO_E_NO_CONFIG;
        }
        // A setting that can't be read counts as 0, which refuses the regular credential below.
        if (credmgr_get_value(cm, "AllowVerifyRegularCredentials", &allow_regular, nullptr) != 0)
            allow_regular = 0;
        ERR_clear_error();
    }
    rc = verifier ? first_cert(verifier, &verifier_chain, kFnValidate,
                               "Unable to find any cert in the webserver_credential_certs")
                  : AT_PROTO_E_INVALID_ARG;
    if (rc != 0)
        return rc;
    if (is_can_proxy(verifier_chain.first()) != 1) {
        ERR_clear_error();
        yublog_msg(1, "\n Check for peer's certificate for can proxy privilege failed\n");
        PR_ERROR(kFnValidate, AT_PROTO_E_NO_PROXY_RIGHT, "Check for peer's certificate for can proxy privilege failed");
        return AT_PROTO_E_NO_PROXY_RIGHT;
    }
    // Decided after the verifier's checks: a regular credential shown to a verifier without the
    // proxy right is answered with AT_PROTO_E_NO_PROXY_RIGHT, not with this status.
    if (!is_web && allow_regular == 0) {
        yublog_msg(1, "\n Checks for web credential web_x509_cert failed in web credential verify\n");
        PR_ERROR(kFnValidate, AT_PROTO_E_WEB_VERIFY,
                 "Checks for web credential web_x509_cert failed in web credential verify");
        return AT_PROTO_E_WEB_VERIFY;
    }
    // Any result other than 1 refuses the credential.
    if (JITVerify(handle, web_cert, web_chain.s, 1, 0) != 1) {
        yublog_msg(1, "\n JITVerify failed in web credential verify\n");
        PR_ERROR(kFnValidate, AT_PROTO_E_WEB_VERIFY, "JITVerify failed in web credential verify");
        return AT_PROTO_E_WEB_VERIFY;
    }
    return 0;
}

// Walks the whole reply with next_pair and accepts it if the list is well formed, has no repeated
// name and at most kMaxPairs pairs. A list without pairs, "<>", is accepted.
int at_validation_reply_check(const char* reply)
{
    if (!reply || *reply != '<')
        return AT_PROXY_E_BAD_RESPONSE;
    const char* p = reply + 1;
    Pair seen[kMaxPairs];
    int count = 0;
    for (;;) {
        Pair pair;
        int rc = next_pair(&p, &pair);
        if (rc == 1)
            return 0;
        if (rc != 0 || count == kMaxPairs)
            return AT_PROXY_E_BAD_RESPONSE;
        // A repeated name would make the value depend on which one a reader picks. Lengths are
        // compared first, so a name that merely begins like another is no repeat.
        for (int i = 0; i < count; ++i)
            if (seen[i].name_len == pair.name_len && memcmp(seen[i].name, pair.name, pair.name_len) == 0)
                return AT_PROXY_E_BAD_RESPONSE;
        seen[count++] = pair;
    }
}

int at_validation_value(const char* reply, const char* key, at_string_t* out, int* found)
{
    *found = 0;
    at_strassign(out, "");
    if (!reply || *reply != '<')
        return 0;
    size_t klen = strlen(key);
    // Keys may be written with their '='. "zelkatid=" is compared with 8 characters, so it doesn't
    // match "zelkatidtype", whose name has 12.
    if (klen > 0 && key[klen - 1] == '=')
        --klen;
    const char* p = reply + 1;
    Pair pair;
    while (next_pair(&p, &pair) == 0) {
        if (pair.name_len == klen && memcmp(pair.name, key, klen) == 0) {
            *found = 1;
            // Releases the empty text assigned at the start before the string is initialized anew.
            at_strfini(out);
            return at_strninit(out, pair.value, pair.value_len);
        }
    }
    return 0;
}

// Splits otherwise than populate_groups: an empty piece is an empty text, and a final comma does
// add one. "a,,b," gives "a", "", "b" and "", so ngroups is 4.
int add_validate_groups(zelkat_prpl_details_t** record, const at_string_t* groups)
{
    zelkat_prpl_details_t* r = *record;
    r->ngroups = 0;
    r->groups = nullptr;
    if (!groups || at_strlen(groups) == 0)
        return 0;
    const char* text = groups->data;
    char** array = nullptr;
    int n = 0;
    // Remembers the pieces until all of them exist, so a failure can free them one by one and
    // leave the record without groups.
    std::vector<char*> made;
    const char* p = text;
    for (;;) {
        const char* comma = strchr(p, ',');
        size_t len = comma ? size_t(comma - p) : strlen(p);
        char* piece = static_cast<char*>(at_alloc(len + 1));
        // The array is not enlarged when the piece failed, so array is still the valid block in
        // both failure cases.
        auto** grown = piece ? static_cast<char**>(at_realloc(array, sizeof(char*) * size_t(n + 1))) : nullptr;
        if (!piece || !grown) {
            PR_ERROR(kFnValidateReply, AT_PROTO_E_NO_MEMORY, piece ? "Unable to realloc grps" : "Unable to alloc group_name");
            at_free(piece);
            for (char* m : made)
                at_free(m);
            at_free(array);
            return AT_PROTO_E_NO_MEMORY;
        }
        memcpy(piece, p, len);
        piece[len] = '\0';
        made.push_back(piece);
        array = grown;
        array[n++] = piece;
        if (!comma)
            break;
        p = comma + 1;
    }
    // Ownership passes to the record only now; after this the record's at_free covers the pieces
    // and the array.
    for (char* m : made)
        at_link_memory(r, m);
    at_link_memory(r, array);
    r->groups = array;
    r->ngroups = n;
    return 0;
}

int validate_prpl(zelkat_handle_t handle, zelkat_userinfo_t* user, zelkat_brokerinfo_t* broker,
                  zelkat_prpl_details_t** out)
{
    if (!user || !user->domain.domaintype) {
        PR_ERROR(kFnValidate, AT_PROTO_E_INVALID_ARG, "Invalid domaintype");
        return AT_PROTO_E_INVALID_ARG;
    }
    // A "pam" user skips this check.
    if (strcmp(user->domain.domaintype, "pam") != 0 && !is_userinfo_valid_for_get_cred(user)) {
        PR_ERROR(kFnValidate, AT_PROTO_E_INVALID_ARG, "Invalid userinfo");
        return AT_PROTO_E_INVALID_ARG;
    }
    zelkat_userinfo_t local = *user;
    zelkat_brokerinfo_t* brokers = nullptr;
    int rc = broker_list_for(handle, nullptr, nullptr, &local, broker, &brokers);
    if (rc != 0)
        return rc;
    at_protocol_cmd_t* cmd = nullptr;
    at_string_t reply{nullptr, 0};
    rc = fill_validate_prpl_cmd(&local, &cmd);
    if (rc == 0)
        rc = validation_exchange(handle, brokers, 17, cmd, &reply);
    // The broker list and the command are done with here, whether or not the exchange worked.
    at_free(brokers);
    at_protocol_cmd_free(cmd);
    Values v;
    if (rc == 0)
        rc = read_values(&reply, &v, true);
    at_strfini(&reply);
    if (rc != 0)
        return rc;
    auto* r = static_cast<zelkat_prpl_details_t*>(at_calloc(sizeof(zelkat_prpl_details_t), nullptr));
    if (!r) {
        PR_ERROR(kFnValidate, AT_PROTO_E_NO_MEMORY, "validate_prpl");
        return AT_PROTO_E_NO_MEMORY;
    }
    // The record is the parent of its texts, so at_free(r) below is enough for a half-filled one.
    r->fullname = value_copy(r, &v.fullname.s);
    r->comment = value_copy(r, &v.comment.s);
    rc = r->fullname && r->comment ? fill_id(r, v, &r->idtype, &r->id) : AT_PROTO_E_NO_MEMORY;
    // Only the exact text "true" means locked; an absent or different value gives 0.
    r->locked = strcmp(v.locked.c(), "true") == 0 ? 1 : 0;
    if (rc == 0)
        rc = add_validate_groups(&r, &v.groups.s);
    if (rc != 0) {
        PR_ERROR(kFnValidate, rc, "validate_prpl");
        at_free(r);
        return rc;
    }
    // Without out the call serves as a plain yes or no: the status is returned and the record
    // dropped.
    if (out)
        *out = r;
    else
        at_free(r);
    return 0;
}

int validate_group(zelkat_handle_t handle, zelkat_groupinfo_t* group, zelkat_brokerinfo_t* broker,
                   zelkat_group_details_t** out)
{
    if (!group || !group->domain.domaintype || !group->groupname) {
        PR_ERROR(kFnValidateReply, AT_PROTO_E_INVALID_ARG, "Invalid domaintype or group name");
        return AT_PROTO_E_INVALID_ARG;
    }
    const char* type = group->domain.domaintype;
    // These two types can't be looked up without a domain name; for other types it may stay null.
    if ((strcmp(type, "tul") == 0 || strcmp(type, "nt") == 0) && !group->domain.domainname) {
        PR_ERROR(kFnValidateReply, AT_PROTO_E_INVALID_ARG, "Invalid domainname");
        return AT_PROTO_E_INVALID_ARG;
    }
    zelkat_brokerinfo_t* brokers = nullptr;
    int rc = broker_list_for(handle, type, group->domain.domainname, nullptr, broker, &brokers);
    if (rc != 0)
        return rc;
    at_protocol_cmd_t* cmd = nullptr;
    at_string_t reply{nullptr, 0};
    rc = fill_validate_group_cmd(group, &cmd);
    if (rc == 0)
        rc = validation_exchange(handle, brokers, 19, cmd, &reply);
    at_free(brokers);
    at_protocol_cmd_free(cmd);
    Values v;
    if (rc == 0)
        rc = read_values(&reply, &v, false);
    at_strfini(&reply);
    if (rc != 0)
        return rc;
    auto* r = static_cast<zelkat_group_details_t*>(at_calloc(sizeof(zelkat_group_details_t), nullptr));
    if (r) {
        r->fullname = value_copy(r, &v.fullname.s);
        r->comment = value_copy(r, &v.comment.s);
    }
    // One status fits all these cases, because lack of memory is the one failure fill_id reports.
    if (!r || !r->fullname || !r->comment || fill_id(r, v, &r->idtype, &r->id) != 0) {
        at_free(r);
        PR_ERROR(kFnValidateReply, AT_PROTO_E_NO_MEMORY, "validate_group");
        return AT_PROTO_E_NO_MEMORY;
    }
    if (out)
        *out = r;
    else
        at_free(r);
    return 0;
}

int at_clock_skew_check(long broker_seconds, long local_seconds)
{
    // Counts in both directions: broker 10000 against local 5499 gives 4501, and so does the
    // reverse, both beyond the limit.
    long diff = broker_seconds - local_seconds;
    if (diff < 0)
        diff = -diff;
    return diff > kClockSkewLimit ? AT_PROTO_E_CLOCK_SKEW : 0;
}

// Asks the broker for its time with request 25 over a connection opened without a credential, then
// compares it with the local clock.
int checkclockskew(zelkat_handle_t handle, zelkat_brokerinfo_t* broker)
{
    at_client_proxy_t* p = get_proxy_obj(handle, broker);
    if (!p) {
        PR_ERROR(kFnClock, AT_PROTO_E_NO_MEMORY, "Unable to get proxy object");
        return AT_PROTO_E_NO_MEMORY;
    }
    p->ops->set_brokerinfo(p, broker);
    int rc = p->ops->connect_to_server(p, handle, 0, nullptr);
    char* text = nullptr;
    if (rc != 0) {
        PR_ERROR(kFnClock, rc, "Failed to connect to the server");
    } else {
        rc = p->ops->send_and_recv_packet(p, handle, 25, &text);
        if (rc != 0) {
            PR_ERROR(kFnClock, rc, "Failed to send / get clock time from server");
        } else if (!text || !*text) {
            // A clock without a reading cannot be compared.
            rc = AT_PROXY_E_BAD_RESPONSE;
            PR_ERROR(kFnClock, rc, "Failed to get clock time from server");
        } else {
            // The reading is taken as decimal seconds on the same scale as time().
            rc = at_clock_skew_check(strtol(text, nullptr, 10), long(time(nullptr)));
        }
    }
    // The text and the proxy are released here for every outcome after the proxy was made.
    at_free(text);
    p->ops->finalize(p);
    return rc;
}

} // extern "C"
