/*
 * Checks the repositories that hold domains and principals for a root broker and an authentication
 * broker, both through the zelkAt* calls and through the pdradmin_* functions beneath them. Repos
 * writes a mode-3 profile that names two repository files, opens it and fetches the two repository
 * handles; the tests then change them and look at status codes, file text and audit lines. The two
 * layers report the same failure with different numbers, such as 32 below and 0x6011 above for a
 * foreign domain suffix. Most tests need root, and some fork children to drop privileges or to
 * compete for the file.
 */
#include <pwd.h>
#include <sys/stat.h>
#include <string.h>
#include <unistd.h>

#include <functional>
#include <vector>

#include "BrokerAdminFixture.h"
#include "ChildProcess.h"
#include "adminreg.h"
#include "brokeradmin_api.h"

using namespace batest;

namespace {

// A mode-3 broker whose plug-in names root-broker and authentication-broker
// repositories; the handle administers it as its own profile.
struct Repos {
    // Declared first and so destroyed last, after the destructor body has released the handle
    // array and after h is gone.
    Profile p;
    FakeHandle h;
    zelkat_pdr_handle_t* pdrs = nullptr;
    int count = 0;
    // Shortcuts to the array elements, which stay null when the fetch did not give exactly two
    // repositories. They are not released separately, so they must not be used after this object
    // ends.
    pdradmin_pdr_t* rb = nullptr;
    pdradmin_pdr_t* ab = nullptr;
    // The profile starts empty because the text needs the temporary directory's path, which is
    // known only once p exists. Version "4" makes the repositories store domains as name@tag; the
    // tests pass "6" to get short names.
    explicit Repos(const char* version = "4", const std::string& names = "\"ClusterName\"=\"Ab1\"\n") : p("") {
        zebtest::writeFile(p.path(), kBroker + "\"Version\"=\"" + version +
                                         "\"\n\"Mode\"=dword:00000003\n" + names +
                                         "\"AuditStore\"=\"filelog\"\n\"AuditLevel\"=\"high\"\n\"AuditLogDest\"=\"" +
                                         p.dir() + "/audit.log\"\n" + kPlugins + pluginSection("pwd") +
                                         "\"RBAuthSourceLocation\"=\"" + p.dir() + "/rb.pdr\"\n" +
                                         "\"ABAuthSourceLocation\"=\"" + p.dir() + "/ab.pdr\"\n");
        // The file was rewritten directly, past the store, so the store has to reread it before
        // open looks at the values.
        atconfig_refresh(p.store());
        EXPECT_EQ(0, p.open());
        h.own = p.ctx();
        h.type = 2;
        // Listing repositories is refused to other users, so without root count stays 0 and the
        // tests skip themselves instead of failing here.
        if (geteuid() == 0) {
            EXPECT_EQ(0, zelkAtGetPDRs(&h, &pdrs, &count));
        }
        if (count == 2) {
            rb = static_cast<pdradmin_pdr_t*>(pdrs[0]);
            ab = static_cast<pdradmin_pdr_t*>(pdrs[1]);
        }
    }
    ~Repos() { at_free(pdrs); }
    // Returns the path of the audit log, while abFile returns the content of the repository. It
    // reads the file afresh on each call, so a text saved earlier can serve as a snapshot.
    std::string audit() { return p.file("audit.log"); }
    std::string abFile() { return zebtest::readFile(p.file("ab.pdr")); }
};

// The caller owns the result and releases it with at_strfini.
at_string_t str(const char* t) {
    at_string_t s{nullptr, 0};
    at_strinit(&s, t);
    return s;
}

// Gives back a record that the caller frees with at_free, or null after a recorded failure, since
// EXPECT does not stop the test.
zelkat_pd_domain_t* createDomain(pdradmin_pdr_t* pdr, const char* name) {
    zelkat_pd_domain_t* d = nullptr;
    EXPECT_EQ(0, zelkAtCreatePDDomain(pdr, name, nullptr, &d)) << name;
    return d;
}

}  // namespace

// GTEST_SKIP in SetUp keeps the test body from running, so the bodies may rely on root and on
// Repos having fetched its repositories.
class Repository : public ::testing::Test {
protected:
    void SetUp() override {
        if (geteuid() != 0) GTEST_SKIP() << "repository writes need root";
    }
};

TEST_F(Repository, DigestOfNameThenPasswordIsStoredByteForByte) {
    Repos r;
    ASSERT_EQ(2, r.count);
    zelkat_pd_domain_t* d = createDomain(r.ab, "sales");
    ASSERT_NE(nullptr, d);
    EXPECT_STREQ("sales@Ab1", d->domain_name);
    zelkat_pd_prpl_t* pr = nullptr;
    ASSERT_EQ(0, zelkAtCreatePDPrincipal(d, "alice", "pw123", nullptr, &pr));
    std::string file = r.abFile();
    // The expected value is a fixed 20-byte digest for this name and password. A change in the
    // order of the hashed parts or in the hex layout breaks this check, and would also shut out
    // principals already stored.
    EXPECT_NE(std::string::npos, file.find("[sales@Ab1\\alice]\n\"PD_password\"=hex:a9,ed,af,20,85,ba,41,7a,69,97,"
                                           "4b,a6,b3,04,99,cc,6e,12,f3,ed\n"))
        << file;
    // The same password under another name is another digest.
    zelkat_pd_prpl_t* other = nullptr;
    ASSERT_EQ(0, zelkAtCreatePDPrincipal(d, "alicf", "pw123", nullptr, &other));
    // Only the first two bytes are compared, which is enough to show that the name enters the
    // digest.
    EXPECT_EQ(std::string::npos, r.abFile().find("[sales@Ab1\\alicf]\n\"PD_password\"=hex:a9,ed"));
    struct stat st {};
    ASSERT_EQ(0, stat(r.p.file("ab.pdr").c_str(), &st));
    // The mask drops the file type bits and leaves the permissions.
    EXPECT_EQ(0600u, st.st_mode & 0777) << "repository files are owner-only";
    // The private domain was added on creation.
    EXPECT_NE(std::string::npos, r.abFile().find("[broker]\n\"PD_state\"=dword:00000001\n"
                                                 "\"PD_expiryinterval\"=dword:00000000\n"));
    at_free(pr);
    at_free(other);
    at_free(d);
}

TEST_F(Repository, QualificationAndResolution) {
    Repos r;
    ASSERT_EQ(2, r.count);
    // A plain name gets the repository's tag, a matching suffix is accepted in another letter case
    // and kept as typed, and a foreign one fails with 32. In "@x" the leading sign does not start
    // a suffix, so the result is @x@Ab1.
    struct {
        const char* name;
        int code;
        const char* qualified;
    } cases[] = {{"sales", 0, "sales@Ab1"}, {"sales@ab1", 0, "sales@ab1"}, {"sales@other", 32, nullptr},
                 {"@x", 0, "@x@Ab1"}};
    for (const auto& c : cases) {
        at_string_t out{nullptr, 0};
        EXPECT_EQ(c.code, pdradmin_get_domainname(r.ab, c.name, &out)) << c.name;
        if (c.qualified) {
            EXPECT_EQ(c.qualified, text(out));
        }
        at_strfini(&out);
    }
    zelkat_pd_domain_t* d = nullptr;
    // The same foreign suffix that gave 32 above comes out of the administration call as 0x6011.
    EXPECT_EQ(0x6011, zelkAtCreatePDDomain(r.ab, "sales@other", nullptr, &d));
    // Short names (version above 4) store the part before "@" and still find it.
    Repos s("6");
    zelkat_pd_domain_t* sd = createDomain(s.ab, "sales");
    EXPECT_NE(std::string::npos, s.abFile().find("\n[sales]\n"));
    zelkat_pd_domain_t* found = nullptr;
    // The section is stored as [sales] without a suffix, yet a lookup by sales@AB1 succeeds,
    // because the suffix is matched against the tag regardless of case.
    EXPECT_EQ(0, zelkAtFindPDDomain(s.ab, "sales@AB1", &found));
    zelkat_pd_domain_t* list = nullptr;
    int n = 0;
    // Adds a section with a foreign suffix behind the library's back. The list leaves it out, and
    // the short names that remain are returned with the tag appended.
    zebtest::writeFile(s.p.file("ab.pdr"), s.abFile() + "[x@foreign]\n");
    EXPECT_EQ(0, zelkAtGetPDDomains(s.ab, &list, &n));
    std::vector<std::string> names;
    for (int i = 0; i < n; ++i) names.push_back(list[i].domain_name);
    EXPECT_EQ((std::vector<std::string>{"broker@Ab1", "sales@Ab1"}), names);
    // The root broker's repository accepts only root.
    zelkat_pd_domain_t* bad = nullptr;
    EXPECT_EQ(0x6014, zelkAtCreatePDDomain(s.rb, "sales", nullptr, &bad));
    at_string_t other = str("sales@Ab1");
    EXPECT_EQ(0, pdradmin_is_domain_exists(s.rb, &other));
    at_string_t rootname = str("root@Ab1");
    EXPECT_EQ(1, pdradmin_is_domain_exists(s.rb, &rootname));
    // "root" in any letter case is refused in the authentication broker's.
    EXPECT_EQ(0x6002, zelkAtCreatePDDomain(s.ab, "RoOt", nullptr, &bad));
    at_strfini(&other);
    at_strfini(&rootname);
    at_free(sd);
    at_free(found);
    at_free(list);
    at_free(d);
}

TEST_F(Repository, LengthsPasswordChangeCheckAndReset) {
    Repos r;
    zelkat_pd_domain_t* d = createDomain(r.ab, "eng");
    std::string n64(64, 'n'), n65(65, 'n'), p64(64, 'p'), p65(65, 'p');
    // Names may have 1 to 64 characters and passwords 5 to 64: "pw12" has four and fails, "pw123"
    // has five and passes. The last row must stay, since it creates the principal the rest of the
    // test works on.
    struct {
        std::string name, pw;
        int status;
    } cases[] = {{"", "pw123", 0x602a}, {n65, "pw123", 0x602a}, {"bob", "pw12", 0x602b},
                 {"bob", p65, 0x602b},  {n64, p64, 0},           {"bob", "pw123", 0}};
    for (const auto& c : cases) {
        zelkat_pd_prpl_t* pr = nullptr;
        EXPECT_EQ(c.status, zelkAtCreatePDPrincipal(d, c.name.c_str(), c.pw.c_str(), nullptr, &pr)) << c.name;
        at_free(pr);
    }
    at_string_t bob = str("bob"), dom = str("eng@Ab1"), good = str("pw123"), bad = str("pw124");
    EXPECT_EQ(0, pdradmin_authenticate_user(r.ab, &bob, &good, &dom));
    EXPECT_EQ(63, pdradmin_authenticate_user(r.ab, &bob, &bad, &dom));
    // Records can be filled in by hand, with the domain unqualified; the call adds the tag. Such a
    // record lives on the stack and points at literals, so it is never passed to at_free.
    zelkat_pd_prpl_t rec = {r.ab, const_cast<char*>("eng"), const_cast<char*>("bob")};
    // Two new passwords that differ and a wrong old password give the same status, 0x6015, and
    // neither changes what is stored, as the successful change with the old password shows.
    EXPECT_EQ(0x6015, zelkAtChangePassword(&rec, "pw123", "newpw1", "newpw2"));
    EXPECT_EQ(0x6015, zelkAtChangePassword(&rec, "wrong", "newpw1", "newpw1"));
    EXPECT_EQ(0, zelkAtChangePassword(&rec, "pw123", "newpw1", "newpw1"));
    at_string_t np = str("newpw1");
    EXPECT_EQ(0, pdradmin_authenticate_user(r.ab, &bob, &np, &dom));
    // A null old password skips the comparison and works as an administrator's reset.
    EXPECT_EQ(0, zelkAtChangePassword(&rec, nullptr, "reset1", "reset1"));
    EXPECT_EQ(63, pdradmin_authenticate_user(r.ab, &bob, &np, &dom));
    // A stored value of another length never authenticates.
    std::string f = r.abFile();
    // Finds the end of the hex line of this one principal and adds a byte there, which makes 21
    // bytes out of 20. The first 20 still match the password, so only a check of the length can
    // refuse it.
    size_t at = f.find("[eng@Ab1\\bob]\n\"PD_password\"=hex:");
    ASSERT_NE(std::string::npos, at);
    size_t eol = f.find('\n', f.find("hex:", at));
    f.insert(eol, ",00");
    zebtest::writeFile(r.p.file("ab.pdr"), f);
    at_string_t rs = str("reset1");
    EXPECT_EQ(63, pdradmin_authenticate_user(r.ab, &bob, &rs, &dom));
    for (at_string_t* s : {&bob, &dom, &good, &bad, &np, &rs}) at_strfini(s);
    at_free(d);
}

TEST_F(Repository, ExistingPrincipalGetsNewPasswordAndFailuresAreAudited) {
    Repos r;
    zelkat_pd_domain_t* d = createDomain(r.ab, "ops");
    zelkat_pd_prpl_t* pr = nullptr;
    ASSERT_EQ(0, zelkAtCreatePDPrincipal(d, "carol", "first1", nullptr, &pr));
    at_free(pr);
    // Creating a principal that already exists is not an error: it replaces the password, and the
    // authentication below uses the second one.
    ASSERT_EQ(0, zelkAtCreatePDPrincipal(d, "carol", "second2", nullptr, &pr));
    at_free(pr);
    at_string_t carol = str("carol"), dom = str("ops@Ab1"), pw = str("second2");
    EXPECT_EQ(0, pdradmin_authenticate_user(r.ab, &carol, &pw, &dom));
    zelkat_pd_prpl_attribs_t attrs = {};
    zelkat_pd_prpl_t rec = {r.ab, const_cast<char*>("ops"), const_cast<char*>("carol")};
    EXPECT_EQ(0, zelkAtDeletePDPrincipal(&rec));
    // The second removal finds no principal. It fails with 0x6029 and leaves one audit line, while
    // the first removal adds none of that text.
    EXPECT_EQ(0x6029, zelkAtDeletePDPrincipal(&rec));
    EXPECT_EQ(1, auditCount(r.audit(), "An attempt to remove account carol from domain ops@Ab1 failed."));
    // An existing domain created again succeeds; without attributes it is a
    // failed creation in the audit.
    zelkat_pd_domain_t* again = nullptr;
    EXPECT_EQ(0, zelkAtCreatePDDomain(r.ab, "ops", nullptr, &again));
    EXPECT_EQ(1, auditCount(r.audit(), "An attempt to create PD Domain ops@Ab1 failed."));
    EXPECT_EQ(1, auditCount(r.audit(), "PD Domain ops@Ab1 is created."));
    zelkat_pd_domain_t ghost = {r.ab, const_cast<char*>("ghost")};
    // The domain record is well formed but no such domain is stored, so the call fails with
    // 0x6051. pr still holds the address of a record freed above, and the null check shows that
    // the call reset it.
    EXPECT_EQ(0x6051, zelkAtCreatePDPrincipal(&ghost, "dave", "pw1234", &attrs, &pr));
    EXPECT_EQ(nullptr, pr);
    EXPECT_EQ(std::string::npos, r.abFile().find("dave"));
    for (at_string_t* s : {&carol, &dom, &pw}) at_strfini(s);
    at_free(again);
    at_free(d);
}

TEST_F(Repository, ArgumentFailures) {
    Repos r;
    char* tag = nullptr;
    // The tag getter answers a null repository with 0x6016, where the other getters here use
    // 0x6002.
    EXPECT_EQ(0x6016, zelkAtGetPDRTag(nullptr, &tag));
    EXPECT_EQ(0, zelkAtGetPDRTag(r.ab, &tag));
    // The profile names only a cluster, and its name serves as the tag when no AuthBrokerTag is
    // given.
    EXPECT_STREQ("Ab1", tag);
    at_free(tag);
    // A zeroed object has its valid field at 0 and is refused as a repository.
    pdradmin_pdr_t fake = {};
    zelkat_pd_attribs_t* attrs = nullptr;
    EXPECT_EQ(0x6002, zelkAtGetPDAttribs(&fake, &attrs));
    EXPECT_EQ(0, zelkAtGetPDAttribs(r.rb, &attrs));
    EXPECT_EQ(1, attrs->is_root_broker);
    EXPECT_EQ(r.p.file("rb.pdr"), attrs->store->file);
    at_free(attrs);
    EXPECT_EQ(0x6001, zelkAtSetPDAttribs(r.ab, nullptr));
    EXPECT_EQ(0x6002, zelkAtCreatePDDomain(r.ab, nullptr, nullptr, nullptr));
    EXPECT_EQ(0x6002, zelkAtChangePassword(nullptr, nullptr, "a", "a"));
    FakeHandle none;
    zelkat_pdr_handle_t* list = nullptr;
    // Starts at 5 so that the check for 0 proves the failed call reset the count.
    int n = 5;
    EXPECT_EQ(0x6049, zelkAtGetPDRs(&none, &list, &n));
    EXPECT_EQ(0, n);
}

// Not based on the Repository fixture, so it has its own root check. Root is needed for the set-up
// and for changing to another user.
TEST(RepositoryNonRoot, WritesAreRefusedAndAudited) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to drop to another user";
    Repos r;
    ASSERT_EQ(2, r.count);
    zelkat_pd_domain_t* d = createDomain(r.ab, "hr");
    zelkat_pd_prpl_t* pr = nullptr;
    ASSERT_EQ(0, zelkAtCreatePDPrincipal(d, "erin", "pw12345", nullptr, &pr));
    std::string before = r.abFile();
    // The user change cannot be undone, so it happens in a child and the parent stays root for the
    // checks afterwards. Each step returns its own number, which makes the exit status name the
    // step that failed.
    int rc = authbase_test::runInChild([&] {
        // The group has to change first, because after setuid the process no longer has the right
        // to change it.
        if (setgid(65534) != 0 || setuid(65534) != 0) return 90;
        zelkat_pdr_handle_t* list = nullptr;
        int n = 0;
        if (zelkAtGetPDRs(&r.h, &list, &n) != 0x603c) return 1;
        zelkat_pd_domain_t* nd = nullptr;
        if (zelkAtCreatePDDomain(r.ab, "new", nullptr, &nd) != 0x603c || nd) return 2;
        zelkat_pd_prpl_t* np = nullptr;
        if (zelkAtCreatePDPrincipal(d, "frank", "pw12345", nullptr, &np) != 0x603c) return 3;
        if (zelkAtChangePassword(pr, nullptr, "other12", "other12") != 0x603c) return 4;
        if (zelkAtDeletePDPrincipal(pr) != 0x603c) return 5;
        if (zelkAtDeletePDDomain(d) != 0x603c) return 6;
        zelkat_pd_prpl_attribs_t* a = nullptr;
        if (zelkAtGetPDPrincipalAttribs(pr, &a) != 0x603c) return 7;
        int period = 30;
        // The first member is left null; only the expiry period is passed, by address, so that
        // null can mean "not given".
        zelkat_pd_domain_attribs_t da = {nullptr, &period};
        if (zelkAtSetPDDomainAttribs(d, &da) != 0x603c) return 9;
        zelkat_pd_prpl_attribs_t pa = {};
        pa.is_domain_admin = 1;
        if (zelkAtSetPDPrincipalAttribs(pr, &pa) != 0x603c) return 10;
        // The check needs no privilege.
        at_string_t u = str("erin"), p = str("pw12345"), dom = str("hr@Ab1");
        return pdradmin_authenticate_user(r.ab, &u, &p, &dom) == 0 ? 0 : 8;
    });
    EXPECT_EQ(0, rc);
    // The repository must be byte for byte what it was before the child ran.
    EXPECT_EQ(before, r.abFile());
    std::string audit = zebtest::readFile(r.audit());
    // Eight of the nine refused calls are looked up here, each expected exactly once. The refused
    // read of a principal's attributes is checked by its status alone.
    for (const char* op : {"(Admin_GetPDRs)", "(CreatePDDomain)", "(CreatePrincipal)", "(ChangePassword)",
                           "(RemovePrincipal)", "(DeletePDDomain)", "(SetPD)", "(ModifyPrincipal)"})
        EXPECT_EQ(1, auditCount(r.audit(), op)) << op << "\n" << audit;
    at_free(pr);
    at_free(d);
}

// Each adder changes the same file through its own repository object, so an addition based on an
// outdated copy would erase the other's work. The final count of 120 shows that none was lost.
TEST(RepositoryConcurrency, TwoProcessesAddingPrincipalsLoseNone) {
    if (geteuid() != 0) GTEST_SKIP() << "repository writes need root";
    Repos r;
    zelkat_pd_domain_t* d = createDomain(r.ab, "bulk");
    const int per = 60;
    // The adders start once both have opened the file and the holder holds it.
    int ready[2], go[2];
    // Over ready each adder reports that its repository is open, and over go the holder lets them
    // start. Both pipes must exist before the forks so that the children inherit them.
    ASSERT_EQ(0, pipe(ready));
    ASSERT_EQ(0, pipe(go));
    // Returns the function a child will run. The prefix is captured by value because the parameter
    // is gone once adder returns; the other captures refer to locals of the test, which are still
    // alive at the fork.
    auto adder = [&](char prefix) {
        return [&, prefix] {
            // Each process opens its own repository object on the file.
            at_string_t path = str(r.p.file("ab.pdr").c_str()), tag = str("Ab1");
            pdradmin_pdr_t* own = nullptr;
            if (pdradmin_create_ABPDR(&path, &tag, &tag, 0, 0, &own) != 0) return 1;
            char sync = 'r';
            if (write(ready[1], &sync, 1) != 1 || read(go[0], &sync, 1) != 1) return 3;
            at_string_t dom = str("bulk@Ab1"), pw = str("secret1");
            for (int i = 0; i < per; ++i) {
                // Names run from a0 to a59 and b0 to b59, so the two processes never add the same
                // principal and each success must raise the total by one.
                std::string n = std::string(1, prefix) + std::to_string(i);
                at_string_t u = str(n.c_str());
                // The exit status names the admin code of a failed addition.
                int rc = pdradmin_add_user(own, &u, &pw, &dom);
                if (rc != 0) return 100 + rc;
                at_strfini(&u);
            }
            pdradmin_free(own);
            return 0;
        };
    };
    // A third process holds the file longer than the store waits for its
    // lock, as a commit of a large repository may; the additions wait.
    auto holder = [&] {
        // The holder opens the registry with the lock file beside the repository, ab.pdr.lock, so
        // that its hold excludes the adders' commits.
        at_string_t path = str(r.p.file("ab.pdr").c_str()), lock = str((r.p.file("ab.pdr") + ".lock").c_str());
        atconfig_t store = {};
        if (adminreg_open_registry(&store, &path, &lock) != 0) return 1;
        char sync[2];
        // Reads one byte per adder in two calls, since a single read on a pipe may return after
        // the first byte.
        if (read(ready[0], sync, 1) != 1 || read(ready[0], sync + 1, 1) != 1) return 3;
        for (int i = 0; i < 3; ++i) {
            if (adminreg_hold_registry(&store) != 0) return 2;
            // The start signal goes out only in the first round and only after the lock is taken,
            // one byte per adder, so both are sure to meet a held file.
            if (i == 0 && write(go[1], "gg", 2) != 2) return 4;
            // Three holds of 600 ms with gaps of 50 ms keep the file busy for nearly two seconds.
            // An adder that misses a gap has to wait through another hold.
            usleep(600 * 1000);
            adminreg_release_registry(&store);
            usleep(50 * 1000);
        }
        adminreg_close_registry(&store);
        return 0;
    };
    pid_t h = authbase_test::forkChild(holder);
    pid_t a = authbase_test::forkChild(adder('a'));
    pid_t b = authbase_test::forkChild(adder('b'));
    EXPECT_EQ(0, authbase_test::waitExit(a));
    EXPECT_EQ(0, authbase_test::waitExit(b));
    EXPECT_EQ(0, authbase_test::waitExit(h));
    for (int fd : {ready[0], ready[1], go[0], go[1]}) close(fd);
    zelkat_pd_prpl_t* list = nullptr;
    int n = 0;
    // Asked through the parent's repository object, which was opened before the children wrote, so
    // it must pick up their changes from the file.
    ASSERT_EQ(0, zelkAtGetPDPrincipals(d, &list, &n));
    EXPECT_EQ(2 * per, n);
    at_free(list);
    at_free(d);
}

TEST_F(Repository, ResolutionByTheRepositoryNameBesideItsTag) {
    // Here the name and the tag differ, clu and T1, which lets the test tell the rules for the two
    // apart.
    Repos r("4", "\"ClusterName\"=\"clu\"\n\"AuthBrokerTag\"=\"T1\"\n");
    ASSERT_EQ(2, r.count);
    ASSERT_EQ("T1", text(r.ab->tag));
    ASSERT_EQ("clu", text(r.ab->name));
    // The tag matches in any letter case, so sales@t1 passes, but the name must match exactly, so
    // sales@CLU fails with 32. An empty suffix fails as well.
    struct {
        const char* name;
        int code;
    } quals[] = {{"sales@clu", 0}, {"sales@t1", 0}, {"sales@CLU", 32}, {"sales@", 32}};
    for (const auto& q : quals) {
        at_string_t out{nullptr, 0};
        EXPECT_EQ(q.code, pdradmin_get_domainname(r.ab, q.name, &out)) << q.name;
        at_strfini(&out);
    }
    // The sections are written directly, one with the repository's name in the right case and one
    // in the wrong case.
    zebtest::writeFile(r.p.file("ab.pdr"), r.abFile() + "[sales@clu]\n\"PD_state\"=dword:00000001\n[x@CLU]\n");
    // A plain name also finds a domain stored under the repository's name. The suffix T1 does not
    // lead to it, and x stays unknown because it is stored with CLU in capitals.
    struct {
        const char* given;
        int found;
    } lookups[] = {{"sales", 1}, {"sales@clu", 1}, {"sales@T1", 0}, {"x", 0}};
    for (const auto& l : lookups) {
        at_string_t d = str(l.given);
        EXPECT_EQ(l.found, pdradmin_is_domain_exists(r.ab, &d)) << l.given;
        at_strfini(&d);
    }
    zelkat_pd_domain_t* list = nullptr;
    int n = 0;
    ASSERT_EQ(0, zelkAtGetPDDomains(r.ab, &list, &n));
    std::vector<std::string> names;
    for (int i = 0; i < n; ++i) names.push_back(list[i].domain_name);
    // The stored suffix is returned as it stands, so one list can hold names ending in the tag and
    // in the repository name.
    EXPECT_EQ((std::vector<std::string>{"broker@T1", "sales@clu"}), names);
    at_free(list);
}

TEST_F(Repository, ArgumentFailuresAreRefusedWithoutAudit) {
    Repos r;
    ASSERT_EQ(2, r.count);
    zelkat_pd_domain_t* made = createDomain(r.ab, "legal");
    zelkat_pd_prpl_t* who = nullptr;
    ASSERT_EQ(0, zelkAtCreatePDPrincipal(made, "hank", "pw12345", nullptr, &who));
    // Both snapshots are taken after the set-up, which itself writes to the repository, so any
    // later difference comes from the refused calls.
    std::string auditBefore = zebtest::readFile(r.audit());
    std::string fileBefore = r.abFile();

    pdradmin_pdr_t fake = {};
    // The object claims to be valid, so it is the range check on kind that has to refuse it.
    fake.valid = 1;
    fake.kind = 4;   // out of range: not a repository
    zelkat_pd_domain_t good = {r.ab, const_cast<char*>("legal")}, bad = {&fake, const_cast<char*>("legal")};
    zelkat_pd_prpl_t goodp = {r.ab, const_cast<char*>("legal"), const_cast<char*>("hank")};
    zelkat_pd_prpl_t badp = {&fake, const_cast<char*>("legal"), const_cast<char*>("hank")};
    zelkat_pd_prpl_t noname = {r.ab, const_cast<char*>("legal"), nullptr};
    // A foreign suffix inside a record handed to a changing call is an argument error, 0x6002. The
    // same suffix passed as a name gets its own status further down.
    zelkat_pd_prpl_t foreign = {r.ab, const_cast<char*>("legal@elsewhere"), const_cast<char*>("hank")};
    zelkat_pd_domain_t foreignd = {r.ab, const_cast<char*>("legal@elsewhere")};
    zelkat_pdr_handle_t* pdrs = nullptr;
    zelkat_pd_attribs_t* pa = nullptr;
    zelkat_pd_domain_t* dom = nullptr;
    zelkat_pd_prpl_t* prpl = nullptr;
    zelkat_pd_domain_attribs_t* da = nullptr;
    zelkat_pd_prpl_attribs_t* ua = nullptr;
    zelkat_pd_domain_attribs_t dattrs = {};
    zelkat_pd_prpl_attribs_t uattrs = {};
    char* tag = nullptr;
    int n = 0;
    // Pairs each call with its expected status. In the last row the repository is bad as well, but
    // the two new passwords differ, and 0x6015 shows that they are compared before the repository
    // is checked.
    struct Case {
        const char* what;
        int status;
        std::function<int()> call;
    } cases[] = {
        {"GetPDRs handle", 0x6002, [&] { return zelkAtGetPDRs(nullptr, &pdrs, &n); }},
        {"GetPDRs count", 0x6002, [&] { return zelkAtGetPDRs(&r.h, &pdrs, nullptr); }},
        {"GetPDAttribs out", 0x6002, [&] { return zelkAtGetPDAttribs(r.ab, nullptr); }},
        {"GetPDAttribs handle", 0x6002, [&] { return zelkAtGetPDAttribs(&fake, &pa); }},
        {"GetPDRTag out", 0x6016, [&] { return zelkAtGetPDRTag(r.ab, nullptr); }},
        {"GetPDRTag handle", 0x6002, [&] { return zelkAtGetPDRTag(&fake, &tag); }},
        {"GetPDDomains count", 0x6002, [&] { return zelkAtGetPDDomains(r.ab, &dom, nullptr); }},
        {"GetPDDomains handle", 0x6002, [&] { return zelkAtGetPDDomains(&fake, &dom, &n); }},
        {"FindPDDomain name", 0x6002, [&] { return zelkAtFindPDDomain(r.ab, nullptr, &dom); }},
        {"FindPDDomain handle", 0x6002, [&] { return zelkAtFindPDDomain(&fake, "legal", &dom); }},
        {"CreatePDDomain out", 0x6002, [&] { return zelkAtCreatePDDomain(r.ab, "x", nullptr, nullptr); }},
        {"CreatePDDomain handle", 0x6002, [&] { return zelkAtCreatePDDomain(&fake, "x", nullptr, &dom); }},
        {"DeletePDDomain record", 0x6002, [&] { return zelkAtDeletePDDomain(nullptr); }},
        {"DeletePDDomain handle", 0x6002, [&] { return zelkAtDeletePDDomain(&bad); }},
        {"DeletePDDomain suffix", 0x6002, [&] { return zelkAtDeletePDDomain(&foreignd); }},
        {"GetPDDomainAttribs out", 0x6002, [&] { return zelkAtGetPDDomainAttribs(&good, nullptr); }},
        {"GetPDDomainAttribs handle", 0x6002, [&] { return zelkAtGetPDDomainAttribs(&bad, &da); }},
        {"SetPDDomainAttribs in", 0x6002, [&] { return zelkAtSetPDDomainAttribs(&good, nullptr); }},
        {"SetPDDomainAttribs handle", 0x6002, [&] { return zelkAtSetPDDomainAttribs(&bad, &dattrs); }},
        {"SetPDDomainAttribs suffix", 0x6002, [&] { return zelkAtSetPDDomainAttribs(&foreignd, &dattrs); }},
        {"GetPDPrincipals out", 0x6002, [&] { return zelkAtGetPDPrincipals(&good, nullptr, &n); }},
        {"GetPDPrincipals handle", 0x6002, [&] { return zelkAtGetPDPrincipals(&bad, &prpl, &n); }},
        {"FindPDPrincipal out", 0x6002, [&] { return zelkAtFindPDPrincipal(r.ab, "legal", "hank", nullptr); }},
        {"FindPDPrincipal handle", 0x6002, [&] { return zelkAtFindPDPrincipal(&fake, "legal", "hank", &prpl); }},
        {"CreatePDPrincipal password", 0x6002,
         [&] { return zelkAtCreatePDPrincipal(&good, "ivan", nullptr, nullptr, &prpl); }},
        {"CreatePDPrincipal handle", 0x6002,
         [&] { return zelkAtCreatePDPrincipal(&bad, "ivan", "pw12345", nullptr, &prpl); }},
        {"CreatePDPrincipal suffix", 0x6002,
         [&] { return zelkAtCreatePDPrincipal(&foreignd, "ivan", "pw12345", nullptr, &prpl); }},
        {"DeletePDPrincipal record", 0x6002, [&] { return zelkAtDeletePDPrincipal(nullptr); }},
        {"DeletePDPrincipal handle", 0x6002, [&] { return zelkAtDeletePDPrincipal(&badp); }},
        {"DeletePDPrincipal suffix", 0x6002, [&] { return zelkAtDeletePDPrincipal(&foreign); }},
        {"GetPDPrincipalAttribs out", 0x6002, [&] { return zelkAtGetPDPrincipalAttribs(&goodp, nullptr); }},
        {"GetPDPrincipalAttribs name", 0x6002, [&] { return zelkAtGetPDPrincipalAttribs(&noname, &ua); }},
        {"GetPDPrincipalAttribs handle", 0x6002, [&] { return zelkAtGetPDPrincipalAttribs(&badp, &ua); }},
        {"SetPDPrincipalAttribs in", 0x6002, [&] { return zelkAtSetPDPrincipalAttribs(&goodp, nullptr); }},
        {"SetPDPrincipalAttribs name", 0x6002, [&] { return zelkAtSetPDPrincipalAttribs(&noname, &uattrs); }},
        {"SetPDPrincipalAttribs handle", 0x6002, [&] { return zelkAtSetPDPrincipalAttribs(&badp, &uattrs); }},
        {"ChangePassword new", 0x6002, [&] { return zelkAtChangePassword(&goodp, nullptr, nullptr, "abcde"); }},
        {"ChangePassword handle", 0x6002, [&] { return zelkAtChangePassword(&badp, nullptr, "abcde", "abcde"); }},
        {"ChangePassword suffix", 0x6002, [&] { return zelkAtChangePassword(&foreign, nullptr, "abcde", "abcde"); }},
        {"ChangePassword repeat", 0x6015, [&] { return zelkAtChangePassword(&badp, nullptr, "abcde", "abcdf"); }},
    };
    // The calls run in table order and share their output variables, so the checks below see the
    // state left by the last call that touched each one.
    for (const auto& c : cases) EXPECT_EQ(c.status, c.call()) << c.what;
    // Outputs are reset before the handle is looked at.
    EXPECT_EQ(nullptr, pdrs);
    EXPECT_EQ(nullptr, dom);
    EXPECT_EQ(nullptr, prpl);
    EXPECT_EQ(0, n);
    EXPECT_EQ(auditBefore, zebtest::readFile(r.audit())) << "argument failures are never audited";
    EXPECT_EQ(fileBefore, r.abFile());
    // A foreign suffix given as a name is its own failure, and is audited.
    EXPECT_EQ(0x6011, zelkAtFindPDDomain(r.ab, "legal@elsewhere", &dom));
    EXPECT_EQ(0x6011, zelkAtFindPDPrincipal(r.ab, "legal@elsewhere", "hank", &prpl));
    EXPECT_EQ(0x6011, zelkAtGetPDPrincipalAttribs(&foreign, &ua));
    EXPECT_EQ(0x6011, zelkAtCreatePDDomain(r.ab, "legal@elsewhere", nullptr, &dom));
    // Creation with a foreign suffix logs the name as given, since no qualified form exists.
    EXPECT_EQ(1, auditCount(r.audit(), "An attempt to create PD Domain legal@elsewhere failed."));
    EXPECT_EQ(0x6016, zelkAtFindPDDomain(r.ab, "nowhere", &dom));
    EXPECT_EQ(0x6016, zelkAtFindPDPrincipal(r.ab, "legal", "nobody", &prpl));
    at_free(who);
    at_free(made);
}

extern "C" void atconfig_file_set_write_hook(void (*hook)(const char* stage));

namespace {

// Fails every commit of the repository whose new image carries the marker:
// the file the write made is taken away before it replaces the old one.
std::string g_tmp;
// The text the store writes for an expiry period of 0xabcd. The test below uses that number for
// its attributes, so only commits that carry them are refused.
const std::string kMarker = "\"PD_expiryinterval\"=dword:0000abcd";
int g_refused = 0;

// Acts only just before the rename, when the new image is complete but has not replaced the old
// file. Removing it makes the rename fail, so the old content stays. The hook is a plain function
// pointer without a context argument, which is why its state lives in globals.
void refuseMarked(const char* stage) {
    if (strcmp(stage, "before-rename") != 0 || g_tmp.empty()) return;
    if (zebtest::readFile(g_tmp).find(kMarker) == std::string::npos) return;
    unlink(g_tmp.c_str());
    ++g_refused;
}

// Keeps the hook installed for one scope and starts the count at zero. The name with .tmp added
// has to be the one the store writes to, or nothing would be refused. The globals allow just one
// such object at a time.
struct RefuseMarked {
    explicit RefuseMarked(const std::string& file) {
        g_tmp = file + ".tmp";
        g_refused = 0;
        atconfig_file_set_write_hook(refuseMarked);
    }
    ~RefuseMarked() {
        // The hook is taken out before the name it reads is cleared, so later commits, including
        // those of other tests, run normally.
        atconfig_file_set_write_hook(nullptr);
        g_tmp.clear();
    }
};

}  // namespace

TEST_F(Repository, AFailedCreateTakesBackOnlyWhatItAdded) {
    Repos r;
    ASSERT_EQ(2, r.count);
    zelkat_pd_domain_t* d = createDomain(r.ab, "fin");
    zelkat_pd_prpl_t* pr = nullptr;
    ASSERT_EQ(0, zelkAtCreatePDPrincipal(d, "kate", "first12", nullptr, &pr));
    at_free(pr);
    pr = nullptr;
    int marked = 0xabcd;
    zelkat_pd_prpl_attribs_t ua = {};
    ua.expiry_interval = &marked;
    zelkat_pd_domain_attribs_t da = {nullptr, &marked};
    {
        RefuseMarked refuse(r.p.file("ab.pdr"));
        // A new principal whose attributes cannot be written is removed again.
        EXPECT_EQ(0x601a, zelkAtCreatePDPrincipal(d, "liam", "pw12345", &ua, &pr));
        EXPECT_EQ(nullptr, pr);
        EXPECT_EQ(std::string::npos, r.abFile().find("liam"));
        // So is a new domain whose attributes cannot be written.
        zelkat_pd_domain_t* nd = nullptr;
        EXPECT_EQ(0x601a, zelkAtCreatePDDomain(r.ab, "tmp", &da, &nd));
        EXPECT_EQ(nullptr, nd);
        EXPECT_EQ(std::string::npos, r.abFile().find("[tmp"));
        // An existing principal stays, with the password this call wrote,
        // and an existing domain stays. (The store keeps a refused value in
        // memory, so these two come last.)
        EXPECT_EQ(0x601a, zelkAtCreatePDPrincipal(d, "kate", "second12", &ua, &pr));
        EXPECT_NE(std::string::npos, r.abFile().find("[fin@Ab1\\kate]"));
        EXPECT_EQ(0x601a, zelkAtCreatePDDomain(r.ab, "fin", &da, &nd));
        EXPECT_NE(std::string::npos, r.abFile().find("[fin@Ab1]"));
        // One refusal for each of the four creations. A different number would mean that a call
        // failed for another reason or tried the attributes twice.
        EXPECT_EQ(4, g_refused);
    }
    at_string_t kate = str("kate"), pw = str("second12"), dom = str("fin@Ab1");
    // The hook is gone by now. The second password works, so the failed call left its password
    // change in place and did not restore the first one.
    EXPECT_EQ(0, pdradmin_authenticate_user(r.ab, &kate, &pw, &dom));
    // The texts are matched letter by letter against the log, so a change in the wording of the
    // messages has to be made here too.
    EXPECT_EQ(1, auditCount(r.audit(), "An attemp to create account liam in domain fin@Ab1 failed."));
    EXPECT_EQ(1, auditCount(r.audit(), "An attemp to create account kate in domain fin@Ab1 failed."));
    EXPECT_EQ(1, auditCount(r.audit(), "An attempt to create PD Domain tmp@Ab1 failed."));
    for (at_string_t* s : {&kate, &pw, &dom}) at_strfini(s);
    at_free(d);
}

TEST_F(Repository, TheRootBrokersRepositoryKnowsOnlyRoot) {
    Repos r;
    ASSERT_EQ(2, r.count);
    // The foreign domain is really present in the file, so the refusals below come from the rule
    // that this repository serves root alone and not from a missing section.
    zebtest::writeFile(r.p.file("rb.pdr"), zebtest::readFile(r.p.file("rb.pdr")) +
                                               "[sales@Ab1]\n\"PD_state\"=dword:00000001\n");
    at_string_t sales = str("sales@Ab1"), root = str("root@Ab1"), u = str("ursula"), pw = str("pw12345");
    EXPECT_EQ(62, pdradmin_add_user(r.rb, &u, &pw, &sales));
    EXPECT_EQ(62, pdradmin_change_pwd(r.rb, &u, &pw, &sales));
    EXPECT_EQ(62, pdradmin_authenticate_user(r.rb, &u, &pw, &sales));
    zelkat_pd_domain_attribs_t da = {nullptr, nullptr};
    int period = 5;
    da.expiry_interval = &period;
    EXPECT_EQ(62, pdradmin_set_domain_attribs(r.rb, &sales, &da));
    // Adding and deleting domains is refused with 4 even for root itself, while user operations on
    // a foreign domain give 62.
    EXPECT_EQ(4, pdradmin_delete_domain(r.rb, &sales));
    EXPECT_EQ(4, pdradmin_delete_domain(r.rb, &root));
    EXPECT_EQ(4, pdradmin_add_domain(r.rb, &root));
    at_vector_t* names = nullptr;
    ASSERT_EQ(0, at_vector_new(&names));
    // Listing reports 33 for the same domain, and the existence check simply answers 0.
    EXPECT_EQ(33, pdradmin_listusers(r.rb, &sales, names));
    EXPECT_EQ(0, pdradmin_is_user_exists(r.rb, &u, &sales));
    // Its own domain works as in any repository.
    EXPECT_EQ(0, pdradmin_add_user(r.rb, &u, &pw, &root));
    EXPECT_EQ(0, pdradmin_authenticate_user(r.rb, &u, &pw, &root));
    EXPECT_EQ(0, pdradmin_listusers(r.rb, &root, names));
    // The vector was also passed to the refused listing, so a size of 1 shows that the refused
    // call added nothing.
    ASSERT_EQ(1, at_vector_size(names));
    EXPECT_STREQ("ursula", static_cast<char*>(at_vector_get(names, 0)));
    at_vector_fini(names, 1);
    for (at_string_t* s : {&sales, &root, &u, &pw}) at_strfini(s);
}

// The stored suffix tg differs from the tag Tg in case only. The repository is opened with short
// names and would look for [root], but it must recognise the long form and leave the file as it
// is.
TEST_F(Repository, APrivateDomainAlreadyStoredLongIsNotAddedAgain) {
    zebtest::TempDir dir("pdrlong");
    std::string file = dir.file("rb.pdr");
    zebtest::writeFile(file, "[root@tg]\n\"PD_state\"=dword:00000001\n");
    at_string_t path = str(file.c_str()), tag = str("Tg");
    pdradmin_pdr_t* pdr = nullptr;
    ASSERT_EQ(0, pdradmin_create_RBPDR(&path, &tag, &tag, 0, 1, &pdr));
    EXPECT_EQ("[root@tg]\n\"PD_state\"=dword:00000001\n", zebtest::readFile(file));
    pdradmin_free(pdr);
    // A fresh file gains the short private domain; a missing file is made
    // owner-only.
    std::string fresh = dir.file("ab.pdr");
    at_string_t fpath = str(fresh.c_str());
    // The file does not exist yet. Opening creates it with the section [broker], without a suffix,
    // and with an expiry period of 0.
    ASSERT_EQ(0, pdradmin_create_ABPDR(&fpath, &tag, &tag, 0, 1, &pdr));
    EXPECT_EQ("[broker]\n\"PD_state\"=dword:00000001\n\"PD_expiryinterval\"=dword:00000000\n",
              zebtest::readFile(fresh));
    struct stat st {};
    ASSERT_EQ(0, stat(fresh.c_str(), &st));
    EXPECT_EQ(0600u, st.st_mode & 0777);
    EXPECT_EQ(1, pdr->short_names);
    pdradmin_free(pdr);
    for (at_string_t* s : {&path, &tag, &fpath}) at_strfini(s);
}

TEST_F(Repository, NoRepositoryAndNoExpiryPeriod) {
    Profile p("");
    // This plug-in section adds only a library and no source location, so there is no repository
    // to list and the call returns 0x6039 with its outputs reset.
    zebtest::writeFile(p.path(), kBroker + "\"Version\"=\"6\"\n\"Mode\"=dword:00000001\n" + kPlugins +
                                     pluginSection("plain") + "\"PluginSharedLibFileName\"=\"/x/plain.so\"\n");
    atconfig_refresh(p.store());
    ASSERT_EQ(0, p.open());
    FakeHandle h;
    h.own = p.ctx();
    h.type = 2;
    zelkat_pdr_handle_t* pdrs = nullptr;
    int n = 7;
    EXPECT_EQ(0x6039, zelkAtGetPDRs(&h, &pdrs, &n));
    EXPECT_EQ(0, n);
    EXPECT_EQ(nullptr, pdrs);

    Repos r;
    // The domain is added without an expiry line, which creation through the library would have
    // written.
    zebtest::writeFile(r.p.file("ab.pdr"), r.abFile() + "[bare@Ab1]\n\"PD_state\"=dword:00000001\n");
    zelkat_pd_domain_t bare = {r.ab, const_cast<char*>("bare")};
    zelkat_pd_domain_attribs_t* da = nullptr;
    ASSERT_EQ(0, zelkAtGetPDDomainAttribs(&bare, &da));
    EXPECT_STREQ("bare@Ab1", da->domain_name);
    // A missing period is returned as a pointer to 0 and not as null, so callers can read it
    // without a separate case.
    ASSERT_NE(nullptr, da->expiry_interval);
    EXPECT_EQ(0, *da->expiry_interval);
    at_free(da);
    // A principal without its own period takes the domain's.
    int period = 600;
    zelkat_pd_domain_attribs_t set = {nullptr, &period};
    EXPECT_EQ(0, zelkAtSetPDDomainAttribs(&bare, &set));
    zelkat_pd_prpl_t* pr = nullptr;
    ASSERT_EQ(0, zelkAtCreatePDPrincipal(&bare, "vera", "pw12345", nullptr, &pr));
    at_string_t v = str("vera"), d = str("bare@Ab1");
    int got = 0;
    // The principal was created without attributes, so the answer is the domain's 600. Once it has
    // a period of its own, 60, that one wins, as the second call shows.
    EXPECT_EQ(0, pdradmin_resolve_user_expiry_interval(r.ab, &v, &d, &got));
    EXPECT_EQ(600, got);
    zelkat_pd_prpl_attribs_t own = {};
    int mine = 60;
    own.expiry_interval = &mine;
    own.prpl_type = 1;
    // A value other than 0 or 1 is passed on purpose; it is read back as 1.
    own.can_proxy = 5;
    EXPECT_EQ(0, zelkAtSetPDPrincipalAttribs(pr, &own));
    EXPECT_EQ(0, pdradmin_resolve_user_expiry_interval(r.ab, &v, &d, &got));
    EXPECT_EQ(60, got);
    zelkat_pd_prpl_attribs_t* back = nullptr;
    ASSERT_EQ(0, zelkAtGetPDPrincipalAttribs(pr, &back));
    EXPECT_EQ(60, *back->expiry_interval);
    EXPECT_EQ(1, back->prpl_type);
    EXPECT_EQ(1, back->can_proxy) << "flags are stored as 0 or 1";
    // A flag left at zero in the record stays 0, so setting one flag does not spill into another.
    EXPECT_EQ(0, back->is_broker_admin);
    at_free(back);
    at_free(pr);
    at_strfini(&v);
    at_strfini(&d);
}
