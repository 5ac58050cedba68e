/*
 * Checks the zelkAt* calls that read and change a broker's own settings: broker type, names, tags,
 * sequences, the attribute record and credential file names. A test writes a profile through
 * BrokerProfile, puts its context into a FakeHandle as the own or shared one, picks the broker
 * type, and then compares status codes, outputs and sometimes the profile text. Setters are mostly
 * judged by reading the value back through the matching getter, so the order of calls inside a
 * test matters. Strings and records that the calls hand out are released here with at_free.
 */
#include <functional>

#include "BrokerAdminFixture.h"
#include "brokeradmin_api.h"
#include "certstore.h"

using namespace batest;

namespace {

// The caller's lines are placed between the version line and kPlugins, so extra must end in a
// newline or its last value would run into the plug-in text. The constructor uses EXPECT because
// GoogleTest's ASSERT macros return from the function, which a constructor does not allow; a
// failed open is therefore reported while the test goes on.
struct BrokerProfile {
    Profile p;
    explicit BrokerProfile(const std::string& extra) : p(kBroker + "\"Version\"=\"6\"\n" + extra + kPlugins) {
        EXPECT_EQ(0, p.open());
    }
};

// Builds the expected credential file name with make_file_filter, so the tests check which user
// and broker were chosen, not how the name is spelled. A null host passes no broker at all, and
// the port is then ignored. The text is copied before at_strfini releases the buffer.
std::string filter(const char* type, const char* domain, const char* name, const char* host, int port) {
    zelkat_userinfo_t u = {{const_cast<char*>(type), const_cast<char*>(domain)}, const_cast<char*>(name), nullptr};
    zelkat_brokerinfo_t b = {const_cast<char*>(host), port};
    at_string_t out{nullptr, 0};
    make_file_filter(&u, host ? &b : nullptr, nullptr, &out);
    std::string s = text(out);
    at_strfini(&out);
    return s;
}

}  // namespace

TEST(BrokerApi, BrokerTypesAndToggle) {
    BrokerProfile own("\"Mode\"=dword:00000003\n");
    FakeHandle h;
    int type = -1, toggled = -1;
    int flag = 0;
    // With no context set, reading a setting fails with 0x6049, while the toggle on the next line
    // succeeds and reports that nothing changed.
    EXPECT_EQ(0x6049, zelkAtGetDisableIPAcceptor(&h, &flag));
    EXPECT_EQ(0, zelkAtToggleBrokerType(&h, &toggled));
    EXPECT_EQ(0, toggled);
    h.own = own.p.ctx();
    h.shared = own.p.ctx();
    // With both contexts present the first toggle goes from type 0 to 1, the shared broker, and
    // the next one from 1 to 2, the handle's own.
    EXPECT_EQ(0, zelkAtToggleBrokerType(&h, &toggled));
    EXPECT_EQ(1, toggled);
    EXPECT_EQ(0, zelkAtQueryBrokerType(&h, &type));
    EXPECT_EQ(1, type);
    EXPECT_EQ(0, zelkAtToggleBrokerType(&h, &toggled));
    EXPECT_EQ(0, zelkAtQueryBrokerType(&h, &type));
    EXPECT_EQ(2, type);
    EXPECT_EQ(0x6002, zelkAtQueryBrokerType(nullptr, &type));
    char* name = nullptr;
    // The lines added to this profile set no root broker name, and the call answers with "root"
    // instead of an error.
    EXPECT_EQ(0, zelkAtGetRootBrokerName(&h, &name));
    EXPECT_STREQ("root", name);
    at_free(name);
    // Both outputs start with wrong values, so the checks prove that an absent tag resets them:
    // present goes from 1 to 0 and the pointer becomes null, although the call returns 0.
    int present = 1;
    char* tag = reinterpret_cast<char*>(1);
    EXPECT_EQ(0, zelkAtGetAuthBrokerTag(&h, &present, &tag));
    EXPECT_EQ(0, present);
    EXPECT_EQ(nullptr, tag);
    // Any nonzero flag counts as set: 5 goes in and 1 comes back.
    EXPECT_EQ(0, zelkAtSetAttribIsTRELExchangeInstalled(&h, 5));
    int installed = 0;
    EXPECT_EQ(0, zelkAtGetAttribIsTRELExchangeInstalled(&h, &installed));
    EXPECT_EQ(1, installed);
}

TEST(BrokerApi, AttributeRecordReadAndWritten) {
    BrokerProfile b("\"Mode\"=dword:00000001\n\"UpdatedBrokerPort\"=dword:00000010\n");
    FakeHandle h;
    h.own = b.p.ctx();
    h.type = 2;
    // The pointer starts as a non-null dummy so that the null check below shows the failed read
    // reset it.
    zelkat_authbroker_attribs_t* rec = reinterpret_cast<zelkat_authbroker_attribs_t*>(1);
    EXPECT_EQ(0x6038, zelkAtGetAuthBrokerAttribs(&h, &rec));
    EXPECT_EQ(nullptr, rec);
    // Mode 4 and then mode -1 are refused with 0x6002, and the unchanged profile text shows that
    // nothing of the record was written before the refusal.
    zelkat_authbroker_attribs_t in = {nullptr, 4, 1, 2, 3, nullptr, 1, 1};
    std::string before = b.p.content();
    EXPECT_EQ(0x6002, zelkAtSetAuthBrokerAttribs(&h, &in));
    in.mode = -1;
    EXPECT_EQ(0x6002, zelkAtSetAuthBrokerAttribs(&h, &in));
    EXPECT_EQ(before, b.p.content());
    in = {const_cast<char*>("7"), 3, 2821, 2822, 4, const_cast<char*>("clu"), 1, 1};
    EXPECT_EQ(0, zelkAtSetAuthBrokerAttribs(&h, &in));
    // ASSERT stops the test here because the lines below dereference rec. One at_free at the end
    // releases the result; its strings are not freed separately.
    ASSERT_EQ(0, zelkAtGetAuthBrokerAttribs(&h, &rec));
    EXPECT_STREQ("7", rec->version);
    EXPECT_EQ(3, rec->mode);
    EXPECT_EQ(2821, rec->current_port);
    EXPECT_EQ(2822, rec->updated_port);
    EXPECT_EQ(4, rec->debug_level);
    EXPECT_STREQ("clu", rec->cluster_name);
    EXPECT_EQ(0, rec->use_cluster_name_as_broker_name);   // never written from the record
    at_free(rec);
}

TEST(BrokerApi, CredentialFileNames) {
    // The hexadecimal ports matter below: b05 is 2821, this broker's own port, and b06 is 2822,
    // the port of the root broker host.
    BrokerProfile b("\"Mode\"=dword:00000003\n\"CurrentBrokerPort\"=dword:00000b05\n"
                    "\"UpdatedBrokerPort\"=dword:00000b05\n\"UserName\"=\"ab1\"\n\"DomainName\"=\"broker@t1\"\n"
                    "\"DomainType\"=\"tul\"\n\"BrokerName\"=\"rb.example.test\"\n\"BrokerPort\"=dword:00000b06\n"
                    "\"RootBrokerTag\"=\"t1\"\n\"RootBrokerName\"=\"rbadmin\"\n");
    FakeHandle h;
    h.own = b.p.ctx();
    h.type = 2;
    zelkat_userinfo_t u = {{const_cast<char*>("tul"), const_cast<char*>("eng")}, const_cast<char*>("bob"), nullptr};
    zelkat_brokerinfo_t br = {const_cast<char*>("host.example.test"), 2821};
    char* name = nullptr;
    // The last argument selects the identity. 0 uses the user and broker passed in, 1 takes user,
    // domain and broker from the profile, and 2 yields the root broker's administrator with no
    // broker part.
    ASSERT_EQ(0, zelkAtGetCredFileName(&h, &u, &br, &name, 0));
    EXPECT_EQ(filter("tul", "eng", "bob", "host.example.test", 2821), name);
    at_free(name);
    ASSERT_EQ(0, zelkAtGetCredFileName(&h, nullptr, nullptr, &name, 1));
    EXPECT_EQ(filter("tul", "broker@t1", "ab1", "rb.example.test", 2822), name);
    at_free(name);
    ASSERT_EQ(0, zelkAtGetCredFileName(&h, nullptr, nullptr, &name, 2));
    // The domain is put together from "root" and the RootBrokerTag value, giving root@t1, and the
    // user comes from RootBrokerName.
    EXPECT_EQ(filter("tul", "root@t1", "rbadmin", nullptr, 0), name);
    at_free(name);
    // Selector 0 has no profile values to fall back on, so a missing user is an argument error.
    EXPECT_EQ(0x6002, zelkAtGetCredFileName(&h, nullptr, nullptr, &name, 0));

    // This profile adds mode and ports but no user or parent broker, so selector 1 has nothing to
    // build a name from and returns 0x6048.
    BrokerProfile rootOnly("\"Mode\"=dword:00000002\n\"CurrentBrokerPort\"=dword:00000b05\n"
                           "\"UpdatedBrokerPort\"=dword:00000b05\n");
    FakeHandle r;
    r.own = rootOnly.p.ctx();
    r.type = 2;
    EXPECT_EQ(0x6048, zelkAtGetCredFileName(&r, nullptr, nullptr, &name, 1));
}

TEST(BrokerApi, EveryFunctionNeedsABrokerProfile) {
    FakeHandle h;   // broker type 0, no context anywhere
    int i = 0, present = 0;
    char* s = nullptr;
    zelkat_authbroker_attribs_t in = {nullptr, 1, 1, 1, 1, nullptr, 0, 0};
    zelkat_authbroker_attribs_t* out = nullptr;
    zelkat_pdr_handle_t* pdrs = nullptr;
    zelkat_plugininfo_t** infos = nullptr;
    zelkat_plugins_attribs_t* pa = nullptr;
    // The lambdas capture the handle and outputs by reference, so they share s, out and i. That
    // lets the checks after the loop cover the functions that write to the same pointer.
    struct {
        const char* what;
        std::function<int()> call;
    } cases[] = {
        {"SetDisableIPAcceptor", [&] { return zelkAtSetDisableIPAcceptor(&h, 1); }},
        {"GetDisableIPAcceptor", [&] { return zelkAtGetDisableIPAcceptor(&h, &i); }},
        {"SetRootBrokerName", [&] { return zelkAtSetRootBrokerName(&h, "rb"); }},
        {"GetRootBrokerName", [&] { return zelkAtGetRootBrokerName(&h, &s); }},
        {"DeleteAuthSequence", [&] { return zelkAtDeleteAuthSequence(&h, "pam"); }},
        {"SetAuthSequence", [&] { return zelkAtSetAuthSequence(&h, "pam"); }},
        {"GetAuthSequence", [&] { return zelkAtGetAuthSequence(&h, &s); }},
        {"SetAuthBrokerTag", [&] { return zelkAtSetAuthBrokerTag(&h, "t"); }},
        {"GetAuthBrokerTag", [&] { return zelkAtGetAuthBrokerTag(&h, &present, &s); }},
        {"SetRootBrokerTag", [&] { return zelkAtSetRootBrokerTag(&h, "t"); }},
        {"GetRootBrokerTag", [&] { return zelkAtGetRootBrokerTag(&h, &present, &s); }},
        {"GetDomainDiscoveryInterval", [&] { return zelkAtGetDomainDiscoveryInterval(&h, &i); }},
        {"SetDomainDiscoveryInterval", [&] { return zelkAtSetDomainDiscoveryInterval(&h, 5); }},
        {"SetAttribIsTRELExchangeInstalled", [&] { return zelkAtSetAttribIsTRELExchangeInstalled(&h, 1); }},
        {"GetAttribIsTRELExchangeInstalled", [&] { return zelkAtGetAttribIsTRELExchangeInstalled(&h, &i); }},
        {"SetAuthBrokerAttribs", [&] { return zelkAtSetAuthBrokerAttribs(&h, &in); }},
        {"GetAuthBrokerAttribs", [&] { return zelkAtGetAuthBrokerAttribs(&h, &out); }},
        {"GetCredFileName", [&] { return zelkAtGetCredFileName(&h, nullptr, nullptr, &s, 1); }},
        {"GetPDRs", [&] { return zelkAtGetPDRs(&h, &pdrs, &i); }},
        {"GetPluginInfos", [&] { return zelkAtGetPluginInfos(&h, &infos, &i); }},
        {"GetPluginsAttribs", [&] { return zelkAtGetPluginsAttribs(&h, &pa); }},
    };
    for (const auto& c : cases) EXPECT_EQ(0x6049, c.call()) << c.what;
    EXPECT_EQ(nullptr, s);
    EXPECT_EQ(nullptr, out);
    int type = -1;
    // Asking for the type is the exception: it succeeds without a profile and reports 0.
    EXPECT_EQ(0, zelkAtQueryBrokerType(&h, &type));
    EXPECT_EQ(0, type);
    char* fqhn = nullptr;
    // The host name does not depend on a handle, so null is accepted there; only the output
    // pointer is required. The loop then checks that the name holds no capital letters from A to
    // Z.
    EXPECT_EQ(0, zelkAtGetFullyQualifiedHostName(nullptr, &fqhn));
    ASSERT_NE(nullptr, fqhn);
    for (const char* p = fqhn; *p; ++p) EXPECT_FALSE(*p >= 'A' && *p <= 'Z') << fqhn;
    at_free(fqhn);
    EXPECT_EQ(0x6002, zelkAtGetFullyQualifiedHostName(nullptr, nullptr));
}

// The handle has a working profile and type 2, so the 0x6002 results come from the arguments and
// not from a missing context. The second half writes values and reads them back.
TEST(BrokerApi, ArgumentChecksComeBeforeTheContext) {
    BrokerProfile b("\"Mode\"=dword:00000001\n");
    FakeHandle h;
    h.own = b.p.ctx();
    h.type = 2;
    int i = 0;
    char* s = nullptr;
    EXPECT_EQ(0x6002, zelkAtSetDisableIPAcceptor(nullptr, 1));
    EXPECT_EQ(0x6002, zelkAtGetDisableIPAcceptor(&h, nullptr));
    EXPECT_EQ(0x6002, zelkAtSetRootBrokerName(&h, ""));
    EXPECT_EQ(0x6002, zelkAtSetRootBrokerName(&h, nullptr));
    EXPECT_EQ(0x6002, zelkAtGetRootBrokerName(nullptr, &s));
    EXPECT_EQ(0x6002, zelkAtSetAuthSequence(&h, nullptr));
    EXPECT_EQ(0x6002, zelkAtGetAuthBrokerTag(&h, nullptr, &s));
    EXPECT_EQ(0x6002, zelkAtGetDomainDiscoveryInterval(&h, nullptr));
    EXPECT_EQ(0x6002, zelkAtGetAuthBrokerAttribs(&h, nullptr));
    EXPECT_EQ(0x6002, zelkAtGetCredFileName(&h, nullptr, nullptr, &s, 0));
    EXPECT_EQ(0x6002, zelkAtToggleBrokerType(&h, nullptr));
    // Absent or empty sequences are "not found"; removal from nothing too.
    EXPECT_EQ(0x6016, zelkAtGetAuthSequence(&h, &s));
    EXPECT_EQ(0x6016, zelkAtDeleteAuthSequence(&h, "pam"));
    EXPECT_EQ(0, zelkAtSetAuthSequence(&h, "localhost pam"));
    ASSERT_EQ(0, zelkAtGetAuthSequence(&h, &s));
    EXPECT_STREQ("localhost pam", s);
    at_free(s);
    // Removing the whole stored sequence leaves nothing, and the next read reports 0x6016 just as
    // it did before anything was set.
    EXPECT_EQ(0, zelkAtDeleteAuthSequence(&h, "localhost pam"));
    EXPECT_EQ(0x6016, zelkAtGetAuthSequence(&h, &s));
    EXPECT_EQ(0, zelkAtSetDomainDiscoveryInterval(&h, 45));
    EXPECT_EQ(0, zelkAtGetDomainDiscoveryInterval(&h, &i));
    EXPECT_EQ(45, i);
    EXPECT_EQ(0, zelkAtSetRootBrokerName(&h, "rbadmin"));
    ASSERT_EQ(0, zelkAtGetRootBrokerName(&h, &s));
    EXPECT_STREQ("rbadmin", s);
    at_free(s);
    int present = 0;
    EXPECT_EQ(0, zelkAtSetRootBrokerTag(&h, "rt"));
    ASSERT_EQ(0, zelkAtGetRootBrokerTag(&h, &present, &s));
    EXPECT_EQ(1, present);
    EXPECT_STREQ("rt", s);
    at_free(s);
    // A null tag removes the value, and the search confirms that the name itself is gone from the
    // profile.
    EXPECT_EQ(0, zelkAtSetRootBrokerTag(&h, nullptr));
    EXPECT_EQ(std::string::npos, b.p.content().find("RootBrokerTag"));
    EXPECT_EQ(0, zelkAtSetDisableIPAcceptor(&h, 9));
    EXPECT_EQ(0, zelkAtGetDisableIPAcceptor(&h, &i));
    EXPECT_EQ(1, i);
}

// Only the shared context is set, so the toggle can move from 0 to 1 but finds no own profile to
// move on to.
TEST(BrokerApi, ToggleFromTypeZeroFindsTheSharedBroker) {
    BrokerProfile shared("\"Mode\"=dword:00000001\n");
    FakeHandle h;
    h.shared = shared.p.ctx();
    int toggled = 0, type = -1;
    EXPECT_EQ(0, zelkAtToggleBrokerType(&h, &toggled));
    EXPECT_EQ(1, toggled);
    EXPECT_EQ(0, zelkAtQueryBrokerType(&h, &type));
    EXPECT_EQ(1, type);
    // Type 1 without a broker in the handle's own profile stays.
    EXPECT_EQ(0, zelkAtToggleBrokerType(&h, &toggled));
    EXPECT_EQ(0, toggled);
    EXPECT_EQ(0, zelkAtQueryBrokerType(&h, &type));
    EXPECT_EQ(1, type);
}
