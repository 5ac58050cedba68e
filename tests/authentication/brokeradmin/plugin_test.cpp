/*
 * Checks how plug-ins of the authentication broker are listed, read and changed, using a generated
 * registry file with three plug-ins, A, B and C. A fixture writes that file, opens it and fetches
 * the plug-in list; the tests then pass entries of that list to the attribute calls. Reads are
 * compared with the generated values, while writes are judged by the text of the registry file and
 * by the records in the audit log next to it. The three write tests are skipped unless they run as
 * root.
 */
#include <unistd.h>

#include "BrokerAdminFixture.h"
#include "ChildProcess.h"
#include "brokeradmin_api.h"

using namespace batest;

namespace {

// Each plug-in covers a different case: A has periods, a library and a domain, B has periods and
// two source locations, and C is an empty section without "CA". Tests depend on these differences
// and on the section order, so a change here affects their indexes and expected texts.
std::string registry(const std::string& dir) {
    // The four periods differ so that a mixed-up field shows. They are hexadecimal: 0x64 to 0x67
    // are read back as 100 to 103.
    const std::string ca = "\"ExpiryInterval\"=dword:00000064\n\"UserExpiryInterval\"=dword:00000065\n"
                           "\"ServiceExpiryInterval\"=dword:00000066\n\"WebExpiryInterval\"=dword:00000067\n";
    return kBroker + "\"Version\"=\"6\"\n\"Mode\"=dword:00000001\n\"AuditStore\"=\"filelog\"\n\"AuditLevel\"=\"high\"\n" +
           "\"AuditLogDest\"=\"" + dir + "/audit.log\"\n" + kPlugins + pluginSection("CA") + ca +
           pluginSection("A") + "\"PluginSharedLibFileName\"=\"/lib/a.so\"\n\"IsEnabled\"=dword:00000001\n" +
           pluginSection("A\\CA") + ca + pluginSection("A\\DomainInfos\\tul") + pluginSection("A\\DomainInfos\\tul\\d1") +
           pluginSection("B") + "\"RBAuthSourceLocation\"=\"/r.pdr\"\n\"LocalAuthSourceLocation\"=\"/l.pdr\"\n" +
           pluginSection("B\\CA") + ca + pluginSection("C");
}

struct Registry {
    Profile p;
    FakeHandle h;
    zelkat_plugininfo_t** infos = nullptr;
    int count = 0;
    // The profile starts empty because the registry text needs its directory for the audit log
    // path. The file must be written before the refresh and the open, and the list can be fetched
    // only once the handle carries the context.
    Registry() : p("") {
        zebtest::writeFile(p.path(), registry(p.dir()));
        atconfig_refresh(p.store());
        EXPECT_EQ(0, p.open());
        h.shared = p.ctx();
        h.type = 1;
        EXPECT_EQ(0, zelkAtGetPluginInfos(&h, &infos, &count));
    }
    ~Registry() {
        // A test may already have freed the list, which leaves the pointer null, so it is not
        // freed twice.
        if (infos) zelkAtFreePluginInfos(&infos, count);
    }
};

}  // namespace

TEST(PluginRegistry, InfosInReverseStoreOrderWithoutCA) {
    Registry r;
    ASSERT_EQ(3, r.count);
    EXPECT_STREQ("C", pluginsadm_get_plugin_name(r.infos[0]));
    EXPECT_STREQ("B", pluginsadm_get_plugin_name(r.infos[1]));
    EXPECT_STREQ("A", pluginsadm_get_plugin_name(r.infos[2]));
    // A count of 0 is refused and leaves the list in place, so the next call can still free it
    // with the real count.
    EXPECT_EQ(0x6002, zelkAtFreePluginInfos(&r.infos, 0));
    EXPECT_NE(nullptr, r.infos);
    EXPECT_EQ(0, zelkAtFreePluginInfos(&r.infos, r.count));
    EXPECT_EQ(nullptr, r.infos);

    Profile only("");
    // "CA" directly under the plug-ins key holds common settings and is not a plug-in, so with
    // nothing beside it the listing fails with 0x6016 instead of returning an empty list.
    zebtest::writeFile(only.path(), kBroker + "\"Version\"=\"6\"\n\"Mode\"=dword:00000001\n" + kPlugins +
                                        pluginSection("CA"));
    atconfig_refresh(only.store());
    ASSERT_EQ(0, only.open());
    FakeHandle h;
    h.own = only.ctx();
    h.type = 2;
    zelkat_plugininfo_t** none = nullptr;
    int n = 0;
    EXPECT_EQ(0x6016, zelkAtGetPluginInfos(&h, &none, &n));
    FakeHandle nobroker;
    EXPECT_EQ(0x6049, zelkAtGetPluginInfos(&nobroker, &none, &n));
}

TEST(PluginRegistry, AttributeListsOfEightAndTen) {
    Registry r;
    zelkat_plugin_attribs_ex_t* a = nullptr;
    ASSERT_EQ(0, zelkAtGetPluginAttribsEx(r.infos[2], &a));   // A: no repository
    ASSERT_EQ(8, a->nattribs);
    EXPECT_STREQ("CRED_EXPIRY_POLICY", a->attribs[0].name);
    EXPECT_STREQ("100", a->attribs[0].value);
    EXPECT_STREQ("1", a->attribs[4].value);
    // Neither 64 nor yes is set in A's section, so the call supplies these two itself.
    EXPECT_STREQ("64", a->attribs[6].value);
    EXPECT_STREQ("yes", a->attribs[7].value);
    EXPECT_STREQ("/lib/a.so", a->library_file);
    ASSERT_EQ(1, a->ndomains);
    // The domain comes from the key path: A\DomainInfos\tul\d1 gives type tul and name d1.
    EXPECT_STREQ("tul", a->domains[0].domaintype);
    EXPECT_STREQ("d1", a->domains[0].domainname);
    at_free(a);
    ASSERT_EQ(0, zelkAtGetPluginAttribsEx(r.infos[1], &a));   // B: root-broker and local sources
    // B's two source locations follow the eight common attributes, at indexes 8 and 9.
    ASSERT_EQ(10, a->nattribs);
    EXPECT_STREQ("RB_AUTH_SOURCE", a->attribs[8].name);
    EXPECT_STREQ("LOCAL_AUTH_SOURCE", a->attribs[9].name);
    EXPECT_STREQ("/l.pdr", a->attribs[9].value);
    EXPECT_EQ(nullptr, a->library_file);
    at_free(a);
    zelkat_plugin_attribs_t* b = nullptr;
    ASSERT_EQ(0, zelkAtGetPluginAttribs(r.infos[1], &b));
    EXPECT_EQ(nullptr, b->plugin_name);
    // B has no "IsEnabled" value, which reads as 0.
    EXPECT_EQ(0, b->enabled);
    EXPECT_STREQ("/r.pdr", b->rb_auth_source);
    EXPECT_EQ(103, *b->web_expiry_interval);
    at_free(b);
    EXPECT_EQ(0x600e, zelkAtGetPluginAttribs(r.infos[0], &b));   // C has no "CA"
    zelkat_plugins_attribs_t* common = nullptr;
    // Takes the handle, not a plug-in, and reads the common settings; 0x65 gives 101.
    ASSERT_EQ(0, zelkAtGetPluginsAttribs(&r.h, &common));
    EXPECT_EQ(101, *common->user_expiry_interval);
    at_free(common);
}

TEST(PluginRegistry, SingleAttributeWrites) {
    if (geteuid() != 0) GTEST_SKIP() << "registry writes need root";
    Registry r;
    // With type 1 the text is stored as a number taken from its leading digits: "12abc" becomes
    // 12, written as 0000000c.
    zelkat_plugin_attrib_t num = {const_cast<char*>("MaxUserNameLength"), const_cast<char*>("12abc"), 1};
    EXPECT_EQ(0, zelkAtSetPluginAttrib(&r.h, r.infos[0], &num));
    EXPECT_NE(std::string::npos, r.p.content().find("[Security\\Authentication\\Authentication Broker\\AtPlugins\\C]\n"
                                                    "\"MaxUserNameLength\"=dword:0000000c\n"));
    // Text without leading digits is not an error; it is stored as 0.
    zelkat_plugin_attrib_t none = {const_cast<char*>("Other"), const_cast<char*>("abc"), 1};
    EXPECT_EQ(0, zelkAtSetPluginAttrib(&r.h, r.infos[0], &none));
    EXPECT_NE(std::string::npos, r.p.content().find("\"Other\"=dword:00000000\n"));
    zelkat_plugin_attrib_t bad = {const_cast<char*>("X"), const_cast<char*>("1"), 2};
    EXPECT_EQ(0x6002, zelkAtSetPluginAttrib(&r.h, r.infos[0], &bad));
    // Two writes succeeded and the one with type 2 was refused, so only two records are expected.
    EXPECT_EQ(2, auditCount(r.p.file("audit.log"), "Plugin C is modified."));
}

TEST(PluginRegistry, SetAttribsNeedsRootAndAllPeriods) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to drop to another user";
    Registry r;
    int e = 5;
    zelkat_plugin_attribs_t half = {};
    // Giving one period out of four is refused before anything is written, hence the unchanged
    // file.
    half.expiry_interval = &e;
    std::string before = r.p.content();
    EXPECT_EQ(0x6002, zelkAtSetPluginAttribs(r.infos[2], &half));
    EXPECT_EQ(before, r.p.content());
    // Leaving out all four periods is allowed, and then C's missing "CA" does not matter.
    zelkat_plugin_attribs_t plain = {};
    plain.enabled = 1;
    EXPECT_EQ(0, zelkAtSetPluginAttribs(r.infos[0], &plain));
    EXPECT_NE(std::string::npos, r.p.content().find("\\AtPlugins\\C]\n\"IsEnabled\"=dword:00000001\n"));
    EXPECT_EQ(1, auditCount(r.p.file("audit.log"), "Plugin C is modified."));
    std::string after = r.p.content();
    // Root is given up in a child process so that the parent keeps it. The group must change
    // first, since setgid would be denied once the user is no longer root. Exit code 90 means the
    // switch failed, 1 or 2 tells which write was not refused with 0x603c.
    int rc = authbase_test::runInChild([&] {
        if (setgid(65534) != 0 || setuid(65534) != 0) return 90;
        zelkat_plugin_attrib_t one = {const_cast<char*>("IsEnabled"), const_cast<char*>("0"), 1};
        if (zelkAtSetPluginAttrib(&r.h, r.infos[0], &one) != 0x603c) return 1;
        return zelkAtSetPluginAttribs(r.infos[0], &plain) == 0x603c ? 0 : 2;
    });
    EXPECT_EQ(0, rc);
    EXPECT_EQ(after, r.p.content());
    EXPECT_EQ(2, auditCount(r.p.file("audit.log"), "(SetPluginAttributes)"));
}

TEST(PluginRegistry, WritesStopAtTheFirstFailureAndKeepWhatWasWritten) {
    if (geteuid() != 0) GTEST_SKIP() << "registry writes need root";
    Registry r;
    ASSERT_EQ(3, r.count);
    ASSERT_STREQ("C", pluginsadm_get_plugin_name(r.infos[0]));
    int e[4] = {1, 2, 3, 4};
    zelkat_plugin_attribs_t a = {};
    a.library_file = const_cast<char*>("/lib/c.so");
    a.expiry_interval = &e[0];
    a.user_expiry_interval = &e[1];
    a.service_expiry_interval = &e[2];
    a.web_expiry_interval = &e[3];
    a.enabled = 1;
    a.local_source = const_cast<char*>("/c-local.pdr");
    // The library name is written before the periods fail on the missing "CA", and the local
    // source comes after them. So the file keeps the first, lacks the last, and no record of a
    // change is logged.
    EXPECT_EQ(0x600e, zelkAtSetPluginAttribs(r.infos[0], &a));   // C has no "CA"
    std::string conf = r.p.content();
    EXPECT_NE(std::string::npos, conf.find("\\AtPlugins\\C]\n\"PluginSharedLibFileName\"=\"/lib/c.so\"\n"));
    EXPECT_EQ(std::string::npos, conf.find("/c-local.pdr"));
    EXPECT_EQ(0, auditCount(r.p.file("audit.log"), "Plugin C is modified."));
    // On a plug-in with its "CA" every value goes in, and one record names them.
    EXPECT_EQ(0, zelkAtSetPluginAttribs(r.infos[1], &a));   // B
    conf = r.p.content();
    // The new periods 1 to 4 replace 0x64 to 0x67 in place, keeping their order in the section.
    EXPECT_NE(std::string::npos, conf.find("\\AtPlugins\\B\\CA]\n\"ExpiryInterval\"=dword:00000001\n"
                                           "\"UserExpiryInterval\"=dword:00000002\n"
                                           "\"ServiceExpiryInterval\"=dword:00000003\n"
                                           "\"WebExpiryInterval\"=dword:00000004\n"));
    EXPECT_NE(std::string::npos, conf.find("\"LocalAuthSourceLocation\"=\"/c-local.pdr\""));
    std::string audit = zebtest::readFile(r.p.file("audit.log"));
    EXPECT_EQ(1, auditCount(r.p.file("audit.log"), "Plugin B is modified."));
    EXPECT_NE(std::string::npos, audit.find("Cred_ExpiryInterval=1")) << audit;
    EXPECT_NE(std::string::npos, audit.find("IsEnabled=1")) << audit;
}
