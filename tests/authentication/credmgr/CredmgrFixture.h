// A profile with its local configuration and a credential manager over it,
// and a stand-in for the plug-in frame and the handle layer above.
#pragma once

#include <gtest/gtest.h>

#include "CredTestPki.h"
#include "atconfig.h"
#include "atglobal_config.h"
#include "atlocal_config.h"
#include "credmgr.h"

namespace credtest {

// What the stand-in local-host plug-in reports as the calling principal.
struct StandInPrincipal {
    std::string user = "alice";
    std::string domain = "host.example";
    bool loadable = true;
};
inline StandInPrincipal g_principal;
inline zelkat_credmgr_t* g_shared_credmgr = nullptr;

class CredmgrTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        at_cert_set_clock(fixedClock);
        register_OIDs();
        g_principal = StandInPrincipal{};
        g_shared_credmgr = nullptr;
        profile = tmp.path() + "/profile";
        Str p(profile);
        cfg = atconfig_create_local_config(&p.s);
        ASSERT_NE(cfg, nullptr);
        Str cfgdir;
        ASSERT_EQ(at_config_get_dir(cfg, &cfgdir.s), 0);
        profile = cfgdir.str();   // the directory of the configuration file
        ASSERT_EQ(setString(cfg, "LHCDirectory", tmp.path() + "/lhc"), 0);
        build();
    }
    void TearDown() override
    {
        cm.method->finalize(&cm);
        atconfig_localconfig_cleanup(cfg);
        at_cert_set_clock(nullptr);
        ERR_clear_error();
    }

    void build(atconfig_t* global = nullptr)
    {
        if (cm.method)
            cm.method->finalize(&cm);
        cm = zelkat_credmgr_t{};
        ASSERT_EQ(zelkat_credmgr_t_initialize(&cm, cfg, global), 0);
    }

    static zelkat_userinfo_t user(const char* type, const char* domain, const char* name,
                                  const char* passwd = nullptr)
    {
        return zelkat_userinfo_t{{const_cast<char*>(type), const_cast<char*>(domain)}, const_cast<char*>(name),
                                 const_cast<char*>(passwd)};
    }

    static Cert credFor(const char* type, const char* domain, const char* name, time_t not_after = kNow + 30 * kDay,
                        long serial = 1)
    {
        CertSpec s{name, domain ? domain : "__BrokerLocalHostAuth__", type};
        s.not_after = not_after;
        s.serial = serial;
        return makeCert(s);
    }

    std::string userDir() const { return profile + "/certstore"; }
    std::string sysDir() const { return profile + "/systruststore"; }
    std::string lhcDir() const { return tmp.path() + "/lhc"; }

    zebtest::TempDir tmp{"credmgr"};
    std::string profile;
    atconfig_t* cfg = nullptr;
    zelkat_credmgr_t cm{};
};

} // namespace credtest

// The stand-in plug-in frame and handle layer: definitions in the test
// program, found before the library's own frame (whose objects are then never
// linked in) and its weak reference to the handle layer. Include this header
// once per test program.
extern "C" {
typedef struct at_auth_object_s at_auth_object_t;

at_auth_object_t* get_authenticate_t(const char* type, void*)
{
    if (!credtest::g_principal.loadable || strcmp(type, "localhost") != 0)
        return nullptr;
    return static_cast<at_auth_object_t*>(at_calloc(16, nullptr));
}

int curr_proc_prpl_context(at_auth_object_t* auth, at_string_t* name, at_string_t* domain)
{
    if (!auth)
        return 0x6002;
    at_strassign(name, credtest::g_principal.user.c_str());
    at_strassign(domain, credtest::g_principal.domain.c_str());
    return 0;
}

int auth_finalize(at_auth_object_t** auth)
{
    if (!auth || !*auth)
        return 0x6002;
    at_free(*auth);
    *auth = nullptr;
    return 0;
}

zelkat_credmgr_t* at_client_get_shared_cred_mgr_ctx(void*)
{
    return credtest::g_shared_credmgr;
}
}
