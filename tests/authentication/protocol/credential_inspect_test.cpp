// Local inspection of credentials through the protocol object: details,
// groups, issuer UUID, exported name and plug-in name of certificates
// made here, and web credentials checked against verifiers with and
// without the proxy right.
#include "SslTestEnv.h"
#include "at_cert.h"
#include "at_protocol.h"
#include "at_protocol_logon.h"

namespace {

using credtest::Str;
using ssltest::TestHandle;

// The recipe for one test certificate. A null text leaves its extension out, and the defaults
// describe an ordinary leaf. The root certificates below are initialized by position, so
// reordering the fields would silently change them.
struct Spec {
    std::string subject = "/CN=alice/OU=dom/O=unixpwd";
    const char* type = "credential";   // null: no type extension
    const char* groups = nullptr;
    const char* gss = nullptr;
    const char* uuid = nullptr;
    const char* plugin = nullptr;
    time_t not_after = 1893456000;      // 2030
    bool ca = false;
};

// Turns a slash-separated subject into an X509_NAME that the caller frees. For "/CN=alice/OU=dom"
// the first pass finds '=' at 3 and '/' at 9, giving tag "CN" and the 5 characters "alice"; the
// next pass starts at 10. Every part needs an '=', and a value cannot contain '/', since there is
// no escaping.
X509_NAME* name_of(const std::string& subject)
{
    X509_NAME* n = X509_NAME_new();
    size_t pos = 1;
    while (pos < subject.size()) {
        size_t eq = subject.find('=', pos);
        size_t next = subject.find('/', eq);
        std::string tag = subject.substr(pos, eq - pos);
        std::string value = subject.substr(eq + 1, next == std::string::npos ? std::string::npos : next - eq - 1);
        // Length -1 makes OpenSSL measure the string. Location -1 with set 0 appends a separate
        // component, so the name keeps the order of the text, which the issued_to and issued_by
        // checks depend on.
        X509_NAME_add_entry_by_txt(n, tag.c_str(), MBSTRING_UTF8,
                                   reinterpret_cast<const unsigned char*>(value.c_str()), -1, -1, 0);
        if (next == std::string::npos)
            break;
        pos = next + 1;
    }
    return n;
}

class CredentialInspect : public ::testing::Test {
protected:
    void SetUp() override
    {
        // These calls come before the first certificate is made, since make() adds the private
        // extensions by their NID.
        sslutl_get_at_data_index(0);
        register_OIDs();
        handle = ssltest::open_handle(tmp.path() + "/client");
        ASSERT_TRUE(handle);
        proto = get_at_protocol();
        ca_key = EVP_RSA_gen(2048);
        // No issuer and its own key as signer make this root self-signed. It is the first
        // certificate of each test and takes serial 2.
        ca = make(ca_key, Spec{"/CN=root/OU=root@ca.test/O=tul", "root", nullptr, nullptr, nullptr, nullptr,
                               4070908800, true},
                  nullptr, ca_key);
        // Puts the root into the client's store, against which the web credential checks judge a
        // chain.
        ssltest::trust(handle, ca);
        // All leaves share this one key, so they differ by subject, extensions, serial and issuer,
        // not by key.
        key = EVP_RSA_gen(2048);
    }
    void TearDown() override
    {
        X509_free(ca);
        EVP_PKEY_free(ca_key);
        EVP_PKEY_free(key);
        proto->ops->protocol_finalize(proto);
        ssltest::close_handle(handle);
        // Refused inputs can leave entries in OpenSSL's per-thread error queue; clearing it keeps
        // them out of the next test.
        ERR_clear_error();
    }

    // Builds and signs one certificate, which the caller frees. A null issuer gives a self-signed
    // certificate; otherwise signer must be the issuer's private key, or the signature will not
    // verify against it. The key k contributes just its public half.
    X509* make(EVP_PKEY* k, const Spec& s, X509* issuer, EVP_PKEY* signer)
    {
        X509* x = X509_new();
        // The encoded value counts from zero, so 2 means X.509 version 3, the version that permits
        // extensions.
        X509_set_version(x, 2);
        ASN1_INTEGER_set(X509_get_serialNumber(x), ++serial);
        X509_NAME* n = name_of(s.subject);
        X509_set_subject_name(x, n);
        X509_set_issuer_name(x, issuer ? X509_get_subject_name(issuer) : n);
        // Both setters copied the name, so it can be freed here, but not before the issuer line
        // has used it.
        X509_NAME_free(n);
        ASN1_TIME_set(X509_getm_notBefore(x), 946684800);
        // OpenSSL picks the encoding by date: UTCTime through 2049, GeneralizedTime from 2050. The
        // "after 2050" row depends on this.
        ASN1_TIME_set(X509_getm_notAfter(x), s.not_after);
        X509_set_pubkey(x, k);
        X509V3_CTX v3;
        X509V3_set_ctx(&v3, issuer ? issuer : x, x, nullptr, nullptr, 0);
        X509_EXTENSION* bc = X509V3_EXT_conf_nid(nullptr, &v3, NID_basic_constraints,
                                                 s.ca ? "critical,CA:true" : "critical,CA:false");
        X509_add_ext(x, bc, -1);
        // X509_add_ext stored its own copy, so this one still has to be freed.
        X509_EXTENSION_free(bc);
        // A null text adds nothing, which is how a Spec leaves an extension out. The length
        // excludes the terminating zero, so a reader cannot count on finding one in the extension.
        auto add = [x](int nid, const char* text) {
            if (text)
                add_at_extn_with_nid(x, nid, text, int(strlen(text)));
        };
        add(NID_ZELKAT_EXT, s.type);
        add(NID_ZELKAT_GROUPS, s.groups);
        add(NID_ZELKAT_GSSNAME, s.gss);
        add(NID_ZELKAT_UUID, s.uuid);
        add(NID_ZELKAT_AUTH_PLUGIN, s.plugin);
        // Signing comes last because the signature covers the names, dates, key and extensions; a
        // later change would invalidate it.
        X509_sign(x, signer, EVP_sha256());
        return x;
    }

    // A credential text: the leaf for the test key, then the CA.
    std::string credential(const Spec& s)
    {
        X509* leaf = make(key, s, ca, ca_key);
        // The order matters: the inspection calls describe the first certificate in the text, so
        // the leaf has to precede its issuer.
        std::string out = ssltest::pem(leaf) + ssltest::pem(ca);
        X509_free(leaf);
        return out;
    }

    zebtest::TempDir tmp{"inspect"};
    TestHandle* handle = nullptr;
    at_protocol_t* proto = nullptr;
    EVP_PKEY* ca_key = nullptr;
    EVP_PKEY* key = nullptr;
    X509* ca = nullptr;
    long serial = 1;
};

TEST_F(CredentialInspect, DetailsOfACredential)
{
    Spec s;
    s.groups = "a,b";
    std::string cred = credential(s);
    zelkat_credential_details_t* d = nullptr;
    // The call takes a writable char*, hence &cred[0] rather than c_str(). The null fourth
    // argument shows that the type output is optional.
    ASSERT_EQ(proto->ops->extract_info(handle, &cred[0], &d, nullptr, 0), 0);
    EXPECT_STREQ(d->userinfo->domain.domaintype, "unixpwd");
    EXPECT_STREQ(d->userinfo->domain.domainname, "dom");
    EXPECT_STREQ(d->userinfo->name, "alice");
    EXPECT_EQ(d->userinfo->passwd, nullptr);
    EXPECT_STREQ(d->utf8_issued_to, "/CN=alice/OU=dom/O=unixpwd");
    EXPECT_STREQ(d->utf8_issued_by, "/CN=root/OU=root@ca.test/O=tul");
    EXPECT_STREQ(d->utf8_friendly_name, " ");
    EXPECT_STREQ(d->serial_number, "0x03");   // the CA took 2
    EXPECT_STREQ(d->expiry_time, "Jan  1 00:00:00 2030 GMT");
    EXPECT_EQ(d->isRoot, 0);
    EXPECT_EQ(d->isTrusted, 0);
    EXPECT_EQ(d->is_web_credential, 0);
    EXPECT_EQ(d->can_proxy, 0);
    EXPECT_EQ(d->brokerinfo, nullptr);
    EXPECT_EQ(d->uuid_str, nullptr);
    X509* leaf = nullptr;
    // to_X509 takes the address of the text pointer, so it gets a separate variable that it may
    // change.
    char* text = &cred[0];
    ASSERT_EQ(to_X509(&text, &leaf), 0);
    unsigned char sha1[20];
    unsigned int n = 0;
    // The expected hash is computed independently here: SHA-1 over the DER form of the leaf, 20
    // bytes.
    X509_digest(leaf, EVP_sha1(), sha1, &n);
    X509_free(leaf);
    EXPECT_EQ(memcmp(d->hash, sha1, 20), 0);
    at_free(d);

    // The root itself.
    std::string root = ssltest::pem(ca);
    // This text holds a single certificate of type "root", and the strict flag value 0 still
    // accepts it.
    ASSERT_EQ(proto->ops->extract_info(handle, &root[0], &d, nullptr, 0), 0);
    EXPECT_EQ(d->isRoot, 1);
    at_free(d);
}

TEST_F(CredentialInspect, CertificateTable)
{
    struct Case {
        const char* name;
        Spec spec;
        // With 1 a certificate without a type extension is accepted; with 0 the same certificate
        // is refused with 0x6062.
        int flags;
        int status;
        std::vector<const char*> user;   // type, domain, name
        std::vector<const char*> groups; // "(null)" for a NULL entry
        const char* expiry;
    };
    Spec no_type;
    no_type.type = nullptr;
    Spec cn_only;
    // CN supplies the user name, OU the domain name and O the domain type. With just a CN, the two
    // missing parts read "unknown".
    cn_only.subject = "/CN=solo";
    Spec holes;
    // An empty piece before a comma counts as a NULL entry, but an empty piece at the end does
    // not: "a,,b" gives three entries, ",a" gives two and "a," gives one.
    holes.groups = "a,,b";
    Spec trailing;
    trailing.groups = "a,";
    Spec leading;
    leading.groups = ",a";
    Spec late;
    late.not_after = 2871763200;   // 2061: GeneralizedTime
    Spec web;
    web.type = "webcredential";
    Case cases[] = {
        {"no type, tolerant", no_type, 1, 0, {"unixpwd", "dom", "alice"}, {}, nullptr},
        {"no type, strict", no_type, 0, 0x6062, {}, {}, nullptr},
        {"CN only, tolerant", cn_only, 1, 0, {"unknown", "unknown", "solo"}, {}, nullptr},
        {"groups a,,b", holes, 0, 0, {"unixpwd", "dom", "alice"}, {"a", "(null)", "b"}, nullptr},
        {"groups a,", trailing, 0, 0, {"unixpwd", "dom", "alice"}, {"a"}, nullptr},
        {"groups ,a", leading, 0, 0, {"unixpwd", "dom", "alice"}, {"(null)", "a"}, nullptr},
        {"after 2050", late, 0, 0, {"unixpwd", "dom", "alice"}, {}, "Jan  1 00:00:00 2061 GMT"},
        {"web credential", web, 0, 0, {"unixpwd", "dom", "alice"}, {}, nullptr},
    };
    for (const Case& c : cases) {
        std::string cred = credential(c.spec);
        zelkat_credential_details_t* d = nullptr;
        Str type;
        EXPECT_EQ(proto->ops->extract_info(handle, &cred[0], &d, &type.s, c.flags), c.status) << c.name;
        if (c.status != 0) {
            EXPECT_EQ(d, nullptr) << c.name;
            // The refused row has an empty user list, so going on would index past its end as well
            // as use a null d.
            continue;
        }
        ASSERT_TRUE(d) << c.name;
        // A missing type extension comes back as an empty string, not as an error, when the flag
        // tolerates it.
        EXPECT_EQ(type.str(), c.spec.type ? c.spec.type : "") << c.name;
        EXPECT_STREQ(d->userinfo->domain.domaintype, c.user[0]) << c.name;
        EXPECT_STREQ(d->userinfo->domain.domainname, c.user[1]) << c.name;
        EXPECT_STREQ(d->userinfo->name, c.user[2]) << c.name;
        std::vector<std::string> got;
        // The count has to bound the loop: a NULL can stand in the middle of the array, so it does
        // not mark the end.
        for (int i = 0; i < d->ngroups; ++i)
            got.push_back(d->groups[i] ? d->groups[i] : "(null)");
        EXPECT_EQ(got, std::vector<std::string>(c.groups.begin(), c.groups.end())) << c.name;
        // Without a groups extension the array pointer itself is NULL, rather than pointing to an
        // empty array.
        if (c.groups.empty()) {
            EXPECT_EQ(d->groups, nullptr) << c.name;
        }
        if (c.expiry) {
            EXPECT_STREQ(d->expiry_time, c.expiry) << c.name;
        }
        EXPECT_EQ(d->is_web_credential, c.spec.type && strcmp(c.spec.type, "webcredential") == 0) << c.name;
        at_free(d);
    }
}

TEST_F(CredentialInspect, PrivateNamesOfTheFirstCertificate)
{
    Spec s;
    s.gss = "alice@EXAMPLE";
    s.uuid = "3c1f6a52-8e0b-4d5e-9a71-2b4f0c9d7e13";
    s.plugin = "pam";
    std::string cred = credential(s);
    char* exported = nullptr;
    ASSERT_EQ(proto->ops->get_exported_name(handle, &cred[0], &exported), 0);
    EXPECT_STREQ(exported, "alice@EXAMPLE");
    at_free(exported);
    Str uuid, plugin;
    EXPECT_EQ(proto->ops->extract_uuid_info(handle, &cred[0], &uuid.s), 0);
    EXPECT_EQ(uuid.str(), s.uuid);
    EXPECT_EQ(proto->ops->extract_auth_plugin_name(handle, cred.c_str(), &plugin.s), 0);
    EXPECT_EQ(plugin.str(), "pam");

    // Only the first certificate counts; without the extensions: 0x6025.
    std::string bare = credential(Spec{}) + cred;
    // The text holds a plain leaf, the root, then the leaf with the extensions, so a search that
    // went past the first certificate would succeed. The output still holds the earlier UUID on
    // entry and must read empty after the failure.
    EXPECT_EQ(proto->ops->extract_uuid_info(handle, &bare[0], &uuid.s), 0x6025);
    EXPECT_EQ(uuid.str(), "");
    EXPECT_EQ(proto->ops->extract_auth_plugin_name(handle, bare.c_str(), &plugin.s), 0x6025);
    // exported still holds the address freed above, so the failing call has to write NULL itself
    // for the next check to pass.
    EXPECT_EQ(proto->ops->get_exported_name(handle, &bare[0], &exported), 0x6025);
    EXPECT_EQ(exported, nullptr);
}

TEST_F(CredentialInspect, TextsWithoutCertificates)
{
    // A well-formed PEM block of another kind followed by loose text: neither counts as a
    // certificate, and even the tolerant flag gives 0x6002.
    std::string none = "-----BEGIN PUBLIC KEY-----\nAAAA\n-----END PUBLIC KEY-----\nplain text\n";
    zelkat_credential_details_t* d = nullptr;
    EXPECT_EQ(proto->ops->extract_info(handle, &none[0], &d, nullptr, 1), 0x6002);
    EXPECT_EQ(d, nullptr);
    Str uuid;
    EXPECT_EQ(proto->ops->extract_uuid_info(handle, &none[0], &uuid.s), 0x6002);
    // A verifier of type "credential" would be refused with 0x6034 on its own, so getting 0x6002
    // shows that the missing web certificate is reported first.
    std::string verifier = credential(Spec{});
    EXPECT_EQ(proto->ops->web_credential_verify(handle, &none[0], &verifier[0]), 0x6002);
    EXPECT_EQ(proto->ops->extract_info(handle, nullptr, &d, nullptr, 1), 0x6002);
}

TEST_F(CredentialInspect, WebCredentialAgainstVerifiers)
{
    Spec web_spec;
    web_spec.type = "webcredential";
    std::string web = credential(web_spec);
    // The verifier needs the right to proxy. Being allowed to accept proxies is not enough:
    // "canacceptproxy" alone fails like an ordinary credential, while the combined type passes.
    struct Case {
        const char* verifier_type;
        int status;
    } cases[] = {
        {"canproxy", 0},
        {"canandacceptproxy", 0},
        {"canacceptproxy", 0x6034},
        {"credential", 0x6034},
    };
    for (const Case& c : cases) {
        Spec v;
        v.subject = "/CN=websrv/OU=dom/O=unixpwd";
        v.type = c.verifier_type;
        std::string verifier = credential(v);
        EXPECT_EQ(proto->ops->web_credential_verify(handle, &web[0], &verifier[0]), c.status) << c.verifier_type;
    }
    Spec proxy;
    proxy.type = "canproxy";
    std::string verifier = credential(proxy);
    // A regular credential passes only where the profile allows it.
    std::string regular = credential(Spec{});
    EXPECT_EQ(proto->ops->web_credential_verify(handle, &regular[0], &verifier[0]), 0x6033);
    int one = 1;
    // The same two texts are checked before and after this call, so the setting alone turns 0x6033
    // into 0. It stays on for the rest of the test.
    ASSERT_EQ(credmgr_set_value(&handle->cm, "AllowVerifyRegularCredentials", &one, nullptr), 0);
    EXPECT_EQ(proto->ops->web_credential_verify(handle, &regular[0], &verifier[0]), 0);
    // A web credential of another issuer is not trusted.
    EVP_PKEY* other_key = EVP_RSA_gen(2048);
    // This second root is built like the fixture's, but it is not added to the client's store.
    X509* other = make(other_key, Spec{"/CN=other/OU=root@x/O=tul", "root", nullptr, nullptr, nullptr, nullptr,
                                       4070908800, true},
                       nullptr, other_key);
    // Subject, type and key match the accepted web credential; the issuer is the difference that
    // counts.
    X509* foreign = make(key, web_spec, other, other_key);
    std::string foreign_cred = ssltest::pem(foreign) + ssltest::pem(other);
    // The text brings its own root along, which must not be enough to complete the chain. The
    // setting switched on above does not loosen this check either.
    EXPECT_EQ(proto->ops->web_credential_verify(handle, &foreign_cred[0], &verifier[0]), 0x6033);
    X509_free(foreign);
    X509_free(other);
    EVP_PKEY_free(other_key);
}

} // namespace
