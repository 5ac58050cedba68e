// Validation, the clock, administration requests, remote registration,
// broker attributes and domain maps, and trust refresh through the exports,
// against the stand-in broker process.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "ConfigPaths.h"
#include "StandinApiFixture.h"
#include "atadmin.h"
#include "credmgr.h"

namespace {

using cfgpath::path_exists;
using cfgpath::path_string;
using cfgpath::set_path_dword;
using standin::Event;
using standin::StandinBroker;
using standin::last_conn;
using standin::packets_of;
using standin::users_config;
using apitest::kBrokerSection;

const char* const kMap = R"({"domain_map": [
  {"type":"unixpwd","name":"dom","host":"127.0.0.1","port":0},
  {"type":"ldap","name":"corp","host":"192.0.2.7","port":2821}]})";

class StandinBrokerRequests : public apitest::StandinApiTest {
protected:
    // Writes into the configuration of the open handle, so the next export on that handle works
    // with the new value without a reopen.
    static int setBrokerInt(zelkat_handle_t h, const char* name, int value)
    {
        return set_path_dword(at_client_get_config(h), kBrokerSection, name, value);
    }

    // The profile's domain map as "type/name@host:port", sorted.
    static std::vector<std::string> mapEntries(zelkat_handle_t h)
    {
        zelkat_domain_broker_entry_t* e = nullptr;
        int n = 0;
        std::vector<std::string> out;
        // A failed read comes back as an empty vector, so a test comparing with a filled map
        // fails, while one expecting an empty map could not tell the difference.
        if (zelkAtGetDomainBrokerEntries(h, &e, &n, 0) != 0)
            return out;
        for (int i = 0; i < n; ++i)
            out.push_back(std::string(e[i].domain->domaintype) + "/" + e[i].domain->domainname + "@" +
                          e[i].broker->host + ":" + std::to_string(e[i].broker->port));
        zelkAtFree(e);
        // Sorted so that the comparisons do not depend on the order in which the entries are
        // stored.
        std::sort(out.begin(), out.end());
        return out;
    }

    // Releases attributes from a pull. Unlike the other lists, which go with one call, each name
    // and each text value is an allocation of its own, and the array comes last because the loop
    // still reads it.
    static void freeAttrs(zelkat_broker_attr_t* out, int n)
    {
        for (int i = 0; i < n; ++i) {
            free(out[i].name);
            // Only type 0 holds a text. Other types, such as the port, hold a number, which must
            // not be passed to free.
            if (out[i].type == 0)
                free(out[i].value.str);
        }
        zelkAtFree(out);
    }
};

TEST_F(StandinBrokerRequests, ValidationOfPrincipalsAndGroups)
{
    withBroker(users_config(), true, [&](zelkat_handle_t h, StandinBroker& sb, zelkat_brokerinfo_t& b) {
        zelkat_userinfo_t user{{const_cast<char*>("unixpwd"), const_cast<char*>("dom")}, const_cast<char*>("alice"),
                               nullptr};
        zelkat_prpl_details_t* d = nullptr;
        ASSERT_EQ(0, zelkAtValidatePrpl(h, &user, &b, &d));
        EXPECT_STREQ("Ann", d->fullname);
        EXPECT_STREQ("", d->comment);
        EXPECT_EQ(1, d->locked);
        EXPECT_EQ(1, d->idtype);
        EXPECT_EQ(501, d->id.num);
        // The third group is an empty text. It must be kept and counted, not dropped as if the
        // list had ended.
        ASSERT_EQ(3, d->ngroups);
        EXPECT_STREQ("a", d->groups[0]);
        EXPECT_STREQ("b", d->groups[1]);
        EXPECT_STREQ("", d->groups[2]);
        zelkAtFree(d);
        // One validation, one connection.
        sb.settle(1);
        auto packets = packets_of(sb, last_conn(sb));
        ASSERT_EQ(2u, packets.size());
        // The domain type goes first in a packet 6, and the request follows on the same connection
        // as a packet 17.
        EXPECT_EQ(std::make_pair(6, std::string("unixpwd")), packets[0]);
        EXPECT_EQ(std::make_pair(17, std::string(R"(<command="ValidatePrpl" username="alice" domain="dom">)")),
                  packets[1]);

        zelkat_groupinfo_t group{{const_cast<char*>("unixpwd"), const_cast<char*>("dom")},
                                 const_cast<char*>("staff")};
        zelkat_group_details_t* g = nullptr;
        ASSERT_EQ(0, zelkAtValidateGroup(h, &group, &b, &g));
        EXPECT_STREQ("Staff", g->fullname);
        EXPECT_EQ(2, g->idtype);
        // A group's id is a text here, with idtype 2, while the principal above had idtype 1 and a
        // number. The idtype tells which member of id to read.
        EXPECT_STREQ("g-50", g->id.text);
        zelkAtFree(g);

        // The structure is reused with an unknown name, so the name alone makes the difference
        // from the successful call.
        user.name = const_cast<char*>("nobody");
        d = nullptr;
        EXPECT_EQ(ZELKAT_ERR_NOENTITY, zelkAtValidatePrpl(h, &user, &b, &d));
        EXPECT_EQ(nullptr, d);
        EXPECT_TRUE(dumped("zelkAtValidatePrpl"));
        group.groupname = const_cast<char*>("nogroup");
        g = nullptr;
        EXPECT_EQ(ZELKAT_ERR_NOENTITY, zelkAtValidateGroup(h, &group, &b, &g));
        EXPECT_EQ(nullptr, g);
        EXPECT_TRUE(dumped("zelkAtValidateGroup"));
    });
}

TEST_F(StandinBrokerRequests, ClockSkewAgainstTheBrokersClock)
{
    // A clock 4400 ahead is accepted and one 4600 behind is refused. The last case sets the offset
    // back to 0, so that only the unreadable clock text can cause its failure.
    struct Case {
        const char* patch;
        int status;
    } cases[] = {
        {R"({"clock_offset":4400})", 0},
        {R"({"clock_offset":-4600})", ZELKAT_ERR_CLOCKSKEW},
        {R"({"clock_offset":0,"clock_text":"abc"})", ZELKAT_ERR_CLOCKSKEW},
    };
    // No trust: the clock is read from an unverified broker.
    withBroker(false, [&](zelkat_handle_t h, StandinBroker& sb, zelkat_brokerinfo_t& b) {
        // Counts the connections: each check opens one more, and settle takes the total and not
        // the increase.
        int done = 0;
        for (const Case& c : cases) {
            // Wraps the case into a full command, for example
            // {"cmd":"patch","config":{"clock_offset":4400}}. Only the first two characters of the
            // reply are compared.
            ASSERT_EQ("ok", sb.control(std::string(R"({"cmd":"patch","config":)") + c.patch + "}").substr(0, 2));
            EXPECT_EQ(c.status, zelkAtCheckClockSkew(h, &b)) << c.patch;
            if (c.status != 0) {
                EXPECT_TRUE(dumped("zelkAtCheckClockSkew")) << c.patch;
            }
            sb.settle(++done);
            auto packets = packets_of(sb, last_conn(sb));
            // The clock request is the only packet, with no domain type sent before it.
            ASSERT_EQ(1u, packets.size()) << c.patch;
            EXPECT_EQ(25, packets[0].first);
        }
    });
}

TEST_F(StandinBrokerRequests, QuiesceAndSnapshotNeedAnAdministrator)
{
    // Starts with a comma because it is appended to the users that users_config already lists.
    const std::string root_user =
        R"(,{"type":"tul","domain":"root","name":"root","password":"rootpw","kind":"broker"})";
    withBroker(users_config(root_user), true, [&](zelkat_handle_t h, StandinBroker& sb, zelkat_brokerinfo_t& b) {
        char* uuid = nullptr;
        ASSERT_EQ(0, zelkAtGetBrokerUuid(h, &b, &uuid));
        EXPECT_STREQ(apitest::kStandinUuid, uuid);
        zelkAtFree(uuid);

        zelkat_userinfo_t root{{const_cast<char*>("tul"), const_cast<char*>("root")}, const_cast<char*>("root"),
                               const_cast<char*>("rootpw")};
        zelkat_credential_t root_cred = nullptr;
        ASSERT_EQ(0, zelkAtAuthenticate(h, &root, &b, &root_cred));
        // Copied because the requests below need a writable text, and the export's own block is
        // freed right away.
        std::string root_chain = root_cred;
        zelkAtFree(root_cred);
        std::string alice;
        ASSERT_EQ(0, logon(h, &b, "alice", "p\"w", &alice));
        // Three connections so far: the uuid request, the administrator's logon and alice's.
        sb.settle(3);
        // Connections numbered above this one belong to the administration requests, which keeps
        // the logons out of the checks below.
        const int before = last_conn(sb);

        char* dir = nullptr;
        ASSERT_EQ(0, zelkAtQuiesce(h, &b, &root_chain[0], &dir));
        EXPECT_STREQ("/standin/quiesce", dir);
        zelkAtFree(dir);
        char* snap = nullptr;
        ASSERT_EQ(0, zelkAtSnapShot(h, &b, &root_chain[0], 0, &snap));
        EXPECT_STREQ("snap-0001", snap);
        zelkAtFree(snap);
        dir = nullptr;
        // The same lack of authority has two results: quiesce reports ZELKAT_ERR_AUTHORITY, while
        // the snapshot further down reports ZELKAT_ERR_BROKERREPLY.
        EXPECT_EQ(ZELKAT_ERR_AUTHORITY, zelkAtQuiesce(h, &b, &alice[0], &dir));
        EXPECT_EQ(nullptr, dir);
        EXPECT_TRUE(dumped("zelkAtQuiesce"));
        snap = nullptr;
        EXPECT_EQ(ZELKAT_ERR_BROKERREPLY, zelkAtSnapShot(h, &b, &alice[0], 0, &snap));
        EXPECT_EQ(nullptr, snap);
        EXPECT_TRUE(dumped("zelkAtSnapShot"));

        // All four requests are expected, the two refused ones included, so the refusals come
        // after the broker has been asked and not from a check made beforehand.
        sb.settle(before + 4);
        std::vector<Event> after;
        for (const Event& e : sb.events("in"))
            if (e.conn > before)
                after.push_back(e);
        ASSERT_EQ(4u, after.size());
        // Both requests travel as type 21 and differ in the payload alone: empty for quiesce, a
        // command for the snapshot.
        const char* payloads[] = {"", R"(<command="snapshot">)", "", R"(<command="snapshot">)"};
        for (size_t i = 0; i < 4; ++i) {
            EXPECT_EQ(21, after[i].type) << i << ": no packet 6 before an administration request";
            EXPECT_EQ(payloads[i], after[i].payload) << i;
        }
        const char* subjects[] = {"commonName=root", "commonName=root", "commonName=alice", "commonName=alice"};
        // The condition i < 4 keeps the index within subjects, and the check after the loop fails
        // if fewer than four connections were seen. The caller is identified by the certificate
        // presented on the connection.
        size_t i = 0;
        for (const Event& e : sb.events("tls"))
            if (e.conn > before && i < 4) {
                EXPECT_NE(std::string::npos, e.note.find(subjects[i])) << e.note;
                ++i;
            }
        EXPECT_EQ(4u, i);
    });
}

// Registers and unregisters one service twice each. The repeated calls must report the state they
// find, and must still be sent to the broker.
TEST_F(StandinBrokerRequests, RemoteRegistrationThroughThePortExchange)
{
    withBroker(users_config(), true, [&](zelkat_handle_t h, StandinBroker& sb, zelkat_brokerinfo_t& b) {
        std::string alice;
        ASSERT_EQ(0, logon(h, &b, "alice", "p\"w", &alice));
        sb.settle(1);
        const int before = last_conn(sb);
        // Host, port and broker name separated by exclamation marks. The port is that of the
        // exchange, not of the broker itself.
        std::string via = "127.0.0.1!" + std::to_string(sb.exchange_port()) + "!standin";
        // The arguments point into via and alice, so neither string may be changed or go away
        // before the last of the four calls.
        zelkat_service_arg_t args[] = {{const_cast<char*>("ProductName"), nullptr, const_cast<char*>("P"), nullptr},
                                       {const_cast<char*>("ProductVersion"), nullptr, const_cast<char*>("1"), nullptr},
                                       {const_cast<char*>("BrokerName"), nullptr, &via[0], nullptr},
                                       {const_cast<char*>("Credential"), nullptr, &alice[0], nullptr}};
        EXPECT_EQ(ZELKAT_REG_OK, zelkAtRegisterService(&h, args, 4));
        // A repeat is not a plain success: the caller learns that the service was registered
        // already.
        EXPECT_EQ(ZELKAT_REG_REGISTERED, zelkAtRegisterService(&h, args, 4));
        EXPECT_EQ(ZELKAT_REG_OK, zelkAtUnregisterService(&h, args, 4));
        EXPECT_EQ(ZELKAT_REG_NOT_REGISTERED, zelkAtUnregisterService(&h, args, 4));

        char* fqdn = nullptr;
        ASSERT_EQ(0, atadmin_get_fully_hostname(&fqdn));
        // The service name is put together from the product name, the version and this machine's
        // full host name, as in P:1@host.
        const std::string service = std::string("P:1@") + fqdn;
        zelkAtFree(fqdn);
        const std::string add = R"(<command="ADD_SECTION" _service_name=")" + service + "\">";
        const std::string remove = R"(<command="REMOVE_SECTION" _service_name=")" + service + "\">";
        sb.settle(before + 4);
        std::vector<std::string> texts;
        for (const Event& e : sb.events("in"))
            if (e.conn > before) {
                EXPECT_EQ(30, e.type) << "no packet 6 before a registration";
                texts.push_back(e.payload);
            }
        // Two adds and then two removes, in the order of the calls, so the repeated calls were
        // answered by the broker and not from local knowledge.
        EXPECT_EQ((std::vector<std::string>{add, add, remove, remove}), texts);
        // The logon went to the broker directly, so the exchange has seen just these four.
        EXPECT_EQ(4u, sb.events("xchg").size()) << "each request reached the broker through the exchange";
        for (const Event& e : sb.events("tls"))
            if (e.conn > before) {
                EXPECT_NE(std::string::npos, e.note.find("commonName=alice")) << "the credential is presented";
            }
    });
}

TEST_F(StandinBrokerRequests, PullAddsTheMapAndDomainQueryKeepsTheAskedHost)
{
    withBroker(kMap, true, [&](zelkat_handle_t h, StandinBroker& sb, zelkat_brokerinfo_t& b) {
        zelkat_broker_attr_t* out = nullptr;
        int n = -1;
        EXPECT_EQ(ZELKAT_ERR_NOTSUPPORTED, zelkAtPullBrokerAttrs(h, &b, nullptr, 0, &out, &n))
            << "pull and push are off by default";
        EXPECT_TRUE(dumped("zelkAtPullBrokerAttrs"));
        sb.settle(0);
        EXPECT_TRUE(sb.events("accept").empty());

        // Both values are set before the next pull, which then gets through to the broker.
        ASSERT_EQ(0, setBrokerInt(h, "IsPushPullEnabled", 1));
        ASSERT_EQ(0, setBrokerInt(h, "Mode", 1));
        ASSERT_EQ(0, zelkAtPullBrokerAttrs(h, &b, nullptr, 0, &out, &n));
        // The attributes come in a fixed order, and the checks below rely on it: index 0 is the
        // name and index 2 the port.
        ASSERT_EQ(8, n);
        const char* names[] = {"_broker_name", "_broker_version", "_broker_port", "_broker_mode", "_broker_is_trel",
                               "_broker_cluster_name", "_broker_fqhn", "_broker_products_registered"};
        for (int i = 0; i < 8; ++i)
            EXPECT_STREQ(names[i], out[i].name);
        EXPECT_STREQ("standin.test", out[0].value.str);
        EXPECT_EQ(sb.port(), out[2].value.num);
        freeAttrs(out, n);
        EXPECT_EQ((std::vector<std::string>{"ldap/corp@192.0.2.7:2821",
                                            "unixpwd/dom@127.0.0.1:" + std::to_string(sb.port())}),
                  mapEntries(h));

        // A duplicate of the first entry joins the broker's map.
        ASSERT_EQ("ok", sb.control(R"({"cmd":"patch","config":{"domain_map":[)"
                                   R"({"type":"unixpwd","name":"dom","host":"127.0.0.1","port":0},)"
                                   R"({"type":"ldap","name":"corp","host":"192.0.2.7","port":2821},)"
                                   R"({"type":"unixpwd","name":"dom","host":"127.0.0.1","port":0}]}})")
                            .substr(0, 2));
        zelkat_domaininfo_t* d = nullptr;
        int count = -1;
        // Of the three entries, the ldap one belongs to another host and is left out, and the two
        // equal ones become one, so a single domain remains.
        ASSERT_EQ(0, zelkAtGetDomainInfos(h, &b, &d, &count));
        ASSERT_EQ(1, count);
        EXPECT_STREQ("unixpwd", d[0].domaintype);
        EXPECT_STREQ("dom", d[0].domainname);
        zelkAtFree(d);

        ASSERT_EQ("ok", sb.control(R"({"cmd":"patch","config":{"domain_map":[]}})").substr(0, 2));
        d = nullptr;
        // No domain for the asked host is an error here, with the outputs cleared, unlike the map
        // exports, which treat an empty result as success.
        EXPECT_EQ(ZELKAT_ERR_NODOMAIN, zelkAtGetDomainInfos(h, &b, &d, &count));
        EXPECT_EQ(nullptr, d);
        EXPECT_EQ(0, count);
        sb.settle(3);
        auto in = sb.events("in");
        // The pull refused at the start is missing, which leaves one pull of type 40 and two
        // domain queries of type 43.
        ASSERT_EQ(3u, in.size());
        EXPECT_EQ(40, in[0].type);
        EXPECT_EQ(R"(<command="PullBrokerAttrs" >)", in[0].payload);
        EXPECT_EQ(43, in[1].type);
        EXPECT_EQ(43, in[2].type);
    });
}

TEST_F(StandinBrokerRequests, RootBrokerPushesWhatItPulled)
{
    withBroker(kMap, true, [&](zelkat_handle_t h, StandinBroker& sb, zelkat_brokerinfo_t& b) {
        ASSERT_EQ(0, setBrokerInt(h, "IsPushPullEnabled", 1));
        ASSERT_EQ(0, setBrokerInt(h, "Mode", 1));
        // With Mode 1 the push fails before anything is sent, as the empty list of accepted
        // connections below shows.
        EXPECT_EQ(-1, zelkAtPushBrokerAttrs(h, &b, nullptr, 0)) << "only a root broker pushes";
        sb.settle(0);
        EXPECT_TRUE(sb.events("accept").empty());

        ASSERT_EQ(0, setBrokerInt(h, "Mode", 2));
        zelkat_broker_attr_t* out = nullptr;
        int n = 0;
        ASSERT_EQ(0, zelkAtPullBrokerAttrs(h, &b, nullptr, 0, &out, &n));
        // With Mode 2 the pull returns no attributes. What it learned is kept in the
        // configuration, under the broker's host, and the push below takes it from there.
        EXPECT_EQ(nullptr, out);
        const std::string db = "Security\\Authentication\\Authentication Brokers\\127.0.0.1\\DomainMaps";
        EXPECT_EQ("192.0.2.7", path_string(at_client_get_config(h), db + "\\ldap\\corp", "PrimaryBrokerHost"));

        // The pushed map replaces the stand-in's own.
        ASSERT_EQ("ok", sb.control(R"({"cmd":"patch","config":{"domain_map":[]}})").substr(0, 2));
        ASSERT_EQ(0, zelkAtPushBrokerAttrs(h, &b, nullptr, 0));
        sb.settle(2);
        auto in = sb.events("in");
        ASSERT_EQ(2u, in.size());
        EXPECT_EQ(41, in[1].type);
        const std::string& push = in[1].payload;
        // A search that may only match at position 0, so this tests how the payload begins.
        EXPECT_EQ(0u, push.rfind(R"(<command="PushBrokerAttrs" )", 0));
        // The closing quote is part of the search, so the certificate has to be the end of the
        // attribute's value.
        EXPECT_NE(std::string::npos, push.find(R"(_trusted_certs=")" + sb.root_pem() + "\""));
        EXPECT_NE(std::string::npos, push.find(R"(_domain_type="ldap" _domain_name="corp" _broker_name="192.0.2.7")"
                                               R"( _broker_port="2821")"))
            << push;

        // Back to Mode 1, in which a pull hands its attributes to the caller again, so they have
        // to be freed here.
        ASSERT_EQ(0, setBrokerInt(h, "Mode", 1));
        ASSERT_EQ(0, zelkAtPullBrokerAttrs(h, &b, nullptr, 0, &out, &n));
        freeAttrs(out, n);
        EXPECT_EQ((std::vector<std::string>{"ldap/corp@192.0.2.7:2821",
                                            "unixpwd/dom@127.0.0.1:" + std::to_string(sb.port())}),
                  mapEntries(h))
            << "the pull returns what was pushed";
    });
}

TEST_F(StandinBrokerRequests, TrustRefreshFollowsThePrimaryBrokersList)
{
    withBroker(R"({"trusted_brokers":["s1","s2"]})", true,
               [&](zelkat_handle_t h, StandinBroker& sb, zelkat_brokerinfo_t& b) {
        // Copies the texts, so the result stays valid after the refresh information is freed.
        auto names = [](char** list, int n) {
            std::vector<std::string> out;
            for (int i = 0; i < n; ++i)
                out.push_back(list[i]);
            return out;
        };
        // A failed call counts as 0, because a gtest ASSERT cannot be used in a function that
        // returns a value. The expected counts are never 0, so a failure still shows.
        auto trusted_count = [&] {
            zelkat_credential_t* roots = nullptr;
            int n = 0;
            zelkAtGetTrustedRootCredentials(h, &roots, &n);
            zelkAtFree(roots);
            return n;
        };
        zelkat_trust_refresh_params_t params{b.host, b.port, 1, 0};
        ASSERT_EQ(0, zelkAtSetTrustRefreshParams(h, &params));
        ASSERT_EQ(1, trusted_count());
        const std::string section = "Security\\Authentication\\Client\\TrustRefresh\\127.0.0.1";

        zelkat_trusted_broker_info_t* info = nullptr;
        ASSERT_EQ(0, zelkAtRefreshTrust(h, &info));
        ASSERT_NE(nullptr, info);
        EXPECT_STREQ("127.0.0.1", info->primary_broker);
        EXPECT_EQ((std::vector<std::string>{"s1", "s2"}), names(info->added_brokers, info->num_added));
        EXPECT_EQ(0, info->num_removed);
        zelkAtFree(info);
        // The root already there plus one trust point each for s1 and s2.
        EXPECT_EQ(3, trusted_count());
        atconfig_t* cfg = at_client_get_config(h);
        std::string s1_hash;
        {
            atconfig_handle_t root = nullptr, s1 = nullptr;
            cfgpath::Str p(section + "\\s1"), name;
            atconfig_get_rootsection(cfg, &root);
            ASSERT_EQ(0, atconfig_get_section(cfg, &root, &p.s, 0, &s1));
            // The section of s1 holds a subsection named after the digest of its certificate.
            // Index 0 takes the first one, and its name is kept so that the rotation can be
            // checked later.
            ASSERT_EQ(0, atconfig_enumerate_sections(cfg, &s1, 0, &name.s));
            s1_hash = name.str();
            // The section is released before the root it was opened from.
            atconfig_release_section(cfg, &s1);
            atconfig_release_section(cfg, &root);
        }
        // Forty characters is the length of a twenty-byte digest written in hexadecimal.
        ASSERT_EQ(40u, s1_hash.size());
        EXPECT_EQ(s1_hash, path_string(cfg, section + "\\s1\\" + s1_hash, "Hash"));

        // Leaves s2 off the broker's list, so the next refresh has to remove its trust point and
        // its section while s1 stays as it is.
        ASSERT_EQ("ok", sb.control(R"({"cmd":"patch","config":{"trusted_brokers":["s1"]}})").substr(0, 2));
        info = nullptr;
        ASSERT_EQ(0, zelkAtRefreshTrust(h, &info));
        EXPECT_EQ(0, info->num_added);
        EXPECT_EQ(std::vector<std::string>{"s2"}, names(info->removed_brokers, info->num_removed));
        zelkAtFree(info);
        EXPECT_EQ(2, trusted_count()) << "s2's trust point is gone";
        EXPECT_FALSE(path_exists(cfg, section + "\\s2"));

        // The name s1 stays on the list but its certificate changes. The refresh must report the
        // same name as both added and removed, so the total remains 2.
        ASSERT_EQ("ok", sb.control(R"({"cmd":"rotate","broker":"s1"})").substr(0, 2));
        info = nullptr;
        ASSERT_EQ(0, zelkAtRefreshTrust(h, &info));
        EXPECT_EQ(std::vector<std::string>{"s1"}, names(info->added_brokers, info->num_added));
        EXPECT_EQ(std::vector<std::string>{"s1"}, names(info->removed_brokers, info->num_removed));
        zelkAtFree(info);
        EXPECT_EQ(2, trusted_count());
        // The section of the old digest must go too; otherwise it would go on naming a certificate
        // that is no longer trusted.
        EXPECT_FALSE(path_exists(cfg, section + "\\s1\\" + s1_hash));
        // One connection for each of the three refreshes.
        sb.settle(3);
        for (const Event& e : sb.events("in"))
            EXPECT_EQ(42, e.type);
    });
}

TEST_F(StandinBrokerRequests, ValidationUnderBrokerFaults)
{
    // Each fault strikes the validation request, packet 17. The status says how the client must
    // report it, and max_seconds how long it may take, so that a client left waiting fails the
    // test.
    struct Case {
        const char* fault;
        int status;
        double max_seconds;
    } cases[] = {
        {R"({"on":17,"action":"bad_magic"})", ZELKAT_ERR_BROKERREPLY, 5},
        {R"({"on":17,"action":"truncate_header","bytes":9})", ZELKAT_ERR_BROKERREPLY, 8},
        {R"({"on":17,"action":"drop"})", ZELKAT_ERR_BROKERREPLY, 5},
        {R"({"on":17,"action":"fragment"})", 0, 5},
        {R"({"on":17,"action":"huge_size"})", ZELKAT_ERR_BROKERREPLY, 5},
        {R"({"on":17,"action":"delay","seconds":20})", ZELKAT_ERR_BROKERREPLY, 15},
    };
    withBroker(users_config(), true, [&](zelkat_handle_t h, StandinBroker& sb, zelkat_brokerinfo_t& b) {
        zelkat_userinfo_t user{{const_cast<char*>("unixpwd"), const_cast<char*>("dom")}, const_cast<char*>("alice"),
                               nullptr};
        for (const Case& c : cases) {
            // Set again for each case, just before the call it is meant for.
            ASSERT_EQ("ok", sb.fault(c.fault).substr(0, 2)) << c.fault;
            zelkat_prpl_details_t* d = nullptr;
            // The steady clock is not moved by changes to the system time, so the measured time
            // can be relied on. In the delay case the answer comes after 20 seconds and the limit
            // is 15, so the client has to give up by itself.
            auto t0 = std::chrono::steady_clock::now();
            int rc = zelkAtValidatePrpl(h, &user, &b, &d);
            double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
            EXPECT_EQ(c.status, rc) << c.fault;
            EXPECT_LT(took, c.max_seconds) << c.fault;
            if (c.status == 0) {
                // A reply sent in fragments is still a complete reply, so the details must be
                // there and correct.
                ASSERT_NE(nullptr, d) << c.fault;
                EXPECT_STREQ("Ann", d->fullname);
            } else {
                EXPECT_EQ(nullptr, d) << c.fault;
                EXPECT_TRUE(dumped("zelkAtValidatePrpl")) << c.fault;
            }
            // After a failed case d is null, and the call is made all the same.
            zelkAtFree(d);
        }
    });
}


// On a broker profile with an audit log, each trust point a refresh adds or
// removes leaves its audit record.
TEST_F(StandinBrokerRequests, TrustRefreshIsAudited)
{
    // Written before withBroker, so that the handle opened there finds the audit settings.
    writeProfile(apitest::brokerProfile("\"AuditStore\"=\"filelog\"\n\"AuditLevel\"=\"high\"\n\"AuditLogDest\"=\"" + dir.path() +
                               "/audit.log\"\n"));
    const std::string audit = dir.path() + "/audit.log";
    withBroker(R"({"trusted_brokers":["s1","s2"]})", true,
               [&](zelkat_handle_t h, StandinBroker& sb, zelkat_brokerinfo_t& b) {
        zelkat_trust_refresh_params_t params{b.host, b.port, 1, 0};
        ASSERT_EQ(0, zelkAtSetTrustRefreshParams(h, &params));
        zelkat_trusted_broker_info_t* info = nullptr;
        ASSERT_EQ(0, zelkAtRefreshTrust(h, &info));
        zelkAtFree(info);
        std::string log = zebtest::readFile(audit);
        // The trusted brokers are known by name only, so the records show port 0.
        for (const char* added : {"Broker s1:0 is added as a trusted point", "Broker s2:0 is added as a trusted point"})
            EXPECT_NE(std::string::npos, log.find(added)) << added << " in " << log;
        // The log keeps growing, so this check gives the last one its meaning: a removal record
        // found there must come from the second refresh.
        EXPECT_EQ(std::string::npos, log.find("is removed from the trusted list")) << log;

        // Dropping s2 from the list is the only change between the two refreshes.
        ASSERT_EQ("ok", sb.control(R"({"cmd":"patch","config":{"trusted_brokers":["s1"]}})").substr(0, 2));
        info = nullptr;
        ASSERT_EQ(0, zelkAtRefreshTrust(h, &info));
        zelkAtFree(info);
        log = zebtest::readFile(audit);
        EXPECT_NE(std::string::npos, log.find("is removed from the trusted list")) << log;
    });
}


} // namespace
