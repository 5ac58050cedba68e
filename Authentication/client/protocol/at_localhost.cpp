/*
 * Verifies a user on the local host and returns a localhost credential. at_localhost_validate
 * learns the identity of the running process, then either has at_localhost_verify try the plug-ins
 * of a sequence for a named user or takes the process identity itself. The user, domain and groups
 * found form the principal: reuse looks for a stored certificate that still fits, and
 * at_generate_lhc makes a self-issued one when there is none. Statuses are passed up as integers,
 * 0 meaning success.
 */
#include "at_localhost.h"

#include <string.h>

#include <string>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include "at_cert.h"
#include "credmgr_types.h"
#include "at_error.h"
#include "at_memory.h"
#include "at_msgpacket.h"
#include "at_plugin_frame.h"
#include "at_protocol_status.h"
#include "at_trace.h"
#include "hostuid.h"
#include "keystore.h"

#define LH_ERROR(status, text) at_error_put(AT_ERRLIB_PROTOCOL, 0, (status), "at_localhost", __LINE__, (text))

// The handle layer lies above this one; until it is part of the library the
// setting is absent and the default sequence is used. Hidden, so that a
// function of the same name in the loading program is never taken instead.
extern "C" __attribute__((weak, visibility("hidden"))) int
at_client_config_getval(void* handle, const char* subsection, const at_string_t* name, int type, void* out);

namespace {

// This value and the next equal AT_E_AUTH_FAILED and AT_E_INVALID_CRED in at_plugin.h. They are
// compared with what the plug-ins return, so the two sets must stay equal.
const int kAuthFailed = 0x600b;
const int kInvalidCred = 0x600a;
const int kPluginMissing = 0x602e;
const int kUuidFailed = 0x6077;
// Also the signal by which reuse asks for a new certificate.
const int kNotFound = 0x6016;
// A plug-in refuses to let the account in (password expired, change due).
const int kAccountRefused = 1;

// Owns the three texts and releases them at the end of the scope, so early returns need no
// cleanup. A caller that wants to keep a text must swap it out first, as at_localhost_verify does.
struct Strings {
    at_string_t user{nullptr, 0};
    at_string_t domain{nullptr, 0};
    at_string_t groups{nullptr, 0};
    ~Strings()
    {
        at_strfini(&user);
        at_strfini(&domain);
        at_strfini(&groups);
    }
};

std::string read_sequence(void* handle)
{
    at_string_t value{nullptr, 0};
    at_string_t name{nullptr, 0};
    at_strinit(&name, "ClientAuthSequence");
    std::string sequence;
    // The address test must come first: an undefined weak function has a null address, and calling
    // it would crash. A missing, failing or empty setting ends in the default sequence.
    if (at_client_config_getval && at_client_config_getval(handle, nullptr, &name, 0, &value) == 0 && at_str(&value))
        sequence = at_str(&value);
    at_strfini(&name);
    at_strfini(&value);
    return sequence.empty() ? AT_LOCALHOST_DEFAULT_SEQUENCE : sequence;
}

// The command text goes into both packets; they hold a password, so they
// are wiped before release.
void wipe_packet(at_msgpacket_t* p)
{
    // Either packet may be null when its allocation failed.
    if (!p)
        return;
    p->ops->clear(p);
    at_msgpacket_delete(p);
}

// The defaults describe a plug-in that could not be used: a failure, but not a fatal one, so the
// next name in the sequence gets its turn.
struct Attempt {
    int result = kAuthFailed;
    bool fatal = false;   // ends the whole validation with result
};

// Runs the exchange of one plug-in; on success the server object is left
// complete.
int exchange(authenticate_t* client, authenticate_t* server, zelkat_authinfo1_t* info, at_msgpacket_t* token,
             at_msgpacket_t* reply)
{
    // The client reads reply and writes token, the server the reverse, so each pass is one round
    // trip. The limit ends an exchange in which neither side ever reports completion.
    for (int pass = 0; pass < AT_LOCALHOST_MAX_PASSES; ++pass) {
        int rc = generate_client_context(client, reply, token);
        if (rc == 0)
            rc = generate_server_context(server, info, token, reply);
        if (rc != 0)
            return rc;
        int client_done = 0, server_done = 0;
        is_operation_complete(client, &client_done);
        is_operation_complete(server, &server_done);
        // Only the server's flag counts as proof. If the client is complete and the server is not,
        // the result is 0x600b, not success.
        if (client_done || server_done)
            return server_done ? 0 : kAuthFailed;
    }
    return kAuthFailed;
}

Attempt try_plugin(void* handle, zelkat_authinfo1_t* info, const std::string& name, const char* text,
                   Strings& found)
{
    Attempt a;
    authenticate_t* client = get_authenticate_t(name.c_str(), handle);
    // Both ends of the exchange run in this process, each with its own object of the same type.
    authenticate_t* server = client ? get_authenticate_t(name.c_str(), handle) : nullptr;
    if (!client || !server) {
        yublog_msg(3, "client side plugin %s not found", name.c_str());
        if (client)
            auth_finalize(&client);
        return a;
    }
    // Must follow get_authenticate_t, whose initialisation with 0 clears this field in the generic
    // operation. The server needs no such step, as it gets the record as an argument.
    client->auth_info = info;
    int len = int(strlen(text));
    at_msgpacket_t* token = at_msgpacket_new(5, 0);
    at_msgpacket_t* reply = at_msgpacket_new(5, 0);
    int rc = token && reply ? token->ops->set_data(token, text, len) : 0x6003;
    // Both packets start with the command text. The generic client operation leaves a filled token
    // unchanged, so the server receives the text itself in the first pass.
    if (rc == 0)
        rc = reply->ops->set_data(reply, text, len);
    if (rc != 0) {
        // A packet that cannot be prepared says nothing about the user, so the validation stops
        // instead of trying another plug-in.
        a.result = rc;
        a.fatal = true;
    } else {
        a.result = exchange(client, server, info, token, reply);
    }
    if (!a.fatal && a.result == 0) {
        // The identity comes from the server object, the side that did the verification, and must
        // be read before auth_finalize below. If part of it cannot be read, the whole validation
        // ends, since a verified user without a full identity is no use to the caller.
        int r = get_user_information(server, &found.user);
        if (r == 0)
            r = get_domain_information(server, &found.domain);
        if (r == 0)
            r = get_prpl_groups(server, &found.groups);
        if (r != 0) {
            a.result = r;
            a.fatal = true;
        } else {
            yublog_msg(3, "user %s authenticated using plugin %s", at_conststr(&found.user), name.c_str());
        }
    } else if (!a.fatal) {
        at_string_t who{nullptr, 0};
        get_user_information(server, &who);
        // Empties OpenSSL's error queue, so that entries of this attempt do not linger when a
        // later plug-in succeeds.
        ERR_clear_error();
        yublog_msg(3, "authentication failed for user %s using plugin %s; err %d",
                   at_strlen(&who) ? at_conststr(&who) : (info && info->userinfo ? info->userinfo->name : ""),
                   name.c_str(), a.result);
        at_strfini(&who);
    }
    wipe_packet(token);
    wipe_packet(reply);
    auth_finalize(&client);
    auth_finalize(&server);
    return a;
}

// The host's OS UUID text, made when none is stored; empty on failure.
std::string host_uuid()
{
    void* h = nullptr;
    if (uuid_initialize(nullptr, 0, &h) != 0) {
        LH_ERROR(kUuidFailed, "Unable to initialize the UUID module");
        return "";
    }
    std::string text;
    char* s = nullptr;
    int len = 0;
    if (get_os_uuid_str(h, &s, &len) == 0 && s) {
        text = s;
    } else {
        os_uuid_t* u = nullptr;
        // Status 4 is accepted like 0, provided that an object came back and can be turned into
        // text.
        int rc = create_os_uuid(h, &u, 0);
        if ((rc == 0 || rc == 4) && u && os_uuid_to_string(h, u, &s, &len) == 0 && s)
            text = s;
        else
            LH_ERROR(kUuidFailed, "Unable get or create UUID");
        uuid_free(h, u);
    }
    // The text has been copied by now. The handle goes last because both uuid_free calls need it.
    uuid_free(h, s);
    uuid_terminate(h);
    yublog_msg(3, "The get uuidstr: %s", text.c_str());
    return text;
}

// A missing or unreadable extension becomes an empty text, so a certificate without groups matches
// a user without groups.
std::string extension_text(int (*reader)(const X509*, at_string_t*), const X509* cert)
{
    at_string_t s{nullptr, 0};
    std::string text = reader(cert, &s) == 0 && at_str(&s) ? at_str(&s) : "";
    at_strfini(&s);
    ERR_clear_error();
    return text;
}

// A key store or key that cannot be read counts as a mismatch, which leads to a new certificate
// rather than an error. The fetched key is released here; the certificate's key is only borrowed.
bool holds_current_key(zelkat_credmgr_t* cm, const X509* cert)
{
    zelkat_keystore_t* ks = cm->method->get_keystore(cm);
    EVP_PKEY* key = nullptr;
    if (!ks || ks->method->get_pubkey(ks, &key) != 0 || !key)
        return false;
    // EVP_PKEY_eq can also return negative values, which a plain truth test would take for a
    // match.
    bool same = EVP_PKEY_eq(key, X509_get0_pubkey(cert)) == 1;
    EVP_PKEY_free(key);
    return same;
}

// 0 and the stored credential when it still fits; kNotFound when a new one
// is to be made; another status on failure.
int reuse(zelkat_credmgr_t* cm, const zelkat_userinfo_t* principal, const std::string& uuid,
          const std::string& groups, zelkat_credential_t* out)
{
    STACK_OF_STACK_OF_X509* list = nullptr;
    zelkat_userinfo_t* uout = nullptr;
    int rc = cm->method->get_credentials(cm, principal, nullptr, &list, &uout, 0);
    at_free(uout);
    if (rc != 0) {
        sk_STACK_OF_STACK_OF_X509_free(list);
        return rc;
    }
    // Only the first certificate of the first chain is examined. It is borrowed from the list, so
    // it must be converted before the list is freed below.
    STACK_OF(X509)* chain = list && sk_STACK_OF_X509_num(list) > 0 ? sk_STACK_OF_X509_value(list, 0) : nullptr;
    X509* cert = chain && sk_X509_num(chain) > 0 ? sk_X509_value(chain, 0) : nullptr;
    // Stays in force through each mismatch branch below; only a certificate that passes every test
    // replaces it.
    rc = kNotFound;
    if (cert) {
        std::string cert_uuid = extension_text(get_uuid_name, cert);
        yublog_msg(3, "uuidstr_cert: %s", cert_uuid.c_str());
        int tolerance = 0;
        cm->method->get_clock_skew_tolerance(cm, &tolerance);
        if (cert_uuid != uuid) {
            yublog_msg(3, "localhost cert UUID not matching");
        } else if (extension_text(get_groups, cert) != groups) {
            yublog_msg(3, "localhost cert groups not matching");
        } else if (has_expired(cert, tolerance) || !holds_current_key(cm, cert)) {
            yublog_msg(3, "localhost cert expired or of another key");
        } else {
            rc = to_zelkat_credential_t_from_X509(cert, out, nullptr);
            if (rc == 0)
                yublog_msg(3, "matching localhost cert already present");
        }
    }
    sk_STACK_OF_STACK_OF_X509_free(list);
    return rc;
}

bool same_string(const at_string_t& a, const at_string_t& b)
{
    return at_strcmp(&a, &b) == 0;
}

} // namespace

extern "C" {

// Tries the names of a blank-separated sequence in order until one verifies the user. With "pam
// localhost", 0x600b from pam moves on to localhost, while 0x600a from pam ends the search at
// once. An empty sequence gives 0x600b, and otherwise the last plug-in's status is returned. The
// three outputs change only on success.
int at_localhost_verify(void* handle, zelkat_authinfo1_t* info, const char* sequence, const char* command_text,
                        at_string_t* user, at_string_t* domain, at_string_t* groups)
{
    if (!sequence || !command_text || !user || !domain || !groups)
        return AT_PROTO_E_INVALID_ARG;
    int result = kAuthFailed;
    const char* p = sequence;
    while (*p) {
        while (*p == ' ')
            ++p;
        const char* end = p;
        while (*end && *end != ' ')
            ++end;
        // Reached when only blanks were left, so trailing blanks do not produce an empty plug-in
        // name.
        if (end == p)
            break;
        std::string name(p, size_t(end - p));
        p = end;
        Strings found;
        Attempt a = try_plugin(handle, info, name, command_text, found);
        if (a.fatal)
            return a.result;
        if (a.result == 0) {
            // Swapping hands the new texts to the caller without copying; whatever the caller held
            // before is released with found.
            std::swap(*user, found.user);
            std::swap(*domain, found.domain);
            std::swap(*groups, found.groups);
            return 0;
        }
        result = a.result;
        // A definite refusal must not be overruled by a later plug-in. The caller sees only the
        // general 0x600b; the plug-in's own status goes to the trace.
        if (result == kInvalidCred || result == kAccountRefused)
            return kAuthFailed;
    }
    return result == kInvalidCred ? kAuthFailed : result;
}

// Makes a self-issued certificate from the key store's current pair. Empty groups or UUID are
// passed as null. With store 0 the credential is returned but not saved.
int at_generate_lhc(zelkat_credmgr_t* credmgr, const zelkat_userinfo_t* principal, const at_string_t* groups,
                    const at_string_t* uuid, int store, zelkat_credential_t* out)
{
    if (!credmgr || !principal || !out)
        return AT_PROTO_E_INVALID_ARG;
    X509_NAME* name = nullptr;
    int rc = create_X509_name(principal, &name);
    if (rc != 0)
        return rc;
    zelkat_keystore_t* ks = credmgr->method->get_keystore(credmgr);
    EVP_PKEY* pub = nullptr;
    EVP_PKEY* priv = nullptr;
    X509* cert = nullptr;
    if (!ks) {
        LH_ERROR(AT_PROTO_E_INVALID_ARG, "Invalid key store context");
        rc = AT_PROTO_E_INVALID_ARG;
    } else if (ks->method->get_pubkey(ks, &pub) != 0 || ks->method->get_privkey(ks, &priv) != 0 || !pub || !priv) {
        LH_ERROR(kNotFound, "Unable to load key pair");
        rc = kNotFound;
        // One key may have been loaded before the other failed. They are freed only on this path,
        // because make_cert takes them over on the other one.
        EVP_PKEY_free(pub);
        EVP_PKEY_free(priv);
    } else {
        // Self-issued: the issuer is the principal's own name; make_cert
        // takes both keys over.
        rc = make_cert(principal, AT_LHC_CERT_TYPE, AT_LHC_VALIDITY, at_strlen(groups) ? groups : nullptr, nullptr,
                       at_strlen(uuid) ? uuid : nullptr, pub, nullptr, nullptr, nullptr, name, nullptr, priv, &cert);
    }
    if (rc == 0 && store) {
        yublog_msg(3, "saving LHC");
        STACK_OF(X509)* chain = sk_X509_new_null();
        if (!chain) {
            LH_ERROR(0x6003, "Unable to alloc sk_X509_new");
            rc = 0x6003;
        } else if (!sk_X509_push(chain, cert)) {
            LH_ERROR(0x6305, "Stack push failed");
            rc = 0x6305;
        } else {
            X509_up_ref(cert);   // the chain holds its own reference
            rc = credmgr->method->store_certificate_chain(credmgr, principal, nullptr, chain, nullptr);
        }
        // Drops the chain's reference; the one held by cert survives for the conversion below.
        // After a failed push the chain is empty, so cert is not touched.
        sk_X509_pop_free(chain, X509_free);
    }
    if (rc == 0)
        rc = to_zelkat_credential_t_from_X509(cert, out, nullptr);
    X509_free(cert);
    X509_NAME_free(name);
    return rc;
}

int at_localhost_validate(void* handle, zelkat_authinfo1_t* info, const at_protocol_cmd_t* command,
                          zelkat_credmgr_t* credmgr, zelkat_credential_t* out)
{
    if (!credmgr || !out)
        return AT_PROTO_E_INVALID_ARG;
    authenticate_t* local = get_authenticate_t("localhost", handle);
    if (!local) {
        LH_ERROR(kPluginMissing, "get_authenticate_t failed for given domain type");
        return kPluginMissing;
    }
    set_auth_data_type(local, AT_LOCALHOST_AUTH_DATA_TYPE);
    Strings process, found;
    // The generic object has no such slot, so if the localhost plug-in could not be loaded, the
    // validation fails here with 0x6002.
    int rc = curr_proc_prpl_context(local, &process.user, &process.domain);
    std::string uuid = rc == 0 ? host_uuid() : "";

    bool with_user = info && info->userinfo && info->userinfo->name && *info->userinfo->name;
    // Decides whether a new certificate is stored. It stays 1 for the process's own identity and
    // becomes 0 when the verified user or domain differs from it, so another user's credential is
    // returned without being saved.
    int same = 1;
    if (rc == 0 && with_user) {
        rc = at_localhost_verify(handle, info, read_sequence(handle).c_str(), command ? command->command : "",
                                 &found.user, &found.domain, &found.groups);
        if (rc == 0)
            same = same_string(found.user, process.user) && same_string(found.domain, process.domain);
    } else if (rc == 0) {
        rc = get_prpl_groups(local, &found.groups);
        if (rc == 0) {
            at_strcpy(&found.user, &process.user);
            at_strcpy(&found.domain, &process.domain);
        }
    }
    if (rc == 0) {
        // Borrows the texts of found and is valid only as long as they are unchanged.
        zelkat_userinfo_t principal{{const_cast<char*>("localhost"), at_str(&found.domain)}, at_str(&found.user),
                                    nullptr};
        rc = reuse(credmgr, &principal, uuid, at_strlen(&found.groups) ? at_conststr(&found.groups) : "", out);
        // Only this status leads to a new certificate; other failures of the credential manager go
        // to the caller.
        if (rc == kNotFound) {
            ERR_clear_error();
            at_string_t uuid_text{nullptr, 0};
            at_strinit(&uuid_text, uuid.c_str());
            rc = at_generate_lhc(credmgr, &principal, &found.groups, &uuid_text, same, out);
            at_strfini(&uuid_text);
        }
    }
    // Every path after the object was obtained comes through here, so a new early return above
    // would leak it.
    auth_finalize(&local);
    if (rc != 0)
        LH_ERROR(rc, "at_localhost_validate");
    return rc;
}

} // extern "C"
