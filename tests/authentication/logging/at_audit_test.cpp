// The audit trail: line layout, levels, events of a sample of writers,
// drivers and the audit file's safety.
#include <gtest/gtest.h>

#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "TestSupport.h"
#include "TextLines.h"
#include "at_audit.h"
#include "at_log.h"

namespace {

using authbase_test::lines;

// Runs the audit writers against a temporary file and compares the text they leave there with the
// expected lines. settings() fills the block that yub_auditStart reads, and the fixture's start()
// opens a context on the file at a chosen level. The writers then append through that context, and
// written() reads the file back as lines. The context also holds the sequence number, so the order
// of calls in a test shows in the lines. Tests of stores, destinations and identities start
// contexts of their own and must stop each one before reusing its pointer.
yub_audit_settings_t settings(const char* level, const char* store, const char* dest, const char* dir) {
    yub_audit_settings_t s = {};
    s.broker_exe_name = "broker.example";
    s.disable_ip_acceptor = -1;
    // -1 means that a port is not set. With all four at -1 the identity gets port 2821, which is
    // the one in the expected lines below.
    s.current_trel_port = s.updated_trel_port = s.current_broker_port = s.updated_broker_port = -1;
    s.product_id = -1;
    s.audit_level = level;
    s.audit_store = store;
    s.audit_dest = dest;
    s.config_dir = dir;
    return s;
}

class Audit : public ::testing::Test {
protected:
    zebtest::TempDir dir{"ataudit"};
    // Initialised from dir, so it must stay declared after it.
    std::string file = dir.file("audit.log");
    adi_audit_ctx_t* ctx = nullptr;
    // Returns void because ASSERT_NE needs that. A fatal failure leaves this function but not the
    // calling test, which then goes on with a null ctx.
    void start(const char* level) {
        auto s = settings(level, "filelog", file.c_str(), dir.path().c_str());
        yub_auditStart(&ctx, &s);
        ASSERT_NE(nullptr, ctx);
    }
    // Also runs when a test has already stopped its context, so yub_auditStop has to accept a
    // pointer to a null context.
    void TearDown() override { yub_auditStop(&ctx); }
    std::vector<std::string> written() { return lines(zebtest::readFile(file)); }
};

TEST_F(Audit, LineLayoutAndSequence) {
    start("medium");
    yub_auditSecLevel(ctx, 1, 0);
    // The length is explicit and leaves out the terminating null: 4 for corp, 5 for alice. The
    // casts are there because the field is a plain char*.
    at_string_t dom = {const_cast<char*>("corp"), 4}, who = {const_cast<char*>("alice"), 5};
    yub_auditCreatePrpl(ctx, &dom, &who, 0);
    auto l = written();
    ASSERT_EQ(2u, l.size());
    // The thread field holds pthread_self() cut to unsigned, so the expected text narrows it the
    // same way.
    std::string head = "52522,195," + std::to_string(getpid()) + "," +
                       std::to_string(static_cast<unsigned>(pthread_self())) + ",broker.example:2821,";
    // The number after the identity is the sequence, which starts at 0. After the colon come event
    // and severity: 28,0 here and 37,2 in the next line.
    EXPECT_EQ(head + "0,root: 28,0,SetSecurityLevel,Security level of AT broker is set to medium", l[0]);
    EXPECT_EQ(head + "1,root: 37,2,PD_domain,Account alice is created in domain corp.", l[1]);
    struct stat st;
    ASSERT_EQ(0, stat(file.c_str(), &st));
    EXPECT_EQ(0600u, st.st_mode & 0777);
}

TEST_F(Audit, LevelsDecideWhatIsWritten) {
    struct Case {
        const char* level;
        size_t lines;   // of: SecLevel (min 1), CreatePrpl (min 2), unknown event 99 (min 3)
    };
    // An unknown word counts as medium, so "whatever" gives 2 lines. Letter case is ignored, so
    // "HIGH" gives all 3.
    for (const Case& c : {Case{"off", 0}, Case{"low", 1}, Case{"medium", 2}, Case{"whatever", 2}, Case{"HIGH", 3}}) {
        SCOPED_TRACE(c.level);
        // All rounds share one path. Removing the file lets each count start from nothing, and in
        // the first round the call simply fails.
        unlink(file.c_str());
        start(c.level);
        yub_auditSecLevel(ctx, 2, 0);
        at_string_t dom = {const_cast<char*>("d"), 1}, who = {const_cast<char*>("p"), 1};
        yub_auditCreatePrpl(ctx, &dom, &who, 0);
        // Event 99 takes its minimum level and message from what get_eventInfo returns for an
        // unknown number. Being dropped for its level is no error, so the result must be 0 or more
        // in every round.
        EXPECT_GE(adi_auditWrite(ctx, nullptr, 99, get_eventInfo(99)->min_level, 0, "Test", 0,
                                 get_eventInfo(99)->message),
                  0);
        auto l = written();
        EXPECT_EQ(c.lines, l.size());
        if (c.lines == 3) {
            EXPECT_NE(std::string::npos, l[2].find(": 99,0,Test,Audit code bug"));
        }
        // Lines below the level do not move the sequence.
        EXPECT_EQ(static_cast<int>(c.lines), ctx->sequence);
        // start() overwrites ctx, so the round has to end its own context first.
        yub_auditStop(&ctx);
        EXPECT_EQ(nullptr, ctx);
    }
}

TEST_F(Audit, SampleOfEvents) {
    start("high");
    at_string_t dom = {const_cast<char*>("corp"), 4}, who = {const_cast<char*>("bob"), 3};
    int expiry = 123456789;
    // The last argument of these writers is a status: 0 selects the success event, any other value
    // used here the refusal or failure event.
    yub_auditDelPrpl(ctx, &dom, &who, 24636);                                 // refused: event 63
    yub_auditSetPluginAttribs(ctx, "pamgate", "attrs", 5, nullptr, 0);        // failure: event 70
    at_audit_store_t store = {0, "/s/dir", 0};
    // The status is printed in decimal: 0x601c appears as 24604 in the third expected tail.
    yub_auditSetStore(ctx, &store, 0x601c);                                   // failure: event 19
    yub_auditSetStore(ctx, &store, 0);
    yub_auditSetPD(ctx, 2, &dom, &expiry, 0);
    zelkat_brokerinfo_t broker = {const_cast<char*>("b1"), 2821};
    // The printed order is the reverse of the fields: {unixpwd, corp} becomes domain=corp:unixpwd.
    zelkat_domaininfo_t domain = {const_cast<char*>("unixpwd"), const_cast<char*>("corp")};
    yub_auditDelDomain(ctx, &broker, &domain, 1, 0);
    // Level 2 prints as high, and the status 1 selects the failure event 31.
    yub_auditSetupTrust(ctx, &broker, 2, 1);
    zelkat_brokerinfo_t nohost = {nullptr, 0};
    // Without a host name the line names the broker's own identity, broker.example:2821. Level 0
    // prints as low.
    yub_auditSetupTrust(ctx, &nohost, 0, 0);
    // Leaves no line, which is why ten calls give nine expected tails.
    yub_auditRmTrust(ctx, nullptr, 0);                                         // required argument missing
    at_config_attr_t oldA = {"ConnectTimeout", 2, {nullptr}}, newA = {"ConnectTimeout", 2, {nullptr}};
    // The braces above set the string member of value, so the numbers are assigned separately.
    oldA.value.num = 30;
    newA.value.num = 60;
    yub_auditConfigChanged(ctx, &oldA, &newA, 0);
    auto l = written();
    std::vector<std::string> tails = {
        ": 63,1,Authorization,An attempt to execute administrative operations (RemovePrincipal) by a non privilege user.",
        ": 70,2,Plugin Management,An attempt to modify plugin pamgate failed.",
        ": 19,0,ATConfig_CredStore,An attempt to set credstore failed with system error 24604",
        ": 17,0,ATConfig_CredStore,Credential Store is set to file at /s/dir without obfuscation",
        ": 24,0,PD_domain,Credential expiry of the cluster's domain corp is set to 123456789 seconds",
        ": 53,2,DBMap,Broker Domain Entry (broker=b1:2821, domain=corp:unixpwd) is deleted from the global broker "
        "domain map.",
        ": 31,0,systrust,An attempt to setup trust to broker b1:2821 at security level high failed.",
        ": 30,0,systrust,Broker broker.example:2821 is added as a trusted point at security level low",
        ": 15,3,ATconfig,ConnectTimeout=30,ConnectTimeout=60,AT Broker's configuration is modified.",
    };
    // Fatal, because the loop indexes l by the positions in tails.
    ASSERT_EQ(tails.size(), l.size());
    for (size_t i = 0; i < tails.size(); ++i) {
        // Cuts off the part that varies with process and thread. The colon in broker.example:2821
        // has no space after it, so the first match is the one before the event number.
        size_t at = l[i].find(": ");
        ASSERT_NE(std::string::npos, at) << l[i];
        EXPECT_EQ(tails[i], l[i].substr(at)) << "line " << i;
    }
}

TEST_F(Audit, SecretsNeverReachTheLine) {
    start("high");
    at_config_attr_t oldA = {"AdminPassword", 0, {"old-secret"}}, newA = {"AdminPassword", 0, {"new-secret"}};
    yub_auditConfigChanged(ctx, &oldA, &newA, 0);
    std::string text = zebtest::readFile(file);
    // Both values contain this word, so one search covers the old and the new one.
    EXPECT_EQ(std::string::npos, text.find("secret"));
    // The mask has eight asterisks for the ten characters of old-secret and, further down, for the
    // five of k-one, so it does not give away the length.
    EXPECT_NE(std::string::npos, text.find("AdminPassword=********,"));
    // Each side is masked by its own name: EncryptionKey is hidden while KeyStoreDirectory is
    // printed, although its name contains Key too.
    at_config_attr_t oldK = {"EncryptionKey", 0, {"k-one"}}, newK = {"KeyStoreDirectory", 0, {"/ks"}};
    yub_auditConfigChanged(ctx, &oldK, &newK, 0);
    text = zebtest::readFile(file);
    EXPECT_EQ(std::string::npos, text.find("k-one"));
    EXPECT_NE(std::string::npos, text.find("EncryptionKey=********,KeyStoreDirectory=/ks,"));
}

TEST_F(Audit, EveryChangeIsOneLine) {
    start("high");
    // A name with a line break followed by a complete audit line. If the break were kept, this one
    // call would leave two entries.
    std::string forged = "mallory\n52522,195,1,1,broker.example:2821,9,root: 63,1,Authorization,forged";
    // The length 5 includes the line break, which must be gone from the output: "in domain corp."
    at_string_t dom = {const_cast<char*>("corp\n"), 5};
    at_string_t who = {const_cast<char*>(forged.c_str()), static_cast<unsigned>(forged.size())};
    yub_auditCreatePrpl(ctx, &dom, &who, 0);
    // Attribute names are filtered as well as values: Note\nx becomes Notex and a\nb becomes ab.
    at_config_attr_t oldA = {"Note\nx", 0, {"a\nb"}}, newA = {"Note", 0, {"c"}};
    yub_auditConfigChanged(ctx, &oldA, &newA, 0);
    auto l = written();
    ASSERT_EQ(2u, l.size());
    EXPECT_NE(std::string::npos, l[0].find(": 37,2,PD_domain,Account mallory52522,195,"));
    EXPECT_NE(std::string::npos, l[0].find("in domain corp."));
    EXPECT_NE(std::string::npos, l[1].find(",Notex=ab,Note=c,AT Broker's"));
}

TEST_F(Audit, PrefixLimits) {
    start("high");
    std::string source(1100, 's');
    // A source of 1100 characters does not fit the prefix. The message is still written and the
    // result is still positive.
    ASSERT_GT(adi_auditWrite(ctx, nullptr, 15, 1, 3, source.c_str(), 0, "msg"), 0);
    auto l = written();
    ASSERT_EQ(1u, l.size());
    EXPECT_EQ(std::string::npos, l[0].find("15,3,"));   // no event, severity or source
    // The message is the last three characters of the line, so nothing follows it.
    EXPECT_EQ(l[0].size() - 3, l[0].find("msg"));
    // The number before the format counts the message arguments. Seven give 0 instead of the
    // positive result of a written line, and a null context gives -2.
    EXPECT_EQ(0, adi_auditWrite(ctx, nullptr, 15, 1, 3, "x", 7, "%s%s%s%s%s%s%s", "1", "2", "3", "4", "5", "6", "7"));
    EXPECT_EQ(-2, adi_auditWrite(nullptr, nullptr, 15, 1, 3, "x", 0, "m"));
}

TEST_F(Audit, DriversAndDestinations) {
    // Separate from the fixture's ctx, which this test uses just for the start() at its end.
    adi_audit_ctx_t* c = nullptr;
    auto db = settings("high", "dblog", file.c_str(), dir.path().c_str());
    yub_auditStart(&c, &db);
    EXPECT_EQ(nullptr, c);   // no database store: auditing stays off
    auto sys = settings("high", "DBLOG", nullptr, dir.path().c_str());
    yub_auditStart(&c, &sys);
    ASSERT_NE(nullptr, c);   // database without destination: the system log
    yub_auditStop(&c);

    // The default file lives in the configuration directory.
    auto def = settings("high", "filelog", nullptr, dir.path().c_str());
    yub_auditStart(&c, &def);
    ASSERT_NE(nullptr, c);
    yub_auditSecLevel(c, 0, 0);
    yub_auditStop(&c);
    EXPECT_EQ(1u, lines(zebtest::readFile(dir.file("atad.log"))).size());

    // Never through a symbolic link; an existing file gets mode 0600.
    std::string target = dir.file("elsewhere");
    ASSERT_TRUE(zebtest::writeFile(target, "keep\n"));
    std::string link = dir.file("link.log");
    ASSERT_EQ(0, symlink(target.c_str(), link.c_str()));
    auto viaLink = settings("high", "filelog", link.c_str(), nullptr);
    yub_auditStart(&c, &viaLink);
    EXPECT_EQ(nullptr, c);
    // The refused start must not have changed the file behind the link either.
    EXPECT_EQ("keep\n", zebtest::readFile(target));
    ASSERT_TRUE(zebtest::writeFile(file, ""));
    // Set explicitly because the umask may have narrowed the mode at creation. start() then has to
    // bring 0644 down to 0600.
    ASSERT_EQ(0, chmod(file.c_str(), 0644));
    start("high");
    struct stat st;
    ASSERT_EQ(0, stat(file.c_str(), &st));
    EXPECT_EQ(0600u, st.st_mode & 0777);
}

TEST(AuditIdentity, FromTheBrokerSettings) {
    zebtest::TempDir dir("ataudit");
    std::string file = dir.file("a.log");
    struct Case {
        const char* exe;
        const char* host;
        int hostPort;
        int disableIp, curTrel, curPort, updPort;
        std::string identity;
    };
    // With disable_ip_acceptor at 1 the port is current_trel_port, or 1556 if that is unset.
    // Otherwise a broker port that is set is used, or else 2821. Without an exe name the issuing
    // host and port serve, and without either name the host is localhost.
    for (const Case& c : {Case{"bx", nullptr, 0, -1, -1, -1, -1, "bx:2821"},
                          Case{"bx", nullptr, 0, 1, 1600, -1, -1, "bx:1600"},
                          Case{"bx", nullptr, 0, 1, -1, -1, -1, "bx:1556"},
                          Case{"bx", nullptr, 0, 0, -1, 14000, -1, "bx:14000"},
                          Case{nullptr, "issuer", 99, -1, -1, -1, -1, "issuer:99"},
                          Case{nullptr, nullptr, 0, -1, -1, -1, 3000, "localhost:3000"}}) {
        auto s = settings("high", "filelog", file.c_str(), nullptr);
        s.broker_exe_name = c.exe;
        s.issuing_host = c.host;
        s.issuing_port = c.hostPort;
        s.disable_ip_acceptor = c.disableIp;
        s.current_trel_port = c.curTrel;
        s.current_broker_port = c.curPort;
        s.updated_broker_port = c.updPort;
        adi_audit_ctx_t* ctx = nullptr;
        yub_auditStart(&ctx, &s);
        ASSERT_NE(nullptr, ctx);
        EXPECT_EQ(c.identity, std::string(ctx->identity));
        yub_auditStop(&ctx);
    }
    EXPECT_STREQ("low", conv_level_str(0));
    EXPECT_STREQ("invalid", conv_level_str(3));
    EXPECT_STREQ("AT_INIT_FAIL", get_eventInfo(0)->name);
    // A number outside the table still yields an entry, never null for the values tried here, so
    // its fields can be read directly.
    EXPECT_STREQ("AT_UNKNOWN_EVENT", get_eventInfo(-1)->name);
}

}  // namespace
