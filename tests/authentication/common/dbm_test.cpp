/*
 * Adds, removes and looks up the brokers of a domain in a configuration store, then reads the raw
 * values to check how the list is laid out. The primary broker sits in the domain section itself,
 * and further brokers have sub-sections named after their host and ranked by AuthPriority from 2
 * upwards. Each fixture test starts with an empty store file in its own temporary directory and
 * with one domain section open. Helpers turn missing values into marker results, so tests can
 * assert absence as easily as content. The last test searches a local store first and then a
 * global one.
 */
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include <openssl/err.h>

#include "TestSupport.h"
#include "at_dbm.h"
#include "at_memory.h"
#include "at_records.h"
#include "at_status.h"
#include "atconfig.h"

namespace {

// Holds an at_string_t for the length of a scope. Do not copy an object of this type, since both
// destructors would then finalize the same string.
struct Str {
    at_string_t s{nullptr, 0};
    explicit Str(const std::string& t) { at_strinit(&s, t.c_str()); }
    ~Str() { at_strfini(&s); }
};

using Brokers = std::vector<std::pair<std::string, int>>;

// The section handle stays open through the whole test, because the broker calls work relative to
// it.
class BrokerDatabase : public ::testing::Test {
protected:
    void SetUp() override
    {
        path = dir.file("ZELKatlocal.conf");
        zebtest::writeFile(path, "");
        ASSERT_EQ(open_store(&cfg, path), 0);
        dsec = domain_section(&cfg, "tul", "corp");
        ASSERT_NE(dsec, nullptr);
    }
    void TearDown() override
    {
        // The section goes back before its store is finalized. It is null when SetUp stopped
        // early.
        if (dsec)
            atconfig_release_section(&cfg, &dsec);
        atconfig_finalize(&cfg);
        ERR_clear_error();
    }

    static int open_store(atconfig_t* c, const std::string& p)
    {
        // The lock path is derived from the store path, so two stores opened on the same file also
        // share the lock file.
        Str file(p), lock(p + ".lock");
        return atconfig_initialize(c, &file.s, &lock.s, 0);
    }

    static atconfig_section_t* domain_section(atconfig_t* c, const std::string& type, const std::string& name)
    {
        Str p(std::string(AT_DBM_ROOT) + "\\" + type + "\\" + name);
        atconfig_section_t* h = nullptr;
        // The 1 asks for the section to be created when missing, which SetUp needs because its
        // store is empty. The helpers below pass 0 and get an error instead.
        return atconfig_get_section(c, nullptr, &p.s, 1, &h) == 0 ? h : nullptr;
    }

    int value(atconfig_section_t** sec, const char* name)
    {
        Str n(name);
        // -1 stands for an absent value, so a stored -1 could not be told apart from it.
        int v = -1;
        if (atconfig_get_value(&cfg, sec, &n.s, ATCONFIG_DWORD, &v, nullptr) != 0) {
            ERR_clear_error();
            return -1;   // absent
        }
        return v;
    }

    int sub_value(const std::string& host, const char* name)
    {
        Str h(host);
        atconfig_section_t* sub = nullptr;
        // The host is looked up below the domain section. -2 means that there is no such
        // sub-section, while -1 from value() means that it exists without this value.
        if (atconfig_get_section(&cfg, &dsec, &h.s, 0, &sub) != 0) {
            ERR_clear_error();
            return -2;   // no such sub-section
        }
        int v = value(&sub, name);
        atconfig_release_section(&cfg, &sub);
        return v;
    }

    void set_sub_value(const std::string& host, const char* name, int v)
    {
        Str h(host), n(name);
        atconfig_section_t* sub = nullptr;
        ASSERT_EQ(atconfig_get_section(&cfg, &dsec, &h.s, 0, &sub), 0);
        // For a number, the value itself is passed in the pointer argument, not its address. The
        // sub-section must already exist, and a failed assertion leaves this helper but not the
        // calling test.
        ASSERT_EQ(atconfig_set_value(&cfg, &sub, &n.s, ATCONFIG_DWORD, reinterpret_cast<void*>(intptr_t(v)), 0), 0);
        atconfig_release_section(&cfg, &sub);
    }

    std::string primary_host()
    {
        Str n("PrimaryBrokerHost");
        at_string_t out{nullptr, 0};
        if (atconfig_get_value(&cfg, &dsec, &n.s, ATCONFIG_STRING, &out, nullptr) != 0) {
            ERR_clear_error();
            return "<none>";
        }
        // The text is copied before at_strfini gives back the string that the store filled in.
        std::string s = out.data;
        at_strfini(&out);
        return s;
    }

    int add(const char* host, int port, int marks = 0)
    {
        // The struct wants a plain char pointer, hence the cast. It borrows the host for the
        // duration of this call.
        zelkat_brokerinfo_t b{const_cast<char*>(host), port};
        return at_dbm_add_entry(marks, &cfg, &dsec, &b);
    }

    int remove(const char* host, int port, int marks = 0)
    {
        zelkat_brokerinfo_t b{const_cast<char*>(host), port};
        return at_dbm_delete_entry(marks, &cfg, &dsec, &b);
    }

    Brokers list(int marks, bool with_count = true)
    {
        zelkat_brokerinfo_t* l = nullptr;
        int count = -1;
        int rc = at_dbm_get_entries(marks, &cfg, &dsec, &l, with_count ? &count : nullptr);
        Brokers out;
        if (rc != 0)
            return out;
        // Without a count there is no way to know the length, so a single entry is read. A failed
        // call returns an empty list.
        int n = with_count ? count : 1;
        for (int i = 0; i < n; ++i)
            out.emplace_back(l[i].host, l[i].port);
        at_free(l);   // one call releases the list with its hosts
        return out;
    }

    zebtest::TempDir dir{"authbase-dbm"};
    std::string path;
    atconfig_t cfg{};
    // Stays null until SetUp has opened the section, which TearDown checks.
    atconfig_section_t* dsec = nullptr;
};

TEST_F(BrokerDatabase, AddingBrokersWritesPrimaryThenRankedSubsections)
{
    ASSERT_EQ(add("b1", 2821), 0);
    EXPECT_EQ(primary_host(), "b1");
    EXPECT_EQ(value(&dsec, "PrimaryBrokerPort"), 2821);
    EXPECT_EQ(value(&dsec, "NumberOfBrokers"), 1);
    ASSERT_EQ(add("b2", 3000), 0);
    EXPECT_EQ(value(&dsec, "NumberOfBrokers"), 2);
    // The primary counts as rank 1 and is included in NumberOfBrokers, so the first sub-section
    // gets rank 2.
    EXPECT_EQ(sub_value("b2", "AuthPriority"), 2);
    EXPECT_EQ(sub_value("b2", "BrokerPort"), 3000);
    // The same broker again only updates its port.
    ASSERT_EQ(add("b2", 3001), 0);
    EXPECT_EQ(value(&dsec, "NumberOfBrokers"), 2);
    EXPECT_EQ(sub_value("b2", "AuthPriority"), 2);
    EXPECT_EQ(sub_value("b2", "BrokerPort"), 3001);
    // Port 0 is stored and listed as 0. The default port stands in for a missing value, as a later
    // test shows.
    ASSERT_EQ(add("b3", 0), 0);
    EXPECT_EQ(sub_value("b3", "AuthPriority"), 3);
    EXPECT_EQ(list(0), (Brokers{{"b1", 2821}, {"b2", 3001}, {"b3", 0}}));
    EXPECT_EQ(at_dbm_is_broker_primary(0, &cfg, &dsec, nullptr), 0);
    // The answer is 0 when no broker is given, 1 when host and port match the primary, and 2 when
    // the host matches but the port differs.
    zelkat_brokerinfo_t b1{const_cast<char*>("b1"), 2821}, b1other{const_cast<char*>("b1"), 1};
    EXPECT_EQ(at_dbm_is_broker_primary(0, &cfg, &dsec, &b1), 1);
    EXPECT_EQ(at_dbm_is_broker_primary(0, &cfg, &dsec, &b1other), 2);
    // The store file really holds it: a second store reads the same list.
    atconfig_t again{};
    // The first store is still open here, so the additions must have reached the file without
    // waiting for it to be finalized.
    ASSERT_EQ(open_store(&again, path), 0);
    zelkat_domaininfo_t dom{const_cast<char*>("tul"), const_cast<char*>("corp")};
    zelkat_brokerinfo_t* l = nullptr;
    int count = 0;
    ASSERT_EQ(at_dbm_get_brokers_per_domain(0, &again, &dom, &l, &count), 0);
    EXPECT_EQ(count, 3);
    EXPECT_STREQ(l[0].host, "b1");
    at_free(l);
    atconfig_finalize(&again);
}

TEST_F(BrokerDatabase, RemovingThePrimaryPromotesRankTwo)
{
    ASSERT_EQ(add("b1", 1), 0);
    ASSERT_EQ(add("b2", 2), 0);
    ASSERT_EQ(add("b3", 3), 0);
    // b2 moves from its sub-section into the domain section, b3 drops from rank 3 to 2, and the
    // count goes from 3 to 2.
    ASSERT_EQ(remove("b1", 1), 0);
    EXPECT_EQ(primary_host(), "b2");
    EXPECT_EQ(value(&dsec, "PrimaryBrokerPort"), 2);
    EXPECT_EQ(sub_value("b2", "AuthPriority"), -2);   // its sub-section is gone
    EXPECT_EQ(sub_value("b3", "AuthPriority"), 2);
    EXPECT_EQ(value(&dsec, "NumberOfBrokers"), 2);
    EXPECT_EQ(list(0), (Brokers{{"b2", 2}, {"b3", 3}}));
}

TEST_F(BrokerDatabase, RemovingAFurtherBrokerLowersTheRanksBehindIt)
{
    ASSERT_EQ(add("b1", 1), 0);
    ASSERT_EQ(add("b2", 2), 0);
    ASSERT_EQ(add("b3", 3), 0);
    ASSERT_EQ(add("b4", 4), 0);
    ASSERT_EQ(remove("b2", 2), 0);
    EXPECT_EQ(sub_value("b3", "AuthPriority"), 2);
    EXPECT_EQ(sub_value("b4", "AuthPriority"), 3);
    EXPECT_EQ(value(&dsec, "NumberOfBrokers"), 3);
    at_dbm_broker_t r{};
    // The index starts at 0 with the primary, so it is one less than the rank: index 2 is b4 at
    // rank 3.
    ASSERT_EQ(at_dbm_get_broker(0, &cfg, &dsec, 2, &r), 0);
    EXPECT_STREQ(r.host, "b4");
    EXPECT_EQ(r.port, 4);
    // A single broker's host is released on its own, unlike the hosts in a list, which go with the
    // list.
    at_free(r.host);
    EXPECT_EQ(remove("nope", 1), ZELKAT_ERR_NOTFOUND);
}

TEST_F(BrokerDatabase, OnlyBrokerCannotBeRemovedAndNoPrimaryIsNotFound)
{
    EXPECT_EQ(remove("b1", 1), ZELKAT_ERR_NOTFOUND);
    ASSERT_EQ(add("b1", 1), 0);
    // Removing the last broker is refused with a different error from an unknown one, and the
    // stored primary stays as it was.
    EXPECT_EQ(remove("b1", 1), ZELKAT_ERR_METHOD);
    EXPECT_EQ(primary_host(), "b1");
}

TEST_F(BrokerDatabase, MarkedBrokersAreHiddenOnlyWhenMarksAreRead)
{
    ASSERT_EQ(add("b1", 1, 1), 0);
    ASSERT_EQ(add("b2", 2, 1), 0);
    // With this flag set and marks in use, a removal sets IsDeleted and keeps the sub-section. A
    // listing that ignores marks still shows the broker.
    set_sub_value("b2", "IsBrokerBDE", 1);
    ASSERT_EQ(remove("b2", 2, 1), 0);
    EXPECT_EQ(sub_value("b2", "IsDeleted"), 1);     // only marked
    EXPECT_EQ(list(1), (Brokers{{"b1", 1}}));
    EXPECT_EQ(list(0), (Brokers{{"b1", 1}, {"b2", 2}}));
    ASSERT_EQ(add("b2", 2, 1), 0);                  // adding again clears the mark
    EXPECT_EQ(sub_value("b2", "IsDeleted"), 0);
    EXPECT_EQ(list(1), (Brokers{{"b1", 1}, {"b2", 2}}));
    // The primary may be protected the same way.
    at_dbm_broker_t attrs{nullptr, 0, 1, 0};
    ASSERT_EQ(at_dbm_set_global_brokerattrs(&cfg, &dsec, &attrs), 0);
    ASSERT_EQ(remove("b1", 1, 1), 0);
    EXPECT_EQ(value(&dsec, "IsDeleted"), 1);
    EXPECT_EQ(list(1), (Brokers{{"b2", 2}}));
    ASSERT_EQ(add("b1", 1, 1), 0);
    EXPECT_EQ(value(&dsec, "IsDeleted"), 0);
    // Without marks nothing is only marked: the broker really goes.
    EXPECT_EQ(at_dbm_mark_delete(0, &cfg, &dsec), 0);
    // b2 still carries its IsBrokerBDE flag, but with marks off the flag does not save it and the
    // sub-section disappears.
    ASSERT_EQ(remove("b2", 2, 0), 0);
    EXPECT_EQ(sub_value("b2", "BrokerPort"), -2);
}

TEST_F(BrokerDatabase, MissingPortsMeanTheDefaultPort)
{
    ASSERT_EQ(add("b1", 1), 0);
    ASSERT_EQ(add("b2", 5000), 0);
    ASSERT_EQ(add("b3", 6000), 0);
    Str b3("b3"), port("BrokerPort");
    atconfig_section_t* sub = nullptr;
    ASSERT_EQ(atconfig_get_section(&cfg, &dsec, &b3.s, 0, &sub), 0);
    // The value is taken out behind the broker calls' back. b3 was added with port 6000 and is now
    // listed with 2821.
    ASSERT_EQ(atconfig_remove_value(&cfg, &sub, &port.s), 0);
    atconfig_release_section(&cfg, &sub);
    EXPECT_EQ(list(0), (Brokers{{"b1", 1}, {"b2", 5000}, {"b3", 2821}}));
    // Without a count output only the primary is listed.
    EXPECT_EQ(list(0, false), (Brokers{{"b1", 1}}));
}

TEST_F(BrokerDatabase, NtDomainNamesMatchWithoutRegardToCase)
{
    atconfig_section_t* nt = domain_section(&cfg, "nt", "CorpDomain");
    ASSERT_NE(nt, nullptr);
    zelkat_brokerinfo_t b{const_cast<char*>("ntb"), 1},
        other{const_cast<char*>("ntc"), 2};
    ASSERT_EQ(at_dbm_add_entry(0, &cfg, &nt, &b), 0);
    ASSERT_EQ(at_dbm_add_entry(0, &cfg, &nt, &other), 0);
    atconfig_release_section(&cfg, &nt);
    // The section was created as CorpDomain and is asked for in capitals.
    zelkat_domaininfo_t dom{const_cast<char*>("nt"), const_cast<char*>("CORPDOMAIN")};
    zelkat_brokerinfo_t* l = nullptr;
    int count = 0;
    ASSERT_EQ(at_dbm_get_brokers_per_domain(0, &cfg, &dom, &l, &count), 0);
    ASSERT_EQ(count, 2);
    EXPECT_STREQ(l[0].host, "ntb");
    EXPECT_STREQ(l[1].host, "ntc");
    at_free(l);
    // Other types need the exact name.
    ASSERT_EQ(add("b1", 1), 0);
    zelkat_domaininfo_t upper{const_cast<char*>("tul"), const_cast<char*>("CORP")};
    EXPECT_EQ(at_dbm_get_brokers_per_domain(0, &cfg, &upper, &l, &count), ZELKAT_ERR_NOTFOUND);
    // l still held the list freed above, so null shows that a failed lookup resets the output.
    EXPECT_EQ(l, nullptr);
    // A backslash separates the levels of a section path, so this name would point below corp
    // instead of naming a domain. The variable hides the fixture's file path of the same name.
    zelkat_domaininfo_t path{const_cast<char*>("tul"), const_cast<char*>("corp\\x")};
    EXPECT_EQ(at_dbm_get_brokers_per_domain(0, &cfg, &path, &l, &count), ZELKAT_ERR_NOTFOUND);
    // A missing store gives plain -1, not one of the named status codes used for a missing domain.
    EXPECT_EQ(at_dbm_get_brokers_per_domain(0, nullptr, &upper, &l, &count), -1);
}

TEST_F(BrokerDatabase, BrokersForADomainLocalFirstThenGlobal)
{
    std::string gpath = dir.file("ZELKat.conf");
    zebtest::writeFile(gpath, "");
    atconfig_t global{};
    ASSERT_EQ(open_store(&global, gpath), 0);
    atconfig_section_t* g = domain_section(&global, "tul", "gdom");
    ASSERT_NE(g, nullptr);
    zelkat_brokerinfo_t g1{const_cast<char*>("g1"), 11}, g2{const_cast<char*>("g2"), 12};
    ASSERT_EQ(at_dbm_add_entry(1, &global, &g, &g1), 0);
    ASSERT_EQ(at_dbm_add_entry(1, &global, &g, &g2), 0);
    Str g2name("g2"), bde("IsBrokerBDE"), del("IsDeleted");
    atconfig_section_t* sub = nullptr;
    ASSERT_EQ(atconfig_get_section(&global, &g, &g2name.s, 0, &sub), 0);
    // The mark is written directly, since removing g2 without the protecting flag would delete it
    // for real.
    ASSERT_EQ(atconfig_set_value(&global, &sub, &del.s, ATCONFIG_DWORD, reinterpret_cast<void*>(1), 0), 0);
    atconfig_release_section(&global, &sub);
    atconfig_release_section(&global, &g);
    ASSERT_EQ(add("l1", 21), 0);

    zelkat_brokerinfo_t* out = nullptr;
    ASSERT_EQ(fill_brokerinfo_for_domain(&cfg, &global, "tul", "corp", nullptr, &out), 0);
    EXPECT_STREQ(out[0].host, "l1");
    at_free(out);
    // Not in the local store: the global one, without brokers marked deleted.
    ASSERT_EQ(fill_brokerinfo_for_domain(&cfg, &global, "tul", "gdom", nullptr, &out), 0);
    EXPECT_STREQ(out[0].host, "g1");
    EXPECT_EQ(out[0].port, 11);
    at_free(out);
    EXPECT_EQ(fill_brokerinfo_for_domain(&cfg, &global, "tul", "unknown", nullptr, &out), ZELKAT_ERR_NOTFOUND);
    EXPECT_EQ(out, nullptr);
    // With no global store the search ends after the local one, which does not have gdom.
    EXPECT_EQ(fill_brokerinfo_for_domain(&cfg, nullptr, "tul", "gdom", nullptr, &out), ZELKAT_ERR_NOTFOUND);
    // fill_brokerinfo takes the domain type and name from the user record, so it must find the
    // same broker as the direct call with corp.
    zelkat_userinfo_t user{{const_cast<char*>("tul"), const_cast<char*>("corp")}, const_cast<char*>("u"), nullptr};
    ASSERT_EQ(fill_brokerinfo(&cfg, &global, &user, nullptr, &out), 0);
    EXPECT_STREQ(out[0].host, "l1");
    at_free(out);
    // TearDown knows just the fixture's store, so this one is finalized here, after its sections
    // were released above.
    atconfig_finalize(&global);
}

} // namespace
