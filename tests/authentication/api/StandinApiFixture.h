// Shared by the tests of the exports against the stand-in broker: in a child
// with private /var and /etc, a handle for the root profile, the stand-in
// with the test's configuration, and (unless told otherwise) the handle's
// trust in its root. After the body, the transcript must hold no client
// defect.
#pragma once

#include <gtest/gtest.h>

#include <signal.h>

#include <functional>
#include <string>

#include "ApiFixture.h"
#include "StandinChecks.h"

namespace apitest {

const char* const kStandinUuid = "3c1f6a52-8e0b-4d5e-9a71-2b4f0c9d7e13";
const char* const kBrokerSection = "Security\\Authentication\\Authentication Broker";

class StandinApiTest : public ApiTest {
protected:
    using Body = std::function<void(zelkat_handle_t, standin::StandinBroker&, zelkat_brokerinfo_t&)>;

    void withBroker(const std::string& config, bool trusted, const Body& body)
    {
        inChild([&] {
            signal(SIGPIPE, SIG_IGN);
            zelkat_handle_t h = nullptr;
            ASSERT_EQ(0, zelkAtInit(nullptr, &h));
            standin::StandinBroker sb(config);
            ASSERT_TRUE(sb.ready());
            std::string host = "127.0.0.1";
            zelkat_brokerinfo_t broker{&host[0], sb.port()};
            if (trusted) {
                std::string root = sb.root_pem();
                ASSERT_EQ(0, zelkAtAddTrust(h, &root[0], nullptr));
            }
            // Short enough for the stalled-broker cases, long enough for a
            // sanitizer build's exchange on a loaded machine.
            ASSERT_EQ(0, setClientInt(h, "ProtocolTimeout", 5));
            newLog();
            body(h, sb, broker);
            EXPECT_EQ(std::vector<std::string>{}, standin::errors_of(sb)) << "client defects in the transcript";
            EXPECT_EQ(0, zelkAtTerminate(h));
        });
    }
    void withBroker(bool trusted, const Body& body) { withBroker("{}", trusted, body); }

    // A value of the profile's client section.
    static int setClientInt(zelkat_handle_t h, const char* name, int value)
    {
        at_string_t n{nullptr, 0};
        at_strinit(&n, name);
        int rc = at_client_config_setval(h, nullptr, &n, 1, &value);
        at_strfini(&n);
        return rc;
    }

    std::string certstore() const { return profile() + "/.ZELKat/profile/certstore"; }
    std::string trustedDir() const { return certstore() + "/trusted"; }

    // Where a logon of unixpwd/dom/name at that broker text and port is stored.
    std::string credFile(const std::string& name, const std::string& broker, int port) const
    {
        return certstore() + "/" + standin::hash_of_user(name) + "-" + broker + "!" + std::to_string(port) + ".0";
    }

    // zelkAtAuthenticate of unixpwd/dom/name; the chain it handed out.
    static int logon(zelkat_handle_t h, zelkat_brokerinfo_t* broker, const char* name, const char* password,
                     std::string* chain = nullptr)
    {
        zelkat_userinfo_t user{{const_cast<char*>("unixpwd"), const_cast<char*>("dom")}, const_cast<char*>(name),
                               const_cast<char*>(password)};
        zelkat_credential_t out = nullptr;
        int rc = zelkAtAuthenticate(h, &user, broker, &out);
        EXPECT_TRUE(rc == 0 || out == nullptr) << "a failed logon hands out no credential";
        if (chain)
            *chain = out ? out : "";
        zelkAtFree(out);
        return rc;
    }
};

} // namespace apitest
