// The certificate store on disk: file names and contents, selection by
// identity and broker, listing order, storing, renewing and deleting.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <set>

#include "CredTestPki.h"
#include "credmgr_status.h"

using namespace credtest;

namespace {

// The record borrows the pointers it is given, so the strings must outlive it; the tests pass
// literals. The casts are there because the struct's fields are not const, and the last field
// stays null.
zelkat_userinfo_t user(const char* type, const char* domain, const char* name)
{
    return zelkat_userinfo_t{{const_cast<char*>(type), const_cast<char*>(domain)}, const_cast<char*>(name), nullptr};
}

// A credential of the principal whose subject matches the user record.
Cert credFor(const char* type, const char* domain, const char* name, time_t not_after = kNow + 30 * kDay,
             long serial = 1)
{
    // A null domain turns into the unit "__BrokerLocalHostAuth__" in the subject. The tests rely
    // on a user record with a null domain hashing to the same name, so this string must agree with
    // the one the store uses.
    CertSpec s{name, domain ? domain : "__BrokerLocalHostAuth__", type};
    s.not_after = not_after;
    s.serial = serial;
    return makeCert(s);
}

// Gives each test a user store of its own in a fresh temporary directory, plus two helpers that go
// through the store's method table as a caller would.
class CertStoreTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Certificates here expire at offsets from kNow, so the store has to judge them by the
        // test clock. With the real time, the outcome would depend on the day the tests run.
        at_cert_set_clock(fixedClock);
        dir = tmp.path() + "/certstore";
        store = openStore(dir, CERTSTORE_KIND_USER);
        ASSERT_TRUE(store);
    }
    void TearDown() override
    {
        // The null clock takes the test clock out again, so that code running after this test does
        // not inherit it. Refused calls and unreadable files can leave entries in the SSL
        // library's error queue, which is per thread and would carry over into the next test.
        at_cert_set_clock(nullptr);
        ERR_clear_error();
    }

    // Stores a chain of just this one certificate and hands back the store's result unchanged. A
    // non-null renewed names the credential being replaced, which can redirect the write to that
    // credential's file.
    int put(X509* leaf, const zelkat_userinfo_t* u, const zelkat_brokerinfo_t* b, X509* renewed = nullptr)
    {
        Chain c(chainOf({leaf}));
        return store->method->store_certificate_chain(store.get(), c.get(), u, b, renewed);
    }

    // Checks the result code and wraps whatever list came back, so callers need not free it. It
    // uses EXPECT because the ASSERT macros return without a value and so do not compile in a
    // function that returns one. On an expected failure the list is null.
    List retrieve(const zelkat_userinfo_t* u, const zelkat_brokerinfo_t* b, int expect_rc = 0)
    {
        STACK_OF_STACK_OF_X509* out = nullptr;
        EXPECT_EQ(store->method->retrieve_cert_chains(store.get(), u, b, &out), expect_rc);
        return List(out);
    }

    // Members are destroyed in reverse order of declaration: the store is closed first, and its
    // directory goes after it. Keep tmp declared ahead of store.
    zebtest::TempDir tmp{"certstore"};
    std::string dir;
    Store store;
};

} // namespace

TEST_F(CertStoreTest, DirectoriesAndLockFile)
{
    // Both directories of a user store are closed to everyone but the owner; the trust points of
    // this kind live in the subdirectory "trusted".
    EXPECT_EQ(modeOf(dir), 0700);
    EXPECT_EQ(modeOf(dir + "/trusted"), 0700);
    EXPECT_TRUE(exists(dir + "/CertStore.lock"));
    Store sys = openStore(tmp.path() + "/sys", CERTSTORE_KIND_SYSTEM);
    ASSERT_TRUE(sys);
    // A system store gets no such subdirectory, because its trust points lie beside its
    // credentials.
    EXPECT_FALSE(exists(tmp.path() + "/sys/trusted"));
    Store lhc = openStore(tmp.path() + "/lhc", CERTSTORE_KIND_LHC);
    ASSERT_TRUE(lhc);
    // Any user may create files here, while the sticky bit keeps users from removing or renaming
    // one another's. This kind also works without a lock file.
    EXPECT_EQ(modeOf(tmp.path() + "/lhc"), 01777);
    EXPECT_FALSE(exists(tmp.path() + "/lhc/CertStore.lock"));
    // Bad details build no store.
    zelkat_store_details_t* d = detailsFor(dir);
    // Setting this one field on otherwise usable details is enough for a refusal. The details
    // still belong to the test afterwards, which is why they are freed below.
    d->obfuscated = 1;
    EXPECT_EQ(certstore_new(nullptr, d, 0, 0), nullptr);
    at_free(d);
}

TEST_F(CertStoreTest, FileNamesAndContentsByteForByte)
{
    zelkat_userinfo_t u = user("unixpwd", "dom", "alice");
    Cert leaf = credFor("unixpwd", "dom", "alice");
    CertSpec cs{"ca", "d", "o"};
    // A second certificate makes the chain longer than one, so the content check below can show
    // that the whole chain is written, leaf first.
    cs.ca = true;
    Cert ca = makeCert(cs);
    std::string h = userHash("unixpwd", "dom", "alice");
    ASSERT_EQ(h.size(), 8u);
    EXPECT_EQ(h.find_first_not_of("0123456789abcdef"), std::string::npos);
    // The hash is the SSL library's own subject hash.
    char want[16];
    // The format pads to eight digits, which keeps the length fixed: a hash of 0x1a2b gives
    // "00001a2b". The buffer of 16 has room for those digits and the terminating zero.
    snprintf(want, sizeof want, "%08lx", X509_NAME_hash_ex(X509_get_subject_name(leaf.get()), nullptr, nullptr,
                                                           nullptr));
    EXPECT_EQ(h, want);

    zelkat_brokerinfo_t plain{const_cast<char*>("b.example"), 2821};
    // The port-exchange port and the service travel inside the host string, while the ordinary
    // port stays in its own field. The file name joins them in that order: host "b.example!1500!S"
    // with port 2821 gives "-b.example!1500!S!2821.0" after the hash.
    zelkat_brokerinfo_t trel{const_cast<char*>("b.example!1500!S"), 2821};
    // A port of zero is not dropped from the name but written out, as "-b.example!0.0".
    zelkat_brokerinfo_t zero{const_cast<char*>("b.example"), 0};
    Chain chain(chainOf({leaf.get(), ca.get()}));
    ASSERT_EQ(store->method->store_certificate_chain(store.get(), chain.get(), &u, nullptr, nullptr), 0);
    ASSERT_EQ(store->method->store_certificate_chain(store.get(), chain.get(), &u, &plain, nullptr), 0);
    ASSERT_EQ(store->method->store_certificate_chain(store.get(), chain.get(), &u, &trel, nullptr), 0);
    ASSERT_EQ(store->method->store_certificate_chain(store.get(), chain.get(), &u, &zero, nullptr), 0);
    // Without a user record the name comes from the first certificate.
    ASSERT_EQ(store->method->store_certificate_chain(store.get(), chain.get(), nullptr, nullptr, nullptr), 0);
    for (const std::string& name : {h + ".0", h + "-b.example!2821.0", h + "-b.example!1500!S!2821.0",
                                    h + "-b.example!0.0"}) {
        SCOPED_TRACE(name);
        // The file is plain PEM, the certificates one after another in chain order with nothing
        // between or around them. Only the owner may read it, unlike in the local-host store.
        EXPECT_EQ(zebtest::readFile(dir + "/" + name), pemOf(leaf.get()) + pemOf(ca.get()));
        EXPECT_EQ(modeOf(dir + "/" + name), 0600);
    }
    // Five stores leave four credential files, because the last one, without a user record,
    // derives the same hash from the leaf and lands on the ".0" file of the first.
    std::vector<std::string> names = dirNames(dir);
    EXPECT_EQ(names.size(), 6u);   // four credentials, lock file, trusted/
}

TEST_F(CertStoreTest, LocalHostFilesAreReadableByAll)
{
    // Credentials in this store are meant to be read by other users too, so the mode is 0744 where
    // the user store has 0600. The null domain must give the same hash in the record and in the
    // certificate's subject.
    Store lhc = openStore(tmp.path() + "/lhc", CERTSTORE_KIND_LHC);
    zelkat_userinfo_t u = user("localhost", nullptr, "alice");
    Cert leaf = credFor("localhost", nullptr, "alice");
    Chain c(chainOf({leaf.get()}));
    ASSERT_EQ(lhc->method->store_certificate_chain(lhc.get(), c.get(), &u, nullptr, nullptr), 0);
    std::string f = tmp.path() + "/lhc/" + userHash("localhost", nullptr, "alice") + ".0";
    EXPECT_EQ(modeOf(f), 0744);
    EXPECT_EQ(zebtest::readFile(f), pemOf(leaf.get()));
}

TEST_F(CertStoreTest, BrokerSelectionTable)
{
    zelkat_userinfo_t u = user("unixpwd", "dom", "alice");
    std::string h = userHash("unixpwd", "dom", "alice");
    // One credential per file name, told apart by serial number.
    const char* names[] = {"-192.0.2.1!2821.0", "-192.0.2.1!3000.0", "-192.0.2.1!1500!S!2821.0", ".0",
                           "-192.0.2.2!2821.0", "-192.0.2.1.0"};
    // Serial 100 + i stands for names[i]: 102 is the port-exchange file, 103 has no broker, 104
    // another host, and 105 a host without port. The files are written directly, since storing
    // with port 0 would write "!0" and could not produce the last name.
    for (long i = 0; i < 6; ++i) {
        Cert c = credFor("unixpwd", "dom", "alice", kNow + (10 + i) * kDay, 100 + i);
        ASSERT_TRUE(zebtest::writeFile(dir + "/" + h + names[i], pemOf(c.get())));
    }
    // Returns the serials as a set, so these checks depend on which files are selected and not on
    // the order in which they are listed.
    auto serials = [&](const char* host, int port) {
        zelkat_brokerinfo_t b{const_cast<char*>(host), port};
        List l = retrieve(&u, &b);
        std::set<long> out;
        for (int i = 0; i < chainCount(l.get()); ++i)
            out.insert(ASN1_INTEGER_get(X509_get0_serialNumber(leaf(l.get(), i))));
        return out;
    };
    // A default broker matches the host whatever port its files carry.
    EXPECT_EQ(serials("192.0.2.1", 2821), (std::set<long>{100, 101, 102, 105}));
    // Port 0 selects the same files as 2821. Serial 103 is missing although it belongs to the
    // identity, because its name carries no host; 104 is missing because its host differs.
    EXPECT_EQ(serials("192.0.2.1", 0), (std::set<long>{100, 101, 102, 105}));
    // Another port: only that port (and files without a port).
    EXPECT_EQ(serials("192.0.2.1", 3000), (std::set<long>{101, 105}));
    // A port-exchange broker: its own port-exchange file.
    EXPECT_EQ(serials("192.0.2.1!1500!S", 4000), (std::set<long>{102, 105}));
    // The port-exchange port and service decide here, not the ordinary port: with service S, file
    // 102 matches although it carries 2821 and the caller says 4000. Service T does not match it,
    // which leaves the file without a port.
    EXPECT_EQ(serials("192.0.2.1!1500!T", 4000), (std::set<long>{105}));
    EXPECT_EQ(serials("192.0.2.2", 2821), (std::set<long>{104}));
    // Without a broker every file of the identity.
    List all = retrieve(&u, nullptr);
    // This includes serial 103, the file without a broker, which none of the lookups by host
    // returned.
    EXPECT_EQ(chainCount(all.get()), 6);
    // A host with one "!" is refused when a candidate exists.
    zelkat_brokerinfo_t bad{const_cast<char*>("192.0.2.1!1500"), 2821};
    List none = retrieve(&u, &bad, ZELKAT_ERR_INVALIDARG);
    EXPECT_EQ(none.get(), nullptr);
    // No file has this identity's hash, so the same malformed host is never compared with
    // anything, and the call succeeds with an empty list.
    zelkat_userinfo_t other = user("unixpwd", "dom", "nobody");
    List empty = retrieve(&other, &bad);
    EXPECT_EQ(chainCount(empty.get()), 0);
}

TEST_F(CertStoreTest, FileNamePartsTable)
{
    // Expected parts of each name; an empty string or zero stands for a part that is absent. In
    // the table, "#" in a file name reads back as ":" in the host, so "fe80#1" gives "fe80:1". The
    // last row shows that text where a number belongs yields 0, and that a surplus part is
    // ignored, without the split failing.
    struct Row {
        const char* name;
        const char* host;
        int port, trel;
        const char* service;
    } rows[] = {
        {"abcd0123.0", "", 0, 0, ""},
        {"abcd0123-h.example.0", "h.example", 0, 0, ""},
        {"abcd0123-h!2821.0", "h", 2821, 0, ""},
        {"abcd0123-h!1500!S.0", "h", 0, 1500, "S"},
        {"abcd0123-h!1500!S!2821.0", "h", 2821, 1500, "S"},
        {"abcd0123-fe80#1!2821.0", "fe80:1", 2821, 0, ""},
        {"abcd0123-h!x!S!y!z", "h", 0, 0, "S"},
    };
    for (const Row& r : rows) {
        certstore_fname_parts_t p;
        // The split fills p with data that has to be released with the fini call at the end of
        // each round. An absent part may have a null data pointer, hence the fallback to "" before
        // building a string.
        ASSERT_EQ(certstore_split_fname(r.name, &p), 0);
        EXPECT_EQ(std::string(p.host.data ? p.host.data : ""), r.host) << r.name;
        EXPECT_EQ(p.port, r.port) << r.name;
        EXPECT_EQ(p.trel_port, r.trel) << r.name;
        EXPECT_EQ(std::string(p.service_id.data ? p.service_id.data : ""), r.service) << r.name;
        certstore_fname_parts_fini(&p);
    }
}

// Seven entries share the identity's hash, and three survive: the expired, empty, garbage and
// directory entries drop out without failing the call. The rest come latest expiry first.
TEST_F(CertStoreTest, ListingSkipsWhatIsNoCredentialAndSortsByExpiry)
{
    std::string h = userHash("unixpwd", "dom", "alice");
    zelkat_userinfo_t u = user("unixpwd", "dom", "alice");
    Cert soon = credFor("unixpwd", "dom", "alice", kNow + kDay, 1);
    Cert late = credFor("unixpwd", "dom", "alice", kNow + 50 * kDay, 2);
    Cert mid = credFor("unixpwd", "dom", "alice", kNow + 10 * kDay, 3);
    // One second past its end is enough to be left out of the listing.
    Cert gone = credFor("unixpwd", "dom", "alice", kNow - 1, 4);
    // The broker letters run against the expiry order: by name the files are soon, late, mid,
    // while the list must be late, mid, soon. A listing in name order would therefore fail the
    // checks.
    ASSERT_TRUE(zebtest::writeFile(dir + "/" + h + "-a!1.0", pemOf(soon.get())));
    ASSERT_TRUE(zebtest::writeFile(dir + "/" + h + "-b!1.0", pemOf(late.get())));
    ASSERT_TRUE(zebtest::writeFile(dir + "/" + h + "-c!1.0", pemOf(mid.get())));
    ASSERT_TRUE(zebtest::writeFile(dir + "/" + h + "-d!1.0", pemOf(gone.get())));
    ASSERT_TRUE(zebtest::writeFile(dir + "/" + h + "-e!1.0", ""));
    ASSERT_TRUE(zebtest::writeFile(dir + "/" + h + "-f!1.0", "not a certificate\n"));
    // A directory may carry a perfectly good credential name, so the name alone does not make an
    // entry a credential.
    ASSERT_EQ(mkdir((dir + "/" + h + "-g!1.0").c_str(), 0700), 0);
    List l = retrieve(&u, nullptr);
    ASSERT_EQ(chainCount(l.get()), 3);
    EXPECT_EQ(X509_cmp(leaf(l.get(), 0), late.get()), 0);
    EXPECT_EQ(X509_cmp(leaf(l.get(), 1), mid.get()), 0);
    EXPECT_EQ(X509_cmp(leaf(l.get(), 2), soon.get()), 0);
    STACK_OF_STACK_OF_X509* all = nullptr;
    ASSERT_EQ(store->method->get_all_cert_chains(store.get(), &all), 0);
    // The listing of the whole store applies the same filter as the one by identity.
    EXPECT_EQ(chainCount(all), 3);
    sk_STACK_OF_STACK_OF_X509_free(all);
    EXPECT_EQ(store->method->get_all_cert_chains(store.get(), nullptr), ZELKAT_ERR_INVALIDARG);
}

TEST_F(CertStoreTest, StoringTwiceReplacesAndLeftoverTransientDoesNotBlock)
{
    zelkat_userinfo_t u = user("unixpwd", "dom", "alice");
    zelkat_brokerinfo_t b{const_cast<char*>("192.0.2.1"), 2821};
    std::string name = userHash("unixpwd", "dom", "alice") + "-192.0.2.1!2821.0";
    Cert first = credFor("unixpwd", "dom", "alice", kNow + kDay, 1);
    Cert second = credFor("unixpwd", "dom", "alice", kNow + 2 * kDay, 2);
    ASSERT_EQ(put(first.get(), &u, &b), 0);
    // This is the very name the next store uses for its own transient file. Were it created so
    // that an existing file is an error, one interrupted store would block all later ones for this
    // credential.
    ASSERT_TRUE(zebtest::writeFile(dir + "/new_" + name, "leftover of an interrupted store"));
    ASSERT_EQ(put(second.get(), &u, &b), 0);
    EXPECT_EQ(zebtest::readFile(dir + "/" + name), pemOf(second.get()));
    EXPECT_FALSE(exists(dir + "/new_" + name));
    // The second store took the place of the first instead of adding an entry beside it.
    EXPECT_EQ(chainCount(retrieve(&u, &b).get()), 1);
    // A chain without certificates has nothing to write and is refused even though the user record
    // alone could supply the file name.
    Chain empty(sk_X509_new_null());
    EXPECT_EQ(store->method->store_certificate_chain(store.get(), empty.get(), &u, &b, nullptr), ZELKAT_ERR_INVALIDARG);
}

// A transient file holds a whole chain once written and synced; one that a
// killed writer left is still no credential and no trust point, in every
// kind of store (the system and local-host stores keep their trust points
// beside their credentials), and deleting every credential leaves it to
// its writer.
TEST_F(CertStoreTest, ListingsSkipTransientFiles)
{
    CertSpec rs{"root", "root@h", "tul"};
    rs.ca = true;
    Cert root = makeCert(rs);
    Cert cred = credFor("unixpwd", "dom", "alice");
    const std::string h = userHash("unixpwd", "dom", "alice");
    const std::string rh = hashOf(X509_get_subject_name(root.get()));
    for (int kind : {CERTSTORE_KIND_USER, CERTSTORE_KIND_SYSTEM, CERTSTORE_KIND_LHC}) {
        SCOPED_TRACE(kind);
        const std::string d = tmp.path() + "/kind" + std::to_string(kind);
        Store s = openStore(d, kind);
        ASSERT_TRUE(s);
        ASSERT_TRUE(zebtest::writeFile(d + "/" + h + ".0", pemOf(cred.get())));
        // The names cover a credential with a broker, one with a writer's process number at the
        // end, and one under the root's hash. All hold a valid credential, so only the prefix can
        // keep them out: of four files with good content, one is to be listed.
        for (const std::string& t : {"new_" + h + "-b!1.0", "new_" + h + ".0.4321", "new_" + rh + ".0"})
            ASSERT_TRUE(zebtest::writeFile(d + "/" + t, pemOf(cred.get())));
        STACK_OF_STACK_OF_X509* all = nullptr;
        ASSERT_EQ(s->method->get_all_cert_chains(s.get(), &all), 0);
        EXPECT_EQ(chainCount(all), 1);
        sk_STACK_OF_STACK_OF_X509_free(all);
        // The user store is left out because it looks for trust points in its "trusted" directory,
        // not here. For the others the transient file now gets a real root, since a credential in
        // it would prove nothing about trust points.
        if (kind != CERTSTORE_KIND_USER) {
            ASSERT_TRUE(zebtest::writeFile(d + "/new_" + rh + ".0", pemOf(root.get())));
            STACK_OF(X509)* points = nullptr;
            ASSERT_EQ(s->method->get_all_trustpoints(s.get(), &points), 0);
            // The loop also covers a null list, for which the SSL library reports -1 entries.
            // Other trust points are allowed; just this root must not appear.
            for (int i = 0; i < sk_X509_num(points); ++i)
                EXPECT_NE(X509_cmp(sk_X509_value(points, i), root.get()), 0) << "the transient file's root is listed";
            sk_X509_pop_free(points, X509_free);
        }
        int count = 0;
        // Null identity and broker mean every credential. The count of 1 shows that the transient
        // files are neither deleted nor counted.
        ASSERT_EQ(s->method->delete_credentials(s.get(), nullptr, nullptr, &count), 0);
        EXPECT_EQ(count, 1);
        EXPECT_FALSE(exists(d + "/" + h + ".0"));
        EXPECT_TRUE(exists(d + "/new_" + h + ".0.4321")) << "another writer's file";
    }
}

// Each write removes what the caller's own writers left behind long ago:
// the local-host store names its transient files after their writer's
// process, so no later write of the same name replaces one a killed writer
// left. Its directory is open to every user: only the caller's own regular
// files go, never a link, a file of another user, a transient file still
// young (a write in progress) or any other name.
TEST_F(CertStoreTest, StaleTransientFilesOfTheCallerGoWithTheNextWrite)
{
    const std::string d = tmp.path() + "/lhc";
    Store lhc = openStore(d, CERTSTORE_KIND_LHC);
    ASSERT_TRUE(lhc);
    const std::string h = userHash("localhost", nullptr, "alice");
    const std::string other = userHash("localhost", nullptr, "bob");
    const std::string outside = tmp.path() + "/outside";
    ASSERT_TRUE(zebtest::writeFile(outside, "not to be touched"));
    // One leftover per case: old asks for a file time an hour back, and goes says whether the next
    // write should remove the entry.
    struct Entry {
        std::string name;
        enum { file, link, foreign } what;
        bool old;
        bool goes;
    };
    // The second entry belongs to bob's hash while the write below is for alice, so the cleanup is
    // not limited to the name being written. The third differs from the first in age alone, the
    // fourth in being a link, and "notes" in lacking the prefix.
    std::vector<Entry> entries = {
        {"new_" + h + ".0.111", Entry::file, true, true},
        {"new_" + other + ".0.222", Entry::file, true, true},
        {"new_" + h + ".0.333", Entry::file, false, false},
        {"new_" + h + ".0.444", Entry::link, true, false},
        {"notes", Entry::file, true, false},
    };
    // Giving a file to another user takes root, so this case is present only in runs as root.
    if (geteuid() == 0)
        entries.push_back({"new_" + h + ".0.555", Entry::foreign, true, false});
    // File times come from the system's clock and not from the fixed test clock, so the age is
    // counted back from the real time.
    const timespec long_ago[2] = {{time(nullptr) - 3600, 0}, {time(nullptr) - 3600, 0}};
    for (const Entry& e : entries) {
        const std::string p = d + "/" + e.name;
        if (e.what == Entry::link)
            ASSERT_EQ(symlink(outside.c_str(), p.c_str()), 0);
        else
            ASSERT_TRUE(zebtest::writeFile(p, "leftover"));
        if (e.what == Entry::foreign)
            ASSERT_EQ(chown(p.c_str(), 65534, 65534), 0);
        // Without the no-follow flag the time would be set on the link's target. The link itself
        // would stay young and survive for its age, and the test would no longer show that links
        // are spared.
        if (e.old)
            ASSERT_EQ(utimensat(AT_FDCWD, p.c_str(), long_ago, AT_SYMLINK_NOFOLLOW), 0);
    }
    zelkat_userinfo_t u = user("localhost", nullptr, "alice");
    Cert leaf = credFor("localhost", nullptr, "alice");
    Chain c(chainOf({leaf.get()}));
    ASSERT_EQ(lhc->method->store_certificate_chain(lhc.get(), c.get(), &u, nullptr, nullptr), 0);
    for (const Entry& e : entries) {
        struct stat st;
        // lstat looks at the entry itself, so the link counts as present whatever has become of
        // its target.
        EXPECT_EQ(lstat((d + "/" + e.name).c_str(), &st) == 0, !e.goes) << e.name;
    }
    EXPECT_EQ(zebtest::readFile(outside), "not to be touched");
    EXPECT_EQ(zebtest::readFile(d + "/" + h + ".0"), pemOf(leaf.get()));
}

TEST_F(CertStoreTest, RenewalReplacesTheFileHoldingTheRenewedCredential)
{
    zelkat_userinfo_t u = user("unixpwd", "dom", "alice");
    zelkat_brokerinfo_t old_name{const_cast<char*>("192.0.2.1"), 3000};
    zelkat_brokerinfo_t new_name{const_cast<char*>("192.0.2.9"), 3000};
    Cert old = credFor("unixpwd", "dom", "alice", kNow + kDay, 1);
    Cert renewed = credFor("unixpwd", "dom", "alice", kNow + 40 * kDay, 2);
    ASSERT_EQ(put(old.get(), &u, &old_name), 0);
    std::string h = userHash("unixpwd", "dom", "alice");
    // The caller now names the broker differently: the search over every
    // file finds the credential being renewed.
    ASSERT_EQ(put(renewed.get(), &u, &new_name, old.get()), 0);
    EXPECT_EQ(zebtest::readFile(dir + "/" + h + "-192.0.2.1!3000.0"), pemOf(renewed.get()));
    EXPECT_FALSE(exists(dir + "/" + h + "-192.0.2.9!3000.0"));
}

TEST_F(CertStoreTest, DeletionsByIdentityExpiryAndCertificate)
{
    int calls = 0;
    std::vector<long> told;
    // The callback is passed as a plain function pointer, so the lambda can capture nothing. The
    // counter reaches it through the cookie; the list of serials has to go through this static
    // pointer, which a lambda may use without capturing.
    static std::vector<long>* g_told;
    g_told = &told;
    ASSERT_EQ(store->method->set_session_cache_cb_data(store.get(), &calls,
                                                       [](void* cookie, X509* x, int reserved) {
                                                           ++*static_cast<int*>(cookie);
                                                           g_told->push_back(
                                                               ASN1_INTEGER_get(X509_get0_serialNumber(x)));
                                                           return reserved;
                                                       }),
              0);
    zelkat_userinfo_t alice = user("unixpwd", "dom", "alice");
    zelkat_userinfo_t bob = user("unixpwd", "dom", "bob");
    zelkat_brokerinfo_t b1{const_cast<char*>("192.0.2.1"), 2821};
    zelkat_brokerinfo_t b2{const_cast<char*>("192.0.2.2"), 2821};
    Cert a1 = credFor("unixpwd", "dom", "alice", kNow + kDay, 11);
    Cert a2 = credFor("unixpwd", "dom", "alice", kNow - 300, 12);    // expired 5 minutes ago
    Cert a3 = credFor("unixpwd", "dom", "alice", kNow - 900, 13);    // expired 15 minutes ago
    Cert b = credFor("unixpwd", "dom", "bob", kNow + kDay, 21);
    ASSERT_EQ(put(a1.get(), &alice, &b1), 0);
    ASSERT_EQ(put(a2.get(), &alice, &b2), 0);
    ASSERT_EQ(put(a3.get(), &alice, nullptr), 0);
    ASSERT_EQ(put(b.get(), &bob, nullptr), 0);
    std::string h = userHash("unixpwd", "dom", "alice");
    // Written past the store, so it is not among the four calls counted next.
    ASSERT_TRUE(zebtest::writeFile(dir + "/" + h + "-junk!1.0", "unreadable"));
    EXPECT_EQ(calls, 4);   // every store tells the session cache

    // Expired beyond a 600 s tolerance, and unreadable files, go.
    Store tolerant = openStore(dir, CERTSTORE_KIND_USER, 600);
    int count = 0;
    told.clear();
    ASSERT_EQ(tolerant->method->delete_expired_credentials(tolerant.get(), &alice, nullptr, &count), 0);
    // The two are a3, 900 s past its end and so beyond 600, and the junk file. a2 is 300 s past
    // and stays, although a listing without tolerance would already skip it.
    EXPECT_EQ(count, 2);
    EXPECT_FALSE(exists(dir + "/" + h + ".0"));
    EXPECT_FALSE(exists(dir + "/" + h + "-junk!1.0"));
    EXPECT_TRUE(exists(dir + "/" + h + "-192.0.2.2!2821.0"));

    // By identity and broker.
    count = 0;
    ASSERT_EQ(store->method->delete_credentials(store.get(), &alice, &b2, &count), 0);
    // This is a2: its file carries b2's host, while a1 lies under b1 and is not touched.
    EXPECT_EQ(count, 1);
    told.clear();
    // One certificate, wherever it is stored.
    ASSERT_EQ(store->method->delete_credential(store.get(), a1.get()), 0);
    EXPECT_EQ(told, std::vector<long>{11});
    // The first call removed the file, so a repeat reports that nothing was found rather than
    // succeeding quietly.
    EXPECT_EQ(store->method->delete_credential(store.get(), a1.get()), CM_E_NOT_FOUND);
    // Without identity: every non-empty regular file.
    count = 0;
    ASSERT_EQ(store->method->delete_credentials(store.get(), nullptr, nullptr, &count), 0);
    // Only bob's file is left by now: a3 and the junk went by expiry, a2 by broker and a1 by
    // certificate. The lock file and the "trusted" directory survive a full deletion.
    EXPECT_EQ(count, 1);
    EXPECT_EQ(dirNames(dir), (std::vector<std::string>{"CertStore.lock", "trusted"}));
}

TEST_F(CertStoreTest, DeleteCredentialFindsTheSecondNames)
{
    // A "pam" credential stored under the local-host unit.
    zelkat_userinfo_t stored_as = user("pam", nullptr, "alice");
    // The subject names corp.example, but the file is named after the hash for a null domain. A
    // search by the subject's own hash would miss it, so deletion must also try the local-host
    // form for this type.
    CertSpec s{"alice", "corp.example", "pam"};
    Cert pam = makeCert(s);
    ASSERT_EQ(put(pam.get(), &stored_as, nullptr), 0);
    std::string f = dir + "/" + userHash("pam", nullptr, "alice") + ".0";
    ASSERT_TRUE(exists(f));
    ASSERT_EQ(store->method->delete_credential(store.get(), pam.get()), 0);
    EXPECT_FALSE(exists(f));

    // A "tul" credential of d@h stored under the short domain d.
    zelkat_userinfo_t short_name = user("tul", "d", "svc");
    // The same with a shortened domain: the subject says "d@h", the file name is hashed from "d",
    // so the part before "@" has to be tried as well.
    CertSpec t{"svc", "d@h", "tul"};
    Cert tul = makeCert(t);
    ASSERT_EQ(put(tul.get(), &short_name, nullptr), 0);
    ASSERT_EQ(store->method->delete_credential(store.get(), tul.get()), 0);
    EXPECT_FALSE(exists(dir + "/" + userHash("tul", "d", "svc") + ".0"));
    // Another certificate of the same subject is not removed.
    Cert other = credFor("unixpwd", "dom", "alice", kNow + kDay, 5);
    // Subject and expiry are equal and only the serial differs, 5 against 6. Both lead to the same
    // file name, so the deletion must compare the stored certificate itself before it removes the
    // file.
    Cert same_subject = credFor("unixpwd", "dom", "alice", kNow + kDay, 6);
    zelkat_userinfo_t alice = user("unixpwd", "dom", "alice");
    ASSERT_EQ(put(other.get(), &alice, nullptr), 0);
    EXPECT_EQ(store->method->delete_credential(store.get(), same_subject.get()), CM_E_NOT_FOUND);
    EXPECT_TRUE(exists(dir + "/" + userHash("unixpwd", "dom", "alice") + ".0"));
}
