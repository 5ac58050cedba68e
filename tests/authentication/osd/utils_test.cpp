/*
 * Covers host name and user lookups, base64, the name-hash file filter and the permission
 * wrappers. Lookups depend on system databases, so the tests in the HostNames and Users groups
 * start the NssChild tests in a child process whose passwd, hosts and host name come from the
 * tables here. Changing a table therefore changes what those scenarios expect. The remaining tests
 * need no databases and run directly.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include <openssl/err.h>
#include <openssl/x509.h>

#include "NssWrapper.h"
#include "at_memory.h"
#include "at_os_user.h"
#include "at_status.h"
#include "at_utils.h"

namespace {

using authbase_test::asUser;
using authbase_test::NssFiles;
using authbase_test::runUnderNssWrapper;

// Uid 0 is deliberately called toor, so a test expecting "root" proves that the name does not come
// from this entry.
const char kPasswd[] =
    "toor:x:0:0:root:/root:/bin/sh\n"
    "zuser:x:4242:4242:z:/home/zuser:/bin/sh\n"
    "averyveryverylongusername:x:4343:4343:l:/home/l:/bin/sh\n";

// The first name after an address is the canonical one. The alias1 and alias2 lines share one
// address under two names, which CompareHosts relies on.
const char kHosts[] =
    "127.0.0.1 localhost\n"
    "10.1.1.5 MyHost.Corp.Example myhost\n"
    "10.1.1.6 SHORTY\n"
    "10.1.1.7 other.corp.example other\n"
    "10.1.1.8 alias1\n"
    "10.1.1.8 alias2\n";

NssFiles files_with_hostname(const std::string& hostname)
{
    return NssFiles{kPasswd, "", kHosts, hostname};
}

// ---- in the ordinary run: start the child scenarios ----

TEST(HostNames, QualifiedNameUnderNssWrapper)
{
    EXPECT_EQ(runUnderNssWrapper("NssChild.FqhnFromCanonicalName", files_with_hostname("myhost")), 0);
    EXPECT_EQ(runUnderNssWrapper("NssChild.FqhnDottedHostName", files_with_hostname("Box.Example.COM")), 0);
    EXPECT_EQ(runUnderNssWrapper("NssChild.FqhnShortCanonicalName", files_with_hostname("SHORTY")), 0);
}

TEST(HostNames, ComparisonUnderNssWrapper)
{
    EXPECT_EQ(runUnderNssWrapper("NssChild.CompareHosts", files_with_hostname("myhost")), 0);
}

TEST(Users, EffectiveUserUnderNssWrapper)
{
    // The colon joins two test filters, so a single child runs both user scenarios.
    EXPECT_EQ(runUnderNssWrapper("NssChild.EffectiveUser*:NssChild.UserInfo*", files_with_hostname("myhost")), 0);
}

// ---- child scenarios ----

std::string fqhn()
{
    at_string_t s{nullptr, 0};
    int rc = at_get_fqhostname(&s);
    // A failure becomes a text holding the code, so the comparison in the calling test prints the
    // reason.
    std::string out = rc == 0 && s.data ? s.data : "<error " + std::to_string(rc) + ">";
    at_strfini(&s);
    return out;
}

TEST(NssChild, FqhnFromCanonicalName)
{
    AUTHBASE_NSS_CHILD_ONLY();
    // The host name is the alias "myhost". Its hosts line leads to MyHost.Corp.Example, which
    // comes back in lower case.
    EXPECT_EQ(fqhn(), "myhost.corp.example");
}

TEST(NssChild, FqhnDottedHostName)
{
    AUTHBASE_NSS_CHILD_ONLY();
    // The host name already has dots and kHosts has no entry for it, so it is used as it stands,
    // in lower case.
    EXPECT_EQ(fqhn(), "box.example.com");
}

TEST(NssChild, FqhnShortCanonicalName)
{
    AUTHBASE_NSS_CHILD_ONLY();
    // No dotted name anywhere: the resolver's short canonical name, lowered.
    EXPECT_EQ(fqhn(), "shorty");
}

TEST(NssChild, CompareHosts)
{
    AUTHBASE_NSS_CHILD_ONLY();
    EXPECT_EQ(utils_compare_ips("localhost", "myhost.corp.example"), 0);
    // The longer spelling gets no such treatment, and kHosts has no entry for it, so the lookup
    // fails.
    EXPECT_EQ(utils_compare_ips("myhost.corp.example", "localhost.localdomain"), ZELKAT_ERR_ADDRESS);
    EXPECT_EQ(utils_compare_ips("MYHOST", "myhost"), 0);
    // A short name and its dotted form match without any lookup.
    EXPECT_EQ(utils_compare_ips("nowhere", "NOWHERE.invalid.example"), 0);
    // Two codes must be kept apart: ZELKAT_ERR_ADDRESS when a name does not resolve,
    // ZELKAT_ERR_NOTFOUND when both resolve but share no address.
    EXPECT_EQ(utils_compare_ips("nowhere1", "nowhere2"), ZELKAT_ERR_ADDRESS);
    // The names differ, but both resolve to 10.1.1.8.
    EXPECT_EQ(utils_compare_ips("alias1", "alias2"), 0);
    EXPECT_EQ(utils_compare_ips("myhost", "other"), ZELKAT_ERR_NOTFOUND);
    EXPECT_EQ(utils_compare_ips("other", "localhost"), ZELKAT_ERR_NOTFOUND);
    // One null name counts as different, while two nulls count as equal.
    EXPECT_EQ(utils_compare_ips(nullptr, "x"), 1);
    EXPECT_EQ(utils_compare_ips(nullptr, nullptr), 0);
}

TEST(NssChild, EffectiveUserName)
{
    AUTHBASE_NSS_CHILD_ONLY();
    // The body runs under uid 4242, and its return value tells which check failed: 1, 2 or 3.
    EXPECT_EQ(asUser(4242, [] {
        char buf[128];
        if (utils_get_effective_user_name(buf, sizeof buf) != 0 || strcmp(buf, "zuser") != 0)
            return 1;
        char exact[5];   // as long as the name: no room for the NUL
        if (utils_get_effective_user_name(exact, sizeof exact) != ZELKAT_ERR_BUFFER)
            return 2;
        // Five characters plus the NUL make 6, the smallest buffer that works.
        char six[6];
        if (utils_get_effective_user_name(six, sizeof six) != 0 || strcmp(six, "zuser") != 0)
            return 3;
        return 0;
    }), 0);
    // Uid 5555 has no passwd entry, which gives its own status and not an empty name.
    EXPECT_EQ(asUser(5555, [] {
        char buf[128];
        return utils_get_effective_user_name(buf, sizeof buf) == ZELKAT_ERR_PROFILEDIR ? 0 : 1;
    }), 0);
    char buf[16];
    EXPECT_EQ(utils_get_effective_user_name(nullptr, 16), -1);
    EXPECT_EQ(utils_get_effective_user_name(buf, 0), -1);
    // Outside asUser the child runs as uid 0, so this asks for root's name.
    ASSERT_EQ(utils_get_effective_user_name(buf, sizeof buf), 0);
    EXPECT_STREQ(buf, "root");   // uid 0 is "root" whatever its entry says
    // OpenSSL keeps its errors in a queue per thread, and whatever is left there could be taken
    // for a later call's failure.
    ERR_clear_error();
}

TEST(NssChild, UserInfoRecord)
{
    AUTHBASE_NSS_CHILD_ONLY();
    at_os_userinfo_t* u = nullptr;
    ASSERT_EQ(at_get_os_userinfo(0, &u), 0);
    EXPECT_STREQ(u->name, "root");
    EXPECT_STREQ(u->home, "/root");
    // The caller owns the record and releases it with a single at_free, after which the strings
    // read from it must not be used.
    at_free(u);
    ASSERT_EQ(at_get_os_userinfo(4242, &u), 0);
    EXPECT_EQ(u->uid, 4242);
    EXPECT_EQ(u->gid, 4242);
    EXPECT_STREQ(u->name, "zuser");
    EXPECT_STREQ(u->home, "/home/zuser");
    at_free(u);
    // A junk pointer that is not null shows that a failed lookup resets the output itself.
    u = reinterpret_cast<at_os_userinfo_t*>(0x1);
    EXPECT_NE(at_get_os_userinfo(9999, &u), 0);   // no entry is a failure
    EXPECT_EQ(u, nullptr);
}

// ---- no databases needed ----

struct B64Case {
    // A std::string with an explicit length can hold NUL bytes, as the "\0\xff\x10" case needs.
    std::string plain;
    // Left empty with a non-empty plain text, it means that the encoded form is not compared and
    // only the round trip is checked.
    std::string text;
};

TEST(Base64, RoundTripTable)
{
    const B64Case cases[] = {
        {"", ""},
        {"f", "Zg=="},
        {"fo", "Zm8="},
        {"foo", "Zm9v"},
        {std::string("\0\xff\x10", 3), "AP8Q"},
        {std::string(100, 'a'), std::string()},
    };
    for (const auto& c : cases) {
        char* text = nullptr;
        int tlen = -1;
        ASSERT_EQ(b64_encode(c.plain.data(), int(c.plain.size()), &text, &tlen), 0);
        if (!c.text.empty() || c.plain.empty()) {
            // For the bytes 00 ff 10 the four 6-bit groups are 0, 15, 60 and 16, which spell AP8Q.
            EXPECT_EQ(std::string(text, tlen), c.text);
        }
        EXPECT_EQ(strlen(text), size_t(tlen));   // one line, NUL-terminated
        char* back = nullptr;
        int blen = -1;
        ASSERT_EQ(b64_decode(text, tlen, &back, &blen), 0);
        EXPECT_EQ(std::string(back, blen), c.plain);
        // The decoder adds a NUL beyond the counted length, so its buffer holds at least blen + 1
        // bytes.
        EXPECT_EQ(back[blen], '\0');
        at_free(text);
        at_free(back);
    }
}

TEST(Base64, DecodeOfOnePaddingCharacterGivesTwoBytes)
{
    char* out = nullptr;
    int len = 0;
    // Four characters carry three bytes, and the one padding character takes one away.
    ASSERT_EQ(b64_decode("Zm8=", 4, &out, &len), 0);
    EXPECT_EQ(len, 2);
    at_free(out);
    // Three characters are not a whole group of four. The output must become null here, as it
    // still holds the pointer freed above.
    EXPECT_EQ(b64_decode("Zm8", 3, &out, &len), -1);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(b64_decode("!!!!", 4, &out, &len), -1);
    // Bad arguments have their own status, apart from the -1 given for malformed text.
    EXPECT_EQ(b64_encode(nullptr, 1, &out, &len), ZELKAT_ERR_INVALIDARG);
    EXPECT_EQ(b64_decode("Zm8=", 4, nullptr, &len), ZELKAT_ERR_INVALIDARG);
}

TEST(FileFilter, EightLowerCaseHexDigitsOfTheNameHash)
{
    X509_NAME* name = X509_NAME_new();
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("Test Broker"), -1,
                               -1, 0);
    at_string_t out{nullptr, 0};
    ASSERT_EQ(utils_make_file_filter(name, &out), 0);
    char want[16];
    // The expected text is built from OpenSSL's own hash, padded with zeros to eight digits so
    // that a small hash keeps its length.
    snprintf(want, sizeof want, "%08lx", X509_NAME_hash_ex(name, nullptr, nullptr, nullptr));
    EXPECT_STREQ(out.data, want);
    EXPECT_EQ(out.length, 8u);
    for (unsigned i = 0; i < out.length; ++i)
        EXPECT_TRUE(isdigit(out.data[i]) || (out.data[i] >= 'a' && out.data[i] <= 'f'));
    // The string is released before the last call, which gets the same object again.
    at_strfini(&out);
    X509_NAME_free(name);
    EXPECT_EQ(utils_make_file_filter(nullptr, &out), ZELKAT_ERR_INVALIDARG);
}

TEST(PermissionWrappers, NullArgumentsAreRefused)
{
    at_string_t p{nullptr, 0};
    EXPECT_EQ(utils_set_file_perms(nullptr, 3, 1), ZELKAT_ERR_INVALIDARG);
    EXPECT_EQ(utils_check_owner(&p, nullptr, &p), ZELKAT_ERR_INVALIDARG);
    zebtest::TempDir dir("authbase-perm");
    std::string f = dir.file("f");
    zebtest::writeFile(f, "x");
    // These strings borrow their memory from f and from literals, so f must outlive them and
    // at_strfini must not be called on them.
    at_string_t path{const_cast<char*>(f.c_str()), unsigned(f.size())};
    at_string_t root{const_cast<char*>("root"), 4};
    at_string_t none{nullptr, 0};
    // A third string without data is accepted, whereas a null pointer as the second argument was
    // refused above.
    EXPECT_EQ(utils_check_owner(&path, &root, &none), 0);
    EXPECT_EQ(utils_set_file_perms(&path, 3, 2), 0);
}

} // namespace
