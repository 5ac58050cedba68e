// The client API exports over a profile's credential manager and
// configuration: credentials and trust points in the stores, the domain
// map, the credential-store settings, the audit records of the audited
// exports on a broker profile, the broker debug level, and the handle forms
// of the configuration store's client functions.
#include <gtest/gtest.h>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <string.h>

#include <string>

#include "ApiFixture.h"
#include "CredTestPki.h"
#include "at_protocol.h"
#include "atglobal_config.h"
#include "credmgr.h"
#include "credmgr_status.h"

namespace {

using apitest::ApiTest;
using namespace credtest;

// Opens an API handle for the length of a scope. Tests declare it first in their lambda, so it is
// destroyed last, after the certificates and strings that were used with it. Both calls are
// checked with EXPECT, so a failed open is recorded and the test body still runs.
struct Handle {
    zelkat_handle_t h = nullptr;
    Handle() { EXPECT_EQ(0, zelkAtInit(nullptr, &h)); }
    ~Handle() { EXPECT_EQ(0, zelkAtTerminate(h)); }
};

// The result only borrows its arguments, so they must outlive it. The casts are there because the
// fields are plain char pointers. The last field, which holds the password where a test logs on,
// stays null.
zelkat_userinfo_t userOf(const char* type, const char* domain, const char* name)
{
    return zelkat_userinfo_t{{const_cast<char*>(type), const_cast<char*>(domain)}, const_cast<char*>(name), nullptr};
}

// A certificate made the way the library makes its own, signed by itself.
Cert atCert(int type, const char* domain, const char* name)
{
    zelkat_userinfo_t u = userOf("unixpwd", domain, name);
    Str none;
    X509* out = nullptr;
    X509_NAME* self = nullptr;
    // The same user gives both the name built here and the subject details passed below, which is
    // why issued-to and issued-by come out equal for these certificates.
    create_X509_name(&u, &self);
    // Each newRef(...).release() gives up a fresh reference, so the wrapper does not drop it here
    // and the shared key remains usable for the next certificate.
    EXPECT_EQ(0, make_cert(&u, type, 400 * kDay, &none.s, &none.s, &none.s, newRef(sharedKey()).release(), nullptr,
                           nullptr, nullptr, self, nullptr, newRef(sharedKey()).release(), &out));
    // The name still belongs to this function after make_cert and is freed here, while the
    // certificate goes to the returned Cert.
    X509_NAME_free(self);
    return Cert(out);
}

// Reads the whole log anew on each call. Earlier records are still in the text, so a test must
// search for words that only the step under test can have written.
std::string auditLine(const std::string& scratch)
{
    return zebtest::readFile(scratch + "/audit.log");
}

// Holds the certificate clock at a fixed time for each test. A test that needs another profile
// calls writeProfile before the inChild block whose handle is to see it.
class ClientProfile : public ApiTest {
protected:
    void SetUp() override { at_cert_set_clock(fixedClock); }
    // The clock is set without a handle, so closing the handles does not undo it. Left in place,
    // it would still apply to whatever runs next in this process.
    void TearDown() override { at_cert_set_clock(nullptr); }

    // Broker settings that send audit records to audit.log in the test's directory. DebugLevel is
    // needed as well as the audit values: without it, setting the broker debug level is refused
    // with ZELKAT_ERR_NOTBROKERPROFILE.
    std::string auditedBroker() const
    {
        return apitest::brokerProfile("\"AuditStore\"=\"filelog\"\n\"AuditLevel\"=\"high\"\n\"AuditLogDest\"=\"" +
                                      dir.path() + "/audit.log\"\n\"DebugLevel\"=dword:00000001\n");
    }
};

TEST_F(ClientProfile, CredentialsOfTheProfileAreListedAndDeleted)
{
    inChild([&] {
        Handle h;
        zelkat_credmgr_t* cm = at_client_get_cred_mgr_ctx(h.h);
        ASSERT_NE(nullptr, cm);
        zelkat_userinfo_t alice = userOf("unixpwd", "dom", "alice");
        zelkat_brokerinfo_t broker{const_cast<char*>("192.0.2.1"), 2821};
        CertSpec spec{"alice", "dom", "unixpwd"};
        Cert cert = makeCert(spec);
        Chain chain(chainOf({cert.get()}));
        // The chain goes in through the credential manager's own method table, so the export below
        // is checked against an entry that no export wrote.
        ASSERT_EQ(0, cm->method->store_certificate_chain(cm, &alice, &broker, chain.get(), nullptr));

        zelkat_credential_t* list = nullptr;
        // Starts at -1, a count that no successful lookup gives, so the check for 1 also proves
        // that the call wrote it.
        int count = -1;
        ASSERT_EQ(0, zelkAtGetCredentials(h.h, &alice, &broker, &list, &count));
        ASSERT_EQ(1, count);
        // A listed credential is the certificate's PEM text, so it can be compared as a string.
        EXPECT_EQ(pemOf(cert.get()), list[0]);
        // One call releases the list together with the texts in it; the entries are not freed one
        // by one.
        zelkAtFree(list);
        // An empty host counts as no broker.
        zelkat_brokerinfo_t empty{const_cast<char*>(""), 0};
        ASSERT_EQ(0, zelkAtGetCredentials(h.h, &alice, &empty, &list, &count));
        EXPECT_EQ(1, count);
        zelkAtFree(list);

        // The process's own local-host credential needs the local-host
        // plug-in, which this test does not install: the failure is
        // reported under the export's name with the outputs cleared.
        list = reinterpret_cast<zelkat_credential_t*>(&h);
        newLog();
        int rc = zelkAtGetMyCredentials(h.h, &list, &count);
        // Both outcomes are accepted. On failure the list, which was pointed at the handle
        // beforehand, must have been overwritten with null, and the count of 1 left by the last
        // lookup must be 0.
        if (rc != 0) {
            EXPECT_TRUE(dumped("zelkAtGetMyCredentials"));
            EXPECT_EQ(nullptr, list);
            EXPECT_EQ(0, count);
        } else {
            EXPECT_GE(count, 1);
            zelkAtFree(list);
        }

        // A broker without a host is refused; with the host the credential goes.
        zelkat_brokerinfo_t hostless{nullptr, 2821};
        EXPECT_EQ(ZELKAT_ERR_INVALIDARG, zelkAtDeleteCredentialsFromStore(h.h, &alice, &hostless));
        ASSERT_EQ(0, zelkAtDeleteCredentialsFromStore(h.h, &alice, &broker));
        // Finding nothing is a success with a count of 0 and a null list, so callers must look at
        // the count and not only at the status.
        ASSERT_EQ(0, zelkAtGetCredentials(h.h, &alice, &broker, &list, &count));
        EXPECT_EQ(0, count);
        EXPECT_EQ(nullptr, list);
        // With nothing left to expire the call still succeeds.
        EXPECT_EQ(0, zelkAtDeleteExpiredCredentialsFromStore(h.h));
    });
}

// A local-host credential is put into the shared manager and then looked up and deleted through a
// handle whose own manager is a different one.
TEST_F(ClientProfile, LocalHostCredentialsOfTheDefaultProfileAreFoundFromAnotherHandle)
{
    inChild([&] {
        Handle h;
        zelkat_credmgr_t* shared = at_client_get_shared_cred_mgr_ctx(h.h);
        ASSERT_NE(nullptr, shared);
        // Guards the premise. Were both managers the same object, the lookup below would succeed
        // without ever reaching the shared one.
        ASSERT_NE(shared, at_client_get_cred_mgr_ctx(h.h)) << "the handle is not of the default profile";
        zelkat_userinfo_t me = userOf("localhost", "host.example", "alice");
        CertSpec spec{"alice", "host.example", "localhost"};
        Cert lhc = makeCert(spec);
        Chain chain(chainOf({lhc.get()}));
        // Stored with a null broker, and the lookups and the delete below pass null as well, so
        // the entry is found by the user alone.
        ASSERT_EQ(0, shared->method->store_certificate_chain(shared, &me, nullptr, chain.get(), nullptr));

        zelkat_credential_t* list = nullptr;
        int count = -1;
        ASSERT_EQ(0, zelkAtGetCredentials(h.h, &me, nullptr, &list, &count));
        ASSERT_EQ(1, count);
        EXPECT_EQ(pemOf(lhc.get()), list[0]);
        zelkAtFree(list);
        // Deleting through the handle also reaches the shared manager, as the lookup that follows
        // finds nothing.
        ASSERT_EQ(0, zelkAtDeleteCredentialsFromStore(h.h, &me, nullptr));
        ASSERT_EQ(0, zelkAtGetCredentials(h.h, &me, nullptr, &list, &count));
        EXPECT_EQ(0, count);
    });
}

TEST_F(ClientProfile, TrustPointsAddedByDigestListedAsRootsAndBrokers)
{
    inChild([&] {
        Handle h;
        Cert root = atCert(AT_CERT_ROOT, "rbdom@rbhost.example", "root");
        // Has the root type, but no @ in its domain, so there is no host to build a name from.
        Cert other = atCert(AT_CERT_ROOT, "nodomainhost", "root2");
        // The domain names a host, but the type is broker and not root, so it gives no name
        // either.
        Cert broker = atCert(AT_CERT_BROKER, "abdom@abhost.example", "ab");
        CertSpec plainSpec{"plain", "dom", "unixpwd"};
        // Made by makeCert and not by atCert, so it carries no certificate type; it is marked as a
        // CA and is added as a trust point like the others.
        plainSpec.ca = true;
        Cert plain = makeCert(plainSpec);
        std::string rootPem = pemOf(root.get());

        // A pointer that is not null, so the check below shows that an empty result really clears
        // it.
        char** names = reinterpret_cast<char**>(&h);
        int count = -1;
        ASSERT_EQ(0, zelkAtGetRootBroker(h.h, &names, &count));
        EXPECT_EQ(nullptr, names);
        EXPECT_EQ(0, count);

        // A digest of another certificate: refused, nothing added.
        unsigned char wrong[20];
        // The digest is a valid one of the right length, only of another certificate, so the
        // refusal comes from the comparison and not from a malformed argument.
        ASSERT_EQ(0, get_hash(broker.get(), wrong));
        EXPECT_EQ(ZELKAT_ERR_ROOTHASH, zelkAtAddTrust(h.h, &rootPem[0], wrong));
        zelkat_credential_t* list = nullptr;
        // Looks into the store after the refusal, since the status alone would not show whether
        // the certificate had been added first and checked later.
        ASSERT_EQ(0, zelkAtGetTrustedRootCredentials(h.h, &list, &count));
        EXPECT_EQ(0, count);
        EXPECT_EQ(nullptr, list);

        unsigned char right[20];
        ASSERT_EQ(0, get_hash(root.get(), right));
        ASSERT_EQ(0, zelkAtAddTrust(h.h, &rootPem[0], right));
        // With a null digest no comparison is made. These three join the root added above, which
        // makes the four counted below.
        for (X509* x : {other.get(), broker.get(), plain.get()}) {
            // The export takes a char pointer that is not const, hence a named copy instead of a
            // temporary string.
            std::string pem = pemOf(x);
            ASSERT_EQ(0, zelkAtAddTrust(h.h, &pem[0], nullptr));
        }
        ASSERT_EQ(0, zelkAtGetTrustedRootCredentials(h.h, &list, &count));
        ASSERT_EQ(4, count);
        bool seen = false;
        // The position of an entry in the list is not relied on, so the root is searched for.
        for (int i = 0; i < count; ++i)
            seen = seen || rootPem == list[i];
        EXPECT_TRUE(seen) << "the root is not among the trusted credentials";
        zelkAtFree(list);

        // Only a root whose domain names its host gives a name; the
        // certificate without a type is skipped wherever it stands.
        ASSERT_EQ(0, zelkAtGetRootBroker(h.h, &names, &count));
        // One name out of four trust points, so the count is that of the names and not of the
        // certificates examined.
        ASSERT_EQ(1, count);
        EXPECT_STREQ("root@rbhost.example", names[0]);
        zelkAtFree(names);
    });
}

// A root broker's name and a certificate's issued-to text are the
// entries' own values, whatever characters they hold.
TEST_F(ClientProfile, RootBrokerNamesAndIssuedToKeepTheEntriesValues)
{
    inChild([&] {
        Handle h;
        // The values hold commas, a quote, slashes, equals and plus signs, all of which mean
        // something in one written form of a distinguished name or another. Code that printed the
        // name and parsed it again would cut or escape them.
        Cert root = atCert(AT_CERT_ROOT, "rb@host, one/x=y+z", "r,o\"ot");
        ASSERT_TRUE(root);
        std::string pem = pemOf(root.get());
        ASSERT_EQ(0, zelkAtAddTrust(h.h, &pem[0], nullptr));
        char** names = nullptr;
        int count = -1;
        ASSERT_EQ(0, zelkAtGetRootBroker(h.h, &names, &count));
        ASSERT_EQ(1, count);
        // Only the first part of the domain, up to the @, is dropped: "rb@host, one/x=y+z" leaves
        // "host, one/x=y+z", and the name goes in front of it unchanged.
        EXPECT_STREQ("r,o\"ot@host, one/x=y+z", names[0]);
        zelkAtFree(names);
        zelkat_credential_details_t* d = nullptr;
        ASSERT_EQ(0, zelkAtExtractInfo(h.h, &pem[0], &d));
        // The text joins the entries with slashes and does not escape those inside a value, so it
        // cannot be split back reliably. The separate fields checked below are the ones to use for
        // that.
        EXPECT_STREQ("/CN=r,o\"ot/OU=rb@host, one/x=y+z/O=unixpwd", d->utf8_issued_to);
        EXPECT_STREQ(d->utf8_issued_to, d->utf8_issued_by);
        EXPECT_STREQ("r,o\"ot", d->userinfo->name);
        EXPECT_STREQ("rb@host, one/x=y+z", d->userinfo->domain.domainname);
        zelkAtFree(d);
    });
}

// Protocol operations the audited exports reach: trust set-up and the
// details of a credential.
int setupTrustOk(zelkat_handle_t, zelkat_brokerinfo_t*, int*, zelkat_handling_info_t*, zelkat_credential_t*)
{
    return 0;
}
// Replaces setupTrustOk halfway through the audit test, so that the same export takes its failure
// path.
int setupTrustFails(zelkat_handle_t, zelkat_brokerinfo_t*, int*, zelkat_handling_info_t*, zelkat_credential_t*)
{
    return ZELKAT_ERR_ROOTHASH;
}
// Returns the same name whatever credential it is given. The export that calls it gets a details
// block of its own to release.
int issuedTo(zelkat_handle_t, zelkat_credential_t, zelkat_credential_details_t** out, void*, int)
{
    auto* d = static_cast<zelkat_credential_details_t*>(at_calloc(sizeof(zelkat_credential_details_t), nullptr));
    void* holder = d;
    // The string is allocated against the details block through holder, so that releasing the
    // block releases the string too.
    d->utf8_issued_to = at_chain_alloc_string_val(&holder, "root@rbhost.example");
    *out = d;
    return 0;
}

// The exports run for real, but trust set-up and credential details are answered by the functions
// above, so no broker is needed. Each step changes something and then looks for its record in the
// log.
TEST_F(ClientProfile, AuditedExportsRecordSuccessAndFailure)
{
    std::string scratch = dir.path();
    writeProfile(auditedBroker());
    inChild([&] {
        Handle h;
        ASSERT_NE(nullptr, at_client_get_broker_admin_ctx(h.h));
        // The whole table is copied and two entries are replaced, so the other operations stay the
        // real ones.
        at_protocol_methods_t ops = *at_client_get_protocol(h.h)->ops;
        ops.setup_trust = setupTrustOk;
        ops.extract_info = issuedTo;
        const at_protocol_methods_t* real = at_client_get_protocol(h.h)->ops;
        // The protocol now points at the local copy, so the later change to ops.setup_trust takes
        // effect at once, without setting the pointer again.
        at_client_get_protocol(h.h)->ops = &ops;

        // Level 2 is written as "high" in the records, and level 0 further down as "low".
        ASSERT_EQ(0, zelkAtSetSecurityLevel(h.h, 2));
        int level = -1;
        ASSERT_EQ(0, zelkAtGetSecurityLevel(h.h, &level));
        EXPECT_EQ(2, level);
        EXPECT_NE(std::string::npos, auditLine(scratch).find("Security level of AT broker is set to high"));

        // Without a level the configured one is audited.
        zelkat_brokerinfo_t broker{const_cast<char*>("rbhost.example"), 2821};
        zelkat_handling_info_t handling{0, nullptr, 0};
        zelkat_credential_t root = nullptr;
        ASSERT_EQ(0, zelkAtSetupTrust(h.h, &broker, nullptr, &handling, &root));
        std::string audit = auditLine(scratch);
        EXPECT_NE(std::string::npos, audit.find("Broker rbhost.example:2821 is added as a trusted point at security level high"))
            << audit;
        // From here set-up fails, and the export must both pass the status on and record an
        // attempt instead of an added trust point.
        ops.setup_trust = setupTrustFails;
        level = 0;
        EXPECT_EQ(ZELKAT_ERR_ROOTHASH, zelkAtSetupTrust(h.h, &broker, &level, &handling, &root));
        EXPECT_NE(std::string::npos, auditLine(scratch).find(
                                         "An attempt to setup trust to broker rbhost.example:2821 at security level low"));

        Cert rootCert = atCert(AT_CERT_ROOT, "rbdom@rbhost.example", "root");
        std::string pem = pemOf(rootCert.get());
        ASSERT_EQ(0, zelkAtAddTrust(h.h, &pem[0], nullptr));
        ASSERT_EQ(0, zelkAtRemoveTrust(h.h, &pem[0]));
        EXPECT_NE(std::string::npos,
                  auditLine(scratch).find("Trusted credential issued to root@rbhost.example is removed from the trusted list."));

        std::string storeDir = scratch + "/store";
        // These details are built by the test and released with at_free, while those returned by
        // the export below are released with zelkAtFree.
        zelkat_store_details_t* details = detailsFor(storeDir);
        ASSERT_EQ(0, zelkAtSetStoreDetails(h.h, details));
        at_free(details);
        EXPECT_NE(std::string::npos,
                  auditLine(scratch).find("Credential Store is set to file at " + storeDir + " without obfuscation"));
        zelkat_store_details_t* read = nullptr;
        ASSERT_EQ(0, zelkAtGetStoreDetails(h.h, &read));
        ASSERT_NE(nullptr, read);
        EXPECT_STREQ(storeDir.c_str(), read->u.file.details.utf8_dir_name);
        zelkAtFree(read);

        zelkat_domaininfo_t dom{const_cast<char*>("unixpwd"), const_cast<char*>("dom.example")};
        zelkat_brokerinfo_t ab{const_cast<char*>("abhost.example"), 2821};
        zelkat_domain_broker_entry_t entry{&dom, &ab};
        ASSERT_EQ(0, zelkAtAddDomainInfoEntry(h.h, &entry, 0));
        ASSERT_EQ(0, zelkAtDeleteDomainInfoEntry(h.h, &entry, 0));
        EXPECT_NE(std::string::npos,
                  auditLine(scratch).find("Broker Domain Entry (broker=abhost.example:2821, domain=dom.example:unixpwd) "
                                          "is deleted from the local broker domain map."));
        // The entry is already gone, so the second delete fails, and that failure leaves a record
        // of its own.
        EXPECT_NE(0, zelkAtDeleteDomainInfoEntry(h.h, &entry, 0));
        EXPECT_NE(std::string::npos, auditLine(scratch).find("An attempt to delete broker domain entry"));

        // The local table goes out of scope before the handle is closed, so the real one has to be
        // back in place by then.
        at_client_get_protocol(h.h)->ops = real;
    });
}

// A memory store is stored as an empty directory text. A handle made on
// the profile afterwards still opens, with its stores in the profile's
// default directory; the store details report that no directory is set.
TEST_F(ClientProfile, AnEmptyStoreDirectoryKeepsTheStoresInTheDefaultOne)
{
    inChild([&] {
        const std::string conf = apitest::confDir(profile());
        {
            // This handle is closed before the file is read and the second one is opened, so the
            // second starts from what was stored.
            Handle h;
            char none[] = "";
            zelkat_store_details_t memory;
            // Clears the members that are not set below, so that no stray bytes are passed as
            // settings.
            memset(&memory, 0, sizeof memory);
            memory.store_type = 1;
            memory.u.file.details.utf8_dir_name = none;
            memory.obfuscated = -1;
            ASSERT_EQ(0, zelkAtSetStoreDetails(h.h, &memory));
        }
        EXPECT_NE(std::string::npos,
                  zebtest::readFile(conf + "/ZELKatlocal.conf").find("\"CredentialStoreDirectory\"=\"\"\n"));
        Handle h;
        ASSERT_NE(nullptr, h.h);
        zelkat_store_details_t* read = nullptr;
        // The missing directory is an error only when the details are asked for; opening the
        // handle on the same configuration has just succeeded.
        EXPECT_EQ(CM_E_NO_STORE_DIR, zelkAtGetStoreDetails(h.h, &read));
        EXPECT_EQ(nullptr, read);
        Cert rootCert = atCert(AT_CERT_ROOT, "rbdom@rbhost.example", "root");
        std::string pem = pemOf(rootCert.get());
        ASSERT_EQ(0, zelkAtAddTrust(h.h, &pem[0], nullptr));
        // Any output from ls means that a file was written there, which shows where the trust
        // point went without relying on its file name.
        EXPECT_NE("", zebtest::shellOutput("ls " + conf + "/certstore/trusted")) << "the default store holds the trust";
    });
}

TEST_F(ClientProfile, DomainMapEntriesAreCopiedIntoOneBlock)
{
    inChild([&] {
        Handle h;
        zelkat_domain_broker_entry_t* entries = reinterpret_cast<zelkat_domain_broker_entry_t*>(&h);
        int count = -1;
        ASSERT_EQ(0, zelkAtGetDomainBrokerEntries(h.h, &entries, &count, 0));
        EXPECT_EQ(nullptr, entries);
        EXPECT_EQ(0, count);

        zelkat_domaininfo_t dom{const_cast<char*>("unixpwd"), const_cast<char*>("dom.example")};
        // A port other than the 2821 used in the other tests, so the value read back must be the
        // one stored here.
        zelkat_brokerinfo_t ab{const_cast<char*>("abhost.example"), 3000};
        zelkat_domain_broker_entry_t entry{&dom, &ab};
        ASSERT_EQ(0, zelkAtAddDomainInfoEntry(h.h, &entry, 0));
        ASSERT_EQ(0, zelkAtGetDomainBrokerEntries(h.h, &entries, &count, 0));
        ASSERT_EQ(1, count);
        ASSERT_NE(nullptr, entries);
        EXPECT_STREQ("unixpwd", entries[0].domain->domaintype);
        EXPECT_STREQ("dom.example", entries[0].domain->domainname);
        EXPECT_STREQ("abhost.example", entries[0].broker->host);
        EXPECT_EQ(3000, entries[0].broker->port);
        // The entries and the domains, brokers and texts they point to are one allocation. Nothing
        // read through entries may be used after this call.
        zelkAtFree(entries);

        zelkat_brokerinfo_t* brokers = nullptr;
        // The same entry looked up the other way, from a domain to its brokers.
        ASSERT_EQ(0, zelkAtGetBrokerInfos(h.h, &dom, &brokers, &count));
        ASSERT_EQ(1, count);
        EXPECT_STREQ("abhost.example", brokers[0].host);
        zelkAtFree(brokers);
    });
}

TEST_F(ClientProfile, CredentialSettingsRoundTrip)
{
    std::string scratch = dir.path();
    inChild([&] {
        Handle h;
        ASSERT_EQ(0, zelkAtSetClockSkewTolerance(h.h, 600));
        int value = -1;
        ASSERT_EQ(0, zelkAtGetClockSkewTolerance(h.h, &value));
        EXPECT_EQ(600, value);
        ASSERT_EQ(0, zelkAtSetIsUsingSystemDefaultTrustDir(h.h, 1));
        ASSERT_EQ(0, zelkAtGetIsUsingSystemDefaultTrustDir(h.h, &value));
        EXPECT_EQ(1, value);

        // Only the text of the path is stored and read back; the test does not create the
        // directory.
        std::string sys = scratch + "/systrust";
        ASSERT_EQ(0, zelkAtSetSystemDefaultTrustDir(h.h, sys.c_str()));
        char* list = nullptr;
        ASSERT_EQ(0, zelkAtGetSystemDefaultTrustDir(h.h, &list));
        ASSERT_NE(nullptr, list);
        EXPECT_EQ(sys, list);
        zelkAtFree(list);
        // NULL stores an empty list, which reads back as no text.
        ASSERT_EQ(0, zelkAtSetSystemDefaultTrustDir(h.h, nullptr));
        // Points the output at a valid text first, so the null expected below must have been
        // written by the call.
        list = &scratch[0];
        ASSERT_EQ(0, zelkAtGetSystemDefaultTrustDir(h.h, &list));
        EXPECT_EQ(nullptr, list);

        char* file = nullptr;
        ASSERT_EQ(0, zelkAtGetLocalConfigFileName(h.h, &file));
        ASSERT_NE(nullptr, file);
        EXPECT_EQ(profile() + "/.ZELKat/profile/ZELKatlocal.conf", file);
        zelkAtFree(file);
    });
}

// Runs against three profiles: one without broker settings, one with a DebugLevel value, and one
// with broker settings but no such value. Only the second accepts the new level.
TEST_F(ClientProfile, BrokerDebugLevelOnlyOnABrokerProfile)
{
    inChild([&] {
        Handle h;
        EXPECT_EQ(ZELKAT_ERR_NOTBROKERPROFILE, zelkAtSetBrokerDebugLevel(h.h, 4));
        // A missing handle is reported as a bad argument, before the kind of profile matters.
        EXPECT_EQ(ZELKAT_ERR_INVALIDARG, zelkAtSetBrokerDebugLevel(nullptr, 4));
    });
    writeProfile(auditedBroker());
    inChild([&] {
        Handle h;
        ASSERT_EQ(0, zelkAtSetBrokerDebugLevel(h.h, 4));
        // The level must reach the profile's file and not only the open handle: 4 is written as
        // dword:00000004 in place of the 1 from auditedBroker.
        std::string conf = zebtest::readFile(profile() + "/.ZELKat/profile/ZELKatlocal.conf");
        EXPECT_NE(std::string::npos, conf.find("\"DebugLevel\"=dword:00000004")) << conf;
    });
    // The broker section without the value is not a broker profile here.
    writeProfile(apitest::brokerProfile());
    inChild([&] {
        Handle h;
        EXPECT_EQ(ZELKAT_ERR_NOTBROKERPROFILE, zelkAtSetBrokerDebugLevel(h.h, 4));
        EXPECT_NE(std::string::npos, newLog().find("Not a broker profile"));
    });
}

TEST_F(ClientProfile, HandleFormsOfTheConfigurationStore)
{
    std::string scratch = dir.path();
    inChild([&] {
        Handle h;
        at_string_t out{nullptr, 0};
        ASSERT_EQ(0, at_client_get_config_dir(h.h, nullptr, &out));
        EXPECT_STREQ((profile() + "/.ZELKat/profile").c_str(), out.data);
        // A null handle is refused. The same out is released once at the end of the block.
        EXPECT_EQ(ZELKAT_ERR_INVALIDARG, at_client_get_config_dir(nullptr, nullptr, &out));

        at_string_t name{nullptr, 0};
        at_strinit(&name, "ConnectTimeout");
        int seconds = 45;
        ASSERT_EQ(0, at_client_config_setval(h.h, "SSL", &name, 1, &seconds));
        int read = 0;
        ASSERT_EQ(0, at_client_config_getval(h.h, "SSL", &name, 1, &read));
        EXPECT_EQ(45, read);
        EXPECT_EQ(ZELKAT_ERR_INVALIDARG, at_client_config_setval(h.h, "SSL", nullptr, 1, &seconds));
        ASSERT_EQ(0, at_client_config_remove_section(h.h, nullptr, "SSL"));
        // A value the store does not hold, so the check below shows that a failed read leaves the
        // caller's variable alone. The listing exports behave differently and clear their outputs.
        read = 7;
        EXPECT_EQ(ZELKAT_ERR_NOTFOUND, at_client_config_getval(h.h, "SSL", &name, 1, &read));
        EXPECT_EQ(7, read);
        // Without a section name there is nothing to remove, and the call is refused instead of
        // falling back to the root.
        EXPECT_EQ(ZELKAT_ERR_INVALIDARG, at_client_config_remove_section(h.h, nullptr, nullptr));
        at_strfini(&name);

        // No broker configuration exists on this profile, and the answer is the same null as for a
        // missing handle, so callers cannot tell the two apart.
        EXPECT_EQ(nullptr, at_client_get_broker_config(h.h));
        EXPECT_EQ(nullptr, at_client_get_broker_config(nullptr));
        at_strfini(&out);
    });
    writeProfile(apitest::brokerProfile());
    inChild([&] {
        Handle h;
        // On a broker profile both functions return the same pointer, so a change made through one
        // is seen through the other.
        EXPECT_EQ(at_client_get_lcl_cfg_ctx(h.h), at_client_get_broker_config(h.h));
    });
}

} // namespace
