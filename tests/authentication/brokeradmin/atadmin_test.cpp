/*
 * Drives the broker administration context against real configuration files and checks what
 * reaches the disk. Typically a test writes a profile into a scratch directory, has the store read
 * it again, opens the context, and compares what setters and getters return with the file's text
 * and stamp. The calls report an absent value as 10, a missing argument as 2, a missing context as
 * 19 and a refused write as 11. Work that needs another user, host name or file root runs in a
 * child process whose exit code names the failed step, because gtest failures there would not
 * reach the parent.
 */
#include <sched.h>
#include <unistd.h>

#include <vector>

#include "BrokerAdminFixture.h"
#include "UuidTestRoot.h"
#include "ChildProcess.h"
#include "adminreg.h"

using namespace batest;

namespace {

// The extra lines go in before the plug-in header, because a setting belongs to the last header
// above it. Version 6 and mode 3 are enough to open a context, and the audit goes to a file in the
// given directory so that its records can be counted.
std::string broker(const std::string& extra, const std::string& dir) {
    return kBroker + "\"Version\"=\"6\"\n\"Mode\"=dword:00000003\n\"AuditStore\"=\"filelog\"\n\"AuditLevel\"=\"high\"\n" +
           "\"AuditLogDest\"=\"" + dir + "/audit.log\"\n" + extra + kPlugins;
}

// Writes the profile once the scratch directory is known.
struct Broker {
    Profile p;
    explicit Broker(const std::string& extra = "") : p("") {
        zebtest::writeFile(p.path(), broker(extra, p.dir()));
        // The store was opened on an empty file, since the audit path isn't known until the
        // scratch directory exists. It has to take in the new text before the context is built on
        // it.
        atconfig_refresh(p.store());
        EXPECT_EQ(0, p.open());
    }
    atadmin_ctx_t* ctx() { return p.ctx(); }
    std::string audit() { return p.file("audit.log"); }
};

// The caller gives the string back with at_strfini.
at_string_t str(const char* t) {
    at_string_t s{nullptr, 0};
    at_strinit(&s, t);
    return s;
}

}  // namespace

// The codes separate what is missing: 15 for the broker section itself, 24 for its version, 25 for
// a mode that is absent or 0. A failed creation must leave no trace: no context, no written
// configuration and no started audit.
TEST(AtadminNew, IncompleteBrokerSectionsLeaveNoContext) {
    struct Case {
        std::string body;
        int code;
    } cases[] = {
        {"[Security\\Authentication\\Client]\n", 15},
        {kBroker + "\"Mode\"=dword:00000001\n" + kPlugins, 24},
        {kBroker + "\"Version\"=\"6\"\n" + kPlugins, 25},
        {kBroker + "\"Version\"=\"6\"\n\"Mode\"=dword:00000000\n" + kPlugins, 25},
    };
    for (const auto& c : cases) {
        Profile p(c.body);
        ASSERT_EQ(0, p.storeStatus());
        // Settings that would start an audit file, had the context been made.
        if (c.code != 15) {
            std::string body = c.body;
            // Inserted directly after the header line, the audit settings fall inside the broker
            // section whatever else the case contains. The case with code 15 has no such section
            // to put them in.
            body.insert(kBroker.size(), "\"AuditStore\"=\"filelog\"\n\"AuditLogDest\"=\"" + p.dir() + "/audit.log\"\n");
            zebtest::writeFile(p.path(), body);
            atconfig_refresh(p.store());
        }
        // Taken after the test's own last write, so a later difference in inode, time or size
        // comes from atadmin_new.
        FileStamp before = FileStamp::of(p.path());
        EXPECT_EQ(c.code, p.open()) << c.body;
        EXPECT_EQ(nullptr, p.ctx());
        EXPECT_TRUE(before == FileStamp::of(p.path())) << "a failed creation wrote the configuration";
        EXPECT_NE(0, access(p.file("audit.log").c_str(), F_OK)) << "a failed creation started the audit";
    }
    atadmin_ctx_t* none = nullptr;
    EXPECT_EQ(21, atadmin_new(&none, nullptr));
    EXPECT_EQ(nullptr, none);
}

// 0xb05 is 2821, so the first four setters are given what the file already holds and must leave it
// alone. Port 2822 then forces a write, which also proves that the stamp does notice one.
TEST(AtadminAccessors, UnchangedValuesAreNotRewritten) {
    Broker b("\"CurrentBrokerPort\"=dword:00000b05\n\"DebugLevel\"=dword:00000002\n\"ClusterName\"=\"c1\"\n"
             "\"AuthBrokerTag\"=\"t1\"\n");
    FileStamp before = FileStamp::of(b.p.path());
    EXPECT_EQ(0, atadmin_set_curr_port(b.ctx(), 2821));
    EXPECT_EQ(0, atadmin_set_debuglevel(b.ctx(), 2));
    at_string_t c1 = str("c1"), t1 = str("t1");
    EXPECT_EQ(0, atadmin_set_clustername(b.ctx(), &c1));
    EXPECT_EQ(0, atadmin_set_auth_broker_tag(b.ctx(), &t1));
    EXPECT_TRUE(before == FileStamp::of(b.p.path())) << "an unchanged value rewrote the file";

    EXPECT_EQ(0, atadmin_set_curr_port(b.ctx(), 2822));
    EXPECT_FALSE(before == FileStamp::of(b.p.path()));
    int port = 0;
    EXPECT_EQ(0, atadmin_get_curr_port(b.ctx(), &port));
    EXPECT_EQ(2822, port);

    // Always written, and any non-zero flag is stored as 1.
    FileStamp mid = FileStamp::of(b.p.path());
    EXPECT_EQ(0, atadmin_set_disable_ip_acceptor(b.ctx(), 7));
    EXPECT_FALSE(mid == FileStamp::of(b.p.path()));
    int present = 0, flag = 0;
    EXPECT_EQ(0, atadmin_get_disable_ip_acceptor(b.ctx(), &present, &flag));
    EXPECT_EQ(1, present);
    EXPECT_EQ(1, flag);
    EXPECT_EQ(2, atadmin_get_disable_ip_acceptor(b.ctx(), nullptr, &flag));

    int value = 0;
    // This port was never configured, so a valid context gives 10, while a null context gives 19.
    EXPECT_EQ(10, atadmin_get_updated_port(b.ctx(), &value));
    EXPECT_EQ(19, atadmin_get_updated_port(nullptr, &value));
    at_strfini(&c1);
    at_strfini(&t1);
}

// The steps build on one another and must keep their order. Adding "pam unixpwd" to "localhost
// pam" appends only unixpwd, since pam is there already. Removing the last names leaves an empty
// value, which still reads with 0 and not with the 10 of an absent one.
TEST(AtadminAccessors, AuthSequenceAdditionsAndRemovals) {
    Broker b;
    struct Step {
        bool add;
        const char* names;
        int code;
        const char* stored;   // nullptr: absent
    } steps[] = {
        {false, "pam", 10, nullptr},
        {true, "", 10, nullptr},
        {true, "localhost pam", 0, "localhost pam"},
        {true, "pam unixpwd", 0, "localhost pam unixpwd"},
        {true, "pam", 0, "localhost pam unixpwd"},
        {false, "pam", 0, "localhost unixpwd"},
        {false, "localhost unixpwd", 0, ""},
    };
    for (const auto& s : steps) {
        at_string_t n = str(s.names);
        int rc = s.add ? atadmin_set_auth_sequence(b.ctx(), &n) : atadmin_delete_auth_sequence(b.ctx(), &n);
        EXPECT_EQ(s.code, rc) << (s.add ? "add " : "remove ") << s.names;
        at_string_t out{nullptr, 0};
        int read = atadmin_get_auth_sequence(b.ctx(), &out);
        if (s.stored) {
            EXPECT_EQ(0, read);
            EXPECT_EQ(s.stored, text(out));
        } else {
            EXPECT_EQ(10, read);
        }
        at_strfini(&out);
        at_strfini(&n);
    }
}

// An empty or null tag means removal: the key itself disappears from the file, so the next read
// says 10 instead of returning an empty text. The authentication sequence differs, as its emptied
// value stays.
TEST(AtadminAccessors, EmptyTagRemovesTheValue) {
    Broker b("\"RootBrokerTag\"=\"rt\"\n");
    at_string_t empty = str("");
    EXPECT_EQ(0, atadmin_set_root_broker_tag(b.ctx(), &empty));
    EXPECT_EQ(std::string::npos, b.p.content().find("RootBrokerTag"));
    at_string_t out{nullptr, 0};
    EXPECT_EQ(10, atadmin_get_root_broker_tag(b.ctx(), &out));
    // Removing what is not there leaves things as asked.
    EXPECT_EQ(0, atadmin_set_root_broker_tag(b.ctx(), nullptr));
    at_string_t t = str("new");
    EXPECT_EQ(0, atadmin_set_root_broker_tag(b.ctx(), &t));
    EXPECT_EQ(0, atadmin_get_root_broker_tag(b.ctx(), &out));
    EXPECT_EQ("new", text(out));
    at_strfini(&out);
    at_strfini(&t);
    at_strfini(&empty);
}

// An audit record needs a changed value and not just a write. Absent to 0 gives none, 0 to 30 and
// 30 to 60 give one each, and 60 to 60 none, which makes 2. Switching the installed flag from
// absent to 1 adds the third.
TEST(AtadminAccessors, OneAuditRecordPerChangedAuditedSetting) {
    Broker b;
    const std::string event = "AT Broker's configuration is modified.";
    EXPECT_EQ(0, atadmin_set_domain_discovery_interval(b.ctx(), 0));   // absent -> 0: written, no change
    EXPECT_NE(std::string::npos, b.p.content().find("DomainDiscoveryInterval"));
    EXPECT_EQ(0, auditCount(b.audit(), event));
    EXPECT_EQ(0, atadmin_set_domain_discovery_interval(b.ctx(), 30));
    EXPECT_EQ(0, atadmin_set_domain_discovery_interval(b.ctx(), 60));
    EXPECT_EQ(0, atadmin_set_domain_discovery_interval(b.ctx(), 60));
    EXPECT_EQ(2, auditCount(b.audit(), event));
    EXPECT_NE(std::string::npos, zebtest::readFile(b.audit()).find("DomainDiscoveryInterval=60"));
    EXPECT_EQ(0, atadmin_set_is_TRELExchange_installed(b.ctx(), 1));
    EXPECT_EQ(1, atadmin_is_TRELExchange_installed(b.ctx()));
    EXPECT_EQ(3, auditCount(b.audit(), event));
    int present = 0, interval = 0;
    EXPECT_EQ(0, atadmin_get_domain_discovery_interval(b.ctx(), &present, &interval));
    EXPECT_EQ(1, present);
    EXPECT_EQ(60, interval);
}

// Administration codes turn into statuses, as 19 into 0x6049 and 6 into -1, while 68, 0x6016 and
// -1 itself pass through unchanged.
TEST(AtadminErrors, AtendMapsAdminCodesOnly) {
    struct {
        unsigned code;
        int status;
    } rows[] = {{0, 0}, {19, 0x6049}, {56, 0x601a}, {57, 0x6016}, {68, 68}, {0x6016, 0x6016}, {unsigned(-1), -1},
                {3, 0x603c}, {6, -1}, {67, 0x600e}};
    for (const auto& r : rows) EXPECT_EQ(r.status, errhandler_atend(1, "test", r.code)) << r.code;
    // An entry's index must equal its code, so one added in the middle without renumbering the
    // rest fails here.
    for (int i = 0; i <= ADM_LAST; ++i) EXPECT_EQ(i, ADMIN_errors[i].code);
}

namespace {

// Makes two plug-ins: pwd with the repository locations, the cluster one on request, and plain
// with a library but no location, which must not produce a repository.
std::string pdrPlugin(const std::string& dir, bool cluster) {
    std::string s = pluginSection("pwd") + "\"RBAuthSourceLocation\"=\"" + dir + "/rb.pdr\"\n" +
                    "\"ABAuthSourceLocation\"=\"" + dir + "/ab.pdr\"\n";
    if (cluster) s += "\"ClusterAuthSourceLocation\"=\"" + dir + "/cl.pdr\"\n";
    return s + pluginSection("plain") + "\"PluginSharedLibFileName\"=\"/x/plain.so\"\n";
}

}  // namespace

// Mode 3 with a cluster name and all three locations gives the RB, AB and cluster repositories in
// that order, each tagged with the cluster name. Since the file had no tags, that name is also
// stored as both of them.
TEST(AtadminPdrs, ClusteredBothModesMakeThreeRepositoriesOnce) {
    Profile p("");
    zebtest::writeFile(p.path(), kBroker + "\"Version\"=\"6\"\n\"Mode\"=dword:00000003\n\"ClusterName\"=\"clu\"\n" +
                                     kPlugins + pdrPlugin(p.dir(), true));
    atconfig_refresh(p.store());
    ASSERT_EQ(0, p.open());
    at_vector_t* v = atadmin_get_pdrs(p.ctx());
    ASSERT_NE(nullptr, v);
    ASSERT_EQ(3, at_vector_size(v));
    int kinds[] = {PDR_KIND_RB, PDR_KIND_AB, PDR_KIND_CLUSTER};
    for (int i = 0; i < 3; ++i) {
        auto* pdr = static_cast<pdradmin_pdr_t*>(at_vector_get(v, i));
        EXPECT_EQ(kinds[i], pdr->kind);
        EXPECT_EQ("clu", text(pdr->tag));
        // Asks for short names in the first two entries and long ones in the cluster repository.
        EXPECT_EQ(1, pdr->short_names == (i < 2 ? 1 : 0));
        EXPECT_EQ(p.ctx(), pdr->admin);
    }
    EXPECT_NE(std::string::npos, p.content().find("\"RootBrokerTag\"=\"clu\""));
    EXPECT_NE(std::string::npos, p.content().find("\"AuthBrokerTag\"=\"clu\""));
    // Built once: a plug-in removed later does not change the list.
    zebtest::writeFile(p.path(), kBroker + "\"Version\"=\"6\"\n\"Mode\"=dword:00000003\n" + kPlugins);
    // The same pointer has to come back: the context keeps the list, and the test doesn't free it.
    EXPECT_EQ(v, atadmin_get_pdrs(p.ctx()));
    EXPECT_EQ(3, at_vector_size(v));
}

// Without a cluster name the host name stands in, lower-cased, as both tag and name. The cluster
// location offered by the plug-in is then left unused, so one repository remains: AB for mode 1,
// RB for mode 2. The version 4 row expects long names, the version 6 row short ones.
TEST(AtadminPdrs, UnclusteredModesUseTheHostName) {
    if (geteuid() != 0) GTEST_SKIP() << "needs a UTS namespace";
    struct {
        int mode;
        int kind;
        const char* version;
        int short_names;
    } cases[] = {{1, PDR_KIND_AB, "4", 0}, {2, PDR_KIND_RB, "6", 1}};
    for (const auto& c : cases) {
        int rc = authbase_test::runInChild([&] {
            // The new namespace keeps the changed host name away from the machine, and the child
            // keeps it away from later tests. 17 is the length of the name without a terminating
            // zero, as sethostname expects.
            if (unshare(CLONE_NEWUTS) != 0 || sethostname("Brk1.Example.Test", 17) != 0) return 90;
            Profile p("");
            zebtest::writeFile(p.path(), kBroker + "\"Version\"=\"" + c.version + "\"\n\"Mode\"=dword:0000000" +
                                             std::to_string(c.mode) + "\n" + kPlugins + pdrPlugin(p.dir(), true));
            atconfig_refresh(p.store());
            if (p.open() != 0) return 91;
            at_vector_t* v = atadmin_get_pdrs(p.ctx());
            if (!v || at_vector_size(v) != 1) return 92;
            auto* pdr = static_cast<pdradmin_pdr_t*>(at_vector_get(v, 0));
            if (pdr->kind != c.kind || text(pdr->tag) != "brk1.example.test" || text(pdr->name) != text(pdr->tag))
                return 93;
            return pdr->short_names == c.short_names ? 0 : 94;
        });
        EXPECT_EQ(0, rc) << "mode " << c.mode;
    }
}

// The second call has to return the same text as the first, so a UUID made on demand must have
// been stored. No context is needed for it. A UUID has 32 hex digits, the least its text can hold.
TEST(AtadminUuid, HostUuidIsReadOrMade) {
    if (geteuid() != 0) GTEST_SKIP() << "needs a private mount namespace";
    // The identity files live under /etc, /var and / itself: a scratch root.
    int rc = uuidtest::runInScratchRoot([] {
        at_string_t first{nullptr, 0}, second{nullptr, 0};
        if (atadmin_get_uuidstr(nullptr, &first) != 0 || first.length < 32) return 1;
        if (atadmin_get_uuidstr(nullptr, &second) != 0) return 2;
        int same = text(first) == text(second) ? 0 : 3;
        at_strfini(&first);
        at_strfini(&second);
        return same;
    });
    EXPECT_EQ(0, rc);
}

namespace {

// One setting and how its setter treats an equal value.
struct IntSetting {
    const char* key;
    int (*get)(atadmin_ctx_t*, int*);
    int (*set)(atadmin_ctx_t*, int);
    // True when the setter writes without comparing first, so that even an equal value changes the
    // file's stamp.
    bool rewritesEqual;
};

// Folds the separate presence flag into the status: a successful read of an absent value, status 0
// with present 0, becomes 10, as the plain getters report it. A real error passes unchanged.
int getDisable(atadmin_ctx_t* ctx, int* out) {
    int present = 0;
    int rc = atadmin_get_disable_ip_acceptor(ctx, &present, out);
    return rc != 0 ? rc : (present ? 0 : 10);
}

int getInterval(atadmin_ctx_t* ctx, int* out) {
    int present = 0;
    int rc = atadmin_get_domain_discovery_interval(ctx, &present, out);
    return rc != 0 ? rc : (present ? 0 : 10);
}

// The library call returns the value itself and has no separate status, so this adapter reports 0
// in every case.
int getTrel(atadmin_ctx_t* ctx, int* out) {
    *out = atadmin_is_TRELExchange_installed(ctx);
    return 0;
}

int getMode(atadmin_ctx_t* ctx, int* out) {
    *out = atadmin_get_mode(ctx);
    return 0;
}

struct StrSetting {
    const char* key;
    int (*get)(atadmin_ctx_t*, at_string_t*);   // nullptr: no reader here
    int (*set)(atadmin_ctx_t*, const at_string_t*);
    bool rewritesEqual;
};

int setRbName(atadmin_ctx_t* ctx, const at_string_t* v) { return atadmin_set_rb_name(ctx, v); }

int getRbName(atadmin_ctx_t* ctx, at_string_t* out) {
    int present = 0;
    int rc = atadmin_get_rb_name(ctx, &present, out);
    return rc != 0 ? rc : (present ? 0 : 10);
}

}  // namespace

TEST(AtadminAccessors, EveryAccessorReadsWritesAndSkipsOrRewritesAnEqualValue) {
    // Puts the settings at a known start, 1 or "one"; Mode and Version already have 3 and 6 from
    // the common section.
    Broker b("\"CurrentBrokerPort\"=dword:00000001\n\"UpdatedBrokerPort\"=dword:00000001\n"
             "\"DebugLevel\"=dword:00000001\n\"DisableIPAcceptor\"=dword:00000001\n"
             "\"DomainDiscoveryInterval\"=dword:00000001\n\"IsTRELExchangeInstalled\"=dword:00000001\n"
             "\"ClusterName\"=\"one\"\n\"AuthBrokerTag\"=\"one\"\n\"RootBrokerTag\"=\"one\"\n"
             "\"RootBrokerName\"=\"one\"\n\"BrokerUuid\"=\"one\"\n");
    const IntSetting ints[] = {
        {"CurrentBrokerPort", atadmin_get_curr_port, atadmin_set_curr_port, false},
        {"UpdatedBrokerPort", atadmin_get_updated_port, atadmin_set_updated_port, false},
        {"DebugLevel", atadmin_get_debuglevel, atadmin_set_debuglevel, false},
        {"DomainDiscoveryInterval", getInterval, atadmin_set_domain_discovery_interval, false},
        {"IsTRELExchangeInstalled", getTrel, atadmin_set_is_TRELExchange_installed, false},
        {"Mode", getMode, atadmin_set_mode, false},
        {"DisableIPAcceptor", getDisable, atadmin_set_disable_ip_acceptor, true},
    };
    for (const auto& c : ints) {
        // Mode needs its own pair: it starts at 3, and 0, the other value elsewhere, is one that
        // atadmin_new rejects with 25.
        int equal = std::string(c.key) == "Mode" ? 3 : 1;
        int other = std::string(c.key) == "Mode" ? 2 : 0;
        FileStamp before = FileStamp::of(b.p.path());
        EXPECT_EQ(0, c.set(b.ctx(), equal)) << c.key;
        EXPECT_EQ(c.rewritesEqual, !(before == FileStamp::of(b.p.path()))) << c.key << " with an equal value";
        EXPECT_EQ(0, c.set(b.ctx(), other)) << c.key;
        // One digit is appended to seven zeros, so this search works only for values up to 9.
        EXPECT_NE(std::string::npos, b.p.content().find("\"" + std::string(c.key) + "\"=dword:0000000" +
                                                        std::to_string(other) + "\n"))
            << c.key;
        int value = -1;
        EXPECT_EQ(0, c.get(b.ctx(), &value)) << c.key;
        EXPECT_EQ(other, value) << c.key;
        EXPECT_EQ(19, c.set(nullptr, other)) << c.key;
    }
    const StrSetting strs[] = {
        {"ClusterName", atadmin_get_clustername, atadmin_set_clustername, false},
        {"AuthBrokerTag", atadmin_get_auth_broker_tag, atadmin_set_auth_broker_tag, false},
        {"RootBrokerTag", atadmin_get_root_broker_tag, atadmin_set_root_broker_tag, false},
        {"BrokerUuid", nullptr, atadmin_set_uuidstr, false},
        {"Version", atadmin_get_version, atadmin_set_version, false},
        {"RootBrokerName", getRbName, setRbName, true},
    };
    for (const auto& c : strs) {
        at_string_t equal = str(std::string(c.key) == "Version" ? "6" : "one"), other = str("two");
        FileStamp before = FileStamp::of(b.p.path());
        EXPECT_EQ(0, c.set(b.ctx(), &equal)) << c.key;
        EXPECT_EQ(c.rewritesEqual, !(before == FileStamp::of(b.p.path()))) << c.key << " with an equal value";
        EXPECT_EQ(0, c.set(b.ctx(), &other)) << c.key;
        EXPECT_NE(std::string::npos, b.p.content().find("\"" + std::string(c.key) + "\"=\"two\"\n")) << c.key;
        if (c.get) {
            at_string_t out{nullptr, 0};
            EXPECT_EQ(0, c.get(b.ctx(), &out)) << c.key;
            EXPECT_EQ("two", text(out)) << c.key;
            EXPECT_EQ(19, c.get(nullptr, &out)) << c.key;
            at_strfini(&out);
        }
        EXPECT_EQ(19, c.set(nullptr, &other)) << c.key;
        at_strfini(&equal);
        at_strfini(&other);
    }
    // The identity is written every time, in its three keys.
    FileStamp before = FileStamp::of(b.p.path());
    EXPECT_EQ(0, atadmin_set_brokeridentity(b.ctx(), "ab1", "broker@t", "tul"));
    EXPECT_FALSE(before == FileStamp::of(b.p.path()));
    before = FileStamp::of(b.p.path());
    EXPECT_EQ(0, atadmin_set_brokeridentity(b.ctx(), "ab1", "broker@t", "tul"));
    EXPECT_FALSE(before == FileStamp::of(b.p.path())) << "the identity is rewritten without a read";
    at_string_t n{nullptr, 0}, d{nullptr, 0}, t{nullptr, 0};
    EXPECT_EQ(0, atadmin_get_brokeridentity(b.ctx(), &n, &d, &t));
    EXPECT_EQ("ab1/broker@t/tul", text(n) + "/" + text(d) + "/" + text(t));
    EXPECT_EQ(2, atadmin_set_brokeridentity(b.ctx(), "ab1", nullptr, "tul"));
    EXPECT_EQ(2, atadmin_get_brokeridentity(b.ctx(), &n, nullptr, &t));
    at_string_t empty = str("");
    // An empty text is refused here, whereas the root tag's setter takes it as a request to remove
    // the value.
    EXPECT_EQ(2, atadmin_set_rb_name(b.ctx(), &empty));
    for (at_string_t* s : {&n, &d, &t, &empty}) at_strfini(s);
}

TEST(AtadminAccessors, ReadOnlySettingsAndAbsentValues) {
    // The ports are in hex and read back as 0xb06 = 2822 and 0x614 = 6 * 256 + 20 = 1556.
    Broker b("\"BrokerName\"=\"rb.example.test\"\n\"BrokerPort\"=dword:00000b06\n"
             "\"UseClusterNameAsDomainName\"=dword:00000001\n\"CurrentTRELPort\"=dword:00000614\n");
    at_string_t host{nullptr, 0};
    int port = 0, v = -1;
    EXPECT_EQ(0, atadmin_get_identity_issuing_brokerlocation(b.ctx(), &host, &port));
    EXPECT_EQ("rb.example.test", text(host));
    EXPECT_EQ(2822, port);
    EXPECT_EQ(0, atadmin_get_use_cluster_name_as_domain_name(b.ctx(), &v));
    EXPECT_EQ(1, v);
    EXPECT_EQ(10, atadmin_get_use_cluster_name_as_broker_name(b.ctx(), &v));
    EXPECT_EQ(0, atadmin_get_current_TRELport(b.ctx(), &v));
    EXPECT_EQ(1556, v);
    EXPECT_EQ(10, atadmin_get_updated_TRELport(b.ctx(), &v));
    EXPECT_EQ(10, atadmin_get_debuglevel(b.ctx(), &v));
    // host still holds the name read above, so the zero length shows that the getter clears its
    // result when the value is absent.
    EXPECT_EQ(10, atadmin_get_clustername(b.ctx(), &host));
    EXPECT_EQ(0, host.length);
    // Both start with values the getter must overwrite: an absent interval is a success with
    // present 0 and interval 0, not a code 10.
    int present = 1, interval = 5;
    EXPECT_EQ(0, atadmin_get_domain_discovery_interval(b.ctx(), &present, &interval));
    EXPECT_EQ(0, present);
    EXPECT_EQ(0, interval);
    EXPECT_EQ(2, atadmin_get_domain_discovery_interval(b.ctx(), nullptr, &interval));
    // The flag is returned directly, so an absent setting and a missing context both come out as 0
    // and can't be told apart.
    EXPECT_EQ(0, atadmin_is_TRELExchange_installed(b.ctx()));
    EXPECT_EQ(0, atadmin_is_TRELExchange_installed(nullptr));
    EXPECT_EQ(0, atadmin_get_mode(nullptr));
    for (auto get : {atadmin_get_use_cluster_name_as_domain_name, atadmin_get_use_cluster_name_as_broker_name,
                     atadmin_get_current_TRELport, atadmin_get_updated_TRELport, atadmin_get_curr_port,
                     atadmin_get_updated_port, atadmin_get_debuglevel})
        EXPECT_EQ(19, get(nullptr, &v));
    EXPECT_EQ(19, atadmin_get_identity_issuing_brokerlocation(nullptr, &host, &port));
    at_strfini(&host);
}

TEST(AtadminAccessors, WritesTheStoreRefusesAreCode11AndChangeNothing) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to drop to another user";
    Broker b("\"CurrentBrokerPort\"=dword:00000001\n");
    std::string before = b.p.content();
    // The context is opened as root and inherited by the child, which then gives up its rights.
    // The scratch directory has mode 0755, so the child can still reach the file but can't create
    // or replace anything beside it.
    int rc = authbase_test::runInChild([&] {
        if (setgid(65534) != 0 || setuid(65534) != 0) return 90;
        // 2 differs from the stored 1; an equal value would be skipped without a write and prove
        // nothing.
        if (atadmin_set_curr_port(b.ctx(), 2) != 11) return 1;
        if (atadmin_set_disable_ip_acceptor(b.ctx(), 1) != 11) return 2;
        at_string_t v = str("x");
        int tag = atadmin_set_auth_broker_tag(b.ctx(), &v);
        at_strfini(&v);
        if (tag != 11) return 3;
        // Reading needs no privilege beyond the file's.
        int port = 0;
        return atadmin_get_curr_port(b.ctx(), &port) == 0 && port == 1 ? 0 : 4;
    });
    EXPECT_EQ(0, rc);
    EXPECT_EQ(before, b.p.content());
}

// Mode works as two bits: 1 asks for AB, 2 for RB and 3 for both, with RB first. A cluster name
// adds the cluster repository at the end in each mode, since the plug-in has a location for it.
TEST(AtadminPdrs, RepositoryListForEachModeWithAndWithoutClusterName) {
    if (geteuid() != 0) GTEST_SKIP() << "needs a UTS namespace";
    struct Case {
        int mode;
        bool clustered;
        std::vector<int> kinds;
    } cases[] = {
        {1, false, {PDR_KIND_AB}},
        {2, false, {PDR_KIND_RB}},
        {3, false, {PDR_KIND_RB, PDR_KIND_AB}},
        {1, true, {PDR_KIND_AB, PDR_KIND_CLUSTER}},
        {2, true, {PDR_KIND_RB, PDR_KIND_CLUSTER}},
        {3, true, {PDR_KIND_RB, PDR_KIND_AB, PDR_KIND_CLUSTER}},
    };
    for (const auto& c : cases) {
        int rc = authbase_test::runInChild([&] {
            if (unshare(CLONE_NEWUTS) != 0 || sethostname("Brk1.Example.Test", 17) != 0) return 90;
            Profile p("");
            std::string cluster = c.clustered ? "\"ClusterName\"=\"clu\"\n" : "";
            zebtest::writeFile(p.path(), kBroker + "\"Version\"=\"6\"\n\"Mode\"=dword:0000000" +
                                             std::to_string(c.mode) + "\n" + cluster + kPlugins +
                                             pdrPlugin(p.dir(), true));
            atconfig_refresh(p.store());
            if (p.open() != 0) return 91;
            at_vector_t* v = atadmin_get_pdrs(p.ctx());
            if (!v || at_vector_size(v) != static_cast<int>(c.kinds.size())) return 92;
            std::string name = c.clustered ? "clu" : "brk1.example.test";
            for (size_t i = 0; i < c.kinds.size(); ++i) {
                auto* pdr = static_cast<pdradmin_pdr_t*>(at_vector_get(v, static_cast<int>(i)));
                if (pdr->kind != c.kinds[i]) return 93;
                if (text(pdr->tag) != name || text(pdr->name) != name) return 94;
                if (pdr->admin != p.ctx()) return 95;
            }
            // The repository name became the missing tags.
            std::string conf = p.content();
            // Tags are looked for by mode bit: mode 2 gives 2 & 2 = 2 and 2 & 1 = 0, so just the
            // root tag is required. Mode 1 must also leave the root tag out of the file.
            if ((c.mode & 2) && conf.find("\"RootBrokerTag\"=\"" + name + "\"") == std::string::npos) return 96;
            if ((c.mode & 1) && conf.find("\"AuthBrokerTag\"=\"" + name + "\"") == std::string::npos) return 97;
            if (!(c.mode & 2) && conf.find("RootBrokerTag") != std::string::npos) return 98;
            return 0;
        });
        EXPECT_EQ(0, rc) << "mode " << c.mode << (c.clustered ? " with" : " without") << " a cluster name";
    }
}

// ClusterName is set but no cluster location exists, so two repositories remain and not three.
// Tags already in the file are used exactly as written, RT and AT, while the name still comes from
// the cluster.
TEST(AtadminPdrs, StoredTagsAreUsedAndAPluginWithoutLocationsMakesNone) {
    Profile p("");
    zebtest::writeFile(p.path(), kBroker + "\"Version\"=\"4\"\n\"Mode\"=dword:00000003\n\"ClusterName\"=\"clu\"\n"
                                     "\"RootBrokerTag\"=\"RT\"\n\"AuthBrokerTag\"=\"AT\"\n" + kPlugins +
                                     pdrPlugin(p.dir(), false));
    atconfig_refresh(p.store());
    ASSERT_EQ(0, p.open());
    at_vector_t* v = atadmin_get_pdrs(p.ctx());
    ASSERT_NE(nullptr, v);
    ASSERT_EQ(2, at_vector_size(v));
    auto* rb = static_cast<pdradmin_pdr_t*>(at_vector_get(v, 0));
    auto* ab = static_cast<pdradmin_pdr_t*>(at_vector_get(v, 1));
    EXPECT_EQ("RT", text(rb->tag));
    EXPECT_EQ("AT", text(ab->tag));
    EXPECT_EQ("clu", text(ab->name));
    EXPECT_EQ(0, ab->short_names) << "version 4 keeps long names";
    // The context's direct pointers must refer to the very objects in the list, not to copies; the
    // pointer for the kind that wasn't made stays null.
    EXPECT_EQ(p.ctx()->rb_pdr, rb);
    EXPECT_EQ(p.ctx()->ab_pdr, ab);
    EXPECT_EQ(nullptr, p.ctx()->cluster_pdr);
    EXPECT_EQ(nullptr, atadmin_get_pdrs(nullptr));
}
