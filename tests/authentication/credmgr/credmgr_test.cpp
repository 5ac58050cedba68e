// The credential manager object: construction, settings, trust points across
// stores, and credentials stored, found, renewed and deleted across the user,
// system trust and local-host stores.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "ChildProcess.h"
#include "CredmgrFixture.h"
#include "credmgr_status.h"

using namespace credtest;

namespace {

// Goes through the manager, which picks the stores to write. With renewed set, the new chain takes
// the place of that certificate; null is a plain store. The stores' own method of the same name
// takes the chain first and then the user and broker, so the argument order here does not carry
// over.
int storeChain(zelkat_credmgr_t* cm, const zelkat_userinfo_t* u, const zelkat_brokerinfo_t* b,
               std::initializer_list<X509*> certs, X509* renewed = nullptr)
{
    Chain c(chainOf(certs));
    return cm->method->store_certificate_chain(cm, u, b, c.get(), renewed);
}

// Checks the status against expect and hands the chains to a List, which frees them. The completed
// user record is dropped, so tests that look at it call get_credentials directly. The allow
// argument says whether a password in the user record is accepted.
List lookup(zelkat_credmgr_t* cm, const zelkat_userinfo_t* u, const zelkat_brokerinfo_t* b, int expect = 0,
            int allow = 1)
{
    STACK_OF_STACK_OF_X509* out = nullptr;
    zelkat_userinfo_t* completed = nullptr;
    EXPECT_EQ(cm->method->get_credentials(cm, u, b, &out, &completed, allow), expect);
    at_free(completed);
    return List(out);
}

// Lets a test see whether a file was replaced by a new one, even one with the same text. A file
// that cannot be examined gives 0.
ino_t inodeOf(const std::string& path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

} // namespace

TEST_F(CredmgrTest, ConstructionBuildsTheFourStores)
{
    EXPECT_EQ(cm.method, get_zelkat_credmgr_method_t());
    EXPECT_EQ(cm.method->is_initialized(&cm), 1);
    ASSERT_NE(cm.user_store, nullptr);
    ASSERT_NE(cm.keystore, nullptr);
    ASSERT_NE(cm.sys_store, nullptr);
    ASSERT_NE(cm.lhc_store, nullptr);
    EXPECT_EQ(cm.method->get_certstore(&cm), cm.user_store);
    EXPECT_EQ(cm.method->get_keystore(&cm), cm.keystore);
    EXPECT_TRUE(exists(userDir() + "/trusted"));
    EXPECT_TRUE(exists(userDir() + "/keystore"));
    EXPECT_TRUE(exists(sysDir()));
    // Every user may create files in the local-host directory, but the sticky bit keeps ordinary
    // users from removing or renaming the files of others.
    EXPECT_EQ(modeOf(lhcDir()), 01777);
    EXPECT_EQ(cm.user_store->tolerance, 0);
    // Starts at -1 so that the 0 must have been written by the call.
    int tol = -1;
    EXPECT_EQ(cm.method->get_clock_skew_tolerance(&cm, &tol), 0);
    EXPECT_EQ(tol, 0);
    Str dir;
    EXPECT_EQ(cm.method->get_trusted_store_directory(&cm, &dir.s), 0);
    EXPECT_EQ(dir.str(), userDir() + "/trusted");

    EXPECT_EQ(zelkat_credmgr_t_initialize(nullptr, cfg, nullptr), ZELKAT_ERR_INVALIDARG);
    // The checks on the failed object go through the method table of cm and pass the object as
    // argument, so they do not depend on what the failed construction left in its own method
    // pointer.
    zelkat_credmgr_t other{};
    EXPECT_EQ(zelkat_credmgr_t_initialize(&other, nullptr, nullptr), ZELKAT_ERR_INVALIDARG);
    EXPECT_EQ(cm.method->is_initialized(&other), 0);
    EXPECT_EQ(cm.method->get_keystore(&other), nullptr);
}

TEST_F(CredmgrTest, ToleranceReachesTheStoresAndUnsupportedSlotsAnswer24577)
{
    // The setting is written to the profile first and the manager is then built again, so that the
    // stores are set up with the new value.
    ASSERT_EQ(cm.method->set_clock_skew_tolerance(&cm, 600), 0);
    build();
    EXPECT_EQ(cm.user_store->tolerance, 600);
    EXPECT_EQ(cm.lhc_store->tolerance, 600);
    EXPECT_EQ(cm.method->acquire_credential(&cm), 24577);
    EXPECT_EQ(cm.method->make_AB_cert_and_store(&cm), 24577);
    EXPECT_EQ(cm.method->make_RB_cert_and_store(&cm), 24577);
    EXPECT_EQ(cm.method->take_snapshot(&cm), 24577);
    EXPECT_EQ(cm.method->set_LHC_store_details(&cm), 24577);
}

TEST_F(CredmgrTest, SettingsAreReadAndWrittenAtEachUse)
{
    int v = -1;
    EXPECT_EQ(cm.method->get_security_level(&cm, &v), 0);
    EXPECT_EQ(v, 1);
    // No build() follows: the next read must already see 2, so the value is not one kept from
    // construction.
    ASSERT_EQ(cm.method->set_security_level(&cm, 2), 0);
    EXPECT_EQ(cm.method->get_security_level(&cm, &v), 0);
    EXPECT_EQ(v, 2);
    EXPECT_EQ(cm.method->get_use_system_default_trust_dir(&cm, &v), 0);
    EXPECT_EQ(v, 1);

    // The same flag value writes nothing: the file is not rewritten.
    std::string conf = profile + "/ZELKatlocal.conf";
    // Both the inode and the text are kept. The text alone would not reveal a file rewritten with
    // the same content.
    ino_t before = inodeOf(conf);
    std::string text = zebtest::readFile(conf);
    EXPECT_EQ(cm.method->set_is_first_broker_flag(&cm, 0), 0);
    EXPECT_EQ(inodeOf(conf), before);
    EXPECT_EQ(zebtest::readFile(conf), text);
    // A value that differs from the current one is written and read back.
    EXPECT_EQ(cm.method->set_is_first_broker_flag(&cm, 1), 0);
    EXPECT_EQ(cm.method->get_is_first_broker_flag(&cm, &v), 0);
    EXPECT_EQ(v, 1);

    // Store details.
    zelkat_store_details_t* d = nullptr;
    ASSERT_EQ(cm.method->get_store_details(&cm, &d), 0);
    EXPECT_STREQ(d->u.file.details.utf8_dir_name, userDir().c_str());
    // The getter allocates the record, so the caller frees it before the pointer is used again.
    at_free(d);
    ASSERT_EQ(cm.method->get_LHC_store_details(&cm, &d), 0);
    EXPECT_STREQ(d->u.file.details.utf8_dir_name, lhcDir().c_str());
    at_free(d);
    // A zeroed record has no directory name, and a store cannot be described without one.
    zelkat_store_details_t nodir{};
    EXPECT_EQ(cm.method->set_store_details(&cm, &nodir), ZELKAT_ERR_INVALIDARG);
    zelkat_store_details_t* moved = detailsFor(tmp.path() + "/elsewhere");
    ASSERT_EQ(cm.method->set_store_details(&cm, moved), 0);
    // Freed before the value is read back, so the result below cannot depend on the caller's
    // record staying alive.
    at_free(moved);
    ASSERT_EQ(cm.method->get_store_details(&cm, &d), 0);
    EXPECT_STREQ(d->u.file.details.utf8_dir_name, (tmp.path() + "/elsewhere").c_str());
    at_free(d);
}

TEST_F(CredmgrTest, GlobalConfigurationAnswersWhatTheLocalOneLacks)
{
    std::string gpath = tmp.path() + "/global.conf";
    ASSERT_TRUE(zebtest::writeFile(gpath, ""));
    Str p(gpath), l(gpath + ".lock");
    atconfig_t global{};
    ASSERT_EQ(atconfig_initialize(&global, &p.s, &l.s, 0), 0);
    ASSERT_EQ(setString(&global, "SomeOnlyGlobal", "from-global"), 0);
    // The global level is 0 while the local one is 1, so the two answers can be told apart.
    ASSERT_EQ(setInt(&global, "SecurityLevel", 0), 0);
    build(&global);
    Str v;
    EXPECT_EQ(credmgr_get_value(&cm, "SomeOnlyGlobal", nullptr, &v.s), 0);
    EXPECT_EQ(v.str(), "from-global");
    int level = -1;
    EXPECT_EQ(cm.method->get_security_level(&cm, &level), 0);
    EXPECT_EQ(level, 1);   // the local value wins
    // Neither store has this key, so the fallback ends in an error.
    EXPECT_EQ(credmgr_get_value(&cm, "Missing", nullptr, &v.s), ZELKAT_ERR_NOTFOUND);
    // A value is read either as a number or as a string. Asking for both at once is refused, and
    // the status shows that this is decided before the key is looked for.
    int both = 0;
    EXPECT_EQ(credmgr_get_value(&cm, "X", &both, &v.s), ZELKAT_ERR_INVALIDARG);
    // Finalized before the global store that it was given; the rebuild then runs on the local
    // configuration alone.
    cm.method->finalize(&cm);
    cm = zelkat_credmgr_t{};
    atconfig_finalize(&global);
    build();
}

TEST_F(CredmgrTest, SystemTrustDirectorySetting)
{
    Str list;
    EXPECT_EQ(cm.method->get_system_default_directory_list_string(&cm, &list.s), 0);
    EXPECT_EQ(list.str(), sysDir());
    // An existing path that is not a directory is refused.
    ASSERT_TRUE(zebtest::writeFile(tmp.file("regular"), "x"));
    Str file(tmp.file("regular"));
    EXPECT_EQ(cm.method->set_system_default_directory_list_string(&cm, &file.s), ZELKAT_ERR_INVALIDARG);
    // This path does not exist yet. Setting it creates the directory, open to its owner only.
    Str fresh(tmp.file("customsys"));
    ASSERT_EQ(cm.method->set_system_default_directory_list_string(&cm, &fresh.s), 0);
    EXPECT_EQ(modeOf(tmp.file("customsys")), 0700);
    EXPECT_EQ(cm.method->get_system_default_directory_list_string(&cm, &list.s), 0);
    EXPECT_EQ(list.str(), tmp.file("customsys"));
    // An empty setting means no system trust store (the manager still builds).
    Str empty("");
    ASSERT_EQ(cm.method->set_system_default_directory_list_string(&cm, &empty.s), 0);
    // The system store is set up during construction, so the empty setting shows only in a manager
    // built afterwards.
    build();
    EXPECT_EQ(cm.sys_store, nullptr);
    EXPECT_EQ(cm.method->is_initialized(&cm), 1);
}

TEST_F(CredmgrTest, TrustPointsAreMirroredOnlyIntoACustomSystemDirectory)
{
    CertSpec s{"Root", "brokers", "tul"};
    // The root is marked as a CA certificate, as a trust point should be.
    s.ca = true;
    Cert root = makeCert(s);
    char* cred = nullptr;
    ASSERT_EQ(to_zelkat_credential_t_from_X509(root.get(), &cred, nullptr), 0);
    // Trust points are filed under the hash of their subject name; ".0" is the index of the first
    // certificate with that hash.
    std::string name = hashOf(X509_get_subject_name(root.get())) + ".0";
    ASSERT_EQ(cm.method->add_trustpoint(&cm, &cred, nullptr), 0);
    EXPECT_TRUE(exists(userDir() + "/trusted/" + name));
    // The system directory is still the default one here, so it must stay without a copy.
    EXPECT_FALSE(exists(sysDir() + "/" + name));
    STACK_OF(X509)* all = nullptr;
    ASSERT_EQ(cm.method->get_all_trustpoints(&cm, &all), 0);
    EXPECT_EQ(sk_X509_num(all), 1);
    sk_X509_pop_free(all, X509_free);
    // Takes the root out again so that the next part starts from an empty user store.
    ASSERT_EQ(cm.method->remove_trustpoint(&cm, &cred), 0);

    Str custom(tmp.file("customsys"));
    ASSERT_EQ(cm.method->set_system_default_directory_list_string(&cm, &custom.s), 0);
    // A new manager is needed for the system store to be opened on the custom directory.
    build();
    ASSERT_EQ(cm.method->add_trustpoint(&cm, &cred, nullptr), 0);
    EXPECT_TRUE(exists(userDir() + "/trusted/" + name));
    EXPECT_TRUE(exists(tmp.file("customsys") + "/" + name));
    ASSERT_EQ(cm.method->remove_trustpoint(&cm, &cred), 0);
    EXPECT_FALSE(exists(tmp.file("customsys") + "/" + name));
    // With the flag off nothing is mirrored.
    ASSERT_EQ(cm.method->set_use_system_default_trust_dir(&cm, 0), 0);
    ASSERT_EQ(cm.method->add_trustpoint(&cm, &cred, nullptr), 0);
    EXPECT_FALSE(exists(tmp.file("customsys") + "/" + name));
    int added = 0;
    Chain chain(chainOf({root.get()}));
    ASSERT_EQ(cm.method->set_use_system_default_trust_dir(&cm, 1), 0);
    // The root is already in the user store from the add above and missing only from the custom
    // directory, yet it counts as added.
    EXPECT_EQ(cm.method->add_trustpoint_from_chain(&cm, chain.get(), nullptr, 0, 3, &added), 0);
    EXPECT_EQ(added, 1);
    EXPECT_TRUE(exists(tmp.file("customsys") + "/" + name));
    // A null chain has nothing to add and is a success, not an argument error.
    EXPECT_EQ(cm.method->add_trustpoint_from_chain(&cm, nullptr, nullptr, 0, 3, &added), 0);
    at_free(cred);
}

TEST_F(CredmgrTest, CredentialsStoredFoundRenewedAndDeleted)
{
    zelkat_userinfo_t alice = user("unixpwd", "dom", "alice", "secret");
    zelkat_brokerinfo_t b{const_cast<char*>("192.0.2.1"), 2821};
    // The two certificates carry the same names but differ in end date and in the last argument,
    // so X509_cmp can tell them apart.
    Cert first = credFor("unixpwd", "dom", "alice", kNow + kDay, 1);
    Cert renewed = credFor("unixpwd", "dom", "alice", kNow + 40 * kDay, 2);
    ASSERT_EQ(storeChain(&cm, &alice, &b, {first.get()}), 0);
    List l = lookup(&cm, &alice, &b);
    ASSERT_EQ(chainCount(l.get()), 1);
    EXPECT_EQ(X509_cmp(leaf(l.get(), 0), first.get()), 0);
    // The password is refused unless the caller allows it.
    lookup(&cm, &alice, &b, ZELKAT_ERR_INVALIDARG, 0);
    int count = -1;
    // Deletion takes no password at all, and there is no argument to allow one; the same user
    // without a password is accepted further down.
    EXPECT_EQ(cm.method->delete_credentials(&cm, &alice, &b, &count), ZELKAT_ERR_INVALIDARG);

    // Passing the old certificate makes this a renewal. The next lookup must give one chain and
    // not two.
    ASSERT_EQ(storeChain(&cm, &alice, &b, {renewed.get()}, first.get()), 0);
    l = lookup(&cm, &alice, &b);
    ASSERT_EQ(chainCount(l.get()), 1);
    EXPECT_EQ(X509_cmp(leaf(l.get(), 0), renewed.get()), 0);

    zelkat_userinfo_t nopw = user("unixpwd", "dom", "alice");
    count = -1;
    ASSERT_EQ(cm.method->delete_credentials(&cm, &nopw, &b, &count), 0);
    EXPECT_EQ(count, 1);
    // The List returned by lookup() lives until the end of the whole expression, so the pointer
    // from get() is still valid while it is counted.
    EXPECT_EQ(chainCount(lookup(&cm, &alice, &b).get()), 0);
    EXPECT_EQ(cm.method->is_userinfo_valid_for_get_credentials(&cm, nullptr, 1), 0);
    // A local-host record may leave out both names, since the plug-in can supply them. The "tul"
    // record below needs its domain, even where a password would be allowed.
    zelkat_userinfo_t bare = user("localhost", nullptr, nullptr);
    EXPECT_EQ(cm.method->is_userinfo_valid_for_get_credentials(&cm, &bare, 0), 1);
    zelkat_userinfo_t tul = user("tul", nullptr, "svc");
    EXPECT_EQ(cm.method->is_userinfo_valid_for_get_credentials(&cm, &tul, 1), 0);
}

TEST_F(CredmgrTest, LocalHostCredentialsGoToAllThreeStoresAndComeBackOnce)
{
    zelkat_userinfo_t me = user("localhost", "host.example", "alice");
    Cert lhc = credFor("localhost", "host.example", "alice", kNow + kDay, 7);
    ASSERT_EQ(storeChain(&cm, &me, nullptr, {lhc.get()}), 0);
    std::string name = userHash("localhost", "host.example", "alice") + ".0";
    // The file is named after the hash of the user, so one name finds the copy in each of the
    // three directories.
    for (const std::string& d : {userDir(), sysDir(), lhcDir()})
        EXPECT_EQ(zebtest::readFile(d + "/" + name), pemOf(lhc.get())) << d;
    // The owner has full access and everyone else may only read, so other local users can use the
    // credential but not change it.
    EXPECT_EQ(modeOf(lhcDir() + "/" + name), 0744);

    // The local-host lookup without a user name asks the plug-in who calls.
    zelkat_userinfo_t anon = user("localhost", nullptr, nullptr);
    STACK_OF_STACK_OF_X509* out = nullptr;
    zelkat_userinfo_t* completed = nullptr;
    ASSERT_EQ(cm.method->get_credentials(&cm, &anon, nullptr, &out, &completed, 0), 0);
    // The List takes over the chains, so out can be reused for the next call without losing them.
    List found(out);
    ASSERT_EQ(chainCount(found.get()), 1);
    EXPECT_STREQ(completed->name, "alice");
    EXPECT_STREQ(completed->domain.domainname, "host.example");
    at_free(completed);
    // The completed record never carries the caller's password.
    zelkat_userinfo_t with_pw = user("localhost", "host.example", "alice", "secret");
    ASSERT_EQ(cm.method->get_credentials(&cm, &with_pw, nullptr, &out, &completed, 1), 0);
    // This list is not handed to a List and is freed by hand.
    sk_STACK_OF_STACK_OF_X509_free(out);
    EXPECT_EQ(completed->passwd, nullptr);
    at_free(completed);

    // The caller's own chains: the user store's, the own local-host one once.
    zelkat_userinfo_t other = user("unixpwd", "dom", "bob");
    Cert bob = credFor("unixpwd", "dom", "bob", kNow + 2 * kDay, 8);
    ASSERT_EQ(storeChain(&cm, &other, nullptr, {bob.get()}), 0);
    STACK_OF_STACK_OF_X509* mine = nullptr;
    ASSERT_EQ(cm.method->get_my_cert_chains(&cm, 0, &mine), 0);
    // One chain for bob and one for alice. Alice's credential lies in three stores, so a plain sum
    // over them would give more than 2.
    EXPECT_EQ(chainCount(mine), 2);
    sk_STACK_OF_STACK_OF_X509_free(mine);
    EXPECT_EQ(cm.method->delete_credential(&cm, nullptr), ZELKAT_ERR_INVALIDARG);
    // With no plug-in the caller's local-host identity is unknown. The call reports that but still
    // fills the list, so the list must be freed after this error too.
    g_principal.loadable = false;
    ASSERT_EQ(cm.method->get_my_cert_chains(&cm, 0, &mine), CM_E_NO_PLUGIN);
    EXPECT_EQ(chainCount(mine), 2);   // the user store's chains stay
    sk_STACK_OF_STACK_OF_X509_free(mine);
    // With the flag set, the missing plug-in is no longer reported, and the chains are the same.
    ASSERT_EQ(cm.method->get_my_cert_chains(&cm, 1, &mine), 0);
    EXPECT_EQ(chainCount(mine), 2);
    sk_STACK_OF_STACK_OF_X509_free(mine);
    // The setting is global and outlives this test, so it is put back before the delete below and
    // before later tests.
    g_principal.loadable = true;

    // Deleting the local-host credential removes it from all three stores and
    // reports the largest per-store count.
    int count = 0;
    ASSERT_EQ(cm.method->delete_credentials(&cm, &me, nullptr, &count), 0);
    // Three files go, one per store, but the count is 1: the largest of 1, 1 and 1, not their sum.
    EXPECT_EQ(count, 1);
    for (const std::string& d : {userDir(), sysDir(), lhcDir()})
        EXPECT_FALSE(exists(d + "/" + name)) << d;
}

TEST_F(CredmgrTest, DeleteOneCredentialAcrossTheStores)
{
    zelkat_userinfo_t me = user("localhost", "host.example", "alice");
    Cert lhc = credFor("localhost", "host.example", "alice", kNow + kDay, 7);
    ASSERT_EQ(storeChain(&cm, &me, nullptr, {lhc.get()}), 0);
    char* cred = nullptr;
    // The delete takes the credential as text, so the certificate is converted first.
    ASSERT_EQ(to_zelkat_credential_t_from_X509(lhc.get(), &cred, nullptr), 0);
    ASSERT_EQ(cm.method->delete_credential(&cm, &cred), 0);
    std::string name = userHash("localhost", "host.example", "alice") + ".0";
    for (const std::string& d : {userDir(), sysDir(), lhcDir()})
        EXPECT_FALSE(exists(d + "/" + name)) << d;
    // The text is still the caller's after the first delete. With the credential gone from all the
    // stores, the second call reports that nothing matched.
    EXPECT_EQ(cm.method->delete_credential(&cm, &cred), CM_E_NOT_FOUND);
    at_free(cred);
}

TEST_F(CredmgrTest, DeleteExpiredAcrossTheStores)
{
    zelkat_userinfo_t me = user("localhost", "host.example", "alice");
    // It ended 10 seconds before kNow, and a new profile has a tolerance of 0, so it counts as
    // expired. Storing it is still allowed.
    Cert old = credFor("localhost", "host.example", "alice", kNow - 10, 7);
    ASSERT_EQ(storeChain(&cm, &me, nullptr, {old.get()}), 0);
    zelkat_userinfo_t bob = user("unixpwd", "dom", "bob");
    Cert live = credFor("unixpwd", "dom", "bob", kNow + kDay, 8);
    ASSERT_EQ(storeChain(&cm, &bob, nullptr, {live.get()}), 0);
    int count = 0;
    ASSERT_EQ(cm.method->delete_expired_credentials(&cm, &me, nullptr, &count), 0);
    EXPECT_EQ(count, 1);
    std::string name = userHash("localhost", "host.example", "alice") + ".0";
    for (const std::string& d : {userDir(), sysDir(), lhcDir()})
        EXPECT_FALSE(exists(d + "/" + name)) << d;
    // Bob's certificate has a day left and must survive the cleanup.
    EXPECT_TRUE(exists(userDir() + "/" + userHash("unixpwd", "dom", "bob") + ".0"));
}

TEST_F(CredmgrTest, RootSeesTheLocalHostCredentialOnlyWhileTheOtherStoresAgree)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "the consistency rule is root's";
    zelkat_userinfo_t me = user("localhost", "host.example", "alice");
    std::string name = userHash("localhost", "host.example", "alice") + ".0";
    Cert a = credFor("localhost", "host.example", "alice", kNow + kDay, 1);
    Cert b = credFor("localhost", "host.example", "alice", kNow + kDay, 2);

    // Only in the local-host store: deleted by the lookup, nothing returned.
    Chain ca(chainOf({a.get()}));
    // Written straight to one store, because the manager would put a local-host credential into
    // all three and the stores could not disagree.
    ASSERT_EQ(cm.lhc_store->method->store_certificate_chain(cm.lhc_store, ca.get(), &me, nullptr, nullptr), 0);
    EXPECT_EQ(chainCount(lookup(&cm, &me, nullptr).get()), 0);
    EXPECT_FALSE(exists(lhcDir() + "/" + name));

    // User and system stores agree on A, the local-host store holds B:
    // the local-host store is rewritten and the user store's list returned.
    ASSERT_EQ(cm.user_store->method->store_certificate_chain(cm.user_store, ca.get(), &me, nullptr, nullptr), 0);
    ASSERT_EQ(cm.sys_store->method->store_certificate_chain(cm.sys_store, ca.get(), &me, nullptr, nullptr), 0);
    // B is for the same user as A and therefore goes into the same file name, which lets the last
    // check read either one from a single path.
    Chain cb(chainOf({b.get()}));
    ASSERT_EQ(cm.lhc_store->method->store_certificate_chain(cm.lhc_store, cb.get(), &me, nullptr, nullptr), 0);
    List l = lookup(&cm, &me, nullptr);
    ASSERT_EQ(chainCount(l.get()), 1);
    EXPECT_EQ(X509_cmp(leaf(l.get(), 0), a.get()), 0);
    // The returned chain alone would not show the repair; the file itself must now hold A.
    EXPECT_EQ(zebtest::readFile(lhcDir() + "/" + name), pemOf(a.get()));

    // Another process's default profile: the rule is not this manager's.
    zelkat_credmgr_t someone_else{};
    // The shared manager is now another object, so cm no longer applies the rule. The lookup
    // returns B from the local-host store although the other two hold A.
    g_shared_credmgr = &someone_else;
    ASSERT_EQ(cm.lhc_store->method->store_certificate_chain(cm.lhc_store, cb.get(), &me, nullptr, nullptr), 0);
    l = lookup(&cm, &me, nullptr);
    EXPECT_EQ(X509_cmp(leaf(l.get(), 0), b.get()), 0);
}

TEST_F(CredmgrTest, BrokerPrincipalsRetryWithTheShortDomainName)
{
    // Stored under the short domain "d"; asked for as "d@h".
    zelkat_userinfo_t stored = user("tul", "d", "svc");
    // The certificate names the full domain while the store is told the short one, so the file is
    // named after "d".
    CertSpec s{"svc", "d@h", "tul"};
    Cert c = makeCert(s);
    ASSERT_EQ(storeChain(&cm, &stored, nullptr, {c.get()}), 0);
    zelkat_userinfo_t asked = user("tul", "d@h", "svc");
    // The hash of "d@h" finds no file, and the second try with "d", the part before the @, does.
    List l = lookup(&cm, &asked, nullptr);
    ASSERT_EQ(chainCount(l.get()), 1);
    int count = 0;
    // The delete makes the same second try, so a credential that can be found this way can also be
    // removed this way.
    ASSERT_EQ(cm.method->delete_credentials(&cm, &asked, nullptr, &count), 0);
    EXPECT_EQ(count, 1);
    EXPECT_FALSE(exists(userDir() + "/" + userHash("tul", "d", "svc") + ".0"));

    // Asked for with the short name only: every matching certificate.
    zelkat_userinfo_t full = user("tul", "d@h", "svc");
    ASSERT_EQ(storeChain(&cm, &full, nullptr, {c.get()}), 0);
    zelkat_userinfo_t shortname = user("tul", "d", "svc");
    // No file is named after the short domain now, so the match has to come from the certificates
    // in the store.
    l = lookup(&cm, &shortname, nullptr);
    EXPECT_EQ(chainCount(l.get()), 1);
    count = 0;
    ASSERT_EQ(cm.method->delete_credentials(&cm, &shortname, nullptr, &count), 0);
    EXPECT_EQ(count, 1);
    EXPECT_FALSE(exists(userDir() + "/" + userHash("tul", "d@h", "svc") + ".0"));
}

TEST_F(CredmgrTest, LocalHostOwnerCheck)
{
    zelkat_userinfo_t me = user("localhost", "host.example", "alice");
    Cert lhc = credFor("localhost", "host.example", "alice", kNow + kDay, 7);
    Chain c(chainOf({lhc.get()}));
    ASSERT_EQ(cm.lhc_store->method->store_certificate_chain(cm.lhc_store, c.get(), &me, nullptr, nullptr), 0);
    std::string file = lhcDir() + "/" + userHash("localhost", "host.example", "alice") + ".0";
    Str owner("root"), other("nobody"), domain("host.example"), path;
    // Gives the file a mode other than 0744, so that the repair below has something to correct.
    chmod(file.c_str(), 0600);
    // The right owner is accepted even though the mode is off, and the path of the file is
    // reported.
    EXPECT_EQ(cm.method->check_LHC_owner(&cm, lhc.get(), &owner.s, &domain.s, 0, &path.s), 0);
    EXPECT_EQ(path.str(), file);
    // The file belongs to another user than the one claimed, so the claim is refused; the path is
    // filled in all the same.
    EXPECT_EQ(cm.method->check_LHC_owner(&cm, lhc.get(), &other.s, &domain.s, 0, &path.s), CM_E_SIGNER_EXPIRED);
    EXPECT_EQ(path.str(), file);
    // A repair fixes the mode but the claim of another user stays refused.
    EXPECT_EQ(cm.method->check_LHC_owner(&cm, lhc.get(), &other.s, &domain.s, 1, &path.s), 0x600a);
    EXPECT_EQ(modeOf(file), 0744);
    EXPECT_EQ(cm.method->check_LHC_owner(&cm, lhc.get(), &owner.s, nullptr, 0, &path.s), ZELKAT_ERR_INVALIDARG);
}

TEST_F(CredmgrTest, SessionCacheCallbackReachesEveryStore)
{
    // A lambda that captures nothing can be passed as a plain function pointer, so the counter has
    // to be static. It is set to 0 here because it would keep its value if the test ran again in
    // the same process.
    static int calls;
    calls = 0;
    int cookie = 0;
    ASSERT_EQ(cm.method->set_session_cache_cb_data(&cm, &cookie,
                                                    [](void*, X509*, int) {
                                                        ++calls;
                                                        return 0;
                                                    }),
              0);
    EXPECT_EQ(cm.lhc_store->session_cookie, &cookie);
    EXPECT_EQ(cm.sys_store->session_cookie, &cookie);
    zelkat_userinfo_t me = user("localhost", "host.example", "alice");
    Cert lhc = credFor("localhost", "host.example", "alice", kNow + kDay, 7);
    ASSERT_EQ(storeChain(&cm, &me, nullptr, {lhc.get()}), 0);
    // One call for each store that receives the local-host credential: user, system and
    // local-host.
    EXPECT_EQ(calls, 3);
    // A manager that was never built has no stores to pass the callback to and is refused.
    zelkat_credmgr_t empty{};
    EXPECT_EQ(cm.method->set_session_cache_cb_data(&empty, &cookie, nullptr), ZELKAT_ERR_INVALIDARG);
}

// Uses no fixture, because each attempt needs a profile and a local-host directory of its own,
// once as root and once as another user.
TEST(CredmgrConstruction, WithoutALocalHostDirectoryOnlyRootFails)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to run a second user";
    zebtest::TempDir tmp("credmgrlhc");
    // The other user may pass through the temporary directory to reach its profile, but cannot
    // list it.
    ASSERT_EQ(chmod(tmp.path().c_str(), 0711), 0);
    ASSERT_TRUE(zebtest::writeFile(tmp.file("afile"), "x"));
    // Returns 1 for a manager with a local-host store, 0 for one without, the error status if
    // construction failed, and -1 if there was no configuration. The store pointer is read before
    // finalize. Finalize is called through the manager's own method table even after a failure, so
    // a failed construction must leave that table set.
    auto attempt = [&](const std::string& profile, const std::string& lhc, zelkat_credmgr_t* cm) {
        Str p(profile);
        atconfig_t* cfg = atconfig_create_local_config(&p.s);
        if (!cfg)
            return -1;
        setString(cfg, "LHCDirectory", lhc);
        int rc = zelkat_credmgr_t_initialize(cm, cfg, nullptr);
        bool has_lhc = cm->lhc_store != nullptr;
        cm->method->finalize(cm);
        atconfig_localconfig_cleanup(cfg);
        return rc == 0 ? (has_lhc ? 1 : 0) : rc;
    };
    // Root: a local-host directory that cannot be made fails construction.
    zelkat_credmgr_t cm{};
    // The parent of the wanted directory is a regular file. Not even root can create a directory
    // below that, whatever the permissions.
    EXPECT_EQ(attempt(tmp.file("rootprofile"), tmp.file("afile") + "/lhc", &cm), ZELKAT_ERR_NOMEM);
    // Drops what the failed construction may have left in the OpenSSL error queue, so that it does
    // not leak into later checks.
    ERR_clear_error();
    // Another user: a valid manager without local-host store.
    ASSERT_EQ(mkdir(tmp.file("userprofile").c_str(), 0700), 0);
    // The profile must belong to the other user, who has to write the configuration there.
    ASSERT_EQ(chown(tmp.file("userprofile").c_str(), 65534, 65534), 0);
    // Owned by root with mode 0700, so the other user cannot create anything below it.
    ASSERT_EQ(mkdir(tmp.file("rootonly").c_str(), 0700), 0);
    // Runs in a child, because a process that has given up all its root ids cannot take them back.
    int rc = authbase_test::runInChild([&] {
        // The group goes first: once the user ids are dropped, the process may no longer change
        // its groups. The status 90 keeps a failure here apart from the results of attempt().
        if (setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0)
            return 90;
        zelkat_credmgr_t mine{};
        return attempt(tmp.file("userprofile"), tmp.file("rootonly") + "/lhc", &mine);
    });
    // 0 means built without a local-host store; 1 would mean that the store was there after all.
    EXPECT_EQ(rc, 0);
}

TEST_F(CredmgrTest, ShortNameLookupMergesWithoutDuplicates)
{
    CertSpec s{"svc", "d@h", "tul"};
    Cert c = makeCert(s);
    zelkat_userinfo_t as_short = user("tul", "d", "svc");
    zelkat_userinfo_t as_full = user("tul", "d@h", "svc");
    // The same certificate is stored under two user records and so ends up in two files.
    ASSERT_EQ(storeChain(&cm, &as_short, nullptr, {c.get()}), 0);
    ASSERT_EQ(storeChain(&cm, &as_full, nullptr, {c.get()}), 0);
    // The first lookup finds the file under "d"; the walk over the user
    // store finds the same chain under "d@h" too: it is listed once.
    List l = lookup(&cm, &as_short, nullptr);
    EXPECT_EQ(chainCount(l.get()), 1);
}

TEST(CredentialCompare, ChainsAndDuplicates)
{
    at_cert_set_clock(fixedClock);
    CertSpec s{"a", "d", "o"};
    Cert a = makeCert(s);
    s.cn = "b";
    Cert b = makeCert(s);
    Chain ab(chainOf({a.get(), b.get()})), ab2(chainOf({a.get(), b.get()})), ba(chainOf({b.get(), a.get()})),
        a1(chainOf({a.get()})), none(sk_X509_new_null());
    // The result for equal chains is the number of certificates, here 2. A different order or
    // length gives -1, and a null chain equals an empty one with 0.
    EXPECT_EQ(compare_credentials(ab.get(), ab2.get()), 2);
    EXPECT_EQ(compare_credentials(ab.get(), ba.get()), -1);
    EXPECT_EQ(compare_credentials(ab.get(), a1.get()), -1);
    EXPECT_EQ(compare_credentials(nullptr, none.get()), 0);
    List l(sk_STACK_OF_X509_new_null());
    // The list takes over the chains, so release() keeps their first owners from freeing them
    // again. The chain a1 is not pushed and stays with its owner.
    for (STACK_OF(X509)* c : {ab.release(), ba.release(), ab2.release(), none.release()})
        sk_STACK_OF_X509_push(l.get(), c);
    // A second empty chain, so that the list holds five: ab, ba, ab, empty, empty.
    sk_STACK_OF_X509_push(l.get(), sk_X509_new_null());
    remove_duplicates(l.get());
    ASSERT_EQ(chainCount(l.get()), 4);   // the second ab went; empty chains stay
    // The chain ba is still at index 1, so removal keeps the first of two equal chains and the
    // order of the rest.
    EXPECT_EQ(sk_X509_num(sk_STACK_OF_X509_value(l.get(), 1)), 2);
    EXPECT_EQ(X509_cmp(leaf(l.get(), 1), b.get()), 0);
    // The clock is global and is reset for the tests that follow.
    at_cert_set_clock(nullptr);
}

// The credential text of a certificate is its own PEM block, whichever
// certificates were written before it and into whichever memory chain.
TEST(CredentialText, EachCertificateGetsItsOwnPemBlock)
{
    CertSpec a{"alice", "users", "tul"}, b{"bob", "users", "tul"}, a2 = a;
    a2.serial = 2;   // the same names, other bytes
    Cert certs[] = {makeCert(a), makeCert(b), makeCert(a2)};
    // A small first block that the texts made with &chain are attached to.
    void* chain = at_alloc(1);
    ASSERT_NE(chain, nullptr);
    // The order covers the same certificate twice in a row, a return to an earlier one, and a
    // switch from 0 to 2, which share their names. Text kept from an earlier call and matched by
    // name alone would fail there.
    for (int i : {0, 0, 1, 0, 2, 2, 1}) {
        SCOPED_TRACE(i);
        char* text = nullptr;
        ASSERT_EQ(to_zelkat_credential_t_from_X509(certs[i].get(), &text, nullptr), 0);
        EXPECT_EQ(std::string(text), pemOf(certs[i].get()));
        at_free(text);
        char* chained = nullptr;
        // This text belongs to the memory chain and is not freed by itself; the at_free of the
        // chain after the loop releases all of them together.
        ASSERT_EQ(to_zelkat_credential_t_from_X509(certs[i].get(), &chained, &chain), 0);
        EXPECT_EQ(std::string(chained), pemOf(certs[i].get()));
    }
    at_free(chain);
    char* none = nullptr;
    EXPECT_EQ(to_zelkat_credential_t_from_X509(nullptr, &none, nullptr), ZELKAT_ERR_INVALIDARG);
    // On a refused certificate the output stays null, so there is nothing to free.
    EXPECT_EQ(none, nullptr);
}
