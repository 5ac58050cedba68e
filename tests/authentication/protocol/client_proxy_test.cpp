// The client proxy and client transport without a broker: addresses, port
// defaults, the port-exchange identifier, connection parameters, and the
// operations' refusals before a connection exists.
#include "SslTestEnv.h"
#include "at_client_proxy.h"
#include "at_protocol.h"
#include "atssl_config.h"

namespace {

using credtest::Str;

// The returned proxy belongs to the caller, who ends it with ops->finalize. The host string h is a
// local that is gone once this returns, so the proxy must not keep a pointer to it.
at_client_proxy_t* proxy_for(const char* host, int trel_port = 0, const char* id = nullptr)
{
    Str h(host);
    return get_at_client_proxy(nullptr, &h.s, trel_port, id);
}

TEST(ClientProxy, NeedsAHost)
{
    EXPECT_EQ(get_at_client_proxy(nullptr, nullptr, 0, nullptr), nullptr);
}

TEST(ClientProxy, BrokerPortDefaultsOnlyForAPlainHost)
{
    // With port 0 a plain host gets 2821, while an explicit 5000 is kept. A host that carries
    // exchange coordinates after '!' keeps port 0, because 2821 would claim a port that the
    // exchange has yet to supply.
    struct Case {
        const char* host;
        int port;
        int expected;
    } cases[] = {
        {"broker.example", 0, 2821},
        {"broker.example", 5000, 5000},
        {"broker.example!5000!svc", 0, 0},
    };
    for (const Case& c : cases) {
        // Each row gets a fresh proxy, so a broker stored for an earlier row cannot satisfy the
        // checks of a later one.
        at_client_proxy_t* p = proxy_for("h");
        ASSERT_TRUE(p);
        // The cast only satisfies the field's type. The host is a string literal, so a write
        // through this pointer would be undefined behaviour.
        zelkat_brokerinfo_t b{const_cast<char*>(c.host), c.port};
        ASSERT_EQ(p->ops->set_brokerinfo(p, &b), 0);
        ASSERT_TRUE(p->broker);
        EXPECT_EQ(p->broker->port, c.expected) << c.host;
        // This compares addresses, not text: equal pointers would tie the proxy to the lifetime of
        // the caller's record.
        EXPECT_NE(p->broker->host, b.host) << "the proxy keeps its own copy";
        EXPECT_EQ(b.port, c.port) << "the caller's record is not changed";
        EXPECT_EQ(p->ops->set_brokerinfo(p, nullptr), 0);
        EXPECT_EQ(p->broker->port, c.expected) << "a NULL broker changes nothing";
        p->ops->finalize(p);
    }
}

TEST(ClientProxy, ServiceIdentifierKeepsItsFirst31Characters)
{
    std::string id(40, 'a');
    // The marker sits at index 30, the last of the 31 kept characters. A cut one character short
    // would lose the 'z', and a cut one too late would add an 'a', so the comparison catches both.
    id[30] = 'z';
    at_client_proxy_t* p = proxy_for("h", 5000, id.c_str());
    ASSERT_TRUE(p);
    ASSERT_TRUE(p->service_id);
    EXPECT_EQ(std::string(p->service_id), id.substr(0, 31));
    EXPECT_EQ(p->trel_port, 5000);
    // An empty identifier means a direct connection and keeps the port.
    EXPECT_EQ(p->ops->set_trel_info(p, 6000, ""), 0);
    // The empty string is stored as NULL, so code that asks whether an exchange is in use can test
    // the pointer alone.
    EXPECT_EQ(p->service_id, nullptr);
    // The call passed 6000, so still reading 5000 shows that the port argument is ignored when the
    // identifier is empty.
    EXPECT_EQ(p->trel_port, 5000);
    p->ops->finalize(p);
}

TEST(ClientProxy, AuthInfoIsCopiedWithItsBrokerAndCallbackWords)
{
    at_client_proxy_t* p = proxy_for("h");
    ASSERT_TRUE(p);
    zelkat_userinfo_t user{{const_cast<char*>("unixpwd"), const_cast<char*>("dom")}, const_cast<char*>("alice"),
                           const_cast<char*>("secret")};
    zelkat_brokerinfo_t b{const_cast<char*>("broker.example"), 0};
    int ctx = 0;
    // The unary plus turns the captureless lambda into a plain function pointer, which fits the
    // record and can be compared with the stored one below.
    auto release = +[](void*, char*) {};
    zelkat_authinfo1_t info{&user, &b, &ctx, release, nullptr};
    ASSERT_EQ(p->ops->set_authinfo(p, &info), 0);
    ASSERT_TRUE(p->auth_info);
    // The user record is duplicated, so its address differs while its text matches. The context
    // and release words are carried over as they are, so whatever they point to stays the caller's
    // to keep alive.
    EXPECT_NE(p->auth_info->userinfo, &user);
    EXPECT_STREQ(p->auth_info->userinfo->passwd, "secret");
    EXPECT_EQ(p->auth_info->context, &ctx);
    EXPECT_EQ(p->auth_info->release, release);
    // The default is applied to the copy inside auth_info as well as to p->broker, while the
    // caller's b still holds 0.
    EXPECT_EQ(p->auth_info->brokerinfo->port, 2821);
    ASSERT_TRUE(p->broker);
    EXPECT_STREQ(p->broker->host, "broker.example");
    EXPECT_EQ(p->broker->port, 2821);
    EXPECT_EQ(b.port, 0);
    p->ops->finalize(p);

    // Through a port exchange the port stays 0.
    p = proxy_for("h", 5000, "svc");
    // The same info is used again after the first proxy was finalized, so finalize must leave the
    // caller's records intact. The host in b is plain, so here it is the proxy's own identifier
    // "svc" that holds back 2821.
    ASSERT_EQ(p->ops->set_authinfo(p, &info), 0);
    EXPECT_EQ(p->broker->port, 0);
    p->ops->finalize(p);
}

TEST(ClientProxy, OperationsBeforeAConnection)
{
    at_client_proxy_t* p = proxy_for("h");
    ASSERT_TRUE(p);
    EXPECT_EQ(p->ops->connect_to_server(p, nullptr, 1, nullptr), 0x6009) << "no broker";
    char* out = nullptr;
    // The output pointer starts as NULL and is checked after all the refusals, so a refused call
    // must not leave anything in it.
    EXPECT_EQ(p->ops->send_and_recv_packet(p, nullptr, 26, &out), 0x6002) << "no session";
    EXPECT_EQ(p->ops->get_brokers_cert(p, nullptr, &out), 0x6002);
    EXPECT_EQ(p->ops->set_authtype(p, nullptr, "unixpwd"), 0x6002);
    // The first exchange and the renewal report different codes for the missing connection, 0x600b
    // and 0x602f, so the two paths cannot share one status.
    EXPECT_EQ(p->ops->communicate_security_context(p, nullptr, "x"), 0x600b);
    EXPECT_EQ(p->ops->communicate_security_context_renew(p, nullptr, "x"), 0x602f);
    EXPECT_EQ(out, nullptr);
    // The transport already exists when the proxy is made; just its session is absent until a
    // connection succeeds.
    EXPECT_EQ(p->transport->ops->get_session(p->transport), nullptr);
    p->ops->finalize(p);
    EXPECT_EQ(get_at_client_proxy(nullptr, nullptr, 0, nullptr), nullptr);
}

// Each test works on its own settings file in its own temporary directory. The handle is closed in
// TearDown, before the member tmp is destroyed, so the directory outlives the open store.
class TransportSettings : public ::testing::Test {
protected:
    void SetUp() override
    {
        handle = ssltest::open_handle(tmp.path() + "/p");
        ASSERT_TRUE(handle);
    }
    void TearDown() override { ssltest::close_handle(handle); }
    zebtest::TempDir tmp{"transport"};
    ssltest::TestHandle* handle = nullptr;
};

TEST_F(TransportSettings, DefaultsAndClientSettings)
{
    at_client_transport_t* t = get_at_client_transport();
    ASSERT_TRUE(t);
    EXPECT_EQ(t->socket, -1);
    EXPECT_EQ(t->sockopts.connect_timeout, 30);
    EXPECT_EQ(t->sockopts.protocol_timeout, 120);
    EXPECT_EQ(t->sockopts.poll_delay, 10);
    EXPECT_EQ(t->sockopts.blocking, 0);
    // The settings are read through the owner, so the call has to fail while that field is unset.
    // The defaults checked above come from the transport's creation, not from any file.
    EXPECT_EQ(at_client_transport_get_conn_params(t), 0x6026) << "no owner";

    // Setting names and option fields do not always match: SleepTime fills poll_delay,
    // BlockOnConnect fills blocking and UseInterface fills interface_name.
    ASSERT_EQ(ssltest::set_int(handle, nullptr, "ConnectTimeout", 7), 0);
    ASSERT_EQ(ssltest::set_int(handle, nullptr, "SleepTime", 25), 0);
    ASSERT_EQ(ssltest::set_int(handle, nullptr, "BlockOnConnect", 1), 0);
    ASSERT_EQ(ssltest::set_int(handle, nullptr, "PortRangeMax", 40000), 0);
    ASSERT_EQ(ssltest::set_str(handle, nullptr, "UseInterface", "lo"), 0);
    t->owner = handle;
    EXPECT_EQ(at_client_transport_get_conn_params(t), 0);
    EXPECT_EQ(t->sockopts.connect_timeout, 7);
    EXPECT_EQ(t->sockopts.protocol_timeout, 120) << "absent: unchanged";
    EXPECT_EQ(t->sockopts.poll_delay, 25);
    EXPECT_EQ(t->sockopts.blocking, 1);
    // Just the upper bound was stored, and the lower one stays 0: the two ends of the range are
    // read independently.
    EXPECT_EQ(t->sockopts.port_range_min, 0);
    EXPECT_EQ(t->sockopts.port_range_max, 40000);
    ASSERT_TRUE(t->sockopts.interface_name);
    EXPECT_STREQ(t->sockopts.interface_name, "lo");
    // The owner is closed later by TearDown, so finalizing the transport must not close it.
    t->ops->finalize(t);
}

// Connections keep the parameters they read until the settings change; a
// change through this handle or through another store on the same file (as
// another process would make it) reaches the next connection.
TEST_F(TransportSettings, ChangedSettingsReachTheNextConnection)
{
    ssltest::TestHandle* other = ssltest::open_handle(tmp.path() + "/p");
    ASSERT_TRUE(other);
    // Each call builds and finalizes a new transport, so a value seen twice comes from the store
    // or from something kept outside the transport. A failed ASSERT leaves just the lambda, with
    // the outputs unchanged.
    auto read = [&](int* connect_timeout, int* protocol_timeout) {
        at_client_transport_t* t = get_at_client_transport();
        ASSERT_TRUE(t);
        t->owner = handle;
        EXPECT_EQ(at_client_transport_get_conn_params(t), 0);
        *connect_timeout = t->sockopts.connect_timeout;
        *protocol_timeout = t->sockopts.protocol_timeout;
        t->ops->finalize(t);
    };
    int ct = 0, pt = 0;
    ASSERT_EQ(ssltest::set_int(handle, nullptr, "ConnectTimeout", 7), 0);
    read(&ct, &pt);
    EXPECT_EQ(ct, 7);
    EXPECT_EQ(pt, 120);
    read(&ct, &pt);
    EXPECT_EQ(ct, 7) << "unchanged settings, same values";

    ASSERT_EQ(ssltest::set_int(handle, nullptr, "ConnectTimeout", 9), 0);
    read(&ct, &pt);
    EXPECT_EQ(ct, 9) << "changed through the same handle";

    // Zero differs from the default of 120, so a reader that took 0 for "not set" would fail the
    // check below.
    ASSERT_EQ(ssltest::set_int(other, nullptr, "ProtocolTimeout", 0), 0);
    ASSERT_EQ(ssltest::set_int(other, nullptr, "ConnectTimeout", 11), 0);
    read(&ct, &pt);
    EXPECT_EQ(ct, 11) << "changed in the file by another store";
    EXPECT_EQ(pt, 0) << "a stored 0 is a value";

    // The sequence 1, 0, 1 changes the value in both directions, so a result stuck at the first
    // answer fails in the second pass. Writing goes through one store and reading through the
    // other.
    for (int tls1 : {1, 0, 1}) {
        ASSERT_EQ(ssltest::set_int(other, "SSL", "ClientTLS1Only", tls1), 0);
        EXPECT_EQ(atssl_client_tls1_only(handle), tls1);
        EXPECT_EQ(atssl_client_tls1_only(handle), tls1) << "kept";
    }
    ssltest::close_handle(other);
}

TEST_F(TransportSettings, PortExchangeCoordinatesWithoutAnExchangeClientFailToConnect)
{
    at_client_transport_t* t = get_at_client_transport();
    ASSERT_TRUE(t);
    t->owner = handle;
    Str host("127.0.0.1");
    // Broker port 0 together with 5000 and "svc" asks for the exchange. The failure must leave
    // socket and session as they were at creation, which the next two checks confirm.
    EXPECT_EQ(t->ops->transport_connect(t, &host.s, 0, 5000, "svc", 1, nullptr), 0x6006);
    EXPECT_EQ(t->socket, -1);
    EXPECT_EQ(t->session, nullptr);
    t->ops->finalize(t);
}

TEST_F(TransportSettings, ProxyFactoryResolvesTheBrokerAddress)
{
    // The factory splits the host at each '!': "broker.example!5000!svc" becomes host
    // "broker.example", exchange port 5000 and identifier "svc".
    zelkat_brokerinfo_t b{const_cast<char*>("broker.example!5000!svc"), 0};
    at_client_proxy_t* p = get_proxy_obj(handle, &b);
    ASSERT_TRUE(p);
    EXPECT_EQ(std::string(at_conststr(&p->host)), "broker.example");
    EXPECT_EQ(p->trel_port, 5000);
    ASSERT_TRUE(p->service_id);
    EXPECT_STREQ(p->service_id, "svc");
    p->ops->finalize(p);

    zelkat_brokerinfo_t direct{const_cast<char*>("broker.example"), 4000};
    p = get_proxy_obj(handle, &direct);
    ASSERT_TRUE(p);
    EXPECT_EQ(std::string(at_conststr(&p->host)), "broker.example");
    EXPECT_EQ(p->service_id, nullptr);
    p->ops->finalize(p);

    EXPECT_EQ(get_proxy_obj(nullptr, &direct), nullptr) << "no credential manager";
}

} // namespace
