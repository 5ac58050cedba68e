// Address texts in both directions, result-code names, socket address
// conversions and the host's interfaces.
#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "NetUtils.h"
#include "TAQIfAddr.h"
#include "VList.h"

namespace {

// Packs 16-bit groups into bytes, high byte first as in an address: 0x2ab becomes 02 ab. Eight
// groups give the 16 bytes that the IPv6 functions read.
std::vector<unsigned char> groups6(std::initializer_list<unsigned> g) {
    std::vector<unsigned char> b;
    for (unsigned v : g) {
        b.push_back((unsigned char)(v >> 8));
        b.push_back((unsigned char)v);
    }
    return b;
}

// Copies the strings out, so the list can be deleted while the result lives on. The list must not
// be null; each caller checks that first.
std::vector<std::string> texts(VList* list) {
    std::vector<std::string> out;
    for (VElem* e = list->head(); e; e = e->next()) out.push_back(e->getstr());
    return out;
}

}  // namespace

TEST(NetUtils, Ipv6TextForms) {
    struct {
        // The zero run replaced by :: is the longest one, the first of equal ones, and has at
        // least two groups: 1,0,0,2,0,0,0,3 shortens the run of three, 1,0,0,2,0,0,3,4 the first
        // pair, and a single zero stays. The tail is dotted only after five zero groups and a
        // sixth of 0 or ffff, yet ::1 keeps its plain form.
        std::vector<unsigned char> bytes;
        const char* want;
    } cases[] = {
        {groups6({0, 0, 0, 0, 0, 0, 0, 0}), "::"},
        {groups6({0, 0, 0, 0, 0, 0, 0, 1}), "::1"},
        {groups6({1, 0, 0, 0, 0, 0, 0, 0}), "1::"},
        {groups6({1, 0, 0, 2, 0, 0, 0, 3}), "1:0:0:2::3"},
        {groups6({1, 0, 0, 2, 0, 0, 3, 4}), "1::2:0:0:3:4"},
        {groups6({1, 2, 3, 4, 5, 6, 7, 8}), "1:2:3:4:5:6:7:8"},
        {groups6({1, 0, 3, 4, 5, 6, 7, 8}), "1:0:3:4:5:6:7:8"},
        {groups6({0xfe80, 0, 0, 0, 0x2ab, 0xcdff, 0xfe01, 0x2345}), "fe80::2ab:cdff:fe01:2345"},
        {groups6({0x2001, 0xdb8, 0, 0, 0, 0, 0xabcd, 0}), "2001:db8::abcd:0"},
        {groups6({0, 0, 0, 0, 0, 0xffff, 0x7f00, 0x0001}), "::ffff:127.0.0.1"},
        {groups6({0, 0, 0, 0, 0, 0, 0x0102, 0x0304}), "::1.2.3.4"},
        {groups6({0, 0, 0, 0, 0, 0xfffe, 0x0102, 0x0304}), "::fffe:102:304"},
        {groups6({0xffff, 0xffff, 0xffff, 0xffff, 0xffff, 0xffff, 0xffff, 0xffff}),
         "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff"},
    };
    for (const auto& c : cases) {
        char buf[64];
        ASSERT_NE(nullptr, NetUtils::inet_ntop6(c.bytes.data(), buf, sizeof buf)) << c.want;
        EXPECT_STREQ(c.want, buf);
        unsigned char back[16];
        // Parsing the wanted text back must give the same 16 bytes, so each row tests both
        // directions.
        ASSERT_EQ(1, NetUtils::inet_pton6(c.want, back)) << c.want;
        EXPECT_EQ(0, std::memcmp(back, c.bytes.data(), 16)) << c.want;
    }
}

TEST(NetUtils, Ipv4TextFormAndBufferSize) {
    unsigned char a[4] = {1, 2, 3, 4};
    char buf[8];
    EXPECT_EQ(buf, NetUtils::inet_ntop4(a, buf, 8));
    EXPECT_STREQ("1.2.3.4", buf);
    errno = 0;
    EXPECT_EQ(nullptr, NetUtils::inet_ntop4(a, buf, 7));
    EXPECT_EQ(ENOSPC, errno);
    unsigned char m[4] = {255, 255, 255, 255};
    char wide[16];
    EXPECT_STREQ("255.255.255.255", NetUtils::inet_ntop(AF_INET, m, wide, sizeof wide));
    auto lo = groups6({0, 0, 0, 0, 0, 0, 0, 1});
    char four[4];
    errno = 0;
    EXPECT_EQ(nullptr, NetUtils::inet_ntop6(lo.data(), four, 3));
    EXPECT_EQ(ENOSPC, errno);
    EXPECT_STREQ("::1", NetUtils::inet_ntop6(lo.data(), four, 4));
    EXPECT_EQ(nullptr, NetUtils::inet_ntop(AF_UNIX, a, wide, sizeof wide));
}

TEST(NetUtils, Ipv4Parser) {
    struct {
        const char* text;
        // The return value expected: 1 for an accepted text, 0 for a refused one. Leading zeros do
        // not switch to octal, so 010 is 10 and not 8.
        s32 ok;
        unsigned char want[4];
    } cases[] = {
        {"1.2.3.4", 1, {1, 2, 3, 4}},
        {"010.1.1.1", 1, {10, 1, 1, 1}},
        {"0.0.0.0", 1, {0, 0, 0, 0}},
        {"255.255.255.255", 1, {255, 255, 255, 255}},
        {"000255.1.1.1", 1, {255, 1, 1, 1}},
        {"1.2.3", 0, {}},
        {"1.2.3.4.5", 0, {}},
        {"256.1.1.1", 0, {}},
        {"1..2.3", 0, {}},
        {"1.2.3.", 0, {}},
        {".1.2.3", 0, {}},
        {"1.2.3.4 ", 0, {}},
        {"a.b.c.d", 0, {}},
        {"", 0, {}},
        {"1.2.3.-4", 0, {}},
        {"1.2.3.0x4", 0, {}},
    };
    for (const auto& c : cases) {
        // The 9s mark the buffer as untouched. A text such as 1.2.3 turns out bad only at its end,
        // so numbers already read must not have reached the caller's buffer by then.
        unsigned char out[4] = {9, 9, 9, 9};
        EXPECT_EQ(c.ok, NetUtils::inet_pton4(c.text, out)) << "[" << c.text << "]";
        if (c.ok) {
            EXPECT_EQ(0, std::memcmp(out, c.want, 4)) << c.text;
        } else {
            EXPECT_EQ(9, out[0]) << "output written for a refused text: " << c.text;
        }
    }
}

TEST(NetUtils, Ipv6Parser) {
    struct {
        const char* text;
        s32 ok;
    } cases[] = {
        {"::", 1},           {"::1", 1},         {"1::", 1},          {"::ffff:1.2.3.4", 1},
        {"FE80::AbCd", 1},   {"1:2:3:4:5:6:7:8", 1}, {"1:2:3:4:5:6:1.2.3.4", 1}, {"0:0:0:0:0:0:0:0", 1},
        {":1::2", 0},        {"1::2::3", 0},     {"1:2:3:4:5:6:7:8:9", 0}, {"1:2:3:4:5:6:7", 0},
        {"12345::", 0},      {"1:", 0},          {":", 0},            {"1:::2", 0},
        {"g::1", 0},         {"::1.2.3", 0},     {"1:2:3:4:5:6:7:1.2.3.4", 0}, {"", 0},
        {"1:2:3:4:5:6:7:8::", 0}, {"::1:2:3:4:5:6:7:8", 0},
    };
    for (const auto& c : cases) {
        unsigned char out[16];
        EXPECT_EQ(c.ok, NetUtils::inet_pton6(c.text, out)) << "[" << c.text << "]";
        // The platform parser agrees on every case.
        unsigned char ref[16];
        EXPECT_EQ(::inet_pton(AF_INET6, c.text, ref), c.ok) << "platform disagrees on [" << c.text << "]";
        if (c.ok) {
            EXPECT_EQ(0, std::memcmp(out, ref, 16)) << c.text;
        }
    }
    unsigned char out[16];
    // An unsupported family gives -1, which keeps it apart from the 0 of a text that does not
    // parse.
    EXPECT_EQ(-1, NetUtils::inet_pton(AF_UNIX, "::", out));
    EXPECT_EQ(1, NetUtils::inet_pton(AF_INET, "9.8.7.6", out));
    EXPECT_EQ(0, NetUtils::inet_pton(AF_INET6, "9.8.7.6", out));
}

TEST(NetUtils, ErrorTextsAndTimeouts) {
    struct {
        s32 code;
        const char* text;
    } cases[] = {{0, "NET_SUCCESS"},           {-1, "NET_ERR_OPEN"},          {-6, "NET_ERR_CLOSED"},
                 {-7, "ERR_SERV"},             {-8, "ERR_INVALID"},           {-9, "ERR_GENERIC"},
                 {-10, "ERR_UNSUPPORTED"},     {-11, "NET_ERR_OPEN_HOST_LOOKUP_FAILED"},
                 {-24, "NET_ERR_BUFLEN"},      {-26, "NET_ERR_VERSION_MISMATCH"},
                 {-27, "NET_ERR_UNKNOWN"},     {-28, "NET_ERR_UNKNOWN"},      {-29, "NET_ERR_UNKNOWN"},
                 {1, "NET_ERR_UNKNOWN"},       {-100, "NET_ERR_UNKNOWN"}};
    for (const auto& c : cases) EXPECT_STREQ(c.text, NetUtils::net_error_str(c.code)) << c.code;
    timeval tv;
    NetUtils::timeval_from_milliseconds(&tv, 999);
    EXPECT_EQ(0, tv.tv_sec);
    EXPECT_EQ(999000, tv.tv_usec);
    NetUtils::timeval_from_milliseconds(&tv, 1500);
    EXPECT_EQ(1, tv.tv_sec);
    EXPECT_EQ(500000, tv.tv_usec);
    // A negative time does not become a negative timeval, which select would refuse; it becomes
    // one hour.
    NetUtils::timeval_from_milliseconds(&tv, -1);
    EXPECT_EQ(3600, tv.tv_sec);
    EXPECT_EQ(0, tv.tv_usec);
}

TEST(NetUtils, SocketAddressTexts) {
    sockaddr_in6 a6 = {};
    a6.sin6_family = AF_INET6;
    a6.sin6_port = htons(8443);
    ::inet_pton(AF_INET6, "::1", &a6.sin6_addr);
    char host[64], port[8], addr[64];
    // The host output is a name while the address output stays numeric, and the port is turned
    // from network order into decimal text.
    NetUtils::sockaddr_to_host_port_and_address(reinterpret_cast<sockaddr*>(&a6), sizeof a6, host, sizeof host, port,
                                                sizeof port, addr, sizeof addr);
    EXPECT_STREQ("localhost", host);
    EXPECT_STREQ("8443", port);
    EXPECT_STREQ("::1", addr);

    sockaddr_in a4 = {};
    a4.sin_family = AF_INET;
    a4.sin_port = htons(65535);
    ::inet_pton(AF_INET, "192.168.100.200", &a4.sin_addr);
    char shortHost[8];
    char shortPort[3];
    NetUtils::sockaddr_to_host_port_and_address(reinterpret_cast<sockaddr*>(&a4), sizeof a4, shortHost,
                                                sizeof shortHost, shortPort, sizeof shortPort, nullptr, 0);
    EXPECT_STREQ("192.168", shortHost) << "cut to fit and terminated";
    EXPECT_STREQ("65", shortPort);
    NetUtils::sockaddr_to_host_and_port(reinterpret_cast<sockaddr*>(&a4), host, sizeof host, port, sizeof port);
    EXPECT_STREQ("192.168.100.200", host);
    EXPECT_STREQ("65535", port);

    sockaddr un = {};
    un.sa_family = AF_UNIX;
    // Filled beforehand so that the empty strings below prove that an unsupported family clears
    // its outputs.
    std::strcpy(host, "x");
    std::strcpy(port, "x");
    std::strcpy(addr, "x");
    NetUtils::sockaddr_to_host_port_and_address(&un, sizeof un, host, sizeof host, port, sizeof port, addr,
                                                sizeof addr);
    EXPECT_STREQ("", host);
    EXPECT_STREQ("", port);
    EXPECT_STREQ("", addr);
    NetUtils::sockaddr_to_host_port_and_address(nullptr, 0, host, sizeof host, port, sizeof port, addr, sizeof addr);
}

TEST(NetUtils, LocalEndOfASocket) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    // Port 0 lets the kernel pick a free one; getsockname then reads it back into a as the value
    // to compare with.
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(0, ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a));
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    char host[64] = "", port[16] = "", addr[64] = "";
    NetUtils::getlocalinfo(fd, host, sizeof host, port, sizeof port, addr, sizeof addr);
    EXPECT_STREQ("localhost", host);
    EXPECT_STREQ("127.0.0.1", addr);
    EXPECT_EQ(std::to_string(ntohs(a.sin_port)), port);
    ::close(fd);
    // With a bad descriptor the buffers keep what they held, unlike the unsupported family above,
    // which empties them.
    std::strcpy(host, "unchanged");
    NetUtils::getlocalinfo(-1, host, sizeof host, nullptr, 0, nullptr, 0);
    EXPECT_STREQ("unchanged", host);
}

// The check goes by the text and not by the address: the full form with four digits a group
// passes, while 0:0:0:0:0:0:0:1, the same address, does not. Nor does the name localhost.
TEST(NetUtils, LocalhostTexts) {
    for (const char* s : {"127.0.0.1", "::ffff:127.0.0.1", "::FFFF:127.0.0.1", "::1",
                          "0000:0000:0000:0000:0000:0000:0000:0001"})
        EXPECT_TRUE(NetUtils::islocalhost(s)) << s;
    for (const char* s : {"127.0.0.2", "::2", "localhost", "", "0:0:0:0:0:0:0:1"})
        EXPECT_FALSE(NetUtils::islocalhost(s)) << s;
    EXPECT_FALSE(NetUtils::islocalhost(nullptr));
}

TEST(NetUtils, ResolveHostAndPort) {
    VList* l = NetUtils::get_ip_addresses_for_host_or_port("127.0.0.1", "80", AF_INET, SOCK_STREAM);
    ASSERT_NE(nullptr, l);
    EXPECT_EQ(std::vector<std::string>{"127.0.0.1"}, texts(l));
    delete l;
    // An unknown name, looked up in a network namespace of its own so that
    // the query cannot leave the machine.
    pid_t pid = ::fork();
    if (pid == 0) {
        // Needs the right to create a namespace; without it the child ends with 90 and the test
        // fails rather than being skipped.
        if (::unshare(CLONE_NEWNET) != 0) ::_exit(90);
        VList* none = NetUtils::get_ip_addresses_for_host_or_port("no-such-host.invalid", nullptr, AF_INET, 0);
        ::_exit(none == nullptr ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(pid, ::waitpid(pid, &status, 0));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "an unknown name gave a list";
    s32 herr = 0;
    // AI_NUMERICHOST forbids a name lookup, so both calls are answered without the network.
    addrinfo* ai = NetUtils::get_addr_info("::1", AF_INET6, "443", &herr, AI_NUMERICHOST);
    ASSERT_NE(nullptr, ai);
    EXPECT_EQ(SOCK_STREAM, ai->ai_socktype);
    ::freeaddrinfo(ai);
    EXPECT_EQ(nullptr, NetUtils::get_addr_info("not an address", AF_INET, "1", &herr, AI_NUMERICHOST));
    EXPECT_NE(0, herr);
}

TEST(NetUtils, InterfacesOfTheHost) {
    // The elements point to ifc_info_t records, so the list goes back through free_ifc_details and
    // not through a plain delete.
    VList* ifcs = NetUtils::get_ifc_details(AF_INET);
    ASSERT_NE(nullptr, ifcs);
    bool sawLoopback = false;
    for (VElem* e = ifcs->head(); e; e = e->next()) {
        auto* info = static_cast<ifc_info_t*>(e->getptr());
        EXPECT_NE('\0', info->ifname[0]);
        unsigned char b[4];
        EXPECT_EQ(1, NetUtils::inet_pton4(info->ipaddress, b)) << info->ipaddress;
        if (info->is_loopback) {
            sawLoopback = true;
            EXPECT_STREQ("127.0.0.1", info->ipaddress);
            EXPECT_STREQ("255.0.0.0", info->subnetmask);
            EXPECT_STREQ("00:00:00:00:00:00", info->hwaddr);
            EXPECT_TRUE(info->is_up);
        }
        if (info->is_bcast_address_valid) {
            EXPECT_EQ(1, NetUtils::inet_pton4(info->broadcastaddr, b));
        }
    }
    EXPECT_TRUE(sawLoopback);
    // Taken before the list is freed; the plain address list below drops duplicates, so it can be
    // no longer than this.
    size_t records = (size_t)ifcs->count();
    NetUtils::free_ifc_details(ifcs);

    VList* all = NetUtils::get_ip_addresses(AF_INET, false);
    ASSERT_NE(nullptr, all);
    auto addrs = texts(all);
    std::set<std::string> distinct(addrs.begin(), addrs.end());
    EXPECT_EQ(distinct.size(), addrs.size()) << "an address is listed once";
    EXPECT_EQ(0u, distinct.count("0.0.0.0"));
    EXPECT_EQ(1u, distinct.count("127.0.0.1"));
    EXPECT_LE(addrs.size(), records);
    delete all;

    // A host may have no IPv6 address, so null is accepted and only the release is exercised.
    VList* v6 = NetUtils::get_ifc_details(AF_INET6);
    if (v6) NetUtils::free_ifc_details(v6);
}

TEST(InterfaceAddresses, HardwareAddressAndLocalTest) {
    char* hw = nullptr;
    TAQGetHWAddrForIP("127.0.0.1", &hw);
    ASSERT_NE(nullptr, hw);
    EXPECT_STREQ("00:00:00:00:00:00", hw);
    delete[] hw;
    TAQGetHWAddrForIP("203.0.113.254", &hw);
    EXPECT_STREQ(" ", hw) << "no interface holds the address: one blank";
    delete[] hw;
    TAQGetHWAddrForIP("127.0.0.1", nullptr);
    EXPECT_TRUE(TAQIsLocalIP("127.0.0.1", AF_INET));
    EXPECT_FALSE(TAQIsLocalIP("203.0.113.254", AF_INET));
    EXPECT_FALSE(TAQIsLocalIP("not an address", AF_INET));
    int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    char* mac = TAQGetMacAddress(fd, "lo");
    ASSERT_NE(nullptr, mac);
    EXPECT_STREQ("00:00:00:00:00:00", mac);
    delete[] mac;
    EXPECT_EQ(nullptr, TAQGetMacAddress(fd, "no-such-if"));
    ::close(fd);
}

TEST(InterfaceAddresses, ManyInterfacesInANetworkNamespace) {
    // More than a hundred addresses: the interface list must be read whole.
    pid_t pid = ::fork();
    if (pid == 0) {
        if (::unshare(CLONE_NEWNET) != 0) ::_exit(90);
        // The loopback of a new namespace starts down; brought up, it gets 127.0.0.1.
        if (::system("ip link set lo up") != 0) ::_exit(91);
        for (int i = 1; i <= 130; ++i) {
            std::string cmd = "ip addr add 10.9." + std::to_string(i / 100) + "." + std::to_string(i % 100 + 1) +
                              "/32 dev lo label lo:" + std::to_string(i);
            if (::system(cmd.c_str()) != 0) ::_exit(92);
        }
        if (!TAQIsLocalIP("10.9.1.31", AF_INET)) ::_exit(1);
        VList* all = NetUtils::get_ip_addresses(AF_INET, true);
        int n = all ? all->count() : -1;
        delete all;
        ::_exit(n == 131 ? 0 : 2);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(0, WEXITSTATUS(status)) << "1: last address not found, 2: wrong address count, 9x: set-up";
}

TEST(InterfaceAddresses, SharedAddressListedOnceAndDownInterfacesLeftOut) {
    // Two ends of a veth pair hold the same address; only one end is up, and
    // the down end holds a second address of its own.
    pid_t pid = ::fork();
    if (pid == 0) {
        if (::unshare(CLONE_NEWNET) != 0) ::_exit(90);
        const char* setup[] = {"ip link set lo up", "ip link add zv0 type veth peer name zv1",
                               "ip addr add 10.7.0.1/24 dev zv0", "ip addr add 10.7.0.1/24 dev zv1",
                               "ip addr add 10.7.1.1/24 dev zv1 label zv1:b", "ip link set zv0 up"};
        for (const char* cmd : setup)
            if (::system(cmd) != 0) ::_exit(91);
        VList* all = NetUtils::get_ip_addresses(AF_INET, false);
        VList* active = NetUtils::get_ip_addresses(AF_INET, true);
        if (!all || !active) ::_exit(92);
        std::vector<std::string> a = texts(all), up = texts(active);
        delete all;
        delete active;
        if (a != std::vector<std::string>{"127.0.0.1", "10.7.0.1", "10.7.1.1"}) ::_exit(1);
        if (up != std::vector<std::string>{"127.0.0.1", "10.7.0.1"}) ::_exit(2);
        ::_exit(0);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(0, WEXITSTATUS(status)) << "1: all addresses wrong, 2: addresses of interfaces that are up wrong, "
                                         "9x: set-up";
}
