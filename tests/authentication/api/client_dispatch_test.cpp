// The client API exports that call the handle's protocol object: the
// argument checks with their texts, the slot each one calls with the
// caller's arguments, the failure report named after the export, and the
// answer of a slot the protocol object does not fill. A recording double
// stands in for the protocol operations.
#include <gtest/gtest.h>

#include <openssl/err.h>
#include <stdint.h>
#include <string.h>

#include <functional>
#include <string>
#include <vector>

#include "ApiFixture.h"
#include "at_memory.h"
#include "at_protocol.h"
#include "credmgr.h"

namespace {

using apitest::ApiTest;

// What the double saw and what it answers.
struct Recorder {
    // The slot called last. Each call overwrites it, so it is only evidence of a new call together
    // with calls, or after a test has cleared it.
    std::string slot;
    // Pointers are kept as addresses and ints as widened values, so one list can hold a whole
    // argument row and be compared in a single check.
    std::vector<uintptr_t> args;   // after the handle
    zelkat_handle_t handle = nullptr;
    // withOps starts it at zero for a body. A test that wants to count from a later point sets it
    // back itself.
    int calls = 0;
    // Returned by every slot of the double. A test sets it to an error code to drive the exports
    // down their failure path, and it stays set until changed.
    int status = 0;
    const char* text = "";          // counted-string outputs
    int domains = 1;                // count of the domain queries
    // zelkAtAuthenticate and zelkAtWebAuthenticate take the user and broker separately, so the
    // record the slot sees is made by the library and may be gone once the call returns. Copying
    // it inside the slot keeps its fields readable afterwards.
    zelkat_authinfo1_t info = {};   // copy of a logon's record
    // Ownership moves out on a successful extract_info, which then sets this to null. Until that
    // happens the test still owns the block.
    zelkat_credential_details_t* details = nullptr;
    const char* certType = "credential";
};
// The slots are plain function pointers made from lambdas without captures, so they cannot carry
// state of their own; this one object connects them with the test body. withOps replaces it inside
// the child before each body.
Recorder rec;

// Text arguments land here too, as a char pointer converts to const void*. They are therefore
// compared by identity, and an export that passed on a copy with equal content would fail the
// check. A null pointer is compared with 0 in the expected lists.
uintptr_t word(const void* p)
{
    return reinterpret_cast<uintptr_t>(p);
}
// The sign is extended before the value turns unsigned: -1 becomes the all-ones word, while 7
// stays 7. Expected lists can thus write small counts and flags as bare numbers.
uintptr_t word(int v)
{
    return uintptr_t(intptr_t(v));
}

// Overload resolution picks the right word() for each argument, so a slot of any signature can be
// recorded with one call. For zelkAtExtractInfo the list becomes the credential's address, the
// output's address, 0 and 1. An output parameter is recorded by its address, not by what it points
// to.
template <typename... A>
int record(const char* slot, zelkat_handle_t h, A... a)
{
    rec.slot = slot;
    rec.handle = h;
    // The braces guarantee evaluation from left to right, so the list follows the slot's parameter
    // order. It replaces the arguments of the previous call instead of adding to them.
    rec.args = {word(a)...};
    ++rec.calls;
    return rec.status;
}

// Fills the output even when rec.status is a failure. The slots that use it return its result and
// drop that of record(), which is the same rec.status.
int fillText(at_string_t* out)
{
    at_strinit(out, rec.text);
    return rec.status;
}

// The table starts zeroed, so a slot that is not assigned here stays null and is seen by the
// exports as not filled. A slot added to the protocol needs an entry here before a test can watch
// it. The double checks no arguments itself; refusing bad ones is left to the exports.
at_protocol_methods_t recordingOps()
{
    at_protocol_methods_t m = {};
    m.authenticate = [](zelkat_handle_t h, zelkat_authinfo1_t* i, zelkat_credential_t* o) {
        // Copied while the record is certainly alive. Its address is recorded as well, which is
        // how a test can tell the caller's own record from one built by the export.
        rec.info = *i;
        return record("authenticate", h, i, o);
    };
    m.web_authenticate = [](zelkat_handle_t h, zelkat_authinfo1_t* i, zelkat_credential_t* o) {
        rec.info = *i;
        return record("web_authenticate", h, i, o);
    };
    m.credential_renew = [](zelkat_handle_t h, zelkat_credential_t c, zelkat_brokerinfo_t* b, zelkat_credential_t* o) {
        return record("credential_renew", h, c, b, o);
    };
    m.setup_trust = [](zelkat_handle_t h, zelkat_brokerinfo_t* b, int* l, zelkat_handling_info_t* hi,
                       zelkat_credential_t* o) { return record("setup_trust", h, b, l, hi, o); };
    m.extract_info = [](zelkat_handle_t h, zelkat_credential_t c, zelkat_credential_details_t** o, void* t, int f) {
        // Details are handed out only with a success status, as the export is expected to ignore
        // the output of a failed slot. The type text is optional: zelkAtExtractInfo passes null
        // for it, zelkAtIsAtCredential passes a string to fill.
        if (rec.status == 0) {
            *o = rec.details;
            // The export now has the block. Without this reset the free at the end of the
            // credential check's loop would release it a second time.
            rec.details = nullptr;
            if (t)
                at_strinit(static_cast<at_string_t*>(t), rec.certType);
        }
        return record("extract_info", h, c, o, t, f);
    };
    m.web_credential_verify = [](zelkat_handle_t h, zelkat_credential_t w, zelkat_credential_t v) {
        return record("web_credential_verify", h, w, v);
    };
    m.validate_prpl = [](zelkat_handle_t h, zelkat_userinfo_t* u, zelkat_brokerinfo_t* b, zelkat_prpl_details_t** o) {
        return record("validate_prpl", h, u, b, o);
    };
    m.validate_group = [](zelkat_handle_t h, zelkat_groupinfo_t* g, zelkat_brokerinfo_t* b,
                          zelkat_group_details_t** o) { return record("validate_group", h, g, b, o); };
    m.quiesce = [](zelkat_handle_t h, zelkat_brokerinfo_t* b, zelkat_credential_t c, char** o) {
        return record("quiesce", h, b, c, o);
    };
    m.get_display_name = [](zelkat_handle_t h, zelkat_userinfo_t* u, const char* e, char** o) {
        return record("get_display_name", h, u, e, o);
    };
    m.get_exported_name = [](zelkat_handle_t h, zelkat_credential_t c, char** o) {
        return record("get_exported_name", h, c, o);
    };
    m.checkclockskew = [](zelkat_handle_t h, zelkat_brokerinfo_t* b) { return record("checkclockskew", h, b); };
    m.get_uuid_info = [](zelkat_handle_t h, zelkat_brokerinfo_t* b, at_string_t* o) {
        record("get_uuid_info", h, b, o);
        return fillText(o);
    };
    m.extract_uuid_info = [](zelkat_handle_t h, zelkat_credential_t c, at_string_t* o) {
        record("extract_uuid_info", h, c, o);
        return fillText(o);
    };
    m.set_trust_refresh = [](zelkat_handle_t h, zelkat_trust_refresh_params_t* p) {
        return record("set_trust_refresh", h, p);
    };
    m.get_trust_refresh = [](zelkat_handle_t h, zelkat_trust_refresh_params_t** o) {
        return record("get_trust_refresh", h, o);
    };
    m.refresh_trust = [](zelkat_handle_t h, zelkat_trusted_broker_info_t** o) { return record("refresh_trust", h, o); };
    // Only the count is answered; the list output stays as the export passed it. That is enough to
    // tell a query with domains from one without, since the default count is 1.
    m.get_domain_infos = [](zelkat_handle_t h, zelkat_domaininfo_t** o, int* n) {
        *n = rec.domains;
        return record("get_domain_infos", h, o, n);
    };
    m.get_domain_infos_ex = [](zelkat_handle_t h, zelkat_brokerinfo_t* b, zelkat_domaininfo_t** o, int* n) {
        *n = rec.domains;
        return record("get_domain_infos_ex", h, b, o, n);
    };
    m.pull_broker_attrs = [](zelkat_handle_t h, zelkat_brokerinfo_t* b, zelkat_broker_attr_t* a, int c,
                             zelkat_broker_attr_t** o, int* n) { return record("pull_broker_attrs", h, b, a, c, o, n); };
    m.push_broker_attrs = [](zelkat_handle_t h, zelkat_brokerinfo_t* b, zelkat_broker_attr_t* a, int c) {
        return record("push_broker_attrs", h, b, a, c);
    };
    m.extract_auth_plugin_name = [](zelkat_handle_t h, const char* c, at_string_t* o) {
        record("extract_auth_plugin_name", h, c, o);
        return fillText(o);
    };
    m.snapshot = [](zelkat_handle_t h, zelkat_brokerinfo_t* b, zelkat_credential_t c, void* r, char** o) {
        return record("snapshot", h, b, c, r, o);
    };
    return m;
}

// Shared by the tests and constant: behaviour is varied through rec, not by editing the table.
const at_protocol_methods_t kRecording = recordingOps();
// With every slot null, a call that passes its argument checks has nothing to dispatch to.
const at_protocol_methods_t kEmpty = {};

// The caller's records, by address: the exports must pass them on unchanged.
struct Args {
    // The records below point into these arrays, so an Args must not be copied: the copy's
    // pointers would still lead to the source. The tests build one in place and hand it on by
    // reference. The arrays are writable because the API's records hold non-const char pointers.
    char type[16] = "unixpwd", domain[16] = "dom.example", name[8] = "alice", host[16] = "broker.example";
    zelkat_userinfo_t user{{type, domain}, name, nullptr};
    // The faulty variants differ from their valid sibling in a single null field, here the domain
    // type, so a refusal can be traced to that field.
    zelkat_userinfo_t untyped{{nullptr, domain}, name, nullptr};
    zelkat_brokerinfo_t broker{host, 2821};
    // Not the same as passing no broker at all. Several exports accept a null broker record,
    // zelkAtAuthenticate among them, but refuse a record whose host is null.
    zelkat_brokerinfo_t hostless{nullptr, 2821};
    zelkat_groupinfo_t group{{type, domain}, name};
    zelkat_domaininfo_t dom{type, domain};
    zelkat_domaininfo_t untypedDom{nullptr, domain};
    zelkat_handling_info_t handling{0, nullptr, 0};
    zelkat_trust_refresh_params_t refresh{host, 2821, 1, 1800};
    zelkat_trust_refresh_params_t hostlessRefresh{nullptr, 2821, 1, 1800};
    zelkat_broker_attr_t attrs[1] = {{name, 0, {name}}};
    zelkat_domain_broker_entry_t* entries = nullptr;
    // Just the opening line of a certificate. The double compares the address and does not read
    // the text, so a complete one is not needed.
    char cred[32] = "-----BEGIN CERTIFICATE-----";
    // For zelkAtAuthenticateEx, which takes a finished record; the other logon exports get user
    // and broker and have the record made for them.
    zelkat_authinfo1_t info{&user, &broker, nullptr, nullptr, nullptr};
    zelkat_credential_t out = nullptr;
    char* text = nullptr;
    char** names = nullptr;
    zelkat_credential_t* list = nullptr;
    zelkat_credential_details_t* details = nullptr;
    zelkat_prpl_details_t* prpl = nullptr;
    zelkat_group_details_t* gdetails = nullptr;
    zelkat_trusted_broker_info_t* trusted = nullptr;
    zelkat_trust_refresh_params_t* params = nullptr;
    zelkat_domaininfo_t* doms = nullptr;
    zelkat_brokerinfo_t* brokers = nullptr;
    zelkat_userinfo_t* users = nullptr;
    zelkat_broker_attr_t* pulled = nullptr;
    zelkat_store_details_t* store = nullptr;
    int count = 0, flag = 0, level = 1;
    time_t when = 0;
};

// One refused call. The text is matched as a whole log line after its label, so a shortened text
// does not pass.
struct ArgCase {
    const char* name;
    std::function<int(zelkat_handle_t, Args&)> call;
    const char* text;
    int status;
};

// Replaces the operations table of a live handle and nothing else. Argument checks, output
// clearing and error reporting are still those of the real exports; only the last step into the
// protocol object ends in the double.
class ClientDispatch : public ApiTest {
protected:
    // Runs body with the handle's protocol calls going to ops.
    void withOps(const at_protocol_methods_t* ops, const std::function<void(zelkat_handle_t)>& body)
    {
        // An ASSERT that fails in here leaves just this lambda. The failure still counts, because
        // inChild turns it into a non-zero exit status of the child and expects 0.
        inChild([&] {
            zelkat_handle_t h = nullptr;
            ASSERT_EQ(0, zelkAtInit(nullptr, &h));
            at_protocol_t* p = at_client_get_protocol(h);
            ASSERT_NE(nullptr, p);
            const at_protocol_methods_t* real = p->ops;
            p->ops = ops;
            // Resets the answers as well as the recordings: status 0, one domain, empty text, no
            // details. Must come before the body, which adjusts them.
            rec = Recorder();
            // Discards what zelkAtInit wrote to the trace, so the body's first look at the log
            // shows only its own calls.
            newLog();
            body(h);
            // The handle gets back the table it was made with, so that zelkAtTerminate does not
            // run against the double or the empty table.
            p->ops = real;
            EXPECT_EQ(0, zelkAtTerminate(h));
        });
    }
};

// The recording table is installed although no slot should be reached: a check that let a bad
// argument through would show up as a call and as status 0 from the double.
TEST_F(ClientDispatch, MissingArgumentsAreRefusedWithTheirTexts)
{
    const int kInval = ZELKAT_ERR_INVALIDARG;
    // The texts are compared exactly, odd spelling and double spaces included, so tidying one here
    // makes its row fail. The status is a column of its own because zelkAtGetCredInfoFromPackage
    // answers ZELKAT_ERR_ACCESS where the other rows answer ZELKAT_ERR_INVALIDARG. Exports with
    // two rows are refused for two different reasons, such as a broker without a host and a
    // missing credential.
    const std::vector<ArgCase> cases = {
        {"zelkAtAuthenticate", [](zelkat_handle_t, Args& a) { return zelkAtAuthenticate(nullptr, &a.user, nullptr, &a.out); }, "handle NULL", kInval},
        {"zelkAtAuthenticate", [](zelkat_handle_t h, Args& a) { return zelkAtAuthenticate(h, &a.user, nullptr, nullptr); }, "handle NULL", kInval},
        {"zelkAtWebAuthenticate", [](zelkat_handle_t h, Args& a) { return zelkAtWebAuthenticate(h, nullptr, nullptr, &a.out); }, "handle NULL", kInval},
        {"zelkAtAuthenticateEx", [](zelkat_handle_t h, Args& a) { return zelkAtAuthenticateEx(h, 0, nullptr, &a.out); }, "handle NULL", kInval},
        {"zelkAtCredentialRenew", [](zelkat_handle_t h, Args& a) { return zelkAtCredentialRenew(h, a.cred, &a.hostless, &a.out); }, "Invalid arguments", kInval},
        {"zelkAtCredentialRenew", [](zelkat_handle_t h, Args& a) { return zelkAtCredentialRenew(h, nullptr, nullptr, &a.out); }, "Invalid arguments", kInval},
        {"zelkAtExtractInfo", [](zelkat_handle_t h, Args&) { return zelkAtExtractInfo(h, nullptr, nullptr); }, "handle or credential or credentialDetials null", kInval},
        {"zelkAtIsAtCredential", [](zelkat_handle_t h, Args&) { return zelkAtIsAtCredential(h, nullptr); }, "handle or credential is null", kInval},
        {"zelkAtExtractIssuerUuid", [](zelkat_handle_t h, Args& a) { return zelkAtExtractIssuerUuid(h, a.cred, nullptr); }, "handle or credential NULL", kInval},
        {"zelkAtExtractAuthPluginName", [](zelkat_handle_t, Args& a) { return zelkAtExtractAuthPluginName(nullptr, a.cred, &a.text); }, "handle or credential NULL", kInval},
        {"zelkAtGetExportedName", [](zelkat_handle_t h, Args& a) { return zelkAtGetExportedName(h, nullptr, &a.text); }, "handle or credential is NULL", kInval},
        {"zelkAtGetDisplayName", [](zelkat_handle_t h, Args& a) { return zelkAtGetDisplayName(h, &a.user, nullptr, &a.text); }, "handle, userinfo, exported_name, or display_name is NULL", kInval},
        {"zelkAtValidatePrpl", [](zelkat_handle_t h, Args& a) { return zelkAtValidatePrpl(h, nullptr, nullptr, &a.prpl); }, "handle or userinfo or prpl_details NULL", kInval},
        {"zelkAtValidateGroup", [](zelkat_handle_t h, Args& a) { return zelkAtValidateGroup(h, &a.group, nullptr, nullptr); }, "handle or groupinfo or group_details NULL", kInval},
        {"zelkAtWebCredentialVerify", [](zelkat_handle_t h, Args& a) { return zelkAtWebCredentialVerify(h, nullptr, a.cred); }, "Invalid handle or web_credential", kInval},
        {"zelkAtGetCredentials", [](zelkat_handle_t h, Args& a) { return zelkAtGetCredentials(h, &a.untyped, nullptr, &a.list, &a.count); }, "Invalid args", kInval},
        {"zelkAtGetMyCredentials", [](zelkat_handle_t h, Args& a) { return zelkAtGetMyCredentials(h, nullptr, &a.count); }, "count or credentials NULL", kInval},
        {"zelkAtGetTrustedRootCredentials", [](zelkat_handle_t h, Args& a) { return zelkAtGetTrustedRootCredentials(h, &a.list, nullptr); }, "count or trusted_root_credentials NULL", kInval},
        {"zelkAtGetRootBroker", [](zelkat_handle_t h, Args& a) { return zelkAtGetRootBroker(h, nullptr, &a.count); }, "handle NULL", kInval},
        {"zelkAtDeleteCredentialsFromStore", [](zelkat_handle_t h, Args& a) { return zelkAtDeleteCredentialsFromStore(h, &a.user, &a.hostless); }, "userinfo or domaintype or brokerinfo present with no host", kInval},
        {"zelkAtDeleteCredentialFromStore", [](zelkat_handle_t h, Args&) { return zelkAtDeleteCredentialFromStore(h, nullptr); }, "invalid args", kInval},
        {"zelkAtDeleteExpiredCredentialsFromStore", [](zelkat_handle_t, Args&) { return zelkAtDeleteExpiredCredentialsFromStore(nullptr); }, "invalid args", kInval},
        {"zelkAtImportCredential", [](zelkat_handle_t, Args& a) { return zelkAtImportCredential(a.cred, -1, &a.out); }, "buf NULL or len < 0 or credential is NULL", kInval},
        {"zelkAtExportCredential", [](zelkat_handle_t, Args& a) { return zelkAtExportCredential(nullptr, &a.text, &a.count); }, "buf or len or credential NULL", kInval},
        {"zelkAtSetupTrust", [](zelkat_handle_t h, Args& a) { return zelkAtSetupTrust(h, &a.hostless, nullptr, &a.handling, &a.out); }, "handle or brokerinfo or securitylevel or handlinginfo or credential NULL", kInval},
        {"zelkAtAddTrust", [](zelkat_handle_t h, Args&) { return zelkAtAddTrust(h, const_cast<char*>(""), nullptr); }, "invalid args", kInval},
        {"zelkAtRemoveTrust", [](zelkat_handle_t h, Args&) { return zelkAtRemoveTrust(h, nullptr); }, "invalid args", kInval},
        {"zelkAtRefreshTrust", [](zelkat_handle_t h, Args&) { return zelkAtRefreshTrust(h, nullptr); }, "handle NULL", kInval},
        {"zelkAtGetTrustRefreshParams", [](zelkat_handle_t, Args& a) { return zelkAtGetTrustRefreshParams(nullptr, &a.params); }, "handle NULL", kInval},
        {"zelkAtSetTrustRefreshParams", [](zelkat_handle_t h, Args& a) { return zelkAtSetTrustRefreshParams(h, &a.hostlessRefresh); }, "handle or refresh_params NULL", kInval},
        {"zelkAtGetSystemDefaultTrustDir", [](zelkat_handle_t h, Args&) { return zelkAtGetSystemDefaultTrustDir(h, nullptr); }, "utf8_sys_default_dir_list_str NULL", kInval},
        {"zelkAtGetIsUsingSystemDefaultTrustDir", [](zelkat_handle_t h, Args&) { return zelkAtGetIsUsingSystemDefaultTrustDir(h, nullptr); }, "invalid args", kInval},
        {"zelkAtSetIsUsingSystemDefaultTrustDir", [](zelkat_handle_t, Args&) { return zelkAtSetIsUsingSystemDefaultTrustDir(nullptr, 1); }, "invalid args", kInval},
        {"zelkAtAddDomainInfoEntry", [](zelkat_handle_t h, Args&) { return zelkAtAddDomainInfoEntry(h, nullptr, 0); }, "domain_broker_entry NULL", kInval},
        {"zelkAtDeleteDomainInfoEntry", [](zelkat_handle_t h, Args&) { return zelkAtDeleteDomainInfoEntry(h, nullptr, -1); }, "domain_broker_entry NULL", kInval},
        {"zelkAtGetDomainBrokerEntries", [](zelkat_handle_t h, Args& a) { return zelkAtGetDomainBrokerEntries(h, nullptr, &a.count, 0); }, "handle or domain_broker_entry NULL", kInval},
        {"zelkAtGetDomainInfos", [](zelkat_handle_t h, Args& a) { return zelkAtGetDomainInfos(h, nullptr, nullptr, &a.count); }, "handle or domaininfos is NULL", kInval},
        {"zelkAtGetBrokerInfos", [](zelkat_handle_t h, Args& a) { return zelkAtGetBrokerInfos(h, &a.untypedDom, &a.brokers, &a.count); }, "handle, or domaininfo, or domaininfo's domainname or domaintype, or brokerinfos, or count NULL", kInval},
        {"zelkAtPushBrokerAttrs", [](zelkat_handle_t h, Args& a) { return zelkAtPushBrokerAttrs(h, nullptr, a.attrs, 1); }, "handle or broker_info is NULL", kInval},
        {"zelkAtPullBrokerAttrs", [](zelkat_handle_t h, Args& a) { return zelkAtPullBrokerAttrs(h, &a.broker, a.attrs, 1, nullptr, &a.count); }, "handle or broker_info is NULL", kInval},
        {"zelkAtSnapShot", [](zelkat_handle_t h, Args& a) { return zelkAtSnapShot(h, &a.broker, nullptr, 0, nullptr); }, "handle or snapshot NULL", kInval},
        {"zelkAtQuiesce", [](zelkat_handle_t h, Args& a) { return zelkAtQuiesce(h, &a.broker, nullptr, nullptr); }, "handle or dirname NULL", kInval},
        {"zelkAtCheckClockSkew", [](zelkat_handle_t h, Args& a) { return zelkAtCheckClockSkew(h, &a.hostless); }, "handle or brokerinfo  NULL", kInval},
        {"zelkAtGetBrokerUuid", [](zelkat_handle_t h, Args& a) { return zelkAtGetBrokerUuid(h, &a.broker, nullptr); }, "handle or brokerinfo  NULL", kInval},
        {"zelkAtGetCluster", [](zelkat_handle_t h, Args& a) { return zelkAtGetCluster(h, &a.flag, nullptr); }, "handle NULL", kInval},
        {"zelkAtGetSecurityLevel", [](zelkat_handle_t h, Args&) { return zelkAtGetSecurityLevel(h, nullptr); }, "security_level NULL", kInval},
        {"zelkAtSetSecurityLevel", [](zelkat_handle_t, Args&) { return zelkAtSetSecurityLevel(nullptr, 1); }, "handle NULL", kInval},
        {"zelkAtGetStoreDetails", [](zelkat_handle_t h, Args&) { return zelkAtGetStoreDetails(h, nullptr); }, "invalid args", kInval},
        {"zelkAtSetStoreDetails", [](zelkat_handle_t h, Args&) { return zelkAtSetStoreDetails(h, nullptr); }, "invalid args", kInval},
        {"zelkAtGetClockSkewTolerance", [](zelkat_handle_t h, Args&) { return zelkAtGetClockSkewTolerance(h, nullptr); }, "handle NULL", kInval},
        {"zelkAtSetClockSkewTolerance", [](zelkat_handle_t, Args&) { return zelkAtSetClockSkewTolerance(nullptr, 5); }, "handle NULL", kInval},
        {"zelkAtGetLocalConfigFileName", [](zelkat_handle_t h, Args&) { return zelkAtGetLocalConfigFileName(h, nullptr); }, "handle or filename NULL", kInval},
        {"zelkAtGetPackageFileName", [](zelkat_handle_t h, Args&) { return zelkAtGetPackageFileName(h, "p", nullptr); }, "handle or package file is NULL", kInval},
        {"zelkAtGetCredInfoFromPackage", [](zelkat_handle_t h, Args& a) { return zelkAtGetCredInfoFromPackage(h, nullptr, &a.users, &a.brokers); }, "handle or idTag is NULL", ZELKAT_ERR_ACCESS},
        {"zelkAtConvertOpenSSLTimeStringToTimeT", [](zelkat_handle_t h, Args& a) { return zelkAtConvertOpenSSLTimeStringToTimeT(h, "Jan  1 00:00:00 2010 GM", &a.when); }, "handle or time_string or converted_time NULL", kInval},
    };
    withOps(&kRecording, [&](zelkat_handle_t h) {
        for (const ArgCase& c : cases) {
            // New for each row, so that an output or count changed by one call cannot influence
            // the next.
            Args a;
            EXPECT_EQ(c.status, c.call(h, a)) << c.name << " (" << c.text << ")";
            // dumped() also consumes the new part of the log. A row therefore cannot pass on a
            // text that an earlier row with the same wording produced.
            EXPECT_TRUE(dumped(c.text)) << c.name;
            // An export must move its errors to the trace and leave OpenSSL's queue empty; entries
            // left behind would turn up in the report of some later, unrelated failure.
            EXPECT_EQ(0u, ERR_peek_error()) << c.name << " left entries on the queue";
        }
        // One check covers the whole table, as no row resets the counter. The slot named in the
        // message is that of the last call that got through.
        EXPECT_EQ(0, rec.calls) << "a refused call reached the protocol slot " << rec.slot;
        // The system trust directories are refused with an empty text.
        EXPECT_EQ(ZELKAT_ERR_INVALIDARG, zelkAtSetSystemDefaultTrustDir(nullptr, "/x"));
    });
}

// The expected arguments come from a function because they are addresses inside an Args that does
// not exist until the row runs.
struct DispatchCase {
    const char* name;
    const char* slot;
    std::function<int(zelkat_handle_t, Args&)> call;
    std::function<std::vector<uintptr_t>(Args&)> expected;
};

TEST_F(ClientDispatch, EachExportCallsItsSlotWithTheCallersArgumentsAndReportsFailureUnderItsName)
{
    // Some rows show where an export does more than pass its arguments along. zelkAtGetDomainInfos
    // appears twice: a broker with a null host goes to get_domain_infos without the broker, one
    // with a host goes to get_domain_infos_ex with it. zelkAtSnapShot is called with 7 but its
    // slot receives 0 in that place. zelkAtExtractInfo adds two arguments of its own, no type
    // output and a flag of 1.
    const std::vector<DispatchCase> cases = {
        {"zelkAtCredentialRenew", "credential_renew",
         [](zelkat_handle_t h, Args& a) { return zelkAtCredentialRenew(h, a.cred, &a.broker, &a.out); },
         [](Args& a) { return std::vector<uintptr_t>{word(a.cred), word(&a.broker), word(&a.out)}; }},
        {"zelkAtExtractInfo", "extract_info",
         [](zelkat_handle_t h, Args& a) { return zelkAtExtractInfo(h, a.cred, &a.details); },
         [](Args& a) { return std::vector<uintptr_t>{word(a.cred), word(&a.details), 0, 1}; }},
        {"zelkAtGetExportedName", "get_exported_name",
         [](zelkat_handle_t h, Args& a) { return zelkAtGetExportedName(h, a.cred, &a.text); },
         [](Args& a) { return std::vector<uintptr_t>{word(a.cred), word(&a.text)}; }},
        {"zelkAtGetDisplayName", "get_display_name",
         [](zelkat_handle_t h, Args& a) { return zelkAtGetDisplayName(h, &a.user, a.name, &a.text); },
         [](Args& a) { return std::vector<uintptr_t>{word(&a.user), word(a.name), word(&a.text)}; }},
        {"zelkAtValidatePrpl", "validate_prpl",
         [](zelkat_handle_t h, Args& a) { return zelkAtValidatePrpl(h, &a.user, nullptr, &a.prpl); },
         [](Args& a) { return std::vector<uintptr_t>{word(&a.user), 0, word(&a.prpl)}; }},
        {"zelkAtValidateGroup", "validate_group",
         [](zelkat_handle_t h, Args& a) { return zelkAtValidateGroup(h, &a.group, &a.broker, &a.gdetails); },
         [](Args& a) { return std::vector<uintptr_t>{word(&a.group), word(&a.broker), word(&a.gdetails)}; }},
        {"zelkAtWebCredentialVerify", "web_credential_verify",
         [](zelkat_handle_t h, Args& a) { return zelkAtWebCredentialVerify(h, a.cred, a.name); },
         [](Args& a) { return std::vector<uintptr_t>{word(a.cred), word(a.name)}; }},
        {"zelkAtSetupTrust", "setup_trust",
         [](zelkat_handle_t h, Args& a) { return zelkAtSetupTrust(h, &a.broker, &a.level, &a.handling, &a.out); },
         [](Args& a) {
             // The level is handed on by address, so the slot could change the caller's variable.
             return std::vector<uintptr_t>{word(&a.broker), word(&a.level), word(&a.handling), word(&a.out)};
         }},
        {"zelkAtRefreshTrust", "refresh_trust",
         [](zelkat_handle_t h, Args& a) { return zelkAtRefreshTrust(h, &a.trusted); },
         [](Args& a) { return std::vector<uintptr_t>{word(&a.trusted)}; }},
        {"zelkAtGetTrustRefreshParams", "get_trust_refresh",
         [](zelkat_handle_t h, Args& a) { return zelkAtGetTrustRefreshParams(h, &a.params); },
         [](Args& a) { return std::vector<uintptr_t>{word(&a.params)}; }},
        {"zelkAtSetTrustRefreshParams", "set_trust_refresh",
         [](zelkat_handle_t h, Args& a) { return zelkAtSetTrustRefreshParams(h, &a.refresh); },
         [](Args& a) { return std::vector<uintptr_t>{word(&a.refresh)}; }},
        {"zelkAtGetDomainInfos", "get_domain_infos",
         [](zelkat_handle_t h, Args& a) { return zelkAtGetDomainInfos(h, &a.hostless, &a.doms, &a.count); },
         [](Args& a) { return std::vector<uintptr_t>{word(&a.doms), word(&a.count)}; }},
        {"zelkAtGetDomainInfos", "get_domain_infos_ex",
         [](zelkat_handle_t h, Args& a) { return zelkAtGetDomainInfos(h, &a.broker, &a.doms, &a.count); },
         [](Args& a) { return std::vector<uintptr_t>{word(&a.broker), word(&a.doms), word(&a.count)}; }},
        {"zelkAtPushBrokerAttrs", "push_broker_attrs",
         [](zelkat_handle_t h, Args& a) { return zelkAtPushBrokerAttrs(h, &a.broker, a.attrs, 1); },
         [](Args& a) { return std::vector<uintptr_t>{word(&a.broker), word(a.attrs), 1}; }},
        {"zelkAtPullBrokerAttrs", "pull_broker_attrs",
         [](zelkat_handle_t h, Args& a) { return zelkAtPullBrokerAttrs(h, &a.broker, a.attrs, 1, &a.pulled, &a.count); },
         [](Args& a) {
             // The input count is compared by its value, 1, whereas the output count is compared
             // by its address.
             return std::vector<uintptr_t>{word(&a.broker), word(a.attrs), 1, word(&a.pulled), word(&a.count)};
         }},
        {"zelkAtSnapShot", "snapshot",
         [](zelkat_handle_t h, Args& a) { return zelkAtSnapShot(h, &a.broker, a.cred, 7, &a.text); },
         [](Args& a) { return std::vector<uintptr_t>{word(&a.broker), word(a.cred), 0, word(&a.text)}; }},
        {"zelkAtQuiesce", "quiesce",
         [](zelkat_handle_t h, Args& a) { return zelkAtQuiesce(h, &a.broker, a.cred, &a.text); },
         [](Args& a) { return std::vector<uintptr_t>{word(&a.broker), word(a.cred), word(&a.text)}; }},
        {"zelkAtCheckClockSkew", "checkclockskew",
         [](zelkat_handle_t h, Args& a) { return zelkAtCheckClockSkew(h, &a.broker); },
         [](Args& a) { return std::vector<uintptr_t>{word(&a.broker)}; }},
    };
    withOps(&kRecording, [&](zelkat_handle_t h) {
        // The whole table runs once with success and once with failure, so both outcomes are
        // checked with the same arguments. rec.domains keeps its default of 1 throughout; with 0 a
        // successful domain query would answer ZELKAT_ERR_NODOMAIN instead of the slot's status.
        for (int status : {0, ZELKAT_ERR_BROKER}) {
            for (const DispatchCase& c : cases) {
                Args a;
                rec.status = status;
                // Counting from zero for each row lets the check for exactly one call catch a slot
                // that was skipped as well as one that was called twice.
                rec.calls = 0;
                // Both branches below judge only what this call adds to the log: one entry with
                // the export's name after a failure, nothing at all after a success.
                newLog();
                EXPECT_EQ(status, c.call(h, a)) << c.name;
                EXPECT_EQ(1, rec.calls) << c.name;
                EXPECT_EQ(c.slot, rec.slot) << c.name;
                EXPECT_EQ(h, rec.handle) << c.name;
                // Building the list after the call is fine, since it holds addresses and constants
                // that the call cannot change.
                EXPECT_EQ(c.expected(a), rec.args) << c.name << " passed other arguments to " << c.slot;
                if (status != 0)
                    EXPECT_TRUE(dumped(c.name)) << c.name;
                else
                    EXPECT_EQ("", newLog()) << c.name;
                EXPECT_EQ(0u, ERR_peek_error()) << c.name;
            }
        }
    });
}

// The steps share one handle, one Args and one recorder, and some rely on what the step before
// left in a.out or rec, so their order matters.
TEST_F(ClientDispatch, LogonWrapsTheUserAndBrokerAndChecksTheRecord)
{
    withOps(&kRecording, [&](zelkat_handle_t h) {
        Args a;
        // A non-null start value makes the clearing visible. The double does not write to the
        // output, so a null afterwards can only come from the library.
        a.out = a.cred;
        EXPECT_EQ(0, zelkAtAuthenticate(h, &a.user, &a.broker, &a.out));
        EXPECT_EQ("authenticate", rec.slot);
        EXPECT_EQ(&a.user, rec.info.userinfo);
        EXPECT_EQ(&a.broker, rec.info.brokerinfo);
        // zelkAtAuthenticate has no parameters for these three fields, so the record made for it
        // must carry null and not leftover stack contents.
        EXPECT_EQ(nullptr, rec.info.context);
        EXPECT_EQ(nullptr, rec.info.release);
        EXPECT_EQ(nullptr, rec.info.callback);
        // Only the output's address can be predicted here. The first argument is the record made
        // for this call, whose address the test does not know.
        EXPECT_EQ(word(&a.out), rec.args[1]);
        EXPECT_EQ(nullptr, a.out) << "the output is cleared before the logon";

        EXPECT_EQ(0, zelkAtWebAuthenticate(h, &a.user, nullptr, &a.out));
        EXPECT_EQ("web_authenticate", rec.slot);
        EXPECT_EQ(nullptr, rec.info.brokerinfo);

        // The caller's own record is passed on as it is.
        rec.slot.clear();
        EXPECT_EQ(0, zelkAtAuthenticateEx(h, 0, &a.info, &a.out));
        EXPECT_EQ("authenticate", rec.slot);
        // The same address means the record was neither copied nor rebuilt, in contrast to the two
        // logons above.
        EXPECT_EQ(word(&a.info), rec.args[0]);

        // Non-zero flags: refused before the output is touched.
        rec.calls = 0;
        newLog();
        a.out = a.cred;
        EXPECT_EQ(ZELKAT_ERR_INVALIDARG, zelkAtAuthenticateEx(h, 1, &a.info, &a.out));
        EXPECT_EQ(a.cred, a.out);
        // Fetched once and searched twice, because reading the log consumes it: a second dumped()
        // call would find nothing. The refusal leaves one entry for the reason and another with
        // the export's name.
        std::string log = newLog();
        EXPECT_NE(std::string::npos, log.find("Error data: Invalid arguments\n")) << log;
        EXPECT_NE(std::string::npos, log.find("Error data: zelkAtAuthenticateEx\n")) << log;

        // A broker without a host: the output is cleared, then refused.
        EXPECT_EQ(ZELKAT_ERR_INVALIDARG, zelkAtAuthenticate(h, &a.user, &a.hostless, &a.out));
        // a.out still held the credential from the refused flags step, so this null shows that the
        // clearing happens before the broker's host is checked.
        EXPECT_EQ(nullptr, a.out);
        log = newLog();
        EXPECT_NE(std::string::npos, log.find("Error data: brokerinfo not null and host null\n")) << log;
        EXPECT_NE(std::string::npos, log.find("Error data: zelkAtAuthenticate\n")) << log;
        // Covers both refusals, the flags and the missing host, as the counter was last set to
        // zero before the first of them.
        EXPECT_EQ(0, rec.calls);

        // A failed logon shows two entries: the logon's and the export's.
        rec.status = ZELKAT_ERR_AUTHFAILED;
        EXPECT_EQ(ZELKAT_ERR_AUTHFAILED, zelkAtWebAuthenticate(h, &a.user, nullptr, &a.out));
        log = newLog();
        // The positions are kept to compare the order: the inner logon's entry has to come before
        // the one of the export that called it.
        size_t first = log.find("Error data: at_authenticate_ex\n");
        size_t second = log.find("Error data: zelkAtWebAuthenticate\n");
        EXPECT_NE(std::string::npos, first) << log;
        EXPECT_NE(std::string::npos, second) << log;
        EXPECT_LT(first, second);
    });
}

// The arguments are valid in every call, so the status can only come from the null slot.
// zelkAtIsAtCredential is included because it has no slot of its own and depends on extract_info.
TEST_F(ClientDispatch, SlotsTheProtocolDoesNotFillAnswerNotSupported)
{
    withOps(&kEmpty, [&](zelkat_handle_t h) {
        Args a;
        EXPECT_EQ(ZELKAT_ERR_NOTSUPPORTED, zelkAtAuthenticate(h, &a.user, nullptr, &a.out));
        EXPECT_EQ(ZELKAT_ERR_NOTSUPPORTED, zelkAtExtractInfo(h, a.cred, &a.details));
        EXPECT_EQ(ZELKAT_ERR_NOTSUPPORTED, zelkAtIsAtCredential(h, a.cred));
        EXPECT_EQ(ZELKAT_ERR_NOTSUPPORTED, zelkAtGetBrokerUuid(h, &a.broker, &a.text));
        EXPECT_EQ(ZELKAT_ERR_NOTSUPPORTED, zelkAtCheckClockSkew(h, &a.broker));
        EXPECT_EQ(ZELKAT_ERR_NOTSUPPORTED, zelkAtGetDomainInfos(h, nullptr, &a.doms, &a.count));
        // Nothing has read the log since withOps, so this searches the output of all the calls
        // above; the name makes the entry unique to the last one.
        EXPECT_TRUE(dumped("zelkAtGetDomainInfos"));
        EXPECT_EQ(0u, ERR_peek_error());
    });
}

// These slots answer with a counted string while the exports hand out a plain char pointer. An
// empty answer is still a success, but gives the caller null instead of an empty text.
TEST_F(ClientDispatch, CountedTextsAreCopiedOrLeftNull)
{
    struct TextCase {
        const char* name;
        std::function<int(zelkat_handle_t, Args&)> call;
    };
    const std::vector<TextCase> cases = {
        {"zelkAtExtractIssuerUuid", [](zelkat_handle_t h, Args& a) { return zelkAtExtractIssuerUuid(h, a.cred, &a.text); }},
        {"zelkAtExtractAuthPluginName", [](zelkat_handle_t h, Args& a) { return zelkAtExtractAuthPluginName(h, a.cred, &a.text); }},
        {"zelkAtGetBrokerUuid", [](zelkat_handle_t h, Args& a) { return zelkAtGetBrokerUuid(h, &a.broker, &a.text); }},
    };
    withOps(&kRecording, [&](zelkat_handle_t h) {
        for (const TextCase& c : cases) {
            Args a;
            // The old value points into Args and is no heap block, so the export may only
            // overwrite it; trying to free it would be an error.
            a.text = a.name;   // cleared first
            rec.text = "";
            EXPECT_EQ(0, c.call(h, a)) << c.name;
            EXPECT_EQ(nullptr, a.text) << c.name;
            rec.text = "1b4e28ba-2fa1-11d2-883f-0016d3cca427";
            EXPECT_EQ(0, c.call(h, a)) << c.name;
            // Stops the body when there is no text, as the size query and the free below need a
            // real block.
            ASSERT_NE(nullptr, a.text) << c.name;
            EXPECT_STREQ(rec.text, a.text) << c.name;
            // The block holds the text and its terminator and no more: 36 characters here, so 37
            // bytes.
            EXPECT_EQ(strlen(rec.text) + 1, at_block_size(a.text)) << c.name;
            zelkAtFree(a.text);
        }
    });
}

// Builds the answer of a successful extract_info. A null argument leaves its field null while an
// empty one gives an empty string, so the test can try both kinds of missing subject entry. The
// inner record and the strings are allocated with d as their holder, which leaves the caller one
// pointer to pass around.
zelkat_credential_details_t* detailsOf(const char* type, const char* domain, const char* name)
{
    auto* d = static_cast<zelkat_credential_details_t*>(at_calloc(sizeof(zelkat_credential_details_t), nullptr));
    d->userinfo = static_cast<zelkat_userinfo_t*>(at_calloc(sizeof(zelkat_userinfo_t), d));
    // The string allocator takes the address of a void pointer, so d needs a copy of that type.
    void* holder = d;
    d->userinfo->domain.domaintype = type ? at_chain_alloc_string_val(&holder, type) : nullptr;
    d->userinfo->domain.domainname = domain ? at_chain_alloc_string_val(&holder, domain) : nullptr;
    d->userinfo->name = name ? at_chain_alloc_string_val(&holder, name) : nullptr;
    return d;
}

TEST_F(ClientDispatch, CredentialCheckWantsSubjectEntriesAndACertificateType)
{
    struct CheckCase {
        const char *type, *domain, *name, *certType;
        int status;
        const char* text;
    };
    // A null and an empty subject entry are treated alike. The row with a null domain and type
    // "root" shows that a known certificate type does not make up for a missing entry, and the
    // last row that complete entries do not make up for an empty type.
    const CheckCase cases[] = {
        {"unixpwd", "dom.example", "alice", "credential", 0, nullptr},
        {"unixpwd", "dom.example", "", "credential", ZELKAT_ERR_NOTATCREDENTIAL, "missing subject entries"},
        {nullptr, "dom.example", "alice", "credential", ZELKAT_ERR_NOTATCREDENTIAL, "missing subject entries"},
        {"unixpwd", nullptr, "alice", "root", ZELKAT_ERR_NOTATCREDENTIAL, "missing subject entries"},
        {"unixpwd", "dom.example", "alice", "", ZELKAT_ERR_NOTATCREDENTIAL, "unknown credential"},
    };
    withOps(&kRecording, [&](zelkat_handle_t h) {
        for (const CheckCase& c : cases) {
            Args a;
            // Needed anew for each row, because the slot gives the previous block away.
            rec.details = detailsOf(c.type, c.domain, c.name);
            rec.certType = c.certType;
            EXPECT_EQ(c.status, zelkAtIsAtCredential(h, a.cred)) << c.certType;
            // The strict form of the slot, with a type output.
            EXPECT_EQ("extract_info", rec.slot);
            // The opposite of zelkAtExtractInfo, which passes 0 for the type output and 1 for the
            // flag.
            EXPECT_NE(0u, rec.args[2]);
            EXPECT_EQ(0u, rec.args[3]);
            if (c.text)
                EXPECT_TRUE(dumped(c.text));
            // Already null when the slot handed the details out; it holds a block only if the
            // export never got that far.
            at_free(rec.details);
            rec.details = nullptr;
        }
        // From here on the slot itself fails and gives out no details. The export has to return
        // that status and report under its own name, not with one of the texts for an incomplete
        // subject.
        rec.status = ZELKAT_ERR_NOTATCREDENTIAL;
        Args a;
        EXPECT_EQ(ZELKAT_ERR_NOTATCREDENTIAL, zelkAtIsAtCredential(h, a.cred));
        EXPECT_TRUE(dumped("zelkAtIsAtCredential"));
    });
}

// The slot reports success with a count of 0, and the export turns that into ZELKAT_ERR_NODOMAIN.
// Having no domains is an ordinary answer, so it must not appear in the trace as an error.
TEST_F(ClientDispatch, DomainQueryWithoutDomainsIsNotFoundWithoutAnEntry)
{
    withOps(&kRecording, [&](zelkat_handle_t h) {
        Args a;
        rec.domains = 0;
        EXPECT_EQ(ZELKAT_ERR_NODOMAIN, zelkAtGetDomainInfos(h, nullptr, &a.doms, &a.count));
        EXPECT_EQ("get_domain_infos", rec.slot);
        // Searches for the label alone, so an entry with any text would fail the check.
        EXPECT_EQ(std::string::npos, newLog().find("Error data:"));
        // Cuts the host to an empty string through the broker record; the pointer itself stays
        // valid. This differs from the null host in the dispatch table but must take the same
        // path, the query without a broker.
        a.broker.host[0] = '\0';
        EXPECT_EQ(ZELKAT_ERR_NODOMAIN, zelkAtGetDomainInfos(h, &a.broker, &a.doms, &a.count));
        EXPECT_EQ("get_domain_infos", rec.slot) << "an empty host counts as no broker";
    });
}

TEST_F(ClientDispatch, ClusterAndUnsupportedExports)
{
    withOps(&kRecording, [&](zelkat_handle_t h) {
        // Neither value is 0, so the zeros expected below prove that both outputs were written.
        int cluster = 5, active = 5;
        EXPECT_EQ(0, zelkAtGetCluster(h, &cluster, &active));
        EXPECT_EQ(0, cluster);
        EXPECT_EQ(0, active);
        int dummy = 0;
        void* out = &dummy;
        // The answer must be the same for a null handle: these exports report that they are not
        // supported without first refusing the handle as an invalid argument.
        for (zelkat_handle_t any : {h, zelkat_handle_t(nullptr)}) {
            EXPECT_EQ(ZELKAT_ERR_NOTSUPPORTED, zelkAtAddPrplInfoToGlobalConfig(any, nullptr));
            EXPECT_EQ(ZELKAT_ERR_NOTSUPPORTED, zelkAtDeletePrplInfoFromGlobalConfig(any, &dummy));
            EXPECT_EQ(ZELKAT_ERR_NOTSUPPORTED, zelkAtCredMgrGetUpdateInfo(any, &out));
            EXPECT_EQ(ZELKAT_ERR_NOTSUPPORTED, zelkAtCredMgrSetUpdateInfo(any, nullptr));
            EXPECT_EQ(ZELKAT_ERR_NOTSUPPORTED, zelkAtAcquireAndSendImpersonationContext(any, -1));
            EXPECT_EQ(ZELKAT_ERR_NOTSUPPORTED, zelkAtReceiveAndAcceptImpersonationContext(any, 3));
            EXPECT_EQ(ZELKAT_ERR_NOTSUPPORTED, zelkAtRevertContext(any));
        }
        // Includes zelkAtGetCluster, which answers without asking the protocol object.
        EXPECT_EQ(0, rec.calls);
    });
}

TEST_F(ClientDispatch, ImportedAndExportedCredentialsAreNewTextsWithTheirTerminator)
{
    withOps(&kRecording, [&](zelkat_handle_t) {
        zelkat_credential_t c = nullptr;
        // The length decides, not the terminator of the input: 3 of the 6 characters are taken,
        // and the result is a terminated "PEM".
        EXPECT_EQ(0, zelkAtImportCredential("PEMxyz", 3, &c));
        ASSERT_NE(nullptr, c);
        EXPECT_STREQ("PEM", c);
        char* buf = nullptr;
        int len = 0;
        EXPECT_EQ(0, zelkAtExportCredential(c, &buf, &len));
        // The exported length counts the terminator, 3 + 1 = 4, whereas the length given to the
        // import did not. The comparison below covers the same 4 bytes and so checks the zero byte
        // too.
        EXPECT_EQ(4, len);
        ASSERT_NE(nullptr, buf);
        EXPECT_EQ(0, memcmp(buf, "PEM", 4));
        // Two separate blocks, which is why each one is freed.
        EXPECT_NE(c, buf);
        zelkAtFree(buf);
        zelkAtFree(c);
        // A length of 0 is valid and gives an empty text, not null; only a negative one is
        // refused, as the -1 in the argument table shows.
        EXPECT_EQ(0, zelkAtImportCredential("x", 0, &c));
        ASSERT_NE(nullptr, c);
        EXPECT_STREQ("", c);
        zelkAtFree(c);
    });
}

} // namespace
