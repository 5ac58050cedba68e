// Broker attributes and domain maps (pull, push, the root's database),
// domain queries and trust refresh through the protocol object, against
// the stand-in broker process over real TLS.
#include <dirent.h>

#include "SslTestEnv.h"
#include "ConfigPaths.h"
#include "StandinChecks.h"
#include "at_cert.h"
#include "at_protocol.h"
#include "at_protocol_attrs.h"
#include "at_vector.h"

namespace {

using credtest::Str;
using ssltest::TestHandle;
using standin::Event;
using standin::StandinBroker;
using standin::cert_of;
using standin::errors_of;
using cfgpath::path_dword;
using cfgpath::path_exists;
using cfgpath::path_string;
using cfgpath::set_path_dword;

const char* const kMap = R"({"domain_map": [
  {"type":"unixpwd","name":"dom","host":"127.0.0.1","port":0},
  {"type":"ldap","name":"corp","host":"192.0.2.7","port":2821}]})";

// Holds the two values that steer pull and push: IsPushPullEnabled is the switch, and Mode is 1
// for an authentication broker and 2 for a root broker.
const char* const kBrokerSection = "Security\\Authentication\\Authentication Broker";

class BrokerAttrs : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Without this, writing to a connection the other side has closed would end the whole test
        // process.
        signal(SIGPIPE, SIG_IGN);
        sslutl_get_at_data_index(0);
        register_OIDs();
        handle = ssltest::open_handle(tmp.path() + "/client");
        ASSERT_TRUE(handle);
        proto = get_at_protocol();
        ASSERT_TRUE(proto);
    }
    void TearDown() override
    {
        proto->ops->protocol_finalize(proto);
        ssltest::close_handle(handle);
        // OpenSSL's error queue belongs to the thread, so entries left by an expected failure
        // would otherwise carry over into the next test.
        ERR_clear_error();
    }
    void start(const std::string& config)
    {
        sb = std::make_unique<StandinBroker>(config);
        ASSERT_TRUE(sb->ready());
        // broker.host points into this string, so host is set first and must not be changed while
        // broker is in use.
        host = "127.0.0.1";
        broker.host = &host[0];
        broker.port = sb->port();
        X509* root = cert_of(sb->root_pem());
        ASSERT_TRUE(root);
        ssltest::trust(handle, root);
        X509_free(root);
    }
    std::vector<std::string> profile_entries()
    {
        at_vector_t* list = nullptr;
        std::vector<std::string> out;
        if (handle->cm.method->get_domain_broker_entries(&handle->cm, &list, 0) != 0 || !list)
            return out;
        for (int i = 0; i < at_vector_size(list); ++i) {
            auto* e = static_cast<zelkat_domain_broker_entry_t*>(at_vector_get(list, i));
            out.push_back(std::string(e->domain->domaintype) + "/" + e->domain->domainname + "@" + e->broker->host +
                          ":" + std::to_string(e->broker->port));
            // The texts were copied into out just before, so the entry can go. The list itself is
            // released after the loop.
            at_free(e);
        }
        at_vector_fini(list, 0);
        return out;
    }

    zebtest::TempDir tmp{"brokerattrs"};
    TestHandle* handle = nullptr;
    at_protocol_t* proto = nullptr;
    std::unique_ptr<StandinBroker> sb;
    std::string host;
    zelkat_brokerinfo_t broker{nullptr, 0};
};

TEST_F(BrokerAttrs, PullNeedsTheSwitchAndMakesNoConnectionWithout)
{
    start(kMap);
    zelkat_broker_attr_t* out = nullptr;
    int n = 0;
    EXPECT_EQ(proto->ops->pull_broker_attrs(handle, &broker, nullptr, 0, &out, &n), 0x6001);
    EXPECT_EQ(out, nullptr);
    EXPECT_TRUE(path_exists(handle->cfg, kBrokerSection)) << "the broker section is created";
    // The switch guards both directions, and push gives the same code as pull.
    EXPECT_EQ(proto->ops->push_broker_attrs(handle, &broker, nullptr, 0), 0x6001);
    // settle gets the number of connections the test has caused so far. It is 0 here because both
    // calls have to give up before they connect.
    sb->settle(0);
    EXPECT_TRUE(sb->events("accept").empty());
}

TEST_F(BrokerAttrs, PullOnAnAuthenticationBrokerAddsTheMapAndReturnsTheAttributes)
{
    start(kMap);
    ASSERT_EQ(set_path_dword(handle->cfg, kBrokerSection, "IsPushPullEnabled", 1), 0);
    ASSERT_EQ(set_path_dword(handle->cfg, kBrokerSection, "Mode", 1), 0);
    zelkat_broker_attr_t* out = nullptr;
    int n = 0;
    ASSERT_EQ(proto->ops->pull_broker_attrs(handle, &broker, nullptr, 0, &out, &n), 0);
    ASSERT_EQ(n, 8);
    const char* names[] = {"_broker_name", "_broker_version", "_broker_port", "_broker_mode", "_broker_is_trel",
                           "_broker_cluster_name", "_broker_fqhn", "_broker_products_registered"};
    // Type 0 is a text in value.str. Types 2 and 5 are read through value.num.
    const int types[] = {0, 0, 2, 2, 5, 0, 0, 0};
    for (int i = 0; i < 8; ++i) {
        EXPECT_STREQ(out[i].name, names[i]);
        EXPECT_EQ(out[i].type, types[i]) << names[i];
    }
    EXPECT_STREQ(out[0].value.str, "standin.test");
    EXPECT_STREQ(out[1].value.str, "1.0");
    EXPECT_EQ(out[2].value.num, sb->port());
    EXPECT_EQ(out[3].value.num, 1);
    EXPECT_EQ(out[4].value.num, 0);
    EXPECT_STREQ(out[5].value.str, "");
    EXPECT_STREQ(out[6].value.str, "standin.test");
    // The caller owns the result. The names and the texts of type 0 are freed one by one, the
    // other types hold numbers and must not be freed, and the array goes last through at_free.
    for (int i = 0; i < 8; ++i) {
        free(out[i].name);
        if (out[i].type == 0)
            free(out[i].value.str);
    }
    at_free(out);
    // The first entry was configured with port 0 and is stored with the port of the broker it was
    // pulled from.
    std::vector<std::string> expected = {"unixpwd/dom@127.0.0.1:" + std::to_string(sb->port()),
                                         "ldap/corp@192.0.2.7:2821"};
    auto got = profile_entries();
    // Both lists are sorted, so the test does not depend on the order in which the profile lists
    // its entries.
    std::sort(got.begin(), got.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(got, expected);
    sb->settle(1);
    auto in = sb->events("in");
    ASSERT_EQ(in.size(), 1u) << "no packet 6 before a pull";
    EXPECT_EQ(in[0].type, 40);
    EXPECT_EQ(in[0].payload, R"(<command="PullBrokerAttrs" >)");
    EXPECT_TRUE(errors_of(*sb).empty());
}

TEST_F(BrokerAttrs, DomainQueryKeepsTheAskedHostsDomainsOnce)
{
    start(kMap);
    // A duplicate of the first entry joins the map.
    ASSERT_EQ(sb->control(R"({"cmd":"patch","config":{"domain_map":[)"
                          R"({"type":"unixpwd","name":"dom","host":"127.0.0.1","port":0},)"
                          R"({"type":"ldap","name":"corp","host":"192.0.2.7","port":2821},)"
                          R"({"type":"unixpwd","name":"dom","host":"127.0.0.1","port":0}]}})")
                  .substr(0, 2),
              "ok");
    zelkat_domaininfo_t* d = nullptr;
    // Starts at -1 so that a count the call did not set would be noticed.
    int n = -1;
    ASSERT_EQ(proto->ops->get_domain_infos_ex(handle, &broker, &d, &n), 0);
    ASSERT_EQ(n, 1);
    EXPECT_STREQ(d[0].domaintype, "unixpwd");
    EXPECT_STREQ(d[0].domainname, "dom");
    at_free(d);

    ASSERT_EQ(sb->control(R"({"cmd":"patch","config":{"domain_map":[]}})").substr(0, 2), "ok");
    d = nullptr;
    // A broker without domains is a success with a count of 0 and not an error.
    ASSERT_EQ(proto->ops->get_domain_infos_ex(handle, &broker, &d, &n), 0);
    EXPECT_EQ(n, 0);
    at_free(d);
    zelkat_brokerinfo_t empty{const_cast<char*>(""), 0};
    EXPECT_EQ(proto->ops->get_domain_infos_ex(handle, &empty, &d, &n), 0x6009);
    sb->settle(2);
    for (const Event& e : sb->events("in"))
        EXPECT_EQ(e.type, 43);
    EXPECT_TRUE(errors_of(*sb).empty());
}

TEST_F(BrokerAttrs, RootBrokerPullsIntoItsDatabaseAndPushesIt)
{
    start(kMap);
    ASSERT_EQ(set_path_dword(handle->cfg, kBrokerSection, "IsPushPullEnabled", 1), 0);
    ASSERT_EQ(set_path_dword(handle->cfg, kBrokerSection, "Mode", 1), 0);
    // The switch is on, so this is not the 0x6001 of a disabled push. Mode 1 alone makes it fail,
    // again without a connection.
    EXPECT_EQ(proto->ops->push_broker_attrs(handle, &broker, nullptr, 0), -1) << "not a root broker";
    sb->settle(0);
    EXPECT_TRUE(sb->events("accept").empty());

    ASSERT_EQ(set_path_dword(handle->cfg, kBrokerSection, "Mode", 2), 0);
    zelkat_broker_attr_t* out = nullptr;
    int n = 0;
    ASSERT_EQ(proto->ops->pull_broker_attrs(handle, &broker, nullptr, 0, &out, &n), 0);
    EXPECT_EQ(out, nullptr) << "a root broker's pull hands out no attributes";
    // The database is kept per broker host, and below it there is one section for each domain type
    // and name.
    const std::string db = "Security\\Authentication\\Authentication Brokers\\127.0.0.1\\DomainMaps";
    EXPECT_EQ(path_string(handle->cfg, db + "\\unixpwd\\dom", "PrimaryBrokerHost"), "127.0.0.1");
    // The port 0 of the map has been replaced before the entry was stored, as it is when an
    // authentication broker pulls.
    EXPECT_EQ(path_dword(handle->cfg, db + "\\unixpwd\\dom", "PrimaryBrokerPort"), sb->port());
    EXPECT_EQ(path_string(handle->cfg, db + "\\ldap\\corp", "PrimaryBrokerHost"), "192.0.2.7");
    // A root broker's pull fills only its database. The profile's own map stays empty.
    EXPECT_TRUE(profile_entries().empty());

    ASSERT_EQ(proto->ops->push_broker_attrs(handle, &broker, nullptr, 0), 0);
    sb->settle(2);
    auto in = sb->events("in");
    // The first packet is the pull and the second the push, sent as type 41.
    ASSERT_EQ(in.size(), 2u);
    EXPECT_EQ(in[1].type, 41);
    // Refers into in, which has to stay alive and unchanged until the checks below are done.
    const std::string& push = in[1].payload;
    EXPECT_EQ(push.rfind(R"(<command="PushBrokerAttrs" )", 0), 0u);
    EXPECT_NE(push.find(R"(_trusted_certs=")" + sb->root_pem() + "\""), std::string::npos);
    EXPECT_NE(push.find(R"(_domain_broker_entry_index="0" _domain_type="unixpwd" _domain_name="dom" )"
                        R"(_broker_name="127.0.0.1" _broker_port=")" +
                        std::to_string(sb->port()) + "\""),
              std::string::npos)
        << push;
    EXPECT_EQ(push.back(), '>');

    // The stand-in took the pushed map; a pull returns it.
    ASSERT_EQ(set_path_dword(handle->cfg, kBrokerSection, "Mode", 1), 0);
    // With Mode 1 the same call writes to the profile and hands out attributes, so the two entries
    // counted below and the array freed here come from this pull.
    ASSERT_EQ(proto->ops->pull_broker_attrs(handle, &broker, nullptr, 0, &out, &n), 0);
    for (int i = 0; i < n; ++i) {
        free(out[i].name);
        if (out[i].type == 0)
            free(out[i].value.str);
    }
    at_free(out);
    EXPECT_EQ(profile_entries().size(), 2u);
    EXPECT_TRUE(errors_of(*sb).empty());
}

TEST_F(BrokerAttrs, TrustRefreshFollowsThePrimaryBrokersList)
{
    start(R"({"trusted_brokers":["s1","s2"]})");
    zelkat_trusted_broker_info_t* info = nullptr;
    // No primary broker has been set yet, so there is nothing to refresh from. Asking for the
    // settings in that state succeeds and leaves a null pointer.
    EXPECT_EQ(proto->ops->refresh_trust(handle, &info), 0x6078);
    zelkat_trust_refresh_params_t* got = nullptr;
    EXPECT_EQ(proto->ops->get_trust_refresh(handle, &got), 0);
    EXPECT_EQ(got, nullptr);

    // The last two values are auto_refresh and refresh_interval. The interval 0 is read back as
    // 1800 below, while a set value such as 600 is kept.
    zelkat_trust_refresh_params_t params{&host[0], sb->port(), 1, 0};
    ASSERT_EQ(proto->ops->set_trust_refresh(handle, &params), 0);
    ASSERT_EQ(proto->ops->get_trust_refresh(handle, &got), 0);
    ASSERT_TRUE(got);
    EXPECT_STREQ(got->host, "127.0.0.1");
    EXPECT_EQ(got->port, sb->port());
    EXPECT_EQ(got->auto_refresh, 1);
    EXPECT_EQ(got->refresh_interval, 1800);
    at_free(got);

    auto names = [](char** list, int n) {
        std::vector<std::string> out;
        for (int i = 0; i < n; ++i)
            out.push_back(list[i]);
        return out;
    };
    const std::string section = "Security\\Authentication\\Client\\TrustRefresh\\127.0.0.1";
    Str dir;
    ASSERT_EQ(handle->cm.method->get_trusted_store_directory(&handle->cm, &dir.s), 0);
    // Counts the trust points anew at each call, so the numbers follow each refresh. Freeing with
    // sk_X509_pop_free also works when no stack was returned.
    auto trusted_count = [&] {
        STACK_OF(X509)* all = nullptr;
        handle->cm.method->get_all_trustpoints(&handle->cm, &all);
        int n = all ? sk_X509_num(all) : 0;
        sk_X509_pop_free(all, X509_free);
        return n;
    };
    ASSERT_EQ(trusted_count(), 1) << "the stand-in's root";

    ASSERT_EQ(proto->ops->refresh_trust(handle, &info), 0);
    ASSERT_TRUE(info);
    EXPECT_STREQ(info->primary_broker, "127.0.0.1");
    EXPECT_EQ(names(info->added_brokers, info->num_added), (std::vector<std::string>{"s1", "s2"}));
    EXPECT_EQ(info->num_removed, 0);
    at_free(info);
    EXPECT_EQ(trusted_count(), 3);
    // Keeps the section name of s1's first certificate, so that its disappearance can be checked
    // after the certificate has changed.
    std::string s1_before;
    {
        // Walks from the root section to that of s1 and takes its first subsection. The handles
        // are released in the reverse order of opening.
        atconfig_handle_t root = nullptr, s1 = nullptr;
        Str p(section + "\\s1");
        atconfig_get_rootsection(handle->cfg, &root);
        ASSERT_EQ(atconfig_get_section(handle->cfg, &root, &p.s, 0, &s1), 0);
        Str name;
        ASSERT_EQ(atconfig_enumerate_sections(handle->cfg, &s1, 0, &name.s), 0);
        s1_before = name.str();
        atconfig_release_section(handle->cfg, &s1);
        atconfig_release_section(handle->cfg, &root);
    }
    ASSERT_EQ(s1_before.size(), 40u);
    // The certificate's section is named by its hash, and the same text is stored inside it as
    // Hash.
    EXPECT_EQ(path_string(handle->cfg, section + "\\s1\\" + s1_before, "Hash"), s1_before);
    EXPECT_GT(path_dword(handle->cfg, section, "LastRefreshInterval"), 0);

    // s2 is no longer listed: reported removed, its trust point gone.
    ASSERT_EQ(sb->control(R"({"cmd":"patch","config":{"trusted_brokers":["s1"]}})").substr(0, 2), "ok");
    ASSERT_EQ(proto->ops->refresh_trust(handle, &info), 0);
    EXPECT_EQ(info->num_added, 0);
    EXPECT_EQ(names(info->removed_brokers, info->num_removed), std::vector<std::string>{"s2"});
    at_free(info);
    // The root and s1 are left, 3 less the one of s2.
    EXPECT_EQ(trusted_count(), 2);
    EXPECT_FALSE(path_exists(handle->cfg, section + "\\s2"));

    // A new certificate of s1: added and removed, one trust point for it.
    ASSERT_EQ(sb->control(R"({"cmd":"rotate","broker":"s1"})").substr(0, 2), "ok");
    ASSERT_EQ(proto->ops->refresh_trust(handle, &info), 0);
    // A broker whose certificate has changed stands in both lists, although it was trusted before
    // and still is.
    EXPECT_EQ(names(info->added_brokers, info->num_added), std::vector<std::string>{"s1"});
    EXPECT_EQ(names(info->removed_brokers, info->num_removed), std::vector<std::string>{"s1"});
    at_free(info);
    // The new certificate took the place of the old one. With the old one still there the count
    // would be 3.
    EXPECT_EQ(trusted_count(), 2);
    EXPECT_FALSE(path_exists(handle->cfg, section + "\\s1\\" + s1_before));

    // A listed certificate that is no broker authority is not trusted.
    ASSERT_EQ(sb->fault(R"({"on":42,"action":"non_ca","name":"leafy"})").substr(0, 2), "ok");
    // The bad certificate makes the refresh as a whole fail: no result is handed out, the count
    // stays at 2 and no section is made for leafy.
    EXPECT_EQ(proto->ops->refresh_trust(handle, &info), 0x600a);
    EXPECT_EQ(info, nullptr);
    EXPECT_EQ(trusted_count(), 2);
    EXPECT_FALSE(path_exists(handle->cfg, section + "\\leafy"));
    EXPECT_TRUE(errors_of(*sb).empty());
}

// A primary broker behind the port exchange: reached through it, its
// settings and record kept under the plain host name.
TEST_F(BrokerAttrs, TrustRefreshThroughThePortExchange)
{
    start(R"({"trusted_brokers":["s1"]})");
    // The host text has three parts parted by "!": the host, the port of the exchange and the name
    // to ask for there. The port in params can therefore be 0. params points into via, which has
    // to outlive it.
    std::string via = "127.0.0.1!" + std::to_string(sb->exchange_port()) + "!standin";
    zelkat_trust_refresh_params_t params{&via[0], 0, 0, 600};
    ASSERT_EQ(proto->ops->set_trust_refresh(handle, &params), 0);
    const std::string section = "Security\\Authentication\\Client\\TrustRefresh\\127.0.0.1";
    EXPECT_EQ(path_string(handle->cfg, "Security\\Authentication\\Client\\TrustRefresh", "PrimaryBrokerHost"),
              "127.0.0.1");
    // The second and third parts are stored apart from the host, and the section path uses the
    // plain host only.
    EXPECT_EQ(path_string(handle->cfg, section, "ServerTRELID"), "standin");
    EXPECT_EQ(path_dword(handle->cfg, section, "ServerTRELPort"), sb->exchange_port());
    // Stays 0 until a refresh has succeeded. The test before this one finds it above 0 after its
    // first refresh.
    EXPECT_EQ(path_dword(handle->cfg, section, "LastRefreshInterval"), 0);
    zelkat_trust_refresh_params_t* got = nullptr;
    ASSERT_EQ(proto->ops->get_trust_refresh(handle, &got), 0);
    ASSERT_TRUE(got);
    // The three stored parts are put together again, so the caller gets back the text it set.
    EXPECT_EQ(std::string(got->host), via);
    EXPECT_EQ(got->refresh_interval, 600);
    EXPECT_EQ(got->auto_refresh, 0);
    at_free(got);
    zelkat_trusted_broker_info_t* info = nullptr;
    ASSERT_EQ(proto->ops->refresh_trust(handle, &info), 0);
    ASSERT_EQ(info->num_added, 1);
    EXPECT_STREQ(info->added_brokers[0], "s1");
    EXPECT_STREQ(info->primary_broker, "127.0.0.1");
    at_free(info);
    sb->settle(1);
    auto xchg = sb->events("xchg");
    // One refresh asks the exchange once, and the name taken from the host text is what the
    // exchange is asked for.
    ASSERT_EQ(xchg.size(), 1u);
    EXPECT_EQ(xchg[0].payload, "ack=1\nextension=standin\n\n");
    EXPECT_TRUE(path_exists(handle->cfg, section + "\\s1"));
    EXPECT_TRUE(errors_of(*sb).empty());
}

// Requests 40 to 43 verify the broker's chain: an untrusted broker gets
// no request.
TEST_F(BrokerAttrs, UntrustedBrokerGetsNoAttributeRequest)
{
    // start is not used because it would make the root trusted. The rest of the setup is the same,
    // so the missing trust is the only difference.
    sb = std::make_unique<StandinBroker>(kMap);
    ASSERT_TRUE(sb->ready());
    host = "127.0.0.1";
    broker.host = &host[0];
    broker.port = sb->port();
    ASSERT_EQ(set_path_dword(handle->cfg, kBrokerSection, "IsPushPullEnabled", 1), 0);
    ASSERT_EQ(set_path_dword(handle->cfg, kBrokerSection, "Mode", 1), 0);
    zelkat_broker_attr_t* out = nullptr;
    int n = 0;
    // The switch and the mode would allow the pull, so 0x6007 comes from the broker's certificate.
    // The other two requests fail with the same code.
    EXPECT_EQ(proto->ops->pull_broker_attrs(handle, &broker, nullptr, 0, &out, &n), 0x6007);
    zelkat_domaininfo_t* d = nullptr;
    EXPECT_EQ(proto->ops->get_domain_infos_ex(handle, &broker, &d, &n), 0x6007);
    zelkat_trust_refresh_params_t params{&host[0], sb->port(), 1, 0};
    // Storing the settings needs no connection and works for an untrusted broker. Only the refresh
    // fails.
    ASSERT_EQ(proto->ops->set_trust_refresh(handle, &params), 0);
    zelkat_trusted_broker_info_t* info = nullptr;
    EXPECT_EQ(proto->ops->refresh_trust(handle, &info), 0x6007);
    sb->settle(3);
    // The three connections were tried, but no packet may arrive on them.
    EXPECT_TRUE(sb->events("in").empty());
    EXPECT_TRUE(profile_entries().empty());
}

TEST(ReplyEntries, MapEntryRunsOfAReply)
{
    // Pairs a reply with the entries to be read from it, written as type/name@host:port. In the
    // first the _broker_port="1" before the index is no part of the run, so the port is 7. In the
    // fourth the doubled quote stands for one quote, and the port "x9" becomes 0. The last run
    // breaks off after its type and gives no entry.
    struct Case {
        const char* reply;
        std::vector<std::string> entries;
    } cases[] = {
        {R"(<command="P" _broker_port="1" _domain_broker_entry_index="0" _domain_type="t" _domain_name="n")"
         R"( _broker_name="h" _broker_port="7">)",
         {"t/n@h:7"}},
        // Without the index pair the run is no entry.
        {R"(<command="P" _domain_type="t" _domain_name="n" _broker_name="h" _broker_port="7">)", {}},
        // One entry with an empty value voids the whole reply.
        {R"(<command="P" _domain_broker_entry_index="0" _domain_type="t" _domain_name="n" _broker_name="h")"
         R"( _broker_port="7" _domain_broker_entry_index="1" _domain_type="" _domain_name="m" _broker_name="h")"
         R"( _broker_port="8">)",
         {}},
        {R"(<command="P" _domain_broker_entry_index="0" _domain_type="t" _domain_name="a""b" _broker_name="h")"
         R"( _broker_port="x9">)",
         {"t/a\"b@h:0"}},
        {R"(command="P">)", {}},
        {R"(<command="P" _domain_broker_entry_index="0" _domain_type="t")", {}},
    };
    for (const Case& c : cases) {
        zelkat_domain_broker_entry_t* e = nullptr;
        int n = -1;
        Str word;
        // The return value is 0 for the malformed replies too, so a caller can tell them only by
        // the count of 0.
        EXPECT_EQ(parse_input_stream_brokers_attrs_dbe(c.reply, &word.s, &e, &n), 0);
        std::vector<std::string> got;
        for (int i = 0; i < n; ++i)
            got.push_back(std::string(e[i].domain->domaintype) + "/" + e[i].domain->domainname + "@" +
                          e[i].broker->host + ":" + std::to_string(e[i].broker->port));
        EXPECT_EQ(got, c.entries) << c.reply;
        // Also called when no entry was found, so it has to accept an empty result.
        free_domain_broker_entries(e, n);
    }
    ERR_clear_error();
    // The first pair of a name counts, also inside an entry.
    Str v;
    EXPECT_EQ(at_reply_first_value(R"(<command="P" _domain_broker_entry_index="0" _broker_name="e")"
                                   R"( _broker_name="own">)",
                                   "_broker_name", &v.s),
              0);
    EXPECT_EQ(v.str(), "e");
}

// Checks the escaping in both directions: the name a"b is written as a""b, and reading the text
// gives a"b again.
TEST(PushText, ValuesAreEscaped)
{
    zelkat_domaininfo_t d{const_cast<char*>("t"), const_cast<char*>("a\"b")};
    zelkat_brokerinfo_t b{const_cast<char*>("h"), 9};
    zelkat_domain_broker_entry_t e{&d, &b};
    const char* certs[] = {"PEM\"X"};
    char* text = nullptr;
    ASSERT_EQ(at_push_command_text(certs, 1, &e, 1, &text), 0);
    // The two blanks before _trusted_certs and before the index belong to the exact text expected
    // here.
    EXPECT_STREQ(text, R"(<command="PushBrokerAttrs"  _trusted_certs="PEM""X"  _domain_broker_entry_index="0" )"
                       R"(_domain_type="t" _domain_name="a""b" _broker_name="h" _broker_port="9">)");
    // The broker's reader gets the values back unchanged.
    zelkat_domain_broker_entry_t* back = nullptr;
    int n = 0;
    // The command word is not wanted here, so a null pointer is passed for it.
    parse_input_stream_brokers_attrs_dbe(text, nullptr, &back, &n);
    ASSERT_EQ(n, 1);
    EXPECT_STREQ(back[0].domain->domainname, "a\"b");
    free_domain_broker_entries(back, n);
    at_free(text);
}

} // namespace
