// The domain broker map and the port-exchange settings of a profile.
#include <gtest/gtest.h>

#include "CredmgrFixture.h"
#include "credmgr_status.h"

using namespace credtest;

namespace {

// The returned entry only points at *d and *b, which in turn point at the caller's strings, so all
// of them must outlive it. The casts are there because the record fields are plain char*.
zelkat_domain_broker_entry_t entry(const char* type, const char* name, const char* host, int port,
                                   zelkat_domaininfo_t* d, zelkat_brokerinfo_t* b)
{
    *d = zelkat_domaininfo_t{const_cast<char*>(type), const_cast<char*>(name)};
    *b = zelkat_brokerinfo_t{const_cast<char*>(host), port};
    return zelkat_domain_broker_entry_t{d, b};
}

// The records live in this frame, which is enough because the entry is used only during the call.
// The status comes back unchecked so that a test can expect a failure.
int add(zelkat_credmgr_t* cm, const char* type, const char* name, const char* host, int port)
{
    zelkat_domaininfo_t d;
    zelkat_brokerinfo_t b;
    zelkat_domain_broker_entry_t e = entry(type, name, host, port, &d, &b);
    return cm->method->add_domain_broker_entry(cm, &e, 0);
}

// Needs the host and port as well as the domain, since the entry names one broker and not the
// whole domain.
int del(zelkat_credmgr_t* cm, const char* type, const char* name, const char* host, int port)
{
    zelkat_domaininfo_t d;
    zelkat_brokerinfo_t b;
    zelkat_domain_broker_entry_t e = entry(type, name, host, port, &d, &b);
    return cm->method->delete_domain_broker_entry(cm, &e, 0);
}

// Flattens each entry to "type/name/host:port" and keeps the order of the list, so one comparison
// checks both content and order.
std::vector<std::string> listing(zelkat_credmgr_t* cm)
{
    at_vector_t* list = nullptr;
    // A fatal ASSERT cannot be used in a function that returns a value. The test goes on after a
    // failure here, hence the null check in the loop.
    EXPECT_EQ(cm->method->get_domain_broker_entries(cm, &list, 0), 0);
    std::vector<std::string> out;
    for (int i = 0; list && i < at_vector_size(list); ++i) {
        auto* e = static_cast<zelkat_domain_broker_entry_t*>(at_vector_get(list, i));
        out.push_back(std::string(e->domain->domaintype) + "/" + e->domain->domainname + "/" + e->broker->host + ":" +
                      std::to_string(e->broker->port));
        at_free(e);   // the entry and everything in it
    }
    at_vector_fini(list, 0);
    return out;
}

} // namespace

TEST_F(CredmgrTest, NewProfileListsNoBrokers)
{
    // No broker at all is a success with an empty list, not an error; listing() checks the status
    // itself.
    EXPECT_TRUE(listing(&cm).empty());
    EXPECT_EQ(cm.method->get_domain_broker_entries(&cm, nullptr, 0), ZELKAT_ERR_INVALIDARG);
}

TEST_F(CredmgrTest, BrokerMapListsEveryDomainPrimaryFirst)
{
    for (const char* t : {"unixpwd", "nt"})
        for (const char* n : {"d1", "d2"}) {
            // The broker added first for a domain is its primary and must be listed ahead of the
            // second one.
            ASSERT_EQ(add(&cm, t, n, "p.example", 2821), 0);
            ASSERT_EQ(add(&cm, t, n, "s.example", 3000), 0);
        }
    // Adding a broker that is there changes nothing.
    ASSERT_EQ(add(&cm, "nt", "d2", "s.example", 3000), 0);
    // Two types, two names and two brokers give 8 lines; a repeated add that was not ignored would
    // show up as a ninth.
    std::vector<std::string> want = {
        "unixpwd/d1/p.example:2821", "unixpwd/d1/s.example:3000", "unixpwd/d2/p.example:2821",
        "unixpwd/d2/s.example:3000", "nt/d1/p.example:2821",      "nt/d1/s.example:3000",
        "nt/d2/p.example:2821",      "nt/d2/s.example:3000",
    };
    EXPECT_EQ(listing(&cm), want);

    // The domain was added as "d1", so the upper-case spelling is found only if case is ignored.
    zelkat_domaininfo_t d{const_cast<char*>("nt"), const_cast<char*>("D1")};
    zelkat_brokerinfo_t* brokers = nullptr;
    int count = 0;
    ASSERT_EQ(cm.method->get_brokerinfo(&cm, &d, &brokers, &count), 0);   // nt names ignore case
    ASSERT_EQ(count, 2);
    EXPECT_STREQ(brokers[0].host, "p.example");
    at_free(brokers);
}

TEST_F(CredmgrTest, DeletingTheOnlyBrokerRemovesTheDomain)
{
    ASSERT_EQ(add(&cm, "unixpwd", "d1", "p.example", 2821), 0);
    ASSERT_EQ(add(&cm, "unixpwd", "d2", "q.example", 2821), 0);
    // The store answers 0 for a section that exists, 1 for one that does not.
    Str path(CREDMGR_SECTION "\\DomainMaps\\unixpwd\\d1");
    // Checked before the delete as well, so that the 1 further down proves a removal and not a
    // section that was never written.
    ASSERT_EQ(atconfig_is_section_key_exists(cfg, nullptr, &path.s), 0);
    ASSERT_EQ(del(&cm, "unixpwd", "d1", "p.example", 2821), 0);
    EXPECT_EQ(listing(&cm), std::vector<std::string>{"unixpwd/d2/q.example:2821"});
    EXPECT_EQ(atconfig_is_section_key_exists(cfg, nullptr, &path.s), 1);
    // Nothing was ever added under the type "ldap", so there is no entry to delete.
    EXPECT_EQ(del(&cm, "ldap", "d1", "p.example", 2821), CM_E_NOT_FOUND);
    zelkat_domaininfo_t d;
    zelkat_brokerinfo_t b;
    // The domain d2 exists, which leaves the empty host as the reason for the refusal.
    zelkat_domain_broker_entry_t bad = entry("unixpwd", "d2", "", 1, &d, &b);
    EXPECT_EQ(cm.method->add_domain_broker_entry(&cm, &bad, 0), ZELKAT_ERR_INVALIDARG);
}

TEST_F(CredmgrTest, BrokersOfADomainFallBackToTheGlobalConfiguration)
{
    std::string gpath = tmp.path() + "/global.conf";
    ASSERT_TRUE(zebtest::writeFile(gpath, ""));
    Str p(gpath), l(gpath + ".lock");
    atconfig_t global{};
    ASSERT_EQ(atconfig_initialize(&global, &p.s, &l.s, 0), 0);
    std::string dsec = std::string(CREDMGR_SECTION) + "\\DomainMaps\\unixpwd\\gdom";
    // The domain gdom is written to the global store alone, so an answer for it can only come from
    // there.
    ASSERT_EQ(setString(&global, "PrimaryBrokerHost", "g.example", dsec.c_str()), 0);
    ASSERT_EQ(setInt(&global, "PrimaryBrokerPort", 4000, dsec.c_str()), 0);
    std::string local_sec = std::string(CREDMGR_SECTION) + "\\DomainMaps\\unixpwd\\both";
    // The domain "both" gets a different host in each store, which shows which one is asked first.
    ASSERT_EQ(setString(&global, "PrimaryBrokerHost", "global.example", local_sec.c_str()), 0);
    build(&global);
    ASSERT_EQ(add(&cm, "unixpwd", "both", "local.example", 2821), 0);
    zelkat_brokerinfo_t* brokers = nullptr;
    int count = 0;
    zelkat_domaininfo_t g{const_cast<char*>("unixpwd"), const_cast<char*>("gdom")};
    zelkat_domaininfo_t both{const_cast<char*>("unixpwd"), const_cast<char*>("both")};
    zelkat_domaininfo_t none{const_cast<char*>("unixpwd"), const_cast<char*>("none")};
    ASSERT_EQ(cm.method->get_brokerinfo(&cm, &g, &brokers, &count), 0);
    // Index 0 may be read only when at least one broker came back.
    ASSERT_GE(count, 1);
    EXPECT_STREQ(brokers[0].host, "g.example");
    at_free(brokers);
    ASSERT_EQ(cm.method->get_brokerinfo(&cm, &both, &brokers, &count), 0);
    // The global store names global.example for the same domain; the local entry hides it.
    EXPECT_STREQ(brokers[0].host, "local.example");
    at_free(brokers);
    // A domain that neither store knows is an error, unlike the empty listing of a new profile.
    EXPECT_EQ(cm.method->get_brokerinfo(&cm, &none, &brokers, &count), CM_E_NOT_FOUND);
    // The manager was built with a pointer to the global store, so it is finalized before that
    // store. The last build() leaves the fixture with a live manager again.
    cm.method->finalize(&cm);
    cm = zelkat_credmgr_t{};
    atconfig_finalize(&global);
    build();
}

TEST_F(CredmgrTest, PortExchangeSettings)
{
    std::string base = std::string(CREDMGR_SECTION) + "\\BrokerTRELConfig";
    // The base section holds the defaults, and a subsection named after the broker holds that
    // broker's own values.
    ASSERT_EQ(setString(cfg, "TRELServiceID", "default-svc", base.c_str()), 0);
    ASSERT_EQ(setInt(cfg, "TRELPort", 1500, base.c_str()), 0);
    ASSERT_EQ(setString(cfg, "TRELServiceID", "b-svc", (base + "\\b.example").c_str()), 0);
    ASSERT_EQ(setInt(cfg, "TRELPort", 1600, (base + "\\b.example").c_str()), 0);
    int port = -1;
    // The text "stale" makes sure that the service id is really replaced by the call.
    Str sid("stale"), key("b.example"), empty(""), missing("nope.example");
    ASSERT_EQ(cm.method->get_broker_TREL_info(&cm, &key.s, 0, &port, &sid.s), 0);
    EXPECT_EQ(port, 1600);
    EXPECT_EQ(sid.str(), "b-svc");
    // An empty broker name asks for the defaults in the base section.
    ASSERT_EQ(cm.method->get_broker_TREL_info(&cm, &empty.s, 0, &port, &sid.s), 0);
    EXPECT_EQ(port, 1500);
    EXPECT_EQ(sid.str(), "default-svc");
    // An unknown broker does not fall back to the defaults. Both outputs are cleared as well: they
    // held 1500 and "default-svc" from the call before.
    EXPECT_EQ(cm.method->get_broker_TREL_info(&cm, &missing.s, 0, &port, &sid.s), CM_E_NOT_FOUND);
    EXPECT_EQ(port, 0);
    EXPECT_EQ(sid.str(), "");
    EXPECT_EQ(cm.method->get_broker_TREL_info(&cm, &key.s, 0, nullptr, &sid.s), ZELKAT_ERR_INVALIDARG);
}
