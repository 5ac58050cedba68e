// Security URIs: parsing, composing, comparing, overlaying, and the default
// broker of the resolver file.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "TestSupport.h"
#include "tul_uri.h"

namespace {

// Renders a parsed part for comparison with the tables. A null pointer becomes "<absent>", so a
// part that is missing can't be mistaken for one that was found. The length bounds the copy
// because a part points into a longer URI and has no terminator of its own.
std::string text(const tul_utstring& s)
{
    if (!s.ptr) {
        EXPECT_EQ(0u, s.len) << "an absent part has length 0";
        return "<absent>";
    }
    return std::string(s.ptr, s.len);
}

// Takes ownership of a malloc'ed result: the text is copied before the free, and null becomes
// "<null>" so that a table row can expect it. Passing null on to free is harmless.
std::string owned(char* s)
{
    std::string out = s ? s : "<null>";
    free(s);
    return out;
}

TEST(SecurityUri, Parse)
{
    const struct {
        const char* uri;
        int auth_type;
        const char* broker;
        int port;
        const char* user;
        const char* domain_name;
        const char* domain_type;
    } cases[] = {
        {"tulss://hostA:443/user/dom/type", 1, "hostA", 443, "user", "dom", "type"},
        {"tulss:///user/dom/type", 1, "<absent>", 0, "user", "dom", "type"},
        {"tulss://localhost:443/user/dom/type", 1, "localhost", 0, "user", "dom", "type"},
        {"tulss://localhost2:443/u/d/t", 1, "localhost2", 0, "u", "d", "t"},
        {"tulss://local:443/u/d/t", 1, "local", 443, "u", "d", "t"},
        {"os://root", 0, "<absent>", 0, "root", "<absent>", "<absent>"},
        {"root", 0, "<absent>", 0, "root", "<absent>", "<absent>"},
        {"os://tulss://h/u", 0, "<absent>", 0, "tulss://h/u", "<absent>", "<absent>"},
        {"https://h/u", 2, "h", 0, "u", "<absent>", "<absent>"},
        {"kolq://h:12/u/d/t/ignored/too", 3, "h", 12, "u", "d", "t"},
        {"tulss://h/u//t", 1, "h", 0, "u", "<absent>", "t"},
        {"tulss://h//d/t", 1, "h", 0, "<absent>", "d", "t"},
        {"tulss://h:443", 1, "h", 443, "<absent>", "<absent>", "<absent>"},
        {"tulss://h:80x/u", 1, "h", 80, "u", "<absent>", "<absent>"},
        {"tulss://", 1, "<absent>", 0, "<absent>", "<absent>", "<absent>"},
        {"TULSS://h/u", 0, "<absent>", 0, "TULSS://h/u", "<absent>", "<absent>"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.uri);
        tul_security_info info;
        // Filled with a non-zero pattern so that a field the parser forgets to set shows up as
        // garbage instead of passing for null or 0.
        memset(&info, 0x5a, sizeof info);
        ASSERT_EQ(&info, tul_uri_to_security(c.uri, &info));
        // On two char pointers EXPECT_EQ compares addresses, so this asks for the caller's own
        // string and not a copy. The caller has to keep the URI alive as long as the result.
        EXPECT_EQ(c.uri, info.url);
        EXPECT_EQ(c.auth_type, info.auth_type);
        EXPECT_EQ(c.broker, text(info.broker));
        EXPECT_EQ(c.port, info.port);
        EXPECT_EQ(c.user, text(info.user));
        EXPECT_EQ(c.domain_name, text(info.domain_name));
        EXPECT_EQ(c.domain_type, text(info.domain_type));
        EXPECT_EQ(nullptr, info.password);
    }
    tul_security_info info;
    EXPECT_EQ(nullptr, tul_uri_to_security(nullptr, &info));
}

TEST(SecurityUri, ParseDomain)
{
    const struct {
        const char* uri;
        bool ok;
        const char* qualifier;
        const char* domain;
        int port;
    } cases[] = {
        {"ldap://dir.example:389/base", true, "ldap", "dir.example", 389},
        {"nt://DOMAIN/x", true, "nt", "DOMAIN", 0},
        {"q://h:12", true, "q", "h", 12},
        {"q://", true, "q", "<absent>", 0},
        {"noscheme", false, nullptr, nullptr, 0},
        {"a:b", false, nullptr, nullptr, 0},
        {"a:/b", false, nullptr, nullptr, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.uri);
        tul_domain_info info = {};
        tul_domain_info* r = tul_uri_to_domain(c.uri, &info);
        if (!c.ok) {
            EXPECT_EQ(nullptr, r);
            // The refused rows hold null for the expected texts, so they must not reach the string
            // comparisons below.
            continue;
        }
        ASSERT_EQ(&info, r);
        EXPECT_EQ(c.qualifier, text(info.qualifier));
        EXPECT_EQ(c.domain, text(info.domain));
        EXPECT_EQ(c.port, info.port);
    }
    tul_domain_info info;
    EXPECT_EQ(nullptr, tul_uri_to_domain(nullptr, &info));
}

TEST(SecurityUri, Compose)
{
    const struct {
        int protocol;
        const char* broker;
        int port;
        const char* user;
        const char* domain_name;
        const char* domain_type;
        const char* expected;
    } cases[] = {
        {1, "hostA", 443, "u", "d", "t", "tulss://hostA:443/u/d/t"},
        {1, "hostA", 0, "u", "d", "t", "tulss://hostA/u/d/t"},
        {1, "localhost", 443, "u", "d", "t", "tulss:///u/d/t"},
        {1, "localhost.example", 443, "u", "d", "t", "tulss:///u/d/t"},
        {1, nullptr, 443, "u", "d", "t", "tulss:///u/d/t"},
        {1, "h", 1, "u", nullptr, "t", "tulss://h:1/u/t"},
        {1, "h", 1, nullptr, nullptr, nullptr, "tulss://h:1"},
        {2, "h", 1, "user", "d", "t", "user"},
        {0, "h", 1, nullptr, "d", "t", "<null>"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.expected, owned(tul_security_to_uri(c.protocol, c.broker, c.port, c.user, c.domain_name,
                                                        c.domain_type)));
    }
}

TEST(SecurityUri, Compare)
{
    // Flag 1 adds the broker host to the comparison; ports don't count with either flag. An absent
    // broker matches any host, and hostA matches hostAB because the shorter name is its prefix,
    // while hostA and hostB differ. User, domain and type are compared with case, and parts absent
    // on both sides are equal.
    const struct {
        const char* a;
        const char* b;
        int flags;
        int equal;
    } cases[] = {
        {"tulss://hostA:1/u/d/t", "tulss://hostAB:2/u/d/t", 1, 1},
        {"tulss://hostA:1/u/d/t", "tulss://hostAB:2/u/d/t", 0, 1},
        {"tulss://hostA/u/d/t", "tulss://hostB/u/d/t", 1, 0},
        {"tulss://hostA/u/d/t", "tulss://hostB/u/d/t", 0, 1},
        {"tulss:///u/d/t", "tulss://any:9/u/d/t", 1, 1},
        {"tulss://h/u/d/t", "tulss://h/u/d/x", 1, 0},
        {"tulss://h/u/d/t", "tulss://h/u/d/x", 0, 0},
        {"tulss://h/u/d/t", "tulss://h/U/d/t", 0, 0},
        {"tulss://h", "tulss://g", 0, 1},
        {"os://root", "root", 1, 1},
        {"root", "admin", 1, 0},
        {"tulss://h/u", "https://h/u", 1, 0},
        {"https://h/u", "https://h/u", 1, 1},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.equal, tul_isequal_sec_uri(c.a, c.b, c.flags)) << c.a << " vs " << c.b << " flags " << c.flags;
        // Swapping the arguments must not change the answer, which a prefix test made in one
        // direction would fail on the hostA and hostAB row.
        EXPECT_EQ(c.equal, tul_isequal_sec_uri(c.b, c.a, c.flags)) << "symmetric";
    }
    const char* same = "tulss://x/y";
    EXPECT_EQ(1, tul_isequal_sec_uri(same, same, 0));
    EXPECT_EQ(0, tul_isequal_sec_uri(same, nullptr, 0));
    EXPECT_EQ(0, tul_isequal_sec_uri(nullptr, same, 1));
}

TEST(SecurityUri, Overlay)
{
    const char* def = "tulss://defhost:443/duser/ddom/dtype";
    const struct {
        const char* def;
        const char* user;
        const char* expected;
    } cases[] = {
        {def, "tulss:///bob", "tulss://defhost:443/bob/ddom/dtype"},
        {def, "tulss://uh:99/bob/udom/utype", "tulss://uh:99/bob/udom/utype"},
        {def, "tulss://uh/bob", "tulss://uh:443/bob/ddom/dtype"},
        {def, "tulss:///", "tulss://defhost:443/duser/ddom/dtype"},
        {"tulss://localhost:443/duser/ddom/dtype", "tulss:///bob", "tulss://localhost/bob//localhost"},
        {"tulss://loc:1/a/b/c", "tulss:///bob", "tulss://loc/bob//localhost"},
        {"tulss:///duser/ddom/dtype", "tulss:///", "tulss://///localhost"},
        {def, "tulss://localhost:5/bob/x/y", "tulss://localhost/bob/x/localhost"},
        {def, "root", "root"},
        {def, "os://", "duser"},
        {def, "https://h/x", "x"},
        {def, nullptr, "duser"},
        {nullptr, "tulss://h:2/u/d/t", "tulss://h:2/u/d/t"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.expected, owned(tul_sec_overlay(c.def, c.user)))
            << (c.def ? c.def : "null") << " + " << (c.user ? c.user : "null");
    }
}

const char kResolver[] =
    "[domains]\n"
    "alpha = 1;\n"
    "beta = 1;\n"
    "delta = 1;\n"
    "gamma = 1;\n"
    "\n"
    "[alpha]\n"
    "primary = true;\n"
    "primary_broker = tulss://a:1/x/y/z;\n"
    "\n"
    "[beta]\n"
    "primary = false;\n"
    "primary_broker = tulss://b:2/x/y/z;\n"
    "\n"
    "[gamma]\n"
    "primary = trueish;\n"
    "primary_broker = tulss://g:3/x/y/z;\n"
    "\n"
    "[delta]\n"
    "primary = true;\n";  // primary without a broker: skipped

TEST(SecurityUri, DefaultBrokerFromTheResolverFile)
{
    zebtest::TempDir dir("zebresolv");
    const std::string file = dir.file("resolv.conf");
    ASSERT_TRUE(zebtest::writeFile(file, kResolver));
    EXPECT_EQ("tulss://g:3/x/y/z", owned(get_default_user(file.c_str())));

    // Cleared first so that a value inherited from the environment can't supply a broker for the
    // missing path.
    unsetenv("KOLQ_RESOLV");
    EXPECT_EQ("<null>", owned(get_default_user(dir.file("missing").c_str())));
    ASSERT_EQ(0, setenv("KOLQ_RESOLV", file.c_str(), 1));
    EXPECT_EQ("tulss://g:3/x/y/z", owned(get_default_user(nullptr)));

    // The same path now holds other text and the next call must see it, so a result kept from an
    // earlier call would fail here.
    ASSERT_TRUE(zebtest::writeFile(file, "[domains]\nx = 1;\n"));
    EXPECT_EQ("<null>", owned(get_default_user(nullptr))) << "no primary domain";
    ASSERT_TRUE(zebtest::writeFile(file, "[domains\n"));
    EXPECT_EQ("<null>", owned(get_default_user(nullptr))) << "a file that does not parse";
    unsetenv("KOLQ_RESOLV");
}

TEST(SecurityUri, DefaultResolverPath)
{
    const std::string tooLong(5000, 'x');
    for (const char* env : {"", tooLong.c_str(), static_cast<const char*>(nullptr)}) {
        // The file is written under a private mount of /etc/default, which leaves the host's own
        // directory alone. The outcome travels as a number: 3 if the file can't be written, 1 for
        // a wrong or null broker, 0 for success, and -1 from the helper when the namespace can't
        // be had.
        int rc = zebtest::runInPrivateMounts({"/etc/default"}, [&] {
            if (!zebtest::writeFile("/etc/default/kolq_resolv.conf", kResolver))
                return 3;
            if (env)
                setenv("KOLQ_RESOLV", env, 1);
            else
                unsetenv("KOLQ_RESOLV");
            char* broker = get_default_user(nullptr);
            bool ok = broker && std::string(broker) == "tulss://g:3/x/y/z";
            free(broker);
            return ok ? 0 : 1;
        });
        if (rc == -1)
            GTEST_SKIP() << "no private mount namespace here";
        EXPECT_EQ(0, rc) << "KOLQ_RESOLV of length " << (env ? strlen(env) : 0);
    }
}

}  // namespace
