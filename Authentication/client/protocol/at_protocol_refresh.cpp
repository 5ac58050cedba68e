// Trust refresh: the primary broker's list of trusted broker certificates
// (request 42) becomes the profile's trust, with a record of which broker
// and certificate each trust point came from, so that brokers no longer
// listed lose their trust at the next refresh.
#include <stdio.h>
#include <string.h>
#include <time.h>

#include <deque>
#include <string>
#include <vector>

#include <openssl/err.h>
#include <openssl/x509.h>

#include "at_audit.h"
#include "at_cert.h"
#include "at_client_admin.h"
#include "at_client_ssl.h"
#include "at_error.h"
#include "at_memory.h"
#include "at_protocol.h"
#include "at_protocol_attrs.h"
#include "at_protocol_cfg.h"
#include "at_protocol_cmd.h"
#include "at_protocol_logon.h"
#include "at_protocol_reply.h"
#include "at_protocol_status.h"
#include "at_records.h"
#include "at_trace.h"
#include "atconfig.h"
#include "atadmin.h"
#include "atglobal_config.h"

// Keeps a profile's trusted brokers in step with its primary broker. set_trust_refresh writes the
// settings into the local configuration and get_refresh reads them back. refresh_trust reads them
// too, sends the command and loads the recorded trust points. It then adds and records the
// certificates in the reply, and finally removes what was recorded before but is not listed now.
// The record is a tree of sections, primary host, then server, then certificate hash, and both the
// "before" list and the removals work from it. It therefore has to be read before the reply is
// processed.
#define PR_SRC "at_client_protocol"
// A macro rather than a function, so that __LINE__ gives the place of the error and not a line in
// a helper.
#define PR_ERROR(func, status, text) at_error_put(AT_ERRLIB_PROTOCOL, (func), (status), PR_SRC, __LINE__, (text))

namespace {

using at_proto_cfg::children;
using at_proto_cfg::credmgr_of;
using at_proto_cfg::get_dword;
using at_proto_cfg::get_string;
using at_proto_cfg::local_config;
using at_proto_cfg::open_path;
using at_proto_cfg::plain_section_name;
using at_proto_cfg::Sections;
using at_proto_cfg::set_dword;
using at_proto_cfg::set_string;

// Function codes for the error entries made here. open_primary takes one as an argument, so its
// diagnostics carry the code of the calling operation.
constexpr int kFnStore = 34;
constexpr int kFnRead = 35;
constexpr int kFnRefresh = 36;
constexpr int kFnReply = 37;
constexpr int kFnBefore = 38;
constexpr int kFnCompare = 39;
constexpr int kFnRemove = 41;

// Stored by set_trust_refresh when the caller gives an interval of 0.
constexpr int kDefaultInterval = 1800;
const char* const kRefreshSection = "TrustRefresh";

// One recorded trust point: the primary host it was listed by, the host of the broker, and the
// certificate hash as 40 hex digits. The hash is also the name of the innermost section, which is
// why removal can use it as a section name.
struct Record {
    std::string primary, server, hash;
};

int remove_child(atconfig_t* cfg, atconfig_handle_t* h, const std::string& name)
{
    // Starts out null so that at_strfini can run on the failure path as well.
    at_string_t n{nullptr, 0};
    int rc = at_strinit(&n, name.c_str());
    if (rc == 0)
        rc = atconfig_remove_section(cfg, h, &n, 1);
    at_strfini(&n);
    return rc;
}

// The client section, the refresh section and the primary host's section;
// created only when asked. A diagnostic entry (status 0) names the first
// that is missing.
int open_primary(atconfig_t* cfg, Sections& held, int create, atconfig_handle_t** host_section, std::string* primary,
                 int func)
{
    // The handles come from held, and *host_section is one of them, so the caller has to keep held
    // alive for as long as it uses that section.
    atconfig_handle_t* root = held.add();
    int rc = atconfig_get_rootsection(cfg, root);
    atconfig_handle_t* client = held.add();
    if (rc == 0)
        rc = open_path(cfg, root, ATCONFIG_CLIENT_SECTION, 1, client);
    // A failure this early is returned with its own status. The lookups below all answer
    // AT_PROTO_E_NOT_FOUND instead, which callers take to mean that no refresh is set up.
    if (rc != 0)
        return rc;
    atconfig_handle_t* refresh = held.add();
    // The errors of the failed lookup are dropped and replaced by one entry that says which part
    // was missing. The callers here pass 0 for create; set_trust_refresh builds these sections
    // itself.
    if (open_path(cfg, client, kRefreshSection, create, refresh) != 0) {
        ERR_clear_error();
        PR_ERROR(func, 0, "Failed to read from the AT_CLIENT_TRUST_REFRESH_SECTION");
        return AT_PROTO_E_NOT_FOUND;
    }
    if (get_string(cfg, refresh, "PrimaryBrokerHost", primary) != 0 || primary->empty()) {
        ERR_clear_error();
        PR_ERROR(func, 0, "Failed to read from the PrimaryBrokerHost");
        return AT_PROTO_E_NOT_FOUND;
    }
    *host_section = held.add();
    // The stored host doubles as the name of its section, so it has to pass the same name test
    // that set_trust_refresh applies before storing it.
    if (!plain_section_name(*primary) || open_path(cfg, refresh, *primary, create, *host_section) != 0) {
        ERR_clear_error();
        PR_ERROR(func, 0, "Failed to read from the section of PrimaryBrokerHost");
        return AT_PROTO_E_NOT_FOUND;
    }
    return 0;
}

// Two lowercase digits per byte, with a leading zero where needed, so 0x0a becomes "0a". The text
// serves as section name and is compared with stored hashes, so a change of format would orphan
// existing records.
std::string hex_of(const unsigned char hash[20])
{
    // 40 digits and the final NUL. The last snprintf starts at offset 38 and writes its two digits
    // and the NUL at 38 to 40.
    char out[41];
    for (int i = 0; i < 20; ++i)
        snprintf(out + 2 * i, 3, "%02x", hash[i]);
    return std::string(out, 40);
}

// The fifth piece of a subject split at "/", "=" and "@", empty pieces not
// counted: the broker's host in /CN=broker/OU=broker@host/O=tul.
std::string fifth_piece(const std::string& subject)
{
    int n = 0;
    size_t i = 0;
    while (i < subject.size()) {
        // A run of separators counts as one. The example splits into CN, broker, OU, broker, host,
        // and the fifth of these is returned.
        while (i < subject.size() && strchr("/=@", subject[i]))
            ++i;
        size_t start = i;
        while (i < subject.size() && !strchr("/=@", subject[i]))
            ++i;
        if (i > start && ++n == 5)
            return subject.substr(start, i - start);
    }
    // With fewer than five pieces the result is empty. It then matches no server, because
    // remove_trust_from_store_and_conf refuses an empty server name.
    return std::string();
}

int read_before_list(atconfig_t* cfg, std::vector<Record>* out)
{
    Sections held(cfg);
    atconfig_handle_t* host = nullptr;
    std::string primary;
    // Without refresh settings this is AT_PROTO_E_NOT_FOUND with out still empty, which
    // refresh_trust accepts as an empty list.
    int rc = open_primary(cfg, held, 0, &host, &primary, kFnBefore);
    if (rc != 0)
        return rc;
    for (const std::string& server : children(cfg, host)) {
        // A fresh holder for each server, so the handles of one server's sections do not pile up
        // over the whole walk.
        Sections inner(cfg);
        atconfig_handle_t* ssec = inner.add();
        if ((rc = open_path(cfg, host, server, 0, ssec)) != 0)
            return rc;
        for (const std::string& h : children(cfg, ssec)) {
            atconfig_handle_t* hsec = inner.add();
            std::string hash;
            // One unreadable entry fails the whole read. A list with gaps would make the
            // comparison miss trust points that have to be removed.
            if ((rc = open_path(cfg, ssec, h, 0, hsec)) != 0 || (rc = get_string(cfg, hsec, "Hash", &hash)) != 0) {
                PR_ERROR(kFnBefore, rc, "read_before_list");
                return rc;
            }
            out->push_back(Record{primary, server, hash});
        }
    }
    return 0;
}

// Records the certificate of server under the primary host.
bool record_trust(atconfig_t* cfg, const std::string& server, const std::string& hash, std::vector<Record>* after)
{
    Sections held(cfg);
    atconfig_handle_t* host = nullptr;
    std::string primary;
    // The primary host is read from the configuration again, so the record lands under the same
    // section that read_before_list walks.
    if (open_primary(cfg, held, 0, &host, &primary, kFnReply) != 0)
        return false;
    // The server name is taken from a certificate in the reply and becomes a section name here, so
    // it is tested first.
    if (!plain_section_name(server)) {
        PR_ERROR(kFnReply, 0, "Failed to read from broker to add to broker section");
        return false;
    }
    atconfig_handle_t* ssec = held.add();
    atconfig_handle_t* hsec = held.add();
    // Both levels are opened with create set, so a broker that is already recorded reuses its
    // sections, and a second certificate of the same broker gets its own hash section beside the
    // first.
    if (open_path(cfg, host, server, 1, ssec) != 0) {
        PR_ERROR(kFnReply, 0, "Failed to read from the server section of PrimaryBrokerHost");
        return false;
    }
    if (open_path(cfg, ssec, hash, 1, hsec) != 0) {
        PR_ERROR(kFnReply, 0, "Failed to read from the server section hash");
        return false;
    }
    // Despite its name, LastRefreshInterval receives the current time in seconds.
    // set_trust_refresh resets it to 0.
    if (set_string(cfg, hsec, "Hash", hash) != 0 ||
        set_dword(cfg, host, "LastRefreshInterval", int(time(nullptr))) != 0)
        return false;
    // Reached only once the record is written, so after holds no trust point that the
    // configuration lacks.
    after->push_back(Record{primary, server, hash});
    return true;
}

// Trusts and records every CA certificate of type root or broker in the
// reply; the status of the last certificate processed.
extern "C" __attribute__((weak, visibility("hidden"))) void at_client_drop_ssl_ctx(zelkat_handle_t handle);

// The audit of the handle's own profile, when it has one.
adi_audit_ctx_t* audit_of(zelkat_handle_t handle)
{
    // The accessor itself is tested for null before the call, as is the handle; without either
    // there is no audit context and the audit steps get null.
    atadmin_ctx_t* admin = handle && at_client_get_broker_admin_ctx ? at_client_get_broker_admin_ctx(handle) : nullptr;
    return admin ? admin->audit : nullptr;
}

// A trust point a refresh adds is audited as trust set up with the broker it
// names, at the profile's security level.
void audit_added(zelkat_handle_t handle, zelkat_credmgr_t* cm, const char* server, int status)
{
    adi_audit_ctx_t* audit = audit_of(handle);
    if (!audit)
        return;
    // Stays -1 when there is no credential manager to ask.
    int level = -1;
    if (cm)
        cm->method->get_security_level(cm, &level);
    ERR_clear_error();
    zelkat_brokerinfo_t broker{};
    broker.host = const_cast<char*>(server);
    yub_auditSetupTrust(audit, &broker, level, status);
}

// Walks the name-value pairs of the reply once. Each "_trusted_certs" value is checked, recorded
// and added to the store on its own, so a refused certificate does not stop those after it.
// Records that were written are appended to after for the later comparison.
int parse_refresh_add_trust(zelkat_handle_t handle, const char* reply, std::vector<Record>* after)
{
    if (!reply) {
        PR_ERROR(kFnReply, AT_PROTO_E_INVALID_ARG, "Invalid argument input string");
        return AT_PROTO_E_INVALID_ARG;
    }
    atconfig_t* cfg = local_config(handle);
    if (!cfg) {
        PR_ERROR(kFnReply, AT_PROTO_E_BAD_LOCAL_CONFIG, "localconfig NULL");
        return AT_PROTO_E_BAD_LOCAL_CONFIG;
    }
    zelkat_credmgr_t* cm = credmgr_of(handle);
    at_reply::Reader r(reply);
    at_reply::Pair p;
    int status = 0;
    int k;
    // The reader returns kPair until the closing ">" or the first syntax problem, and the check
    // after the loop tells the two apart.
    while ((k = r.next(&p)) == at_reply::kPair) {
        if (p.name != "_trusted_certs")
            continue;
        zelkat_credential_details_t* d = nullptr;
        at_string_t type{nullptr, 0};
        // Gives the details, including hash, subject and broker domain, and the certificate type.
        // d has to be freed on each path below that has it.
        int rc = extract_info(handle, &p.value[0], &d, &type, 0);
        if (rc != 0 || !d) {
            yublog_msg(1, "%s(%d) Failed to extract info\n", PR_SRC, __LINE__);
            at_strfini(&type);
            status = rc != 0 ? rc : AT_PROTO_E_INVALID_ARG;
            continue;
        }
        // Only the certificates of authorities that issue broker trust.
        const bool kind_ok = type.data && (strcmp(type.data, "root") == 0 || strcmp(type.data, "broker") == 0);
        at_strfini(&type);
        STACK_OF(X509)* chain = nullptr;
        int ca = 0;
        // Only the first certificate of the value is tested for being a CA. If parsing fails, ca
        // stays 0 and the certificate is refused.
        if (to_STACK_OF_X509(p.value.c_str(), &chain) == 0 && chain && sk_X509_num(chain) > 0)
            get_is_CA(sk_X509_value(chain, 0), &ca);
        sk_X509_pop_free(chain, X509_free);
        ERR_clear_error();
        // Both tests have to pass: a type of "root" or "broker" on a certificate without the CA
        // property is refused, and so is a CA of another type.
        if (!kind_ok || ca != 1) {
            yublog_msg(1, "%s(%d) Refusing a listed certificate that is no broker authority: %s\n", PR_SRC, __LINE__,
                       d->utf8_issued_to ? d->utf8_issued_to : "");
            PR_ERROR(kFnReply, AT_PROTO_E_INVALID_CRED, "listed certificate is no root or broker authority");
            at_free(d);
            status = AT_PROTO_E_INVALID_CRED;
            continue;
        }
        const std::string hash = hex_of(d->hash);
        const char* dname = d->userinfo ? d->userinfo->domain.domainname : nullptr;
        // The host follows the "@" of the domain name, so "broker@host" is recorded under "host".
        // This has to agree with what fifth_piece finds in the subject, or a later removal would
        // not match the certificate.
        const char* at = dname ? strchr(dname, '@') : nullptr;
        // Trouble with the record is only reported. The trust point is still added below, and
        // status is set by that call alone.
        if (!dname || !*dname) {
            yublog_msg(1, "%s(%d) Failed to add broker hash time or dom null\n", PR_SRC, __LINE__);
        } else if (!at) {
            PR_ERROR(kFnReply, 0, "Failed to read from broker to add to broker section");
        } else if (!record_trust(cfg, at + 1, hash, after)) {
            yublog_msg(1, "%s(%d) Failed to add broker hash time or dom null\n", PR_SRC, __LINE__);
        }
        ERR_clear_error();
        // The list comes from the verified primary broker: a certificate of
        // a later start replaces the one held for its subject.
        char* cred = &p.value[0];
        rc = cm ? cm->method->add_trustpoint(cm, &cred, d->hash) : AT_PROTO_E_INVALID_ARG;
        // Audited whether or not the add succeeded, since rc is passed along. The broker name is
        // empty when the domain has no "@".
        audit_added(handle, cm, at ? at + 1 : "", rc);
        if (rc != 0) {
            yublog_msg(1, "%s(%d) Add trust failed in refresh\n", PR_SRC, __LINE__);
        } else {
            yublog_msg(2, "trust refresh: trust point added for %s (%s)\n",
                       d->utf8_issued_to ? d->utf8_issued_to : "", hash.c_str());
        }
        status = rc;
        at_free(d);
    }
    // A syntax problem overrides the status of the certificates, but those read before it have
    // already been added and recorded. An empty reply ends here too, as its first token is not
    // "<".
    if (k != at_reply::kEnd) {
        PR_ERROR(kFnReply, AT_PROTO_E_INVALID_ARG, at_reply::problem_text(k));
        return AT_PROTO_E_INVALID_ARG;
    }
    return status;
}

// Removes the certificate from the store first and its record second. If no certificate in the
// store matches, the record is still removed.
int remove_trust_from_store_and_conf(zelkat_handle_t handle, const std::string& server, const std::string& hash)
{
    zelkat_credmgr_t* cm = credmgr_of(handle);
    if (!handle || !cm || server.empty()) {
        PR_ERROR(kFnRemove, AT_PROTO_E_INVALID_ARG, "remove_trust_from_store_and_conf");
        return AT_PROTO_E_INVALID_ARG;
    }
    // The stack and its certificates are released here on both ways out of the loop.
    STACK_OF(X509)* trusted = nullptr;
    int rc = cm->method->get_all_trustpoints(cm, &trusted);
    if (rc != 0)
        return rc;
    for (int i = 0; trusted && i < sk_X509_num(trusted); ++i) {
        X509* x = sk_X509_value(trusted, i);
        at_string_t subject{nullptr, 0};
        unsigned char h[20];
        // A certificate whose subject or hash cannot be read is passed over; errors left by that
        // are cleared after the loop.
        if (get_subject_name(x, &subject) != 0 || get_hash(x, h) != 0) {
            at_strfini(&subject);
            continue;
        }
        // Host and hash both have to match, so other certificates of the same broker keep their
        // trust.
        const bool match = fifth_piece(subject.data ? subject.data : "") == server && hex_of(h) == hash;
        if (match) {
            char* pem = nullptr;
            rc = to_zelkat_credential_t_from_X509(x, &pem, nullptr);
            if (rc == 0)
                rc = cm->method->remove_trustpoint(cm, &pem);
            at_free(pem);
            yub_auditRmTrust(audit_of(handle), subject.data, rc);
            // No session set up under the removed trust is resumed.
            if (rc == 0 && at_client_drop_ssl_ctx)
                at_client_drop_ssl_ctx(handle);
            // Returning before the configuration is touched keeps the record, so the next refresh
            // finds the trust point in its "before" list and tries again.
            if (rc != 0) {
                yublog_msg(1, "%s(%d) Failed to Remove Trust\n", PR_SRC, __LINE__);
                at_strfini(&subject);
                sk_X509_pop_free(trusted, X509_free);
                return rc;
            }
            yublog_msg(2, "trust refresh: trust point removed for %s (%s)\n", subject.data, hash.c_str());
            at_strfini(&subject);
            break;
        }
        at_strfini(&subject);
    }
    sk_X509_pop_free(trusted, X509_free);
    ERR_clear_error();

    atconfig_t* cfg = local_config(handle);
    if (!cfg)
        return AT_PROTO_E_BAD_LOCAL_CONFIG;
    Sections held(cfg);
    atconfig_handle_t* host = nullptr;
    std::string primary;
    // Without refresh settings there is no record to delete, which counts as success.
    if (open_primary(cfg, held, 0, &host, &primary, kFnRemove) != 0)
        return 0;
    atconfig_handle_t* ssec = held.add();
    if (open_path(cfg, host, server, 0, ssec) != 0) {
        PR_ERROR(kFnRemove, 0, "Failed to read from the section of PrimaryBrokerHost");
        return 0;
    }
    rc = remove_child(cfg, ssec, hash);
    if (rc != 0)
        return rc;
    // Once its last hash section is gone the server section goes too, so no empty broker sections
    // are left behind.
    if (children(cfg, ssec).empty())
        rc = remove_child(cfg, host, server);
    return rc;
}

char* chained_copy(void* parent, const std::string& s)
{
    // The copy is chained to parent, so it is released together with it. parent is a local copy of
    // the pointer, so the caller's own variable is not touched by the call.
    return at_chain_alloc_string_val(&parent, s.c_str());
}

// Compares the two lists by server and hash. Say before holds host with hashes aa and bb, and
// after holds host with bb and cc: cc makes host an added broker and aa makes it a removed one, so
// a broker with a renewed certificate shows up in both arrays.
int populate_trusted_broker_info(zelkat_handle_t handle, const std::vector<Record>& before,
                                 const std::vector<Record>& after, zelkat_trusted_broker_info_t** out)
{
    if (before.empty() && after.empty()) {
        PR_ERROR(kFnCompare, AT_PROTO_E_NOT_FOUND, "No entries found for trusted broker\n");
        return AT_PROTO_E_NOT_FOUND;
    }
    yublog_msg(3, "trusted brokers before: %d, after: %d", int(before.size()), int(after.size()));
    // Zeroed memory, so both counters start at 0 and an array that is not needed stays null. The
    // arrays and strings below are chained to info.
    auto* info = static_cast<zelkat_trusted_broker_info_t*>(at_calloc(sizeof(zelkat_trusted_broker_info_t), nullptr));
    bool ok = info != nullptr;
    if (ok)
        ok = (info->primary_broker = chained_copy(info, before.empty() ? after[0].primary : before[0].primary));
    auto same = [](const Record& a, const Record& b) { return a.server == b.server && a.hash == b.hash; };
    if (ok && !after.empty()) {
        // Sized for the case that every entry is new; num_added tells how many slots are used.
        info->added_brokers = static_cast<char**>(at_calloc(sizeof(char*) * after.size(), info));
        ok = info->added_brokers != nullptr;
        for (size_t i = 0; ok && i < after.size(); ++i) {
            bool known = false;
            for (const Record& b : before)
                known = known || same(after[i], b);
            // The counter moves even if the copy fails, but then ok is false and the whole of info
            // is freed.
            if (!known)
                ok = (info->added_brokers[info->num_added++] = chained_copy(info, after[i].server));
        }
    }
    // If the reply listed nothing, after is empty and each recorded trust point is removed here.
    if (ok && !before.empty()) {
        info->removed_brokers = static_cast<char**>(at_calloc(sizeof(char*) * before.size(), info));
        ok = info->removed_brokers != nullptr;
        for (size_t i = 0; ok && i < before.size(); ++i) {
            bool kept = false;
            for (const Record& a : after)
                kept = kept || same(before[i], a);
            if (kept)
                continue;
            ok = (info->removed_brokers[info->num_removed++] = chained_copy(info, before[i].server));
            // A failed removal is only logged: the broker stays in removed_brokers and the loop
            // goes on with the next one.
            if (ok && remove_trust_from_store_and_conf(handle, before[i].server, before[i].hash) != 0)
                yublog_msg(1, "%s(%d) Failed to Remove Trust from store and conf \n", PR_SRC, __LINE__);
        }
    }
    if (!ok) {
        at_free(info);
        PR_ERROR(kFnCompare, AT_PROTO_E_NO_MEMORY, "Unable to alloc entry\n");
        return AT_PROTO_E_NO_MEMORY;
    }
    *out = info;
    return 0;
}

} // namespace

extern "C" {

int get_refresh(atconfig_t* cfg, zelkat_trust_refresh_params_t** out)
{
    if (!cfg || !out) {
        PR_ERROR(kFnRead, AT_PROTO_E_INVALID_ARG, "get_refresh");
        return AT_PROTO_E_INVALID_ARG;
    }
    *out = nullptr;
    Sections held(cfg);
    atconfig_handle_t* host = nullptr;
    std::string primary;
    // No refresh settings is not an error: the result is 0 with *out null, so callers have to test
    // both.
    if (open_primary(cfg, held, 0, &host, &primary, kFnRead) != 0)
        return 0;
    int port = 0, trel_port = 0, auto_refresh = 0, interval = 0;
    std::string trel_id;
    int rc = get_dword(cfg, host, "ServerPort", &port);
    // The TREL port is optional, but once it is present a missing ServerTRELID fails the read.
    if (rc == 0 && get_dword(cfg, host, "ServerTRELPort", &trel_port) == 0)
        rc = get_string(cfg, host, "ServerTRELID", &trel_id);
    else
        trel_port = 0;
    if (rc == 0)
        rc = get_dword(cfg, host, "AutoRefresh", &auto_refresh);
    if (rc == 0)
        rc = get_dword(cfg, host, "RefreshInterval", &interval);
    if (rc != 0) {
        PR_ERROR(kFnRead, rc, "get_refresh");
        return rc;
    }
    // Drops the entries left by an absent optional port.
    ERR_clear_error();
    // Port and id are packed into the host text, so "host" with port 5000 and id "svc" becomes
    // "host!5000!svc". Without an id the plain host is returned.
    std::string text = primary;
    if (!trel_id.empty())
        text += "!" + std::to_string(trel_port) + "!" + trel_id;
    auto* p = static_cast<zelkat_trust_refresh_params_t*>(at_calloc(sizeof(zelkat_trust_refresh_params_t), nullptr));
    if (!p || !(p->host = chained_copy(p, text))) {
        at_free(p);
        PR_ERROR(kFnRead, AT_PROTO_E_NO_MEMORY, "Unable to alloc refresh_params");
        return AT_PROTO_E_NO_MEMORY;
    }
    p->port = port;
    p->auto_refresh = auto_refresh;
    p->refresh_interval = interval;
    *out = p;
    return 0;
}

// A handle without local configuration is caught by the null check in get_refresh.
int get_trust_refresh(zelkat_handle_t handle, zelkat_trust_refresh_params_t** out)
{
    return get_refresh(local_config(handle), out);
}

int set_trust_refresh(zelkat_handle_t handle, zelkat_trust_refresh_params_t* params)
{
    atconfig_t* cfg = local_config(handle);
    if (!cfg || !params || !params->host) {
        PR_ERROR(kFnStore, AT_PROTO_E_INVALID_ARG, "set_trust_refresh");
        return AT_PROTO_E_INVALID_ARG;
    }
    at_string_t text{nullptr, 0}, plain{nullptr, 0}, id{nullptr, 0};
    int trel_port = 0;
    int rc = at_strinit(&text, params->host);
    if (rc == 0)
        rc = parse_brokerinfo_host(&text, &plain, &id, &trel_port);
    // The parts are copied out before rc is tested, so the three strings are released at one place
    // for success and failure alike.
    const std::string host = plain.data ? plain.data : "";
    const std::string service = id.data ? id.data : "";
    at_strfini(&text);
    at_strfini(&plain);
    at_strfini(&id);
    if (rc != 0)
        return rc;
    if (!plain_section_name(host)) {
        PR_ERROR(kFnStore, AT_PROTO_E_INVALID_ARG, "primary broker host is no section name");
        return AT_PROTO_E_INVALID_ARG;
    }
    Sections held(cfg);
    atconfig_handle_t* root = held.add();
    atconfig_handle_t* client = held.add();
    rc = atconfig_get_rootsection(cfg, root);
    // Opened without create: the client section has to exist already.
    if (rc == 0)
        rc = open_path(cfg, root, ATCONFIG_CLIENT_SECTION, 0, client);
    if (rc != 0) {
        PR_ERROR(kFnStore, rc, "set_trust_refresh");
        return rc;
    }
    // Earlier settings and their record of trusted brokers are forgotten.
    remove_child(cfg, client, kRefreshSection);
    // The result of the removal is ignored and its errors are dropped, because a profile without
    // earlier settings has no such section.
    ERR_clear_error();
    atconfig_handle_t* refresh = held.add();
    atconfig_handle_t* hsec = held.add();
    rc = open_path(cfg, client, kRefreshSection, 1, refresh);
    if (rc == 0)
        rc = set_string(cfg, refresh, "PrimaryBrokerHost", host);
    // The section name has to equal the PrimaryBrokerHost value written just before, since
    // open_primary reads that value to find the section.
    if (rc == 0)
        rc = open_path(cfg, refresh, host, 1, hsec);
    if (rc == 0)
        rc = set_dword(cfg, hsec, "ServerPort", params->port);
    // Both TREL values are written or neither, which is what get_refresh expects.
    if (rc == 0 && !service.empty()) {
        rc = set_string(cfg, hsec, "ServerTRELID", service);
        if (rc == 0)
            rc = set_dword(cfg, hsec, "ServerTRELPort", trel_port);
    }
    if (rc == 0)
        rc = set_dword(cfg, hsec, "AutoRefresh", params->auto_refresh ? 1 : 0);
    if (rc == 0)
        rc = set_dword(cfg, hsec, "RefreshInterval", params->refresh_interval ? params->refresh_interval
                                                                              : kDefaultInterval);
    if (rc == 0)
        rc = set_dword(cfg, hsec, "LastRefreshInterval", 0);
    // The earlier settings are already gone at this point, so a failed write leaves the new ones
    // incomplete.
    if (rc != 0)
        PR_ERROR(kFnStore, rc, "set_trust_refresh");
    return rc;
}

// Runs one refresh from start to end. Each stage runs only if rc is still 0, while the command,
// the proxy and the reply are released in either case. On success *out holds the comparison, to be
// freed by the caller.
int refresh_trust(zelkat_handle_t handle, zelkat_trusted_broker_info_t** out)
{
    atconfig_t* cfg = local_config(handle);
    zelkat_trust_refresh_params_t* params = nullptr;
    // params is also null when get_refresh succeeds without settings, so both cases end in
    // AT_PROTO_E_NO_REFRESH.
    if (!out || !cfg || get_refresh(cfg, &params) != 0 || !params) {
        at_free(params);
        PR_ERROR(kFnRefresh, AT_PROTO_E_NO_REFRESH, "Failed to get refresh parameters");
        return AT_PROTO_E_NO_REFRESH;
    }
    *out = nullptr;
    // The cast relies on both structures having the same layout for the members read through
    // broker. broker is the same memory as params and must not be used once params is freed.
    auto* broker = reinterpret_cast<zelkat_brokerinfo_t*>(params);
    at_client_proxy_t* p = get_proxy_obj(handle, broker);
    if (!p) {
        at_free(params);
        PR_ERROR(kFnRefresh, AT_PROTO_E_NO_MEMORY, "Unable to get proxy object");
        return AT_PROTO_E_NO_MEMORY;
    }
    int rc = p->ops->set_brokerinfo(p, broker);
    at_free(params);
    auto* cmd = static_cast<at_protocol_cmd_t*>(at_calloc(sizeof(at_protocol_cmd_t), nullptr));
    if (rc == 0) {
        void* parent = cmd;
        // A failed allocation of cmd leaves text null too, so the single test below covers both.
        char* text = cmd ? static_cast<char*>(at_calloc(AT_PROTOCOL_CMD_BUFFER, cmd)) : nullptr;
        if (!text || !(cmd->authtype = at_chain_alloc_string_val(&parent, "TRUST_REFRESH"))) {
            rc = AT_PROTO_E_NO_MEMORY;
            PR_ERROR(kFnRefresh, rc, "failed to alloc command string.");
        } else {
            strcpy(text, "<command=\"TrustRefresh\" >");
            cmd->command = text;
        }
    }
    at_string_t reply{nullptr, 0};
    if (rc == 0)
        rc = connect_send_and_recv_cmd(handle, p, 42, cmd, 1, nullptr, &reply);
    at_protocol_cmd_free(cmd);
    p->ops->finalize(p);
    std::vector<Record> before, after;
    if (rc == 0) {
        // Has to come before parse_refresh_add_trust, which writes its records into the same
        // sections; read afterwards, the new certificates would look as if they had been known all
        // along.
        rc = read_before_list(cfg, &before);
        if (rc == AT_PROTO_E_NOT_FOUND && before.empty())
            rc = 0;   // nothing recorded yet
        ERR_clear_error();
    }
    if (rc == 0)
        rc = parse_refresh_add_trust(handle, reply.data ? reply.data : "", &after);
    at_strfini(&reply);
    // Nothing is compared or removed unless the reply was parsed with status 0, so a refresh that
    // ended in an error takes no trust away.
    if (rc == 0)
        rc = populate_trusted_broker_info(handle, before, after, out);
    if (rc != 0)
        PR_ERROR(kFnRefresh, rc, "refresh_trust");
    return rc;
}

} // extern "C"
