/*
 * Checks the building, copying, comparing and validation of broker, domain and user records, in
 * part by running tables of inputs through one function and comparing status and output. Several
 * failures are also judged by the text left in OpenSSL's error queue, which last_error_text reads
 * and empties so that one case cannot see the message of another. Records made by user() only
 * borrow their strings, while those from the library are released by the tests, either with
 * at_free or with the matching free function. The credential checks expect to run as root; a child
 * process covers the unprivileged side.
 */
#include <gtest/gtest.h>

#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <cstring>

#include <openssl/err.h>

#include "ChildProcess.h"
#include "at_memory.h"
#include "at_records.h"
#include "at_status.h"

namespace {

// ERR_peek_last_error_data returns a pointer into the error queue, so the text is copied before
// the queue is cleared. With no error queued the result is an empty string.
std::string last_error_text()
{
    const char* data = nullptr;
    int flags = 0;
    ERR_peek_last_error_data(&data, &flags);
    std::string s = data ? data : "";
    ERR_clear_error();
    return s;
}

struct ParseCase {
    const char* host;
    int status;
    const char* name;
    int port;
    const char* service;
    const char* error;
};

TEST(BrokerHost, ParseTable)
{
    const char* kFormat = "BrokerInfo->host Format is '<host>!<TRELPort>!<ServiceID>'";
    const char* kInvalid = "Invalid Broker Info structure";
    // The host is split at the first two separators only, so "b!14149!svc!more" gives the service
    // "svc!more". No separator means a bare host with port 0 and no service; exactly one is a
    // format error; an empty part, a port that is not a number or the port 99999 is an invalid
    // structure.
    const ParseCase cases[] = {
        {"broker.example", 0, "broker.example", 0, nullptr, nullptr},
        {"b!14149!svc", 0, "b", 14149, "svc", nullptr},
        {"b!14149!svc!more", 0, "b", 14149, "svc!more", nullptr},
        {"b!14149", ZELKAT_ERR_INVALIDARG, nullptr, 0, nullptr, kFormat},
        {"b!!svc", ZELKAT_ERR_INVALIDARG, nullptr, 0, nullptr, kInvalid},
        {"b!14149!", ZELKAT_ERR_INVALIDARG, nullptr, 0, nullptr, kInvalid},
        {"b!port!svc", ZELKAT_ERR_INVALIDARG, nullptr, 0, nullptr, kInvalid},
        {"b!99999!svc", ZELKAT_ERR_INVALIDARG, nullptr, 0, nullptr, kInvalid},
        {"!3!svc", ZELKAT_ERR_INVALIDARG, nullptr, 0, nullptr, kInvalid},
    };
    for (const auto& c : cases) {
        at_string_t host{nullptr, 0}, name{nullptr, 0}, service{nullptr, 0};
        at_strinit(&host, c.host);
        // Starts at a value no row expects, so the 0 for a bare host must have been written by the
        // parser.
        int port = -1;
        EXPECT_EQ(parse_brokerinfo_host(&host, &name, &service, &port), c.status) << c.host;
        if (c.status == 0) {
            EXPECT_STREQ(name.data, c.name) << c.host;
            EXPECT_EQ(port, c.port) << c.host;
            if (c.service)
                EXPECT_STREQ(service.data, c.service) << c.host;
            else
                EXPECT_EQ(service.data, nullptr) << c.host;
        } else {
            EXPECT_EQ(last_error_text(), c.error) << c.host;
            EXPECT_EQ(name.data, nullptr);
            EXPECT_EQ(service.data, nullptr);
        }
        at_strfini(&host);
        at_strfini(&name);
        at_strfini(&service);
    }
    at_string_t empty{nullptr, 0}, n{nullptr, 0}, s{nullptr, 0};
    int port;
    EXPECT_EQ(parse_brokerinfo_host(&empty, &n, &s, &port), ZELKAT_ERR_INVALIDARG);
    EXPECT_EQ(last_error_text(), "hoststr or hostname or service_id, or trel_port NULL");
}

TEST(BrokerRecord, NewDupFree)
{
    at_string_t h{nullptr, 0};
    at_strinit(&h, "b1");
    zelkat_brokerinfo_t* b = at_brokerinfo_new(&h, 2821);
    // The name is finished before the record is read, so the record must hold its own copy.
    at_strfini(&h);
    ASSERT_NE(b, nullptr);
    EXPECT_STREQ(b->host, "b1");
    zelkat_brokerinfo_t* d = at_brokerinfo_dup(b);
    ASSERT_NE(d, nullptr);
    EXPECT_NE(d->host, b->host);
    EXPECT_STREQ(d->host, "b1");
    EXPECT_EQ(d->port, 2821);
    at_brokerinfo_free(b);   // host goes with it (ASan checks)
    at_brokerinfo_free(d);
    zelkat_brokerinfo_t nohost{nullptr, 5};
    d = at_brokerinfo_dup(&nohost);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->host, nullptr);
    at_brokerinfo_free(d);
    EXPECT_EQ(at_brokerinfo_dup(nullptr), nullptr);
    // at_brokerinfo_init fills a record the caller owns. Here that is on the stack, so only its
    // host string is freed.
    zelkat_brokerinfo_t rec{};
    ASSERT_EQ(at_brokerinfo_init("b2", 7, &rec), 0);
    EXPECT_STREQ(rec.host, "b2");
    at_free(rec.host);
}

TEST(DomainRecord, CompareAndEquals)
{
    zelkat_domaininfo_t a{}, b{};
    ASSERT_EQ(at_domaininfo_init("corp", "unixpwd", &a), 0);
    ASSERT_EQ(at_domaininfo_assign(&b, &a), 0);
    EXPECT_EQ(at_domaininfo_equals(&a, &b), 1);
    EXPECT_EQ(at_domaininfo_cmp(&a, &b), 0);
    // The copied type is swapped for one in upper case. It comes from at_alloc, eight bytes for
    // seven letters and the NUL, so that at_domaininfo_fini can release it like the rest.
    at_free(b.domaintype);
    b.domaintype = static_cast<char*>(at_alloc(8));
    strcpy(b.domaintype, "UNIXPWD");
    EXPECT_EQ(at_domaininfo_equals(&a, &b), 0);   // types differ in case only
    EXPECT_NE(at_domaininfo_cmp(&a, &b), 0);
    // The two comparisons part ways on unset fields: against an empty record equals reports 0, not
    // equal, while cmp reports 0, no difference. They cannot stand in for each other.
    zelkat_domaininfo_t none{};
    EXPECT_EQ(at_domaininfo_equals(&a, &none), 0);
    EXPECT_EQ(at_domaininfo_cmp(&a, &none), 0);
    EXPECT_STREQ(at_domaininfo_getname(&a), "corp");
    EXPECT_STREQ(at_domaininfo_gettype(&a), "unixpwd");
    at_domaininfo_fini(&a);
    at_domaininfo_fini(&b);
    EXPECT_EQ(a.domainname, nullptr);
    at_string_t n{nullptr, 0}, t{nullptr, 0};
    at_strinit(&n, "dom");
    at_strinit(&t, "nt");
    zelkat_domaininfo_t* d = at_domaininfo_new(&n, &t);
    ASSERT_NE(d, nullptr);
    EXPECT_STREQ(d->domainname, "dom");
    EXPECT_STREQ(d->domaintype, "nt");
    at_domaininfo_free(d);
    at_strfini(&n);
    at_strfini(&t);
}

// Casts away const and copies nothing, so the result is valid only as long as its arguments are
// and must not go to at_userinfo_free.
zelkat_userinfo_t user(const char* type, const char* name, const char* dom, const char* pw)
{
    zelkat_userinfo_t u{};
    u.domain.domaintype = const_cast<char*>(type);
    u.domain.domainname = const_cast<char*>(dom);
    u.name = const_cast<char*>(name);
    u.passwd = const_cast<char*>(pw);
    return u;
}

struct ValidCase {
    const char* type;
    const char* name;
    const char* dom;
    const char* pw;
    int valid;
    int for_cred_as_root;
};

TEST(UserRecord, ValidityTable)
{
    // Some types need more than a name: "tul" without a domain fails both checks, while "nt"
    // without one is valid but cannot be used to get credentials. "Tul" passes without a domain
    // because it is not taken for "tul".
    const ValidCase cases[] = {
        {"localhost", nullptr, nullptr, "pw", 0, 1},
        {"localhost", nullptr, nullptr, nullptr, 1, 1},
        {"localhost", "u", nullptr, "pw", 1, 1},
        {"gssapi", "u", nullptr, nullptr, 0, 1},
        {"gssapi", nullptr, nullptr, nullptr, 1, 1},
        {"tul", "u", "d", "pw", 1, 1},
        {"tul", "u", nullptr, "pw", 0, 0},
        {"secureid", "u", nullptr, "pw", 1, 1},
        {"secureid", "u", nullptr, nullptr, 0, 1},
        {"pam", nullptr, nullptr, nullptr, 1, 1},
        {"nt", "u", nullptr, "pw", 1, 0},
        {"nt", "u", "d", "pw", 1, 1},
        {"nt", nullptr, "d", "pw", 0, 0},
        {"unixpwd", "u", nullptr, "pw", 1, 1},
        {"unixpwd", "u", nullptr, nullptr, 0, 1},
        {"Tul", "u", nullptr, "pw", 1, 1},   // types match case-sensitively
    };
    for (const auto& c : cases) {
        zelkat_userinfo_t u = user(c.type, c.name, c.dom, c.pw);
        EXPECT_EQ(is_userinfo_valid(&u), c.valid) << c.type << " " << (c.name ? c.name : "-") << " "
                                                  << (c.dom ? c.dom : "-") << " " << (c.pw ? c.pw : "-");
        // This column holds for root: a localhost record without a name gives 1 here and 0 after
        // the switch of user in the next test.
        EXPECT_EQ(is_userinfo_valid_for_get_cred(&u), c.for_cred_as_root) << c.type;
    }
    EXPECT_EQ(is_userinfo_valid(nullptr), 0);
    zelkat_userinfo_t notype = user(nullptr, "u", "d", "p");
    EXPECT_EQ(is_userinfo_valid(&notype), 0);
    EXPECT_EQ(is_userinfo_valid_for_get_cred(&notype), 0);
}

TEST(UserRecord, LocalhostForCredentialsOnlyForTheSuperuser)
{
    zelkat_userinfo_t u = user("localhost", nullptr, nullptr, nullptr);
    // Giving up all three user ids cannot be undone, so it happens in a child. The results tell
    // the outcomes apart: 2 when the switch failed, 1 when the record was accepted, 0 when it was
    // refused as expected.
    EXPECT_EQ(0, authbase_test::runInChild([&] {
        if (setresuid(4321, 4321, 4321) != 0)
            return 2;
        return is_userinfo_valid_for_get_cred(&u) == 0 ? 0 : 1;
    }));
}

TEST(UserRecord, DupIsOneChainAndFreeServesBothKinds)
{
    zelkat_userinfo_t u = user("tul", "alice", "corp", "secret");
    zelkat_userinfo_t* d = at_userinfo_dup(&u);
    ASSERT_NE(d, nullptr);
    EXPECT_STREQ(d->name, "alice");
    EXPECT_STREQ(d->passwd, "secret");
    EXPECT_STREQ(d->domain.domainname, "corp");
    EXPECT_STREQ(d->domain.domaintype, "tul");
    EXPECT_NE(d->name, u.name);
    at_free(d);   // one call releases the whole copy
    d = at_userinfo_dup(&u);
    at_userinfo_free(d);
    zelkat_userinfo_t partial = user("pam", nullptr, nullptr, nullptr);
    d = at_userinfo_dup(&partial);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->name, nullptr);
    at_userinfo_free(d);
    EXPECT_EQ(at_userinfo_dup(nullptr), nullptr);
    ERR_clear_error();
}

TEST(UserRecord, AuthinfoDupCopiesBothRecords)
{
    zelkat_userinfo_t u = user("tul", "alice", "corp", "pw");
    zelkat_brokerinfo_t b{const_cast<char*>("broker"), 2821};
    int context = 0;
    auto release = [](void*, char*) {};
    zelkat_authinfo1_t a{&u, &b, &context, release, nullptr};
    zelkat_authinfo1_t* d = zelkat_authinfo1_dup(&a);
    ASSERT_NE(d, nullptr);
    EXPECT_NE(d->userinfo, &u);
    EXPECT_STREQ(d->userinfo->name, "alice");
    EXPECT_STREQ(d->brokerinfo->host, "broker");
    EXPECT_EQ(d->context, &context);
    EXPECT_EQ(d->release, a.release);
    EXPECT_EQ(d->callback, nullptr);
    // The two inner records are freed on their own, and before d, because their addresses are read
    // from it.
    at_userinfo_free(d->userinfo);
    at_brokerinfo_free(d->brokerinfo);
    at_free(d);
    EXPECT_EQ(zelkat_authinfo1_dup(nullptr), nullptr);
}

TEST(UserRecord, CompletionWithoutAPluginKeepsTheRecord)
{
    // Neither "localhost" nor "pam" asks the plug-in; the copy is complete.
    zelkat_userinfo_t u = user("pam", nullptr, nullptr, nullptr);
    zelkat_userinfo_t* out = nullptr;
    ASSERT_EQ(get_updated_userinfo(&u, &out), 0);
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(out->name, nullptr);
    at_free(out);
    // out still holds the address just freed, so the null check below shows that a refused call
    // clears it.
    EXPECT_EQ(get_updated_userinfo(nullptr, &out), ZELKAT_ERR_INVALIDARG);
    EXPECT_EQ(out, nullptr);
}

TEST(BrokersForDomain, ArgumentRules)
{
    zelkat_brokerinfo_t* out = reinterpret_cast<zelkat_brokerinfo_t*>(0x1);
    atconfig_t* fake = reinterpret_cast<atconfig_t*>(0x8);   // never used on these paths
    EXPECT_EQ(fill_brokerinfo_for_domain(nullptr, nullptr, "tul", "d", nullptr, &out), ZELKAT_ERR_INVALIDARG);
    EXPECT_EQ(last_error_text(), "config file is not initialized");
    ASSERT_EQ(fill_brokerinfo_for_domain(fake, nullptr, "localhost", nullptr, nullptr, &out), 0);
    EXPECT_EQ(out, nullptr);
    // A broker given by the caller is enough without a domain name, and the answer carries its
    // host and port; the same call with neither is refused below.
    zelkat_brokerinfo_t given{const_cast<char*>("gb"), 99};
    ASSERT_EQ(fill_brokerinfo_for_domain(fake, nullptr, "tul", nullptr, &given, &out), 0);
    ASSERT_NE(out, nullptr);
    EXPECT_STREQ(out->host, "gb");
    EXPECT_EQ(out->port, 99);
    at_free(out);
    EXPECT_EQ(fill_brokerinfo_for_domain(fake, nullptr, "tul", nullptr, nullptr, &out), ZELKAT_ERR_INVALIDARG);
    EXPECT_EQ(last_error_text(), "domainname and broker are NULL. Unable to det which broker to connect");
    EXPECT_EQ(fill_brokerinfo(fake, nullptr, nullptr, nullptr, &out), ZELKAT_ERR_INVALIDARG);
    EXPECT_EQ(last_error_text(), "userinfo NULL");
}

} // namespace
