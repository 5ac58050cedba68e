// The certificate toolkit: private extensions, certificate types, field
// readers, conversions and make_cert, checked with OpenSSL's own tools too.
#include <gtest/gtest.h>

#include "CredTestPki.h"
#include "credmgr_status.h"

using namespace credtest;

namespace {

// Pins the library clock to kNow for each test and takes the pin off afterwards, since the setting
// is not tied to the fixture object and would reach later tests.
class CertTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(register_OIDs(), 0);
        at_cert_set_clock(fixedClock);
    }
    void TearDown() override
    {
        at_cert_set_clock(nullptr);
        ERR_clear_error();
    }

    zelkat_userinfo_t user(const char* type, const char* domain, const char* name)
    {
        return zelkat_userinfo_t{{const_cast<char*>(type), const_cast<char*>(domain)}, const_cast<char*>(name),
                                 nullptr};
    }

    // A self-signed certificate made by make_cert.
    Cert make(int type, long validity, const char* groups = nullptr, const char* gss = nullptr,
              const char* uuid = nullptr, X509* signer = nullptr, const char* name = "alice")
    {
        zelkat_userinfo_t u = user("unixpwd", "dom.example", name);
        Str g(groups), s(gss), id(uuid);
        X509* out = nullptr;
        // Self-issued without a signer, as the local-host credential is made.
        X509_NAME* self = nullptr;
        create_X509_name(&u, &self);
        // make_cert is handed a reference of its own for the subject key and another for the
        // signing key, which is why both are released from their Key. Without a signer the
        // subject's own name goes in as the issuer; with one the issuer is taken from the signer
        // and self is left out.
        EXPECT_EQ(make_cert(&u, type, validity, &g.s, &s.s, &id.s, newRef(sharedKey()).release(), nullptr, signer,
                            nullptr, signer ? nullptr : self, nullptr, newRef(sharedKey()).release(), &out),
                  0);
        X509_NAME_free(self);
        return Cert(out);
    }
};

std::vector<std::string> extensionOids(X509* x)
{
    std::vector<std::string> out;
    for (int i = 0; i < X509_get_ext_count(x); ++i) {
        char buf[64];
        // The last argument asks for dotted numbers instead of names, so the lists compared below
        // do not depend on what register_OIDs called the private extensions.
        OBJ_obj2txt(buf, sizeof buf, X509_EXTENSION_get_object(X509_get_ext(x, i)), 1);
        out.push_back(buf);
    }
    return out;
}

std::string rawExtension(X509* x, const char* oid)
{
    ASN1_OBJECT* o = OBJ_txt2obj(oid, 1);
    int pos = X509_get_ext_by_OBJ(x, o, -1);
    ASN1_OBJECT_free(o);
    if (pos < 0)
        return "<absent>";
    const ASN1_OCTET_STRING* d = X509_EXTENSION_get_data(X509_get_ext(x, pos));
    return std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(d)), size_t(ASN1_STRING_length(d)));
}

void writeFile(const std::string& path, const std::string& text)
{
    ASSERT_TRUE(zebtest::writeFile(path, text));
}

} // namespace

TEST_F(CertTest, MakeCertWritesTheExtensionsInOrderAsPlainText)
{
    Cert x = make(AT_CERT_CREDENTIAL, 3600, "staff,wheel", "gss-name", "1b4e28ba-2fa1-11d2-883f-0016d3cca427");
    ASSERT_TRUE(x);
    std::vector<std::string> want = {"2.5.29.19", "1.2.3.5", "1.2.3.6", "1.2.3.4", "1.2.3.7", "1.2.3.8"};
    EXPECT_EQ(extensionOids(x.get()), want);
    // The extension value is the ASCII text itself, no inner DER.
    EXPECT_EQ(rawExtension(x.get(), "1.2.3.5"), "credential");
    EXPECT_EQ(rawExtension(x.get(), "1.2.3.6"), "00000017");
    EXPECT_EQ(rawExtension(x.get(), "1.2.3.4"), "staff,wheel");
    EXPECT_EQ(rawExtension(x.get(), "1.2.3.7"), "gss-name");
    EXPECT_EQ(rawExtension(x.get(), "1.2.3.8"), "1b4e28ba-2fa1-11d2-883f-0016d3cca427");
    // X509_get_ext_d2i reports the critical flag through crit and returns the decoded extension,
    // which is freed at once because only the flag matters here. An absent extension would leave
    // -1.
    int crit = -1;
    BASIC_CONSTRAINTS_free(
        static_cast<BASIC_CONSTRAINTS*>(X509_get_ext_d2i(x.get(), NID_basic_constraints, &crit, nullptr)));
    EXPECT_EQ(crit, 1);
    // Starts at 1 to pass over basic constraints, the one extension that must be critical.
    for (int i = 1; i < X509_get_ext_count(x.get()); ++i)
        EXPECT_EQ(X509_EXTENSION_get_critical(X509_get_ext(x.get(), i)), 0);

    Str t, g, s, u;
    EXPECT_EQ(get_cert_type(x.get(), &t.s), 0);
    EXPECT_EQ(t.str(), "credential");
    EXPECT_EQ(get_groups(x.get(), &g.s), 0);
    EXPECT_EQ(g.str(), "staff,wheel");
    EXPECT_EQ(get_gss_name(x.get(), &s.s), 0);
    EXPECT_EQ(get_uuid_name(x.get(), &u.s), 0);
    Str p;
    EXPECT_EQ(get_auth_plugin_name(x.get(), &p.s), CM_E_CERT);
    EXPECT_EQ(p.s.data, nullptr);

    Str subject;
    EXPECT_EQ(get_subject_name(x.get(), &subject.s), 0);
    EXPECT_EQ(subject.str(), "/CN=alice/OU=dom.example/O=unixpwd");
    EXPECT_EQ(X509_get_signature_nid(x.get()), NID_sha256WithRSAEncryption);
    const ASN1_INTEGER* serial = X509_get0_serialNumber(x.get());
    // OpenSSL gives a negative number the type V_ASN1_NEG_INTEGER, so the plain type shows that
    // the serial is not negative.
    EXPECT_EQ(ASN1_STRING_type(serial), V_ASN1_INTEGER);   // positive
}

TEST_F(CertTest, OpenSslShowsThePrivateExtensionsAndVerifiesTheIssuedCertificate)
{
    zebtest::TempDir dir("credcert");
    Cert root = make(AT_CERT_ROOT, 400 * kDay, nullptr, nullptr, nullptr, nullptr, "root");
    ASSERT_TRUE(root);
    // A credential issued by the root, signed with the same test key. The
    // root has no key identifier of its own, so the authority key
    // identifier cannot be made and is left out.
    Cert leaf = make(AT_CERT_CREDENTIAL, 2 * kDay, "g1", nullptr, nullptr, root.get());
    ASSERT_TRUE(leaf);
    EXPECT_EQ(extensionOids(leaf.get()),
              (std::vector<std::string>{"2.5.29.19", "1.2.3.5", "1.2.3.6", "1.2.3.4", "2.5.29.14"}));
    // Issued by a certificate that has one, both identifiers follow.
    Cert broker = make(AT_CERT_BROKER, 300 * kDay, nullptr, nullptr, nullptr, root.get(), "broker");
    Cert issued = make(AT_CERT_CREDENTIAL, kDay, nullptr, nullptr, nullptr, broker.get(), "carol");
    EXPECT_EQ(extensionOids(issued.get()),
              (std::vector<std::string>{"2.5.29.19", "1.2.3.5", "1.2.3.6", "2.5.29.14", "2.5.29.35"}));
    writeFile(dir.file("root.pem"), pemOf(root.get()));
    writeFile(dir.file("leaf.pem"), pemOf(leaf.get()));
    std::string text;
    ASSERT_EQ(zebtest::runProgram({"openssl", "x509", "-in", dir.file("leaf.pem"), "-noout", "-text"}, &text), 0);
    EXPECT_NE(text.find("1.2.3.5:"), std::string::npos) << text;
    EXPECT_NE(text.find("credential"), std::string::npos) << text;
    EXPECT_NE(text.find("00000017"), std::string::npos) << text;
    EXPECT_NE(text.find("CA:FALSE"), std::string::npos) << text;
    EXPECT_NE(text.find("Issuer: CN = root, OU = dom.example, O = unixpwd"), std::string::npos) << text;
    // The library's clock stands at kNow; verify at that time.
    std::string out;
    // The openssl program is a separate process that the pinned clock does not reach, so the time
    // has to be passed to it; otherwise the certificates could be judged as not yet valid.
    EXPECT_EQ(zebtest::runProgram({"openssl", "verify", "-attime", std::to_string(kNow), "-CAfile",
                                   dir.file("root.pem"), dir.file("leaf.pem")},
                                  &out),
              0)
        << out;
}

TEST_F(CertTest, MakeCertValidityFollowsTheClockAndTheSigner)
{
    Cert plain = make(AT_CERT_LOCALBROKER, 252288000);
    ASSERT_TRUE(plain);
    // Validity starts 4500 seconds, 75 minutes, before the clock and ends the full requested time
    // after the clock, not after the start: 252288000 seconds are 2920 days.
    time_t nb = kNow - 4500, na = kNow + 252288000;
    EXPECT_EQ(ASN1_TIME_cmp_time_t(X509_get0_notBefore(plain.get()), nb), 0);
    EXPECT_EQ(ASN1_TIME_cmp_time_t(X509_get0_notAfter(plain.get()), na), 0);

    // A signer that expires in one hour bounds a one-day credential.
    CertSpec s{"signer", "d", "tul"};
    s.ca = true;
    // Both ends of the signer lie inside what the leaf would get alone. The start moves from kNow
    // - 4500 to kNow - 60 and the end from kNow + 86400 to kNow + 3600.
    s.not_before = kNow - 60;
    s.not_after = kNow + 3600;
    Cert signer = makeCert(s);
    Cert leaf = make(AT_CERT_CREDENTIAL, kDay, nullptr, nullptr, nullptr, signer.get());
    ASSERT_TRUE(leaf);
    EXPECT_EQ(ASN1_TIME_compare(X509_get0_notAfter(leaf.get()), X509_get0_notAfter(signer.get())), 0);
    EXPECT_EQ(ASN1_TIME_compare(X509_get0_notBefore(leaf.get()), X509_get0_notBefore(signer.get())), 0);

    // An expired signer is refused.
    s.not_after = kNow - 1;
    Cert old = makeCert(s);
    zelkat_userinfo_t u = user("unixpwd", "d", "bob");
    X509* out = reinterpret_cast<X509*>(1);
    EXPECT_EQ(make_cert(&u, AT_CERT_CREDENTIAL, kDay, nullptr, nullptr, nullptr, newRef(sharedKey()).release(),
                        nullptr, old.get(), nullptr, nullptr, nullptr, newRef(sharedKey()).release(), &out),
              CM_E_SIGNER_EXPIRED);
    EXPECT_EQ(out, nullptr);
}

TEST_F(CertTest, MakeCertRefusesBadInput)
{
    zelkat_userinfo_t u = user("unixpwd", "d", "bob");
    X509* out = nullptr;
    // Given as a common name for the issuer, so the calls below fail for the type or the missing
    // key and not for want of an issuer. The first call leaves it out.
    Str cn("Root");
    // No issuer at all.
    EXPECT_EQ(make_cert(&u, 4, kDay, nullptr, nullptr, nullptr, newRef(sharedKey()).release(), nullptr, nullptr,
                        nullptr, nullptr, nullptr, newRef(sharedKey()).release(), &out),
              ZELKAT_ERR_INVALIDARG);
    // Unknown type.
    EXPECT_EQ(make_cert(&u, 9, kDay, nullptr, nullptr, nullptr, newRef(sharedKey()).release(), nullptr, nullptr,
                        nullptr, nullptr, &cn.s, newRef(sharedKey()).release(), &out),
              CM_E_NOT_FOUND);
    // No signing key.
    EXPECT_EQ(make_cert(&u, 4, kDay, nullptr, nullptr, nullptr, newRef(sharedKey()).release(), nullptr, nullptr,
                        nullptr, nullptr, &cn.s, nullptr, &out),
              ZELKAT_ERR_INVALIDARG);
    // Issuer from a common name alone; public key from PEM text instead of
    // a key object.
    Str pub;
    {
        BIO* b = BIO_new(BIO_s_mem());
        PEM_write_bio_PUBKEY(b, sharedKey());
        char* d = nullptr;
        long n = BIO_get_mem_data(b, &d);
        // Copied with its length before the BIO is freed, because d points into the BIO and has no
        // ending NUL of its own.
        at_strninit(&pub.s, d, size_t(n));
        BIO_free(b);
    }
    // The subject key argument is null here and the PEM text takes its place; the signing key is
    // still an object.
    EXPECT_EQ(make_cert(&u, 4, kDay, nullptr, nullptr, nullptr, nullptr, &pub.s, nullptr, nullptr, nullptr, &cn.s,
                        newRef(sharedKey()).release(), &out),
              0);
    Cert made(out);
    EXPECT_EQ(EVP_PKEY_eq(X509_get0_pubkey(made.get()), sharedKey()), 1);
    Str issuer;
    get_issuer_name(made.get(), &issuer.s);
    EXPECT_EQ(issuer.str(), "/CN=Root");
}

TEST_F(CertTest, TypePredicates)
{
    // The expected answer of each predicate for one type. AT_CERT_CANANDACCEPTPROXY satisfies both
    // proxy predicates, and a plain credential satisfies none of the four.
    struct Row {
        int type;
        bool broker, web, proxy, accept;
    } rows[] = {
        {AT_CERT_BROKER, true, false, false, false},      {AT_CERT_WEBCREDENTIAL, false, true, false, false},
        {AT_CERT_CANPROXY, false, false, true, false},    {AT_CERT_CANACCEPTPROXY, false, false, false, true},
        {AT_CERT_CANANDACCEPTPROXY, false, false, true, true}, {AT_CERT_CREDENTIAL, false, false, false, false},
    };
    for (const Row& r : rows) {
        Cert x = make(r.type, kDay);
        EXPECT_EQ(is_auth_broker(x.get()), r.broker) << r.type;
        EXPECT_EQ(is_web_credential(x.get()), r.web) << r.type;
        EXPECT_EQ(is_can_proxy(x.get()), r.proxy) << r.type;
        EXPECT_EQ(is_can_accept_proxy(x.get()), r.accept) << r.type;
    }
    // The type text is compared without regard to case, the CA flag exactly.
    for (bool ca : {true, false}) {
        CertSpec s{"b", "d", "tul"};
        s.ca = ca;
        Cert x = makeCert(s);
        // makeCert writes no type, so the text is added here; the length 6 leaves out the NUL.
        // With the CA flag off the same text no longer makes a broker.
        ASSERT_EQ(add_at_extn_with_nid(x.get(), NID_ZELKAT_EXT, "BROKER", 6), 0);
        EXPECT_EQ(is_auth_broker(x.get()), ca ? 1 : 0);
        // Self-issued CA: a root broker whatever its type text.
        EXPECT_EQ(is_rb_auth_broker(x.get()), ca ? 1 : 0);
    }
}

TEST_F(CertTest, PrincipalDetailsTable)
{
    // Flags 0 reads strictly and 1 leniently. A slash only separates when a field tag follows, so
    // "/CN=a/b/OU=d/O=unixpwd" names "a/b". Without O the strict reading fails, while the lenient
    // one returns an empty type; "/cn=" is not taken for "/CN="; an extra C field is stepped over
    // and does not become part of the principal.
    struct Row {
        const char* subject;
        int flags;
        int rc;
        const char *type, *domain, *principal;
    } rows[] = {
        {"/CN=a/b/OU=d/O=unixpwd", 0, 0, "unixpwd", "d", "a/b"},
        {"/CN=a/OU=d", 0, CM_E_CERT_FIELD, "", "", ""},
        {"/CN=a/OU=d", 1, 0, "", "d", "a"},
        {"/CN=a/O=t", 0, 0, "t", "", "a"},
        {"/cn=a/O=t", 0, CM_E_CERT_FIELD, "", "", ""},
        {"/CN=a/C=US/O=t", 1, 0, "t", "", "a"},
        {"/CN=a/OU=x@h/O=tul", 0, 0, "tul", "x@h", "a"},
        {"no tags at all", 0, CM_E_CERT_FIELD, "", "", ""},
    };
    for (const Row& r : rows) {
        Str t, d, p;
        EXPECT_EQ(get_prpl_details(r.subject, &t.s, &d.s, &p.s, r.flags), r.rc) << r.subject;
        EXPECT_EQ(t.str(), r.type) << r.subject;
        EXPECT_EQ(d.str(), r.domain) << r.subject;
        EXPECT_EQ(p.str(), r.principal) << r.subject;
    }
}

TEST_F(CertTest, SerialExpiryAndFingerprint)
{
    // The text is hexadecimal in whole bytes, and a zero byte goes in front when the top bit is
    // set: 128 is 80 in hexadecimal and reads "0x0080", 65535 reads "0x00ffff", while 1 needs only
    // "0x01".
    for (auto [serial, text] : {std::pair<long, const char*>{0, "0x00"}, {128, "0x0080"}, {1, "0x01"},
                                {65535, "0x00ffff"}}) {
        CertSpec s{"s", "d", "o"};
        s.serial = serial;
        Cert x = makeCert(s);
        Str out;
        EXPECT_EQ(get_serial_number(x.get(), &out.s), 0);
        EXPECT_EQ(out.str(), text);
    }
    CertSpec s{"s", "d", "o"};
    s.not_after = 1893456000 + 3 * 3600 + 4 * 60 + 5;   // 2030-01-01 03:04:05
    Cert x = makeCert(s);
    Str when;
    EXPECT_EQ(get_expiry_time(x.get(), &when.s), 0);
    EXPECT_EQ(when.str(), "Jan  1 03:04:05 2030 GMT");
    unsigned char fp[20];
    unsigned char want[20];
    unsigned len = 0;
    X509_digest(x.get(), EVP_sha1(), want, &len);
    EXPECT_EQ(get_hash(x.get(), fp), 0);
    EXPECT_EQ(memcmp(fp, want, 20), 0);
    EXPECT_EQ(get_hash(x.get(), nullptr), ZELKAT_ERR_INVALIDARG);
}

TEST_F(CertTest, ExpiryWithTolerance)
{
    CertSpec s{"s", "d", "o"};
    s.not_after = kNow - 300;
    Cert five = makeCert(s);
    s.not_after = kNow - 900;
    Cert fifteen = makeCert(s);
    // The end date may lie up to the tolerance in the past: 300 seconds are within 600, 900 are
    // not, and with tolerance 0 the same 300 already count as expired.
    EXPECT_EQ(has_expired(five.get(), 600), 0);
    EXPECT_EQ(has_expired(fifteen.get(), 600), 1);
    EXPECT_EQ(has_expired(five.get(), 0), 1);
    s.not_after = kNow + 1;
    Cert valid = makeCert(s);
    EXPECT_EQ(has_expired(valid.get(), 0), 0);
    // GeneralizedTime (after 2049) compares by its real value.
    s.not_after = 2556144000;   // 2051-01-01
    Cert gen = makeCert(s);
    EXPECT_EQ(ASN1_STRING_type(X509_get0_notAfter(gen.get())), V_ASN1_GENERALIZEDTIME);
    EXPECT_EQ(has_expired(gen.get(), 0), 0);
}

TEST_F(CertTest, NamesFromUserRecords)
{
    // For "nt" the name and domain are turned to upper case but the type is not. For "unixpwd" the
    // case is kept and a missing domain is written as "__BrokerLocalHostAuth__", so the OU is
    // present either way.
    zelkat_userinfo_t nt = user("nt", "corp", "alice");
    zelkat_userinfo_t ux = user("unixpwd", nullptr, "alice");
    X509_NAME* n = nullptr;
    ASSERT_EQ(create_X509_name(&nt, &n), 0);
    Str s;
    get_str_X509_NAME(n, &s.s);
    EXPECT_EQ(s.str(), "/CN=ALICE/OU=CORP/O=nt");
    X509_NAME_free(n);
    ASSERT_EQ(create_X509_name(&ux, &n), 0);
    get_str_X509_NAME(n, &s.s);
    EXPECT_EQ(s.str(), "/CN=alice/OU=__BrokerLocalHostAuth__/O=unixpwd");
    X509_NAME_free(n);
    zelkat_userinfo_t noname = user("unixpwd", "d", nullptr);
    EXPECT_EQ(create_X509_name(&noname, &n), ZELKAT_ERR_INVALIDARG);
    // n held the name freed above; the refused call has to clear it, or a later free would release
    // it twice.
    EXPECT_EQ(n, nullptr);
}

// Names are read from the entries' own values: the one-line name writes
// each value as it is (no escapes, no "," turned into "/"), and the
// principal details never take a character of a value for a separator.
TEST_F(CertTest, NamesKeepTheirValuesAsWritten)
{
    // Values with characters that mean something in a written name: quotes, commas, plus, slash,
    // equals, backslash, semicolon and UTF-8 text. The OU "OU=x/y" even looks like a tag of its
    // own.
    struct Case {
        std::string cn, ou, o;
    } cases[] = {
        {"al\"ice", "dom", "unixpwd"},
        {"smith, john", "d,x", "ldap"},
        {"a+b", "d+x", "unixpwd"},
        {"a/b=c", "OU=x/y", "unixpwd"},
        {"J\xc3\xbcrgen \xc3\x85ngstr\xc3\xb6m", "\xe6\x9d\xb1\xe4\xba\xac", "unixpwd"},
        {"back\\slash", "semi;colon", "tul"},
    };
    for (const Case& c : cases) {
        X509_NAME* n = subjectOf(c.cn, c.ou, c.o);
        Str line, type, domain, name;
        ASSERT_EQ(get_str_X509_NAME(n, &line.s), 0);
        EXPECT_EQ(line.str(), "/CN=" + c.cn + "/OU=" + c.ou + "/O=" + c.o);
        for (int flags : {0, 1}) {
            ASSERT_EQ(get_prpl_details_X509(n, &type.s, &domain.s, &name.s, flags), 0) << c.cn;
            EXPECT_EQ(name.str(), c.cn);
            EXPECT_EQ(domain.str(), c.ou);
            EXPECT_EQ(type.str(), c.o);
        }
        X509_NAME_free(n);
    }
}

TEST_F(CertTest, NamesOfOtherStringTypesAndShapes)
{
    // A BMPString value reads as UTF-8 text.
    X509_NAME* n = X509_NAME_new();
    // BMPString holds two bytes per character, high byte first: 00 4A is J, 00 FC is u with
    // diaeresis, 00 72 is r. In UTF-8 the middle one becomes C3 BC.
    const unsigned char bmp[] = {0x00, 'J', 0x00, 0xfc, 0x00, 'r'};
    ASSERT_EQ(X509_NAME_add_entry_by_NID(n, NID_commonName, V_ASN1_BMPSTRING, bmp, sizeof bmp, -1, 0), 1);
    X509_NAME_add_entry_by_txt(n, "O", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>("tul"), -1, -1, 0);
    Str line, type, domain, name;
    ASSERT_EQ(get_str_X509_NAME(n, &line.s), 0);
    EXPECT_EQ(line.str(), "/CN=J\xc3\xbcr/O=tul");
    ASSERT_EQ(get_prpl_details_X509(n, &type.s, &domain.s, &name.s, 0), 0);
    EXPECT_EQ(name.str(), "J\xc3\xbcr");
    EXPECT_EQ(domain.s.data, nullptr) << "no OU: the domain name stays unset";
    X509_NAME_free(n);

    // A multi-valued part joins its entries with "+"; an unknown field is
    // refused unless the reading is lenient.
    n = subjectOf("alice", "dom", "unixpwd");
    // The last argument, -1, puts the entry into the same part as the one before it, so UID joins
    // O with a plus sign; the 0 used elsewhere starts a new part.
    X509_NAME_add_entry_by_txt(n, "UID", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>("501"), -1, -1, -1);
    ASSERT_EQ(get_str_X509_NAME(n, &line.s), 0);
    EXPECT_EQ(line.str(), "/CN=alice/OU=dom/O=unixpwd+UID=501");
    EXPECT_EQ(get_prpl_details_X509(n, &type.s, &domain.s, &name.s, 0), CM_E_CERT_FIELD);
    // name held text from the reading above, so null here shows that a refusal clears the output
    // instead of leaving the previous name.
    EXPECT_EQ(name.s.data, nullptr);
    ASSERT_EQ(get_prpl_details_X509(n, &type.s, &domain.s, &name.s, 1), 0);
    EXPECT_EQ(name.str(), "alice");
    X509_NAME_free(n);

    // A value holding a NUL names no one; the one-line name dumps it.
    n = X509_NAME_new();
    // As a C string this would end after "alice" and pass for that user, so both readings refuse
    // it. The one-line name writes the whole encoding in hexadecimal: 0C for UTF8String, 07 for
    // the length, then the seven bytes with the 00 among them.
    const unsigned char nul[] = {'a', 'l', 'i', 'c', 'e', 0, 'x'};
    ASSERT_EQ(X509_NAME_add_entry_by_NID(n, NID_commonName, V_ASN1_UTF8STRING, nul, sizeof nul, -1, 0), 1);
    X509_NAME_add_entry_by_txt(n, "O", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>("tul"), -1, -1, 0);
    ASSERT_EQ(get_str_X509_NAME(n, &line.s), 0);
    EXPECT_EQ(line.str(), "/CN=#0C07616C6963650078/O=tul");
    for (int flags : {0, 1})
        EXPECT_EQ(get_prpl_details_X509(n, &type.s, &domain.s, &name.s, flags), CM_E_CERT_FIELD) << flags;
    X509_NAME_free(n);

    // Control characters are escaped in the one-line name alone.
    n = subjectOf("a\nb\x7f", "dom", "unixpwd");
    ASSERT_EQ(get_str_X509_NAME(n, &line.s), 0);
    EXPECT_EQ(line.str(), "/CN=a\\0Ab\\7F/OU=dom/O=unixpwd");
    ASSERT_EQ(get_prpl_details_X509(n, &type.s, &domain.s, &name.s, 0), 0);
    EXPECT_EQ(name.str(), "a\nb\x7f");
    X509_NAME_free(n);

    // Missing parts: strict reading wants a CN and an O.
    n = subjectOf("", "dom", "unixpwd");
    EXPECT_EQ(get_prpl_details_X509(n, &type.s, &domain.s, &name.s, 0), CM_E_CERT_FIELD);
    ASSERT_EQ(get_prpl_details_X509(n, &type.s, &domain.s, &name.s, 1), 0);
    EXPECT_EQ(domain.str(), "dom");
    X509_NAME_free(n);
    n = X509_NAME_new();
    ASSERT_EQ(get_str_X509_NAME(n, &line.s), 0);
    EXPECT_EQ(line.str(), "/");
    X509_NAME_free(n);
}

// Recently read certificates are reused, but only for identical bytes: a
// certificate differing in its validity alone is read as itself, and a
// chain read again outlives the one freed before it.
TEST_F(CertTest, ChainsReadAgainGiveExactlyTheirOwnCertificates)
{
    CertSpec s{"ca", "d", "o"};
    s.ca = true;
    Cert first = makeCert(s);
    s.not_after += kDay;   // same name, serial and key
    Cert second = makeCert(s);
    const std::string a = pemOf(first.get()), b = pemOf(second.get());
    ASSERT_NE(a, b);
    // The second round reads texts already read once, so it can be served from remembered
    // certificates, and both rounds must give the same.
    for (int round = 0; round < 2; ++round) {
        STACK_OF(X509)* one = nullptr;
        STACK_OF(X509)* two = nullptr;
        ASSERT_EQ(to_STACK_OF_X509((a + b).c_str(), &one), 0);
        ASSERT_EQ(to_STACK_OF_X509((b + a).c_str(), &two), 0);
        ASSERT_EQ(sk_X509_num(one), 2);
        ASSERT_EQ(sk_X509_num(two), 2);
        // The first chain goes before the second is examined: had they shared certificates without
        // counting references, those in two would now be freed.
        sk_X509_pop_free(one, X509_free);
        EXPECT_EQ(X509_cmp(sk_X509_value(two, 0), second.get()), 0) << round;
        EXPECT_EQ(X509_cmp(sk_X509_value(two, 1), first.get()), 0) << round;
        EXPECT_EQ(ASN1_TIME_compare(X509_get0_notAfter(sk_X509_value(two, 0)), X509_get0_notAfter(second.get())), 0);
        EXPECT_EQ(pemOf(sk_X509_value(two, 1)), a);
        sk_X509_pop_free(two, X509_free);
    }
}

TEST_F(CertTest, CredentialConversionsRoundTrip)
{
    CertSpec s{"leaf", "d", "o"};
    Cert a = makeCert(s);
    s.cn = "ca";
    Cert b = makeCert(s);
    Chain chain(chainOf({a.get(), b.get()}));
    char* text = nullptr;
    ASSERT_EQ(to_zelkat_credential_t(chain.get(), &text, nullptr), 0);
    EXPECT_EQ(std::string(text), pemOf(a.get()) + pemOf(b.get()));
    X509* first = nullptr;
    EXPECT_EQ(to_X509(&text, &first), 0);
    EXPECT_EQ(X509_cmp(first, a.get()), 0);
    X509_free(first);
    STACK_OF(X509)* back = nullptr;
    EXPECT_EQ(to_STACK_OF_X509(text, &back), 0);
    ASSERT_EQ(sk_X509_num(back), 2);
    EXPECT_EQ(X509_cmp(sk_X509_value(back, 1), b.get()), 0);
    sk_X509_pop_free(back, X509_free);
    at_free(text);

    // Non-certificate blocks are skipped; no PEM object at all gives none.
    std::string mixed = "-----BEGIN JUNK-----\nAAAA\n-----END JUNK-----\n" + pemOf(b.get());
    EXPECT_EQ(to_STACK_OF_X509(mixed.c_str(), &back), 0);
    EXPECT_EQ(sk_X509_num(back), 1);
    sk_X509_pop_free(back, X509_free);
    // Text with no PEM block gives null, while PEM blocks without a certificate among them give an
    // empty stack; a caller that counts certificates has to handle both.
    EXPECT_EQ(to_STACK_OF_X509("plain text", &back), 0);
    EXPECT_EQ(back, nullptr);
    std::string junk_only = "-----BEGIN JUNK-----\nAAAA\n-----END JUNK-----\n";
    EXPECT_EQ(to_STACK_OF_X509(junk_only.c_str(), &back), 0);
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(sk_X509_num(back), 0);
    sk_X509_free(back);

    // An array of credentials: every text chained to the array.
    List list(sk_STACK_OF_X509_new_null());
    sk_STACK_OF_X509_push(list.get(), chainOf({a.get()}));
    sk_STACK_OF_X509_push(list.get(), chainOf({b.get(), a.get()}));
    zelkat_credential_t* creds = nullptr;
    int count = 0;
    ASSERT_EQ(to_zelkat_credential_ts(list.get(), &creds, &count), 0);
    EXPECT_EQ(count, 2);
    EXPECT_EQ(std::string(creds[1]), pemOf(b.get()) + pemOf(a.get()));
    EXPECT_EQ(cert_is_in_chain(list.get(), chain.get()), 1);
    at_free(creds);
}

// A chain just issued: the leaf holding exactly the key bytes sent is read
// without building its key yet keeps every byte, field and check; a leaf for
// another key is read in full, so the key check still sees the difference.
TEST_F(CertTest, IssuedChainReadsTheLeafOfTheKeySentWithoutItsKey)
{
    CertSpec s{"ca", "broker", "tul"};
    s.ca = true;
    Cert ca = makeCert(s);
    CertSpec l{"alice", "dom", "unixpwd"};
    l.issuer = ca.get();
    l.serial = 7;
    Cert leaf = makeCert(l);
    const std::string text = pemOf(leaf.get()) + pemOf(ca.get());
    // DER form of the public key as a certificate holds it; OpenSSL allocates the buffer, and a
    // failed encoding gives an empty string.
    auto spkiOf = [](EVP_PKEY* k) {
        unsigned char* der = nullptr;
        int n = i2d_PUBKEY(k, &der);
        std::string out(reinterpret_cast<const char*>(der), size_t(n > 0 ? n : 0));
        OPENSSL_free(der);
        return out;
    };
    auto bytes = [](const std::string& s) { return reinterpret_cast<const unsigned char*>(s.data()); };
    const std::string sent = spkiOf(sharedKey());
    Key other(EVP_EC_gen("P-256"));
    ASSERT_TRUE(other);
    const std::string another = spkiOf(other.get());

    for (int round = 0; round < 2; ++round) {
        STACK_OF(X509)* got = nullptr;
        ASSERT_EQ(to_issued_chain(text.c_str(), bytes(sent), long(sent.size()), &got), 0);
        // Owns the chain before the first ASSERT on it, which returns from the test on failure and
        // would otherwise leak it.
        Chain chain(got);
        ASSERT_EQ(sk_X509_num(got), 2);
        X509* first = sk_X509_value(got, 0);
        EXPECT_EQ(X509_get0_pubkey(first), nullptr) << "the leaf's key was built";
        ERR_clear_error();
        // The key comparison works on the encoded bytes, which the leaf still has although it has
        // no key object.
        EXPECT_EQ(is_same_spki(first, bytes(sent), long(sent.size())), 1);
        EXPECT_EQ(is_same_spki(first, bytes(another), long(another.size())), 0);
        EXPECT_EQ(pemOf(first), pemOf(leaf.get())) << "the leaf would not be stored as issued";
        EXPECT_EQ(X509_cmp(first, leaf.get()), 0);
        EXPECT_EQ(X509_NAME_cmp(X509_get_subject_name(first), X509_get_subject_name(leaf.get())), 0);
        EXPECT_EQ(has_expired(first, 0), 0);
        int ca_flag = -1;
        EXPECT_EQ(get_is_CA(first, &ca_flag), 0);
        EXPECT_EQ(ca_flag, 0);
        // The issuer is read as every chain reads it.
        ASSERT_NE(X509_get0_pubkey(sk_X509_value(got, 1)), nullptr);
        // Checking the leaf's signature needs the issuer's key alone, so it works although the
        // leaf's own key was not built.
        EXPECT_EQ(X509_verify(first, X509_get0_pubkey(sk_X509_value(got, 1))), 1);
    }

    // Another key than the one sent: the leaf is read in full.
    STACK_OF(X509)* got = nullptr;
    ASSERT_EQ(to_issued_chain(text.c_str(), bytes(another), long(another.size()), &got), 0);
    Chain full(got);
    ASSERT_EQ(sk_X509_num(got), 2);
    ASSERT_NE(X509_get0_pubkey(sk_X509_value(got, 0)), nullptr);
    EXPECT_EQ(EVP_PKEY_eq(X509_get0_pubkey(sk_X509_value(got, 0)), sharedKey()), 1);
    // Compared with 1 rather than expected to be 0, because EVP_PKEY_eq returns -1 for keys of
    // different types, as RSA and EC are.
    EXPECT_NE(EVP_PKEY_eq(X509_get0_pubkey(sk_X509_value(got, 0)), other.get()), 1);

    // No key bytes: as to_STACK_OF_X509; no text: refused.
    ASSERT_EQ(to_issued_chain(text.c_str(), nullptr, 0, &got), 0);
    Chain plain(got);
    ASSERT_EQ(sk_X509_num(got), 2);
    EXPECT_NE(X509_get0_pubkey(sk_X509_value(got, 0)), nullptr);
    // got still points at the chain that plain owns; the refused call must set it to null without
    // freeing that chain.
    EXPECT_EQ(to_issued_chain(nullptr, bytes(sent), long(sent.size()), &got), ZELKAT_ERR_INVALIDARG);
    EXPECT_EQ(got, nullptr);
}
