// zeb.conf as the host configuration reads it, the local cluster's name,
// address and uuid, the outside tools' command lines and the credential.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "HostConfig.h"
#include "StandinRecords.h"
#include "TestSupport.h"
#include "VList.h"

namespace {

class HostConfigTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        setenv("ZEB_CONF", dir.path().c_str(), 1);
        setenv("ZEB_HOME", dir.path().c_str(), 1);
        HostConfig::destroy();
    }
    void TearDown() override { HostConfig::destroy(); }

    // A fresh object over a zeb.conf holding text.
    HostConfig* load(const std::string& text)
    {
        EXPECT_TRUE(zebtest::writeFile(dir.file("zeb.conf"), text));
        HostConfig::destroy();
        // Static, so the path stays valid after load() returns, for as long as the object may need
        // it.
        static char path[4096];
        return HostConfig::init(HostConfig::get_local_config_path(sizeof path, path));
    }

    zebtest::TempDir dir{"hostconfig"};
};

TEST_F(HostConfigTest, LinesAsTheFileFormatReadsThem)
{
    // Keys ignore case and the first line wins, so both A and a read as 1. A # starts a comment
    // anywhere in a line. Blanks and the carriage return at the end of a value are dropped, while
    // the blank inside "x y" stays.
    HostConfig* hc = load(
        "A = 1\n"
        "a = 2\n"
        "   # SKIPPED = 3\n"
        "COMMENTED = 7 # not part of it\n"
        "EMPTYVALUE =    # only a comment\n"
        "NOTHING =\n"
        "NOTHING2=   \n"
        "Inner Key = x y  \r\n"
        " = 9\n"
        "no equals sign\n"
        "TIER_TYPE = other\n");
    // A value made only of a comment is present but empty, whereas a line with nothing or only
    // blanks after the equals sign counts as absent.
    struct Case {
        const char* key;
        const char* value;  // nullptr: the key is absent ("TAQ" from get_value)
    } cases[] = {
        {"A", "1"},        {"a", "1"},          {"# SKIPPED", nullptr}, {"SKIPPED", nullptr},
        {"COMMENTED", "7"}, {"EMPTYVALUE", ""}, {"NOTHING", nullptr},   {"NOTHING2", nullptr},
        {"inner key", "x y"}, {"TIER_TYPE", "other"},
    };
    for (const Case& c : cases)
        EXPECT_STREQ(c.value != nullptr ? c.value : "TAQ", hc->get_value(c.key)) << c.key;
    EXPECT_EQ(1u, hc->get_unsigned_value("A"));
    // All bits set is the number that stands for an absent key.
    EXPECT_EQ(0xFFFFFFFFu, hc->get_unsigned_value("NOTHING"));
    EXPECT_STREQ("other", hc->get_tier_type());
}

TEST_F(HostConfigTest, NumbersAndTheirDefaults)
{
    // 4294967296 is 2 to the power of 32, the first number that no longer fits in 32 bits.
    HostConfig* hc = load(
        "TASK_TIMEOUT = 30s\n"
        "HB_INTERVAL = 45\n"
        "CONTROLLER_HB_RETRY_LIMIT = 4294967296\n"
        "TASK_TIMEOUT2 = 99999999999999999999999\n"
        "MAX_PRECHECK_DELAY = \n");
    EXPECT_EQ(0u, hc->get_task_timeout());            // not entirely a number
    EXPECT_EQ(45u, hc->get_hb_interval());
    // Beyond 32 bits: as absent, so that the user's default applies.
    EXPECT_EQ(0xFFFFFFFFu, hc->get_controller_hb_retry_frequency());
    EXPECT_EQ(0xFFFFFFFFu, hc->get_unsigned_value("TASK_TIMEOUT2"));
    EXPECT_EQ(0xFFFFFFFFu, hc->get_tier_reachability_timer_interval());  // nothing after '='
    EXPECT_EQ(0xFFFFFFFFu, hc->get_ping_retry_frequency());
    // Without a setting there is no list at all, not an empty one.
    EXPECT_EQ(nullptr, hc->get_ping_retry_intervals());
}

TEST_F(HostConfigTest, NothingLoadedReadsAsAbsent)
{
    setenv("ZEB_CONF", (dir.path() + "/missing").c_str(), 1);
    static char path[4096];
    // init() still returns an object when the file cannot be read. get_value() then gives null,
    // and not the "TAQ" it gives for a key that a loaded file lacks.
    HostConfig* hc = HostConfig::init(HostConfig::get_local_config_path(sizeof path, path));
    EXPECT_EQ(nullptr, hc->get_value("TIER_TYPE"));
    EXPECT_EQ(nullptr, hc->get_tier_type());
    EXPECT_EQ(0xFFFFFFFFu, hc->get_task_timeout());
    EXPECT_EQ(nullptr, hc->get_first_configurator_ip());
    EXPECT_FALSE(hc->refresh_config());
}

TEST_F(HostConfigTest, ReloadKeepsTheOldSettingsWhenTheFileIsGone)
{
    HostConfig* hc = load("HB_INTERVAL = 5\n");
    // The reload has to fail without touching the values already read; once a file is there again,
    // the same object takes the new value.
    ASSERT_EQ(0, unlink(dir.file("zeb.conf").c_str()));
    EXPECT_FALSE(hc->refresh_config());
    EXPECT_EQ(5u, hc->get_hb_interval());
    ASSERT_TRUE(zebtest::writeFile(dir.file("zeb.conf"), "HB_INTERVAL = 6\n"));
    EXPECT_TRUE(hc->refresh_config());
    EXPECT_EQ(6u, hc->get_hb_interval());
}

TEST_F(HostConfigTest, ListsOfIntervalsAddressesAndDirectories)
{
    // An entry that is no number keeps its place as 0, so 5,x,10 gives 5, 0, 10. Of the
    // directories, the first non-empty one counts, and the leading semicolons are skipped.
    HostConfig* hc = load(
        "PING_RETRY_INTERVALS = 5,x,10\n"
        "CONFIGURATOR_IPS = 192.0.2.7 192.0.2.8\n"
        "yub_data_dir = ;;" + dir.path() + ";/other\n");
    VList* v = hc->get_ping_retry_intervals();
    ASSERT_NE(nullptr, v);
    ASSERT_EQ(3, v->count());
    EXPECT_EQ(5, v->head()->gets32());
    EXPECT_EQ(0, v->head()->next()->gets32());
    EXPECT_EQ(10, v->tail()->gets32());
    // Each call hands over a list that the caller deletes.
    delete v;
    EXPECT_STREQ("192.0.2.7", hc->get_first_configurator_ip());
    EXPECT_EQ(dir.path(), hc->get_yub_data_dir());

    // Two commas alone give a single 0, not an empty list. Semicolons alone give no directory.
    hc = load("PING_RETRY_INTERVALS = ,,\nCONFIGURATOR_IPS = 192.0.2.7\t192.0.2.8\nyub_data_dir = ;;\n");
    v = hc->get_ping_retry_intervals();
    ASSERT_NE(nullptr, v);
    ASSERT_EQ(1, v->count());
    EXPECT_EQ(0, v->head()->gets32());
    delete v;
    EXPECT_STREQ("192.0.2.7\t192.0.2.8", hc->get_first_configurator_ip());  // a tab separates nothing
    EXPECT_EQ(nullptr, hc->get_yub_data_dir());
}

TEST_F(HostConfigTest, ClusterUuidIsTheFirstLineOfItsFile)
{
    // The braces are part of the value and are kept; the second line is ignored.
    ASSERT_TRUE(zebtest::writeFile(dir.file("clusteruuidfile"), "{c0ffee-01}\nsecond\n"));
    HostConfig* hc = load("yub_data_dir = " + dir.path() + "\n");
    EXPECT_STREQ("{c0ffee-01}", hc->get_local_clusteruuid());
    // The uuid file is still in place, but without yub_data_dir nothing leads to it.
    hc = load("HB_INTERVAL = 1\n");
    EXPECT_EQ(nullptr, hc->get_local_clusteruuid());
}

TEST_F(HostConfigTest, CachedNameAndAddressChangeOnlyForARealValue)
{
    HostConfig* hc = load("TIER_TYPE = other\n");
    // Empty text is refused. Null is accepted below but changes nothing, so the name stays east.
    EXPECT_FALSE(hc->set_local_cluster_name(""));
    EXPECT_TRUE(hc->set_local_cluster_name("east"));
    EXPECT_TRUE(hc->set_local_cluster_name(nullptr));
    EXPECT_STREQ("east", hc->get_local_cluster_name());
    // Another tier type: the address is never asked of the cluster.
    EXPECT_EQ(nullptr, hc->get_local_cluster_address());
    EXPECT_TRUE(hc->set_local_cluster_addr("192.0.2.1"));
    EXPECT_STREQ("192.0.2.1", hc->get_local_cluster_address());
}

TEST_F(HostConfigTest, CredentialOfTheBusinessServicesDomain)
{
    HostConfig* hc = load("HB_INTERVAL = 1\n");
    ASSERT_TRUE(hc->init_cred());
    EXPECT_STREQ("cred|tul|zeb_domain|local-host", hc->zeb_cred);
    // Compares pointers: the function hands out the object's own credential and not a copy.
    EXPECT_EQ(hc->zeb_cred, get_zeb_cred());
    ASSERT_TRUE(hc->init_cred());  // a second call replaces the first
    EXPECT_STREQ("cred|tul|zeb_domain|local-host", hc->zeb_cred);
}

TEST(HostConfigDeathTest, InstanceBeforeInitEnds)
{
    // Removes any object left by an earlier test, as instance() would otherwise return it.
    HostConfig::destroy();
    EXPECT_DEATH(HostConfig::instance(), "singleton");
}

// The outside tools, run with recording stand-ins under a private /opt.
class HostConfigToolTest : public HostConfigTest {
protected:
    // Runs body with /opt/ZELKkolqh/bin holding the stand-ins; body's result
    // is the child's status.
    int with_tools(const std::function<int()>& body)
    {
        return zebtest::runInPrivateMounts({"/opt"}, [&]() {
            if (zebtest::runProgram({"/bin/mkdir", "-p", "/opt/ZELKkolqh/bin", dir.path() + "/bin"}) != 0)
                return 90;
            if (!zebtest::installStandin("perl", "/opt/ZELKkolqh/bin") ||
                !zebtest::installStandin("record_argv.pl", "/opt/ZELKkolqh/bin", "osuuid") ||
                !zebtest::installStandin("record_argv.pl", "/opt/ZELKkolqh/bin", "kolqh_ctl.pl") ||
                !zebtest::installStandin("execTierCmd.pl", dir.path() + "/bin") ||
                !zebtest::installStandin("record_argv.pl", dir.path() + "/bin", "find_remote_zebd_hostname.pl"))
                return 91;
            return body();
        });
    }
    std::string log() { return dir.path() + "/log"; }
    void SetUp() override
    {
        HostConfigTest::SetUp();
        ASSERT_EQ(0, mkdir(log().c_str(), 0755));
        setenv("ZEB_STANDIN_LOG", log().c_str(), 1);
    }
    void TearDown() override
    {
        // Unset here so that one test's tool output does not reach the next.
        unsetenv("ZEB_STANDIN_STDOUT");
        HostConfigTest::TearDown();
    }
};

TEST_F(HostConfigToolTest, ClusterNameFromTheTierQueryIsCached)
{
    // The line ends after the name must be stripped before it is returned and cached.
    setenv("ZEB_STANDIN_STDOUT", "east\n\n", 1);
    HostConfig* hc = load("HB_INTERVAL = 1\n");
    int rc = with_tools([&]() {
        const char* n = hc->get_local_cluster_name();
        if (n == nullptr || std::string(n) != "east")
            return 1;
        // The same pointer means that the second call was answered from the cache; the single
        // recorded call below confirms it.
        return hc->get_local_cluster_name() == n ? 0 : 2;
    });
    ASSERT_EQ(0, rc);
    auto calls = zebtest::standinCalls(log(), "execTierCmd.pl");
    ASSERT_EQ(1u, calls.size());
    EXPECT_EQ((zebtest::ArgVector{"execTierCmd.pl", "--tier-type", "TAQ", "--object-type", "cluster", "--action",
                                  "query", "--attribute", "ClusterName"}),
              calls[0]);
}

TEST_F(HostConfigToolTest, AddressIsQueriedOnlyForTheDefaultTierType)
{
    setenv("ZEB_STANDIN_STDOUT", "192.0.2.4\n", 1);
    // No TIER_TYPE is set, so the default type applies and the cluster is asked. With another
    // type, as in the test of cached values above, the address stays null.
    HostConfig* hc = load("HB_INTERVAL = 1\n");
    int rc = with_tools([&]() {
        const char* a = hc->get_local_cluster_address();
        return a != nullptr && std::string(a) == "192.0.2.4" ? 0 : 1;
    });
    ASSERT_EQ(0, rc);
    auto calls = zebtest::standinCalls(log(), "execTierCmd.pl");
    ASSERT_EQ(1u, calls.size());
    // The attribute asked for is the last word of the command line.
    EXPECT_EQ("ClusterAddress", calls[0].back());
}

TEST_F(HostConfigToolTest, OsUuidAndRemoteHostNameCommandLines)
{
    setenv("ZEB_STANDIN_STDOUT", "value-1\n", 1);
    HostConfig* hc = load("HB_INTERVAL = 1\n");
    int rc = with_tools([&]() {
        char* u = hc->get_osuuid();
        // The node names reach the script as one word, whatever they hold.
        char* h = hc->get_remote_zebd_hostname("n1 $(touch /tmp/x)");
        bool ok = u != nullptr && std::string(u) == "value-1" && h != nullptr && std::string(h) == "value-1";
        // Both results are arrays that belong to the caller.
        delete[] u;
        delete[] h;
        return ok ? 0 : 1;
    });
    ASSERT_EQ(0, rc);
    auto uuid = zebtest::standinCalls(log(), "osuuid");
    ASSERT_EQ(1u, uuid.size());
    EXPECT_EQ((zebtest::ArgVector{"osuuid", "list", "--new"}), uuid[0]);
    auto host = zebtest::standinCalls(log(), "find_remote_zebd_hostname.pl");
    ASSERT_EQ(1u, host.size());
    // The text arrives unchanged as one argument, which shows that no shell split it or ran the
    // command inside it.
    EXPECT_EQ((zebtest::ArgVector{"find_remote_zebd_hostname.pl", "n1 $(touch /tmp/x)"}), host[0]);
}

TEST_F(HostConfigToolTest, DiscoveryRefreshRunsInTheBackground)
{
    HostConfig* hc = load("HB_INTERVAL = 1\n");
    int rc = with_tools([&]() {
        if (hc->refresh_discovery(nullptr) != 1 || !hc->refresh_zeb_discovery())
            return 1;
        // The refresh calls return before the tool has run, so the child has to wait for both
        // records while its private /opt still exists.
        return zebtest::waitForStandinCalls(log(), "kolqh_ctl.pl", 2).size() == 2 ? 0 : 2;
    });
    ASSERT_EQ(0, rc);
    auto calls = zebtest::standinCalls(log(), "kolqh_ctl.pl");
    ASSERT_EQ(2u, calls.size());
    zebtest::ArgVector plain{"kolqh_ctl.pl", "--family", "TAQ", "--refresh", "--wait"};
    zebtest::ArgVector zeb{"kolqh_ctl.pl", "--family", "TAQ", "--refresh", "--context", "ZEB=on", "--wait"};
    // The two background runs may log in either order, so both orders are accepted.
    EXPECT_TRUE((calls[0] == plain && calls[1] == zeb) || (calls[0] == zeb && calls[1] == plain));
}

}  // namespace
