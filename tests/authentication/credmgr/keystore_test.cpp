// The key store: key pairs made on first use and read back, their file
// formats, private files, and the session-ticket keys.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include "CredTestPki.h"
#include "credmgr_status.h"
#include "keystore.h"

using namespace credtest;

namespace {

struct KsFree { void operator()(zelkat_keystore_t* k) const { keystore_free(k); } };
using KeyStore = std::unique_ptr<zelkat_keystore_t, KsFree>;

KeyStore openKeyStore(const std::string& dir)
{
    zelkat_store_details_t* d = detailsFor(dir);
    KeyStore k(keystore_new(nullptr, d));
    at_free(d);
    return k;
}

class KeyStoreTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ks = openKeyStore(tmp.path());
        ASSERT_TRUE(ks);
        kdir = tmp.path() + "/keystore";
    }
    void TearDown() override { ERR_clear_error(); }

    // Rewrites this store's key files in place (same inode, most likely the
    // same size) with those of the store in `from`.
    void rewriteKeyFilesFrom(const zebtest::TempDir& from)
    {
        const std::string odir = from.path() + "/keystore";
        for (const char* f : {"PubKeyFile.pem", "PrivKeyFile.pem"}) {
            ASSERT_TRUE(zebtest::writeFile(kdir + "/" + f, zebtest::readFile(odir + "/" + f)));
            chmod((kdir + "/" + f).c_str(), 0600);
        }
    }
    // Both halves the store hands out now are `expected`.
    void expectPairIs(EVP_PKEY* expected, const char* why)
    {
        for (auto get : {ks->method->get_privkey, ks->method->get_pubkey}) {
            EVP_PKEY* k = nullptr;
            ASSERT_EQ(get(ks.get(), &k), 0) << why;
            EXPECT_EQ(EVP_PKEY_eq(k, expected), 1) << why;
            EVP_PKEY_free(k);
        }
    }

    zebtest::TempDir tmp{"keystore"};
    KeyStore ks;
    std::string kdir;
};

std::vector<std::string> pemLabels(const std::string& text)
{
    std::vector<std::string> out;
    size_t pos = 0;
    while ((pos = text.find("-----BEGIN ", pos)) != std::string::npos) {
        size_t end = text.find("-----", pos + 11);
        out.push_back(text.substr(pos + 11, end - pos - 11));
        pos = end;
    }
    return out;
}

} // namespace

TEST_F(KeyStoreTest, FirstRequestMakesThePairLaterRequestsReadIt)
{
    EXPECT_EQ(modeOf(kdir), 0700);
    EXPECT_TRUE(exists(kdir + "/KeyStore.lock"));
    EVP_PKEY* pub = nullptr;
    ASSERT_EQ(ks->method->get_pubkey(ks.get(), &pub), 0);
    Key pubk(pub);
    EXPECT_EQ(EVP_PKEY_get_bits(pub), 2048);
    EXPECT_EQ(EVP_PKEY_is_a(pub, "RSA"), 1);
    std::string pubtext = zebtest::readFile(kdir + "/PubKeyFile.pem");
    std::string privtext = zebtest::readFile(kdir + "/PrivKeyFile.pem");
    EXPECT_EQ(pemLabels(pubtext), std::vector<std::string>{"RSA PUBLIC KEY"});
    EXPECT_EQ(pemLabels(privtext), std::vector<std::string>{"RSA PRIVATE KEY"});
    EXPECT_EQ(privtext.find("-----BEGIN RSA PRIVATE KEY-----\nProc-Type: 4,ENCRYPTED\nDEK-Info: DES-EDE3-CBC,"), 0u)
        << privtext.substr(0, 120);
    EXPECT_EQ(modeOf(kdir + "/PubKeyFile.pem"), 0600);
    EXPECT_EQ(modeOf(kdir + "/PrivKeyFile.pem"), 0600);

    EVP_PKEY* priv = nullptr;
    ASSERT_EQ(ks->method->get_privkey(ks.get(), &priv), 0);
    Key privk(priv);
    EXPECT_EQ(EVP_PKEY_eq(pub, priv), 1);   // same key, not a second pair
    EXPECT_EQ(zebtest::readFile(kdir + "/PubKeyFile.pem"), pubtext);
    // The public key read back from the file is the same key again.
    EVP_PKEY* again = nullptr;
    ASSERT_EQ(ks->method->get_pubkey(ks.get(), &again), 0);
    EXPECT_EQ(EVP_PKEY_eq(again, priv), 1);
    EVP_PKEY_free(again);

    // The AB pair is a pair of its own; the RB pair's private half too.
    EVP_PKEY* ab = nullptr;
    ASSERT_EQ(ks->method->get_AB_privkey(ks.get(), &ab), 0);
    EXPECT_NE(EVP_PKEY_eq(ab, priv), 1);
    EVP_PKEY_free(ab);
    EVP_PKEY* rb = nullptr;
    ASSERT_EQ(ks->method->get_RB_privkey(ks.get(), &rb), 0);
    EVP_PKEY_free(rb);
    EXPECT_TRUE(exists(kdir + "/ABPubKeyFile.pem"));
    EXPECT_TRUE(exists(kdir + "/RBPrivKeyFile.pem"));

    // The key text form is SubjectPublicKeyInfo, its length that of the text.
    Str text;
    ASSERT_EQ(RSA_to_at_string_t(pub, &text.s), 0);
    EXPECT_EQ(text.str().find("-----BEGIN PUBLIC KEY-----\n"), 0u);
    EXPECT_EQ(text.s.length, strlen(text.s.data));
    EVP_PKEY* back = nullptr;
    ASSERT_EQ(to_RSA(&text.s, &back), 0);
    EXPECT_EQ(EVP_PKEY_eq(back, pub), 1);
    EVP_PKEY_free(back);
}

TEST_F(KeyStoreTest, OpenSslReadsThePrivateKeyWithThePerUserPassPhraseOnly)
{
    EVP_PKEY* k = nullptr;
    ASSERT_EQ(ks->method->get_privkey(ks.get(), &k), 0);
    EVP_PKEY_free(k);
    std::string out;
    // Without the pass phrase the key stays closed.
    EXPECT_NE(zebtest::runProgram({"openssl", "rsa", "-in", kdir + "/PrivKeyFile.pem", "-passin", "pass:wrong",
                                   "-noout"},
                                  &out),
              0);
    EXPECT_EQ(zebtest::runProgram({"openssl", "rsa", "-pubin", "-RSAPublicKey_in", "-in", kdir + "/PubKeyFile.pem",
                                   "-noout", "-text"},
                                  &out),
              0)
        << out;
    EXPECT_NE(out.find("2048 bit"), std::string::npos) << out;
}

TEST_F(KeyStoreTest, BadAndUnsafeKeyFiles)
{
    ASSERT_TRUE(zebtest::writeFile(kdir + "/PubKeyFile.pem", "no key here\n"));
    chmod((kdir + "/PubKeyFile.pem").c_str(), 0600);
    EVP_PKEY* k = nullptr;
    EXPECT_EQ(ks->method->get_pubkey(ks.get(), &k), CM_E_PUBKEY);
    EXPECT_EQ(k, nullptr);
    EXPECT_EQ(zebtest::readFile(kdir + "/PubKeyFile.pem"), "no key here\n");
    // A public file without its private file is not repaired.
    EXPECT_EQ(ks->method->get_privkey(ks.get(), &k), ZELKAT_ERR_NOTFOUND);

    // A key file others may read is refused.
    zebtest::TempDir other("keystore2");
    KeyStore ks2 = openKeyStore(other.path());
    ASSERT_EQ(ks2->method->get_privkey(ks2.get(), &k), 0);
    EVP_PKEY_free(k);
    k = nullptr;
    chmod((other.path() + "/keystore/PrivKeyFile.pem").c_str(), 0640);
    EXPECT_EQ(ks2->method->get_privkey(ks2.get(), &k), ZELKAT_ERR_ACCESS);
    EXPECT_EQ(k, nullptr);
}

// Keys stay decoded in the handle, yet a key file replaced or rewritten in
// place, made unsafe or removed is seen on the next request.
TEST_F(KeyStoreTest, ChangedKeyFilesAreSeenByTheNextRequest)
{
    EVP_PKEY* mine = nullptr;
    ASSERT_EQ(ks->method->get_privkey(ks.get(), &mine), 0);
    Key minek(mine);
    EVP_PKEY* again = nullptr;
    ASSERT_EQ(ks->method->get_privkey(ks.get(), &again), 0);
    EXPECT_EQ(EVP_PKEY_eq(again, mine), 1);
    EVP_PKEY_free(again);

    zebtest::TempDir other("keystore3");
    KeyStore ks2 = openKeyStore(other.path());
    EVP_PKEY* theirs = nullptr;
    ASSERT_EQ(ks2->method->get_privkey(ks2.get(), &theirs), 0);
    Key theirsk(theirs);
    ASSERT_NE(EVP_PKEY_eq(theirs, mine), 1);
    rewriteKeyFilesFrom(other);
    expectPairIs(theirs, "a key file rewritten in place was not read again");

    chmod((kdir + "/PrivKeyFile.pem").c_str(), 0644);
    EVP_PKEY* k = nullptr;
    EXPECT_EQ(ks->method->get_privkey(ks.get(), &k), ZELKAT_ERR_ACCESS);
    EXPECT_EQ(k, nullptr);

    ASSERT_EQ(unlink((kdir + "/PubKeyFile.pem").c_str()), 0);
    ASSERT_EQ(unlink((kdir + "/PrivKeyFile.pem").c_str()), 0);
    ASSERT_EQ(ks->method->get_pubkey(ks.get(), &k), 0);   // a new pair
    EVP_PKEY* priv = nullptr;
    ASSERT_EQ(ks->method->get_privkey(ks.get(), &priv), 0);
    EXPECT_NE(EVP_PKEY_eq(k, theirs), 1);
    EXPECT_NE(EVP_PKEY_eq(k, mine), 1);
    EXPECT_EQ(EVP_PKEY_eq(k, priv), 1);
    EVP_PKEY_free(k);
    EVP_PKEY_free(priv);
}

TEST_F(KeyStoreTest, SessionKeys)
{
    unsigned char h[16], e[16], h2[16], e2[16], big[32];
    EXPECT_EQ(ks->method->get_session_keys(ks.get(), h, 16, e, 16), ZELKAT_ERR_NOTFOUND);
    ASSERT_EQ(ks->method->set_session_keys(ks.get(), h, 16, e, 16), 0);
    EXPECT_NE(memcmp(h, e, 16), 0);
    ASSERT_EQ(ks->method->get_session_keys(ks.get(), h2, 16, e2, 16), 0);
    EXPECT_EQ(memcmp(h, h2, 16), 0);
    EXPECT_EQ(memcmp(e, e2, 16), 0);
    EXPECT_EQ(ks->method->get_session_keys(ks.get(), big, 32, e2, 16), CM_E_BAD_KEY);
    EXPECT_EQ(ks->method->set_session_keys(ks.get(), nullptr, 16, e, 16), ZELKAT_ERR_INVALIDARG);
    EXPECT_EQ(ks->method->get_session_keys(ks.get(), h, 0, e, 16), ZELKAT_ERR_INVALIDARG);

    // One PEM block each, no headers, key not in clear.
    for (auto [file, label] : {std::pair<const char*, const char*>{"SessionHMACKey.pem", "HMAC KEY"},
                               {"SessionEncrKey.pem", "ENCRYPTION KEY"}}) {
        std::string text = zebtest::readFile(kdir + "/" + file);
        EXPECT_EQ(pemLabels(text), std::vector<std::string>{label});
        EXPECT_EQ(text.find(std::string("-----BEGIN ") + label + "-----\n"), 0u);
        EXPECT_EQ(text.find(':'), std::string::npos);
        EXPECT_EQ(modeOf(kdir + "/" + file), 0600);
        std::string raw(reinterpret_cast<const char*>(strcmp(file, "SessionHMACKey.pem") == 0 ? h : e), 16);
        EXPECT_EQ(text.find(raw), std::string::npos);
    }
}

TEST_F(KeyStoreTest, TwoProcessesAskingAtOnceEndWithOnePair)
{
    std::vector<pid_t> kids;
    for (int i = 0; i < 4; ++i) {
        pid_t p = fork();
        ASSERT_GE(p, 0);
        if (p == 0) {
            KeyStore mine = openKeyStore(tmp.path());
            EVP_PKEY* k = nullptr;
            int rc = mine->method->get_pubkey(mine.get(), &k);
            if (rc == 0) {
                Str text;
                RSA_to_at_string_t(k, &text.s);
                zebtest::writeFile(tmp.file("seen" + std::to_string(i)), text.str());
            }
            EVP_PKEY_free(k);
            _exit(rc == 0 ? 0 : 1);
        }
        kids.push_back(p);
    }
    for (pid_t p : kids) {
        int st = 0;
        waitpid(p, &st, 0);
        EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
    }
    std::string first = zebtest::readFile(tmp.file("seen0"));
    ASSERT_FALSE(first.empty());
    for (int i = 1; i < 4; ++i)
        EXPECT_EQ(zebtest::readFile(tmp.file("seen" + std::to_string(i))), first);
}

TEST(KeyStoreNames, FipsModeChangesEveryKeyFileName)
{
    EXPECT_STREQ(keystore_file_name(KEYSTORE_PAIR_OWN, 0), "PubKeyFile.pem");
    EXPECT_STREQ(keystore_file_name(KEYSTORE_PAIR_AB, 1), "ABPrivKeyFile.pem");
    EXPECT_STREQ(keystore_file_name(KEYSTORE_PAIR_RB, 1), "RBPrivKeyFile.pem");
    // Only the names are looked at in the child: with the property on and no
    // FIPS provider every later fetch would fail.
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        if (EVP_default_properties_enable_fips(nullptr, 1) != 1)
            _exit(90);
        bool ok = strcmp(keystore_file_name(KEYSTORE_PAIR_OWN, 0), "PubKeyFileF.pem") == 0 &&
                  strcmp(keystore_file_name(KEYSTORE_PAIR_OWN, 1), "PrivKeyFileF.pem") == 0 &&
                  strcmp(keystore_file_name(KEYSTORE_PAIR_AB, 0), "ABPubKeyFileF.pem") == 0;
        _exit(ok ? 0 : 1);
    }
    int st = 0;
    waitpid(pid, &st, 0);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st;
}

// The files a store reads follow the FIPS property at each request, also
// for a store made and read before the property changed: with it on, the
// FIPS-named files are asked for, and here they are missing (and no key can
// be made without a FIPS provider), so the request fails where the kept
// pair of the other names would have answered.
TEST_F(KeyStoreTest, FipsPropertySetLaterTakesTheFipsNamedFiles)
{
    for (auto get : {ks->method->get_privkey, ks->method->get_pubkey}) {
        EVP_PKEY* k = nullptr;
        ASSERT_EQ(get(ks.get(), &k), 0);
        EVP_PKEY_free(k);
    }
    auto in_child = [&](bool fips, auto get) {
        pid_t pid = fork();
        if (pid == 0) {
            if (fips && EVP_default_properties_enable_fips(nullptr, 1) != 1)
                _exit(90);
            EVP_PKEY* k = nullptr;
            int rc = get(ks.get(), &k);
            _exit(rc == 0 && k != nullptr ? 0 : 1);
        }
        int st = 0;
        waitpid(pid, &st, 0);
        return WIFEXITED(st) ? WEXITSTATUS(st) : 99;
    };
    for (auto get : {ks->method->get_privkey, ks->method->get_pubkey}) {
        EXPECT_EQ(in_child(false, get), 0) << "the kept pair, property off";
        EXPECT_EQ(in_child(true, get), 1) << "property on: the FIPS-named files, missing";
    }
    EXPECT_NE(access((kdir + "/PrivKeyFileF.pem").c_str(), F_OK), 0);
}

// A key file left unchanged for a while is no longer read for each request,
// yet a later rewrite in place (same inode, same size), a mode made unsafe
// or a removal is still seen by the next request.
TEST_F(KeyStoreTest, SettledKeyFilesStillShowEveryLaterChange)
{
    EVP_PKEY* mine = nullptr;
    ASSERT_EQ(ks->method->get_privkey(ks.get(), &mine), 0);
    Key minek(mine);
    zebtest::TempDir other("keystore4");
    KeyStore ks2 = openKeyStore(other.path());
    EVP_PKEY* theirs = nullptr;
    ASSERT_EQ(ks2->method->get_privkey(ks2.get(), &theirs), 0);
    Key theirsk(theirs);
    ASSERT_NE(EVP_PKEY_eq(theirs, mine), 1);

    // Wait until the files' last change lies well behind the file system's
    // clock, then read both halves so that they count as settled.
    struct stat st{};
    ASSERT_EQ(stat((kdir + "/PrivKeyFile.pem").c_str(), &st), 0);
    while (time(nullptr) <= st.st_ctim.tv_sec + 3)
        usleep(100 * 1000);
    for (int round = 0; round < 2; ++round)
        expectPairIs(mine, "the settled pair");

    rewriteKeyFilesFrom(other);
    expectPairIs(theirs, "a settled key file rewritten in place was not read again");

    chmod((kdir + "/PrivKeyFile.pem").c_str(), 0644);
    EVP_PKEY* k = nullptr;
    EXPECT_EQ(ks->method->get_privkey(ks.get(), &k), ZELKAT_ERR_ACCESS);
    EXPECT_EQ(k, nullptr);
    ASSERT_EQ(unlink((kdir + "/PrivKeyFile.pem").c_str()), 0);
    EXPECT_NE(ks->method->get_privkey(ks.get(), &k), 0);
    EXPECT_EQ(k, nullptr);
}
