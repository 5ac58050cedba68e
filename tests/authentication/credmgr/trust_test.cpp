// Trust points in the hashed trusted directories of the stores.
#include <gtest/gtest.h>

#include "CredTestPki.h"
#include "credmgr_status.h"

using namespace credtest;

namespace {

class TrustTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        at_cert_set_clock(fixedClock);
        dir = tmp.path() + "/certstore";
        store = openStore(dir, CERTSTORE_KIND_USER, 600);
        ASSERT_TRUE(store);
        trusted = dir + "/trusted";
    }
    void TearDown() override
    {
        at_cert_set_clock(nullptr);
        ERR_clear_error();
    }

    Cert root(const char* cn, time_t not_before = kNow - kDay, time_t not_after = kNow + 365 * kDay, long serial = 1)
    {
        CertSpec s{cn, "brokers", "tul"};
        s.ca = true;
        s.not_before = not_before;
        s.not_after = not_after;
        s.serial = serial;
        return makeCert(s);
    }

    std::string fileOf(X509* x) { return trusted + "/" + hashOf(X509_get_subject_name(x)) + ".0"; }

    int add(X509* x, const unsigned char* digest = nullptr)
    {
        return store->method->add_trustpoint(store.get(), x, digest);
    }

    zebtest::TempDir tmp{"trust"};
    std::string dir, trusted;
    Store store;
};

std::vector<unsigned char> sha1(X509* x)
{
    std::vector<unsigned char> d(20);
    unsigned n = 0;
    X509_digest(x, EVP_sha1(), d.data(), &n);
    return d;
}

} // namespace

TEST_F(TrustTest, AddingWritesOneHashedFileAndOpenSslFindsIt)
{
    Cert r = root("Root A");
    ASSERT_EQ(add(r.get()), 0);
    ASSERT_EQ(add(r.get()), 0);
    EXPECT_EQ(dirNames(trusted), std::vector<std::string>{hashOf(X509_get_subject_name(r.get())) + ".0"});
    EXPECT_EQ(zebtest::readFile(fileOf(r.get())), pemOf(r.get()));
    EXPECT_EQ(modeOf(fileOf(r.get())), 0600);
    // The SSL library looks the anchor up in the directory by itself.
    CertSpec s{"leaf", "d", "unixpwd"};
    s.issuer = r.get();
    Cert leaf = makeCert(s);
    ASSERT_TRUE(zebtest::writeFile(tmp.file("leaf.pem"), pemOf(leaf.get())));
    std::string out;
    EXPECT_EQ(zebtest::runProgram({"openssl", "verify", "-attime", std::to_string(kNow), "-CApath", trusted,
                                   tmp.file("leaf.pem")},
                                  &out),
              0)
        << out;
    Str d;
    EXPECT_EQ(store->method->get_trusted_store_directory(store.get(), &d.s), 0);
    EXPECT_EQ(d.str(), trusted);
}

TEST_F(TrustTest, DigestMustMatchAndNothingIsWrittenOtherwise)
{
    Cert r = root("Root A");
    std::vector<unsigned char> wrong(20, 0xab);
    EXPECT_EQ(add(r.get(), wrong.data()), CM_E_HASH_MISMATCH);
    EXPECT_TRUE(dirNames(trusted).empty());
    std::vector<unsigned char> right = sha1(r.get());
    EXPECT_EQ(add(r.get(), right.data()), 0);
    EXPECT_TRUE(exists(fileOf(r.get())));
}

TEST_F(TrustTest, AnotherCertificateOfTheSameSubject)
{
    Cert first = root("Root A", kNow - 10 * kDay, kNow + 365 * kDay, 1);
    Cert newer = root("Root A", kNow - kDay, kNow + 400 * kDay, 2);
    Cert older = root("Root A", kNow - 20 * kDay, kNow + 400 * kDay, 3);
    ASSERT_EQ(add(first.get()), 0);
    // Without a pinned fingerprint an existing anchor is never displaced.
    EXPECT_EQ(add(newer.get()), CM_E_HASH_MISMATCH);
    EXPECT_EQ(zebtest::readFile(fileOf(first.get())), pemOf(first.get()));
    // Pinned: an older start keeps the file, a later start replaces it.
    std::vector<unsigned char> d_older = sha1(older.get()), d_newer = sha1(newer.get());
    EXPECT_EQ(add(older.get(), d_older.data()), 0);
    EXPECT_EQ(zebtest::readFile(fileOf(first.get())), pemOf(first.get()));
    EXPECT_EQ(add(newer.get(), d_newer.data()), 0);
    EXPECT_EQ(zebtest::readFile(fileOf(first.get())), pemOf(newer.get()));
}

TEST_F(TrustTest, ChainsAddOnlySelfIssuedCertificates)
{
    Cert r = root("Root A");
    CertSpec s{"inter", "d", "tul"};
    s.ca = true;
    s.issuer = r.get();
    Cert inter = makeCert(s);
    s.cn = "leaf";
    s.ca = false;
    s.issuer = inter.get();
    Cert leafc = makeCert(s);
    int added = -1;
    Chain no_root(chainOf({leafc.get(), inter.get()}));
    EXPECT_EQ(store->method->add_trustpoint_from_chain(store.get(), no_root.get(), nullptr, 0, 3, &added),
              CM_E_HASH_MISMATCH);
    EXPECT_EQ(added, 0);

    Chain full(chainOf({leafc.get(), inter.get(), r.get()}));
    std::vector<unsigned char> a(20, 1), b = sha1(r.get()), c(20, 2);
    const unsigned char* digests[] = {a.data(), b.data(), c.data()};
    EXPECT_EQ(store->method->add_trustpoint_from_chain(store.get(), full.get(), digests, 3, 0, &added), 0);
    EXPECT_EQ(added, 1);
    EXPECT_EQ(dirNames(trusted).size(), 1u);
    const unsigned char* with_null[] = {a.data(), nullptr};
    EXPECT_EQ(store->method->add_trustpoint_from_chain(store.get(), full.get(), with_null, 2, 0, &added),
              ZELKAT_ERR_INVALIDARG);
    const unsigned char* none[] = {a.data()};
    EXPECT_EQ(store->method->add_trustpoint_from_chain(store.get(), full.get(), none, 1, 0, &added),
              CM_E_HASH_MISMATCH);
    EXPECT_EQ(store->method->add_trustpoint_from_chain(store.get(), nullptr, none, 1, 0, &added), ZELKAT_ERR_INVALIDARG);
}

TEST_F(TrustTest, RemovingAndListing)
{
    Cert a = root("Root A");
    Cert b = root("Root B", kNow - 400 * kDay, kNow - 300);      // expired 5 minutes ago
    Cert c = root("Root C", kNow - 400 * kDay, kNow - 900);      // expired 15 minutes ago
    for (X509* x : {a.get(), b.get(), c.get()})
        ASSERT_EQ(add(x), 0);
    ASSERT_TRUE(zebtest::writeFile(trusted + "/empty.0", ""));
    ASSERT_TRUE(zebtest::writeFile(trusted + "/junk.0", "junk"));
    ASSERT_EQ(mkdir((trusted + "/sub").c_str(), 0700), 0);
    STACK_OF(X509)* list = nullptr;
    ASSERT_EQ(store->method->get_all_trustpoints(store.get(), &list), 0);
    EXPECT_EQ(sk_X509_num(list), 2);   // within the 600 s tolerance: A and B
    sk_X509_pop_free(list, X509_free);
    EXPECT_TRUE(exists(fileOf(c.get())));   // listing leaves expired files alone

    // Removal goes by subject: the file goes whatever certificate it holds.
    Cert other_a = root("Root A", kNow - kDay, kNow + 5 * kDay, 9);
    EXPECT_EQ(store->method->remove_trustpoint(store.get(), other_a.get()), 0);
    EXPECT_FALSE(exists(fileOf(a.get())));
    EXPECT_EQ(store->method->remove_trustpoint(store.get(), a.get()), CM_E_NOT_FOUND);
    EXPECT_EQ(store->method->remove_trustpoint(store.get(), nullptr), ZELKAT_ERR_INVALIDARG);
}

TEST_F(TrustTest, SystemAndLocalHostStoresKeepTrustPointsInTheirOwnDirectory)
{
    Store sys = openStore(tmp.path() + "/sys", CERTSTORE_KIND_SYSTEM);
    Cert r = root("Root A");
    ASSERT_EQ(sys->method->add_trustpoint(sys.get(), r.get(), nullptr), 0);
    EXPECT_TRUE(exists(tmp.path() + "/sys/" + hashOf(X509_get_subject_name(r.get())) + ".0"));
    Str d;
    EXPECT_EQ(sys->method->get_trusted_store_directory(sys.get(), &d.s), 0);
    EXPECT_EQ(d.str(), tmp.path() + "/sys");
}

// A trust file that holds no whole certificate (empty, cut short, not a
// certificate at all) anchors nothing: an add writes the trust point over
// it, with a pinned fingerprint or without one.
TEST_F(TrustTest, TrustFileWithoutAWholeCertificateCountsAsAbsent)
{
    Cert r = root("Root A");
    const std::string pem = pemOf(r.get());
    const std::vector<unsigned char> d = sha1(r.get());
    struct Case {
        const char* what;
        std::string content;
        const unsigned char* digest;
    } cases[] = {
        {"empty", "", nullptr},
        {"cut short", pem.substr(0, pem.size() / 2), nullptr},
        {"cut short, pinned", pem.substr(0, pem.size() - 30), d.data()},
        {"no certificate", "-----BEGIN CERTIFICATE-----\nbm90IGEgY2VydA==\n-----END CERTIFICATE-----\n", nullptr},
    };
    for (const Case& c : cases) {
        ASSERT_TRUE(zebtest::writeFile(fileOf(r.get()), c.content)) << c.what;
        EXPECT_EQ(add(r.get(), c.digest), 0) << c.what;
        EXPECT_EQ(zebtest::readFile(fileOf(r.get())), pem) << c.what;
        EXPECT_EQ(modeOf(fileOf(r.get())), 0600) << c.what;
        EXPECT_EQ(dirNames(trusted), std::vector<std::string>{hashOf(X509_get_subject_name(r.get())) + ".0"})
            << c.what << ": no transient file stays";
    }
}

// What an interrupted add leaves in the directory under its transient name
// is no trust point, even when it holds a whole certificate; the next add
// of that subject writes the trust point.
TEST_F(TrustTest, TransientFileOfAnInterruptedAddIsNoTrustPoint)
{
    Cert r = root("Root A");
    const std::string name = hashOf(X509_get_subject_name(r.get())) + ".0";
    ASSERT_TRUE(zebtest::writeFile(trusted + "/new_" + name, pemOf(r.get())));
    STACK_OF(X509)* list = nullptr;
    ASSERT_EQ(store->method->get_all_trustpoints(store.get(), &list), 0);
    EXPECT_EQ(sk_X509_num(list), 0);
    sk_X509_pop_free(list, X509_free);
    ASSERT_EQ(add(r.get()), 0);
    EXPECT_EQ(dirNames(trusted), std::vector<std::string>{name});
    ASSERT_EQ(store->method->get_all_trustpoints(store.get(), &list), 0);
    EXPECT_EQ(sk_X509_num(list), 1);
    sk_X509_pop_free(list, X509_free);
}
