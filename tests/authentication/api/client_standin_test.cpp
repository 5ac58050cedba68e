// The client API exports against the stand-in broker, for the requests the
// protocol object already makes: the broker's UUID, with a trusted broker,
// an untrusted one and a broker that misbehaves.
#include <gtest/gtest.h>

#include <openssl/err.h>

#include <chrono>
#include <memory>
#include <string>

#include "StandinApiFixture.h"

namespace {

using standin::StandinBroker;

// Each case asks the broker for its UUID through zelkAtGetBrokerUuid, with the handle, scripted
// broker and broker description that withBroker passes in. The result is then checked from two
// sides: the caller's status and output pointer, and the events the broker recorded. A failed call
// must leave the output null and a dump under the export's name. A fault has to be armed before
// the call it should disturb.
const char* const kUuid = apitest::kStandinUuid;

class ClientStandin : public apitest::StandinApiTest {};

TEST_F(ClientStandin, BrokerUuidThroughTheExport)
{
    withBroker(true, [&](zelkat_handle_t h, StandinBroker& sb, zelkat_brokerinfo_t& broker) {
        char* uuid = nullptr;
        ASSERT_EQ(0, zelkAtGetBrokerUuid(h, &broker, &uuid));
        ASSERT_NE(nullptr, uuid);
        EXPECT_STREQ(kUuid, uuid);
        zelkAtFree(uuid);
        sb.settle(1);
        auto in = sb.events("in");
        ASSERT_EQ(1u, in.size());
        EXPECT_EQ(26, in[0].type);
        EXPECT_TRUE(sb.events("error").empty());
    });
}

TEST_F(ClientStandin, UntrustedBrokerIsRefused)
{
    withBroker(false, [&](zelkat_handle_t h, StandinBroker& sb, zelkat_brokerinfo_t& broker) {
        // The pointer starts out non-null, so the null check below passes only if the export
        // clears its output when it refuses.
        char* uuid = reinterpret_cast<char*>(&broker);
        EXPECT_EQ(ZELKAT_ERR_CERTVERIFY, zelkAtGetBrokerUuid(h, &broker, &uuid));
        EXPECT_EQ(nullptr, uuid);
        EXPECT_TRUE(dumped("zelkAtGetBrokerUuid"));
        EXPECT_TRUE(sb.events("in").empty()) << "no packet to an unverified broker";
    });
}

TEST_F(ClientStandin, BrokerUuidUnderBrokerFaults)
{
    struct Case {
        const char* fault;
        int status;
        // Upper bound on the whole call. The delayed reply is set to 20 seconds but the limit is
        // 15, so that case passes only if the client gives up before the reply is due.
        double max_seconds;
    };
    const Case cases[] = {
        {R"({"on":26,"action":"bad_magic"})", ZELKAT_ERR_RESPONSE, 5},
        {R"({"on":26,"action":"truncate_header","bytes":9})", ZELKAT_ERR_RESPONSE, 8},
        {R"({"on":26,"action":"drop"})", ZELKAT_ERR_RESPONSE, 5},
        {R"({"on":26,"action":"fragment"})", 0, 5},
        {R"({"on":26,"action":"huge_size"})", ZELKAT_ERR_RESPONSE, 5},
        {R"({"on":26,"action":"delay","seconds":20})", ZELKAT_ERR_RESPONSE, 15},
        {R"({"on":26,"action":"reply_type","type":25})", ZELKAT_ERR_BROKERREPLY, 5},
    };
    withBroker(true, [&](zelkat_handle_t h, StandinBroker& sb, zelkat_brokerinfo_t& broker) {
        // All cases share one handle and one broker, so each call also shows that the previous
        // fault did no lasting damage.
        for (const Case& c : cases) {
            ASSERT_EQ("ok", sb.fault(c.fault).substr(0, 2)) << c.fault;
            char* uuid = nullptr;
            auto t0 = std::chrono::steady_clock::now();
            int rc = zelkAtGetBrokerUuid(h, &broker, &uuid);
            double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
            EXPECT_EQ(c.status, rc) << c.fault;
            EXPECT_LT(took, c.max_seconds) << c.fault;
            if (c.status == 0) {
                EXPECT_STREQ(kUuid, uuid) << c.fault;
            } else {
                EXPECT_EQ(nullptr, uuid) << c.fault;
                EXPECT_TRUE(dumped("zelkAtGetBrokerUuid")) << c.fault;
            }
            zelkAtFree(uuid);
            // Peeking leaves an entry in the OpenSSL queue, so a leftover error can show up in
            // later cases too.
            EXPECT_EQ(0u, ERR_peek_error()) << c.fault;
        }
    });
}

} // namespace
