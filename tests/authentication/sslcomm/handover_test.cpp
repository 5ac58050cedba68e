// Hand-over of a live connection: the snapshot, its XML text, both record
// framings byte by byte, and a connection handed to a freshly started
// process that goes on talking to OpenSSL's s_server and to a process of
// ours.
#include <errno.h>

#include <algorithm>
#include <regex>
#include <thread>

#include "at_log.h"
#include "at_memory.h"
#include "conninfo.h"
#include "sslcomm_status.h"
#include "ssltap.h"
#include "SslTestEnv.h"

extern "C" {
// The credential returned through the last argument belongs to the caller, which releases it with
// at_free. The calls here give 0 on success and otherwise a status such as 0x7003 or 0x720c.
int zelkAtSecConnConnectEx(zelkat_handle_t, int, zelkat_credential_t, zelkat_secservice_t, const char*, unsigned,
                           zelkat_connhandle_t*, zelkat_credential_t*);
int zelkAtSecConnAcceptEx(zelkat_handle_t, int, zelkat_credential_t, zelkat_secservice_t, unsigned,
                          zelkat_connhandle_t*, zelkat_credential_t*);
int zelkAtSecConnReadEx(zelkat_connhandle_t, void*, int, void*, int*);
int zelkAtSecConnWriteEx(zelkat_connhandle_t, const void*, int, int*);
int zelkAtSecConnCloseEx(zelkat_connhandle_t*, int);
int zelkAtDataPending(zelkat_connhandle_t);
int zelkAtSecConnGetConnInfo(zelkat_connhandle_t, int, zelkat_conn_info_t**);
// The serialised text carries no descriptor, so a receiving process has to set its own socket
// after deserialising and before the first read or write that needs one.
int zelkAtSecConnInfoSetSocket(zelkat_conn_info_t*, int);
int zelkAtSecConnSerializeConnInfo(zelkat_conn_info_t*, void*, char**, int*);
// The length passed in counts the terminating NUL, matching the length that the serialiser
// reports; callers here pass text.size() + 1.
int zelkAtSecConnDeserializeConnInfo(const char*, int, void*, zelkat_conn_info_t**);
int zelkAtSecConnWriteWithConnInfo(zelkat_conn_info_t*, const void*, int, void*, int*);
int zelkAtSecConnReadWithConnInfo(zelkat_conn_info_t*, void*, int, void*, int*);
}

using namespace ssltest;

namespace {

// Runs the receiving process: the text on its standard input, the
// connection as its descriptor `fd`; its standard output comes back.
struct PeerRun {
    // Stays -1 when the pipes cannot be made. After a run it holds what wait_child gives: the
    // peer's own codes (2 to 6 name the step that failed), 127 when the program could not be
    // executed, 128 plus a signal number, or -1 on a timeout.
    int exit_code = -1;
    std::string out;
};

// The order of steps avoids a deadlock: the text is written and its pipe closed first, then the
// output is read to its end, and only then is the child waited for. This fits the peer, which
// reads its standard input to the end before it writes anything to standard output. The `lines`
// count must include a line already waiting in the connection information, since the peer counts
// newlines in all it reads back.
PeerRun run_handover_peer(const std::string& text, int fd, const std::string& message, int lines = 1)
{
    int in[2], out[2];
    PeerRun r;
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0)
        return r;
    pid_t pid = fork();
    if (pid == 0) {
        // dup2 clears the close-on-exec flag on the new descriptors 0 and 1, while the original
        // pipe ends close themselves at execl. Standard error stays that of the test, so the
        // peer's messages show up in the test's output.
        dup2(in[0], 0);
        dup2(out[1], 1);
        // The sockets are made with SOCK_CLOEXEC. The flag is cleared in the child's own
        // descriptor table, so it stays set in the parent and later programs do not inherit the
        // connection.
        fcntl(fd, F_SETFD, 0);   // the connection goes to the new process
        std::string fds = std::to_string(fd);
        std::string n = std::to_string(lines);
        execl(HANDOVER_PEER, HANDOVER_PEER, fds.c_str(), message.c_str(), n.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    // The parent must give up its copy of the output pipe's write end, or the read loop below
    // would not see end of file after the peer exits.
    close(in[0]);
    close(out[1]);
    EXPECT_EQ(write(in[1], text.data(), text.size()), ssize_t(text.size()));
    // This end of file tells the peer that the text is complete; it starts deserialising only
    // after that.
    close(in[1]);
    char buf[4096];
    ssize_t n;
    while ((n = read(out[0], buf, sizeof buf)) > 0)
        r.out.append(buf, size_t(n));
    close(out[0]);
    // Waiting comes after the output has been drained: a peer blocked on a full pipe could not
    // exit, and wait_child would kill it at its limit.
    r.exit_code = wait_child(pid);
    return r;
}

// Returns the text without its NUL and releases the library's buffer with at_free. A failure is
// recorded as a non-fatal test failure and gives an empty string, so comparisons in the caller
// fail as well instead of reading a null pointer.
std::string serialize(zelkat_conn_info_t* info)
{
    char* xml = nullptr;
    int len = 0;
    int rc = zelkAtSecConnSerializeConnInfo(info, nullptr, &xml, &len);
    EXPECT_EQ(rc, 0);
    if (rc != 0)
        return std::string();
    EXPECT_EQ(len, int(strlen(xml)) + 1) << "the length counts the NUL";
    std::string s(xml, size_t(len - 1));
    at_free(xml);
    return s;
}

// Adds to the two-profile fixture the ways of getting a live connection: to s_server in its
// reversing mode, or between the two profiles over a socket pair. The tests then take a snapshot,
// drop the SSL object without touching the stream, and let a new process go on from the text.
class HandoverTest : public SslPairFixture {
protected:
    void SetUp() override
    {
        SslPairFixture::SetUp();
        LOGINIT();
    }
    // s_server with the server profile's credential, answering each line
    // reversed, speaking only `proto` with `suites`; connects our client to
    // it. Null when either side fails.
    zelkat_connhandle_t connect_rev_server(Tool& tool, const std::string& proto, const std::string& suites, int* fd,
                                           bool renegotiation = false)
    {
        // The credential text holds the leaf before the CA, so s_server takes the leaf as its
        // certificate; the key exported below is the one that leaf was issued for.
        std::string cert = files.put("srv.pem", server_cred);
        zelkat_keystore_t* ks = server->cm.method->get_keystore(&server->cm);
        EVP_PKEY* key = nullptr;
        if (ks->method->get_privkey(ks, &key) != 0)
            return nullptr;
        std::string keyf = files.put("srv.key", key_pem(key));
        EVP_PKEY_free(key);
        // Port 0 lets the system pick a free port, which accept_port then reads from the ACCEPT
        // line. With -naccept 1 the server ends after this one connection, and @SECLEVEL=0 lets
        // current OpenSSL negotiate the old protocol versions and SHA-1 suites.
        std::vector<std::string> argv = {"/usr/bin/openssl", "s_server", "-accept", "127.0.0.1:0", "-rev", "-cert",
                                         cert, "-key", keyf, "-naccept", "1", proto, "-cipher",
                                         suites + ":@SECLEVEL=0"};
        // OpenSSL 3 servers refuse a renegotiation started by the client unless this option is
        // given.
        if (renegotiation)
            argv.push_back("-client_renegotiation");
        if (!tool.start(argv))
            return nullptr;
        // accept_port gives -1 when the server printed no port, and *fd then becomes -1 as well.
        // On success the caller owns *fd and closes it itself, since the descriptor has to outlive
        // the connection handle.
        int port = tool.accept_port();
        *fd = port > 0 ? connect_loopback(port) : -1;
        zelkat_connhandle_t c = nullptr;
        zelkat_credential_t peer = nullptr;
        if (*fd < 0 ||
            zelkAtSecConnConnectEx(client, *fd, nullptr, ZELKAT_COMM_VERIFY_ENCRYPT, nullptr, 0, &c, &peer) != 0)
            return nullptr;
        at_free(peer);
        return c;
    }
    // Our server and our client hand their ends of one connection over and
    // talk in XML packets, the client's end from a fresh process.
    void xml_packets_both_sides(const char* version, const char* cipher)
    {
        // The child keeps sv[1] as server and this process keeps sv[0] as client. Both ends are
        // close-on-exec, so the peer program receives sv[0] only because run_handover_peer clears
        // that flag.
        int sv[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
        limit_waits(sv[0]);
        limit_waits(sv[1]);
        // More than one packet: the first one is chunked.
        const std::string big = "ab" + std::string(20000, 'x') + "yz\n";
        // A server of ours: takes its own side's connection information and
        // answers in the same packet format, the line reversed.
        pid_t child = fork_child([&] {
            // Each process closes the other's end, so that the death of one side shows up as end
            // of file on the other instead of a wait until the timeout.
            close(sv[0]);
            zelkat_connhandle_t c = nullptr;
            zelkat_credential_t peer = nullptr;
            // The return values 10 to 13 become the child's exit status, so the comparison with 0
            // at the end of the parent's part shows which step of the server failed. Test
            // assertions in the child would not reach the parent's result.
            if (zelkAtSecConnAcceptEx(server, sv[1], const_cast<char*>(server_cred.c_str()), ZELKAT_COMM_VERIFY_ENCRYPT,
                                      0, &c, &peer) != 0)
                return 10;
            zelkat_conn_info_t* info = nullptr;
            if (zelkAtSecConnGetConnInfo(c, CONNINFO_MODE_XML, &info) != 0)
                return 11;
            std::string got;
            std::string buf(32768, '\0');
            // The line is 2 + 20000 + 3 = 20005 bytes, more than the 16384 that fit in one packet.
            // The loop goes by the newline rather than by a number of reads, so it does not depend
            // on how the bytes are split up.
            while (got.find('\n') == std::string::npos) {
                int r = 0;
                if (zelkAtSecConnReadWithConnInfo(info, &buf[0], int(buf.size()), nullptr, &r) != 0)
                    return 12;
                got.append(buf.data(), size_t(r));
            }
            std::reverse(got.begin(), got.end() - 1);   // the newline stays last
            int w = 0;
            if (zelkAtSecConnWriteWithConnInfo(info, got.data(), int(got.size()), nullptr, &w) != 0 ||
                w != int(got.size()))
                return 13;
            conninfo_free(info);
            return 0;
        });
        close(sv[1]);
        zelkat_connhandle_t c = nullptr;
        zelkat_credential_t peer = nullptr;
        ASSERT_EQ(zelkAtSecConnConnectEx(client, sv[0], const_cast<char*>(client_cred.c_str()),
                                         ZELKAT_COMM_VERIFY_ENCRYPT, nullptr, 0, &c, &peer),
                  0);
        // The version is checked while the SSL object still exists, so that a case cannot pass
        // with a protocol other than the one it is meant to cover.
        ASSERT_STREQ(SSL_get_version(static_cast<sslconn_t*>(c)->ssl), version);
        zelkat_conn_info_t* info = nullptr;
        ASSERT_EQ(zelkAtSecConnGetConnInfo(c, CONNINFO_MODE_XML, &info), 0);
        std::string text = serialize(info);
        // Mode 0 is the XML packet framing; a snapshot taken with CONNINFO_MODE_TLS writes 1
        // instead.
        EXPECT_NE(text.find("<Mode>0</Mode>"), std::string::npos);
        EXPECT_NE(text.find(cipher), std::string::npos);
        conninfo_free(info);
        // With quiet shutdown OpenSSL sends no close_notify. Such an alert would reach the server
        // as a bare TLS record where it expects an XML packet, and would use up a sequence number
        // that the snapshot knows nothing about. The socket itself stays open and is handed on
        // below.
        SSL_set_quiet_shutdown(static_cast<sslconn_t*>(c)->ssl, 1);
        zelkAtSecConnCloseEx(&c, 1);
    
        PeerRun r = run_handover_peer(text, sv[0], big);
        EXPECT_EQ(r.exit_code, 0);
        std::string want = big;
        std::reverse(want.begin(), want.end() - 1);
        // The sizes are compared first and the contents through EXPECT_TRUE, so that a failure
        // prints two numbers and 40 characters rather than two strings of 20,000.
        EXPECT_EQ(r.out.size(), want.size());
        EXPECT_TRUE(r.out == want) << r.out.substr(0, 40);
        EXPECT_EQ(wait_child(child), 0);
        at_free(peer);
        close(sv[0]);
    }
    // One line to the live connection and its reversed answer back.
    static std::string exchange(zelkat_connhandle_t c, const std::string& line)
    {
        // The line must end in a newline, because the answer is read up to one. A failed write
        // comes back as text that matches no expected answer, and a failed read gives whatever had
        // arrived, so the caller's EXPECT_EQ shows both.
        int w = 0, n = 0;
        if (zelkAtSecConnWriteEx(c, line.data(), int(line.size()), &w) != 0)
            return "write failed";
        std::string got;
        char buf[256];
        while (got.find('\n') == std::string::npos && zelkAtSecConnReadEx(c, buf, sizeof buf, nullptr, &n) == 0)
            got.append(buf, size_t(n));
        return got;
    }
};

// The basic hand-over, over TLS 1.0. The server answers "live" with "evil"; this process reads
// "ev", the snapshot carries "il" and its newline, and the fresh process prints that remainder
// before the answer to its own line.
TEST_F(HandoverTest, HandedOverConnectionGoesOnTalkingToOpenSslServer)
{
    std::string cert = files.put("srv.pem", server_cred);
    // The server's key is in the server profile's key store; export it for
    // s_server.
    zelkat_keystore_t* ks = server->cm.method->get_keystore(&server->cm);
    EVP_PKEY* key = nullptr;
    ASSERT_EQ(ks->method->get_privkey(ks, &key), 0);
    std::string keyf = files.put("srv.key", key_pem(key));
    EVP_PKEY_free(key);
    Tool tool;
    // Both suites use AES-CBC with SHA-1 and either may be negotiated, which is why the cipher
    // check on the text further down accepts AES-128 as well as AES-256.
    ASSERT_TRUE(tool.start({"/usr/bin/openssl", "s_server", "-accept", "127.0.0.1:0", "-rev", "-cert", cert, "-key",
                            keyf, "-naccept", "1", "-tls1", "-cipher", "AES128-SHA:AES256-SHA:@SECLEVEL=0"}));
    int port = tool.accept_port();
    ASSERT_GT(port, 0) << tool.seen;
    int fd = connect_loopback(port);
    zelkat_connhandle_t c = nullptr;
    zelkat_credential_t peer = nullptr;
    ASSERT_EQ(zelkAtSecConnConnectEx(client, fd, nullptr, ZELKAT_COMM_VERIFY_ENCRYPT, nullptr, 0, &c, &peer), 0)
        << tool.seen;
    ASSERT_STREQ(SSL_get_version(static_cast<sslconn_t*>(c)->ssl), "TLSv1");
    int w = 0, n = 0;
    ASSERT_EQ(zelkAtSecConnWriteEx(c, "live\n", 5, &w), 0);
    // Only part of the answer is read here; the rest, already decrypted,
    // travels in the connection information.
    std::string got;
    char buf[64];
    // Asking for 2 minus what has arrived keeps the loop from reading past "ev", even when the
    // bytes come singly.
    while (got.size() < 2 && zelkAtSecConnReadEx(c, buf, 2 - int(got.size()), nullptr, &n) == 0)
        got.append(buf, size_t(n));
    ASSERT_EQ(got, "ev");
    // OpenSSL has decrypted the whole five-byte answer, so 5 - 2 = 3 bytes are pending. They can
    // no longer be read from the socket, and a snapshot without them would lose them for good.
    ASSERT_EQ(zelkAtDataPending(c), 3);

    zelkat_conn_info_t* info = nullptr;
    ASSERT_EQ(zelkAtSecConnGetConnInfo(c, CONNINFO_MODE_TLS, &info), 0);
    std::string text = serialize(info);
    EXPECT_NE(text.find("<Mode>1</Mode>"), std::string::npos);
    EXPECT_TRUE(std::regex_search(text, std::regex("<cipher>AES-(128|256)-CBC</cipher>"))) << text.substr(0, 300);
    EXPECT_NE(text.find("<algorithm>SHA1</algorithm>"), std::string::npos);
    EXPECT_NE(text.find("<offset>000000</offset>"), std::string::npos);
    EXPECT_NE(text.find("<ApplicationData>aWwK</ApplicationData>"), std::string::npos) << "base64 of \"il\\n\"";
    // Read back and written again, the text is the same.
    zelkat_conn_info_t* copy = nullptr;
    // The round trip compares texts rather than structures, which covers every element that is
    // written without the test having to know the fields.
    ASSERT_EQ(zelkAtSecConnDeserializeConnInfo(text.c_str(), int(text.size()) + 1, nullptr, &copy), 0);
    EXPECT_EQ(serialize(copy), text);
    conninfo_free(copy);
    conninfo_free(info);
    // The live connection is dropped without a close notification: the new
    // process owns the stream now.
    SSL_set_quiet_shutdown(static_cast<sslconn_t*>(c)->ssl, 1);
    zelkAtSecConnCloseEx(&c, 1);

    // Two newlines are awaited: the first ends the leftover "il", the second ends the reversed
    // "handed over". With a count of 1 the peer could stop before its own line was answered.
    PeerRun r = run_handover_peer(text, fd, "handed over\n", 2);
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, "il\nrevo dednah\n") << tool.seen;
    at_free(peer);
    close(fd);
}

// TLS 1.1 and 1.2 connections with each kind of record protection, handed
// to a fresh process that sends two records and reads the answers (the
// first one partly read before the hand-over).
TEST_F(HandoverTest, NewerVersionsAndSuitesGoOnTalkingToOpenSslServer)
{
    // The protocol column is the wire version in decimal: 0x0302 is 770 for TLS 1.1 and 0x0303 is
    // 771 for TLS 1.2. The cipher column is OpenSSL's name for the cipher, hence "id-aes128-GCM"
    // beside "AES-128-CBC".
    struct Case {
        const char* proto;
        const char* suite;
        const char* version;
        const char* cipher;      // the <cipher> element
        const char* algorithm;   // the MAC digest, or null for AES-GCM
        int protocol;            // the <ProtocolVersion> element
    } cases[] = {
        {"-tls1_1", "AES128-SHA", "TLSv1.1", "AES-128-CBC", "SHA1", 770},
        {"-tls1_1", "AES256-SHA", "TLSv1.1", "AES-256-CBC", "SHA1", 770},
        {"-tls1_2", "AES128-SHA", "TLSv1.2", "AES-128-CBC", "SHA1", 771},
        {"-tls1_2", "AES128-SHA256", "TLSv1.2", "AES-128-CBC", "SHA256", 771},
        {"-tls1_2", "ECDHE-RSA-AES256-SHA384", "TLSv1.2", "AES-256-CBC", "SHA384", 771},
        {"-tls1_2", "AES128-GCM-SHA256", "TLSv1.2", "id-aes128-GCM", nullptr, 771},
        {"-tls1_2", "ECDHE-RSA-AES256-GCM-SHA384", "TLSv1.2", "id-aes256-GCM", nullptr, 771},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.suite + std::string(" ") + k.version);
        Tool tool;
        int fd = -1;
        zelkat_connhandle_t c = connect_rev_server(tool, k.proto, k.suite, &fd);
        ASSERT_NE(c, nullptr) << tool.seen;
        SSL* ssl = static_cast<sslconn_t*>(c)->ssl;
        ASSERT_STREQ(SSL_get_version(ssl), k.version);
        ASSERT_STREQ(SSL_CIPHER_get_name(SSL_get_current_cipher(ssl)), k.suite);
        // A full exchange before the partly read one moves the sequence numbers on in both
        // directions. A snapshot that restarted them would fail at the first record after the
        // hand-over.
        EXPECT_EQ(exchange(c, "first\n"), "tsrif\n");
        int w = 0, n = 0;
        ASSERT_EQ(zelkAtSecConnWriteEx(c, "live\n", 5, &w), 0);
        std::string got;
        char buf[64];
        while (got.size() < 2 && zelkAtSecConnReadEx(c, buf, 2 - int(got.size()), nullptr, &n) == 0)
            got.append(buf, size_t(n));
        ASSERT_EQ(got, "ev");

        zelkat_conn_info_t* info = nullptr;
        ASSERT_EQ(zelkAtSecConnGetConnInfo(c, CONNINFO_MODE_TLS, &info), 0);
        std::string text = serialize(info);
        // The match spans three elements, so it fixes their order as well: the version element
        // stands directly between Mode and Encryption.
        EXPECT_NE(text.find("<Mode>1</Mode>\n\t<ProtocolVersion>" + std::to_string(k.protocol) +
                            "</ProtocolVersion>\n\t<Encryption>1</Encryption>"),
                  std::string::npos)
            << text.substr(0, 200);
        EXPECT_NE(text.find(std::string("<cipher>") + k.cipher + "</cipher>"), std::string::npos);
        // AES-GCM authenticates its records itself, so the text says HMAC 0 and no digest is
        // looked for.
        if (k.algorithm) {
            EXPECT_NE(text.find("<HMAC>1</HMAC>"), std::string::npos);
            EXPECT_NE(text.find(std::string("<algorithm>") + k.algorithm + "</algorithm>"), std::string::npos);
        } else {
            EXPECT_NE(text.find("<HMAC>0</HMAC>"), std::string::npos);
        }
        EXPECT_NE(text.find("<ApplicationData>aWwK</ApplicationData>"), std::string::npos);
        zelkat_conn_info_t* copy = nullptr;
        ASSERT_EQ(zelkAtSecConnDeserializeConnInfo(text.c_str(), int(text.size()) + 1, nullptr, &copy), 0);
        EXPECT_EQ(copy->version, k.protocol);
        EXPECT_EQ(serialize(copy), text);
        conninfo_free(copy);
        conninfo_free(info);
        SSL_set_quiet_shutdown(ssl, 1);
        zelkAtSecConnCloseEx(&c, 1);

        // The peer writes line by line, so two lines make two records and its write state has to
        // move on from the first to the second. Three newlines are awaited: the leftover "il" and
        // the two reversed lines.
        PeerRun r = run_handover_peer(text, fd, "handed over\nand again\n", 3);
        EXPECT_EQ(r.exit_code, 0);
        EXPECT_EQ(r.out, "il\nrevo dednah\nniaga dna\n") << tool.seen;
        close(fd);
    }
}

// Suites whose records the library cannot protect itself, and a connection
// that renegotiated, are refused with the version status; the live
// connection goes on.
TEST_F(HandoverTest, WhatCannotBeHandedOverIsRefused)
{
    // The fourth case offers an AES-GCM suite that TLS 1.0 cannot use, so AES128-SHA is what gets
    // negotiated there. Its suite and that of the last case can be handed over in themselves; the
    // refusal comes from the renegotiation.
    struct Case {
        const char* proto;
        const char* suite;
        bool renegotiate;
    } cases[] = {
        {"-tls1_2", "ECDHE-RSA-CHACHA20-POLY1305", false},
        {"-tls1_2", "AES128-CCM", false},
        {"-tls1_2", "CAMELLIA128-SHA", false},
        {"-tls1", "AES128-GCM-SHA256:AES128-SHA", true},
        {"-tls1_2", "AES128-GCM-SHA256", true},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.suite + std::string(k.renegotiate ? " renegotiated" : ""));
        Tool tool;
        int fd = -1;
        zelkat_connhandle_t c = connect_rev_server(tool, k.proto, k.suite, &fd, k.renegotiate);
        ASSERT_NE(c, nullptr) << tool.seen;
        SSL* ssl = static_cast<sslconn_t*>(c)->ssl;
        EXPECT_EQ(exchange(c, "before\n"), "erofeb\n");
        if (k.renegotiate) {
            // SSL_renegotiate merely schedules the new handshake and SSL_do_handshake starts it.
            // The exchange that follows makes both sides read and write again, which shows that
            // the connection works before the snapshot is refused.
            ASSERT_EQ(SSL_renegotiate(ssl), 1);
            ASSERT_EQ(SSL_do_handshake(ssl), 1) << tool.seen;
            EXPECT_EQ(exchange(c, "renegotiated\n"), "detaitogener\n");
        }
        zelkat_conn_info_t* info = nullptr;
        EXPECT_EQ(zelkAtSecConnGetConnInfo(c, CONNINFO_MODE_TLS, &info), 0x720c);
        conninfo_free(info);
        EXPECT_EQ(exchange(c, "after\n"), "retfa\n") << "the snapshot leaves the live connection alone";
        // Quiet shutdown is not set here: no other process took over the stream, so a close
        // notification does no harm.
        zelkAtSecConnCloseEx(&c, 1);
        close(fd);
    }
}

TEST_F(HandoverTest, XmlPacketsOverAConnectionHandedOverOnBothSides)
{
    // TLS 1.0 with AES-CBC, and what two of our processes agree by default:
    // TLS 1.2 with AES-GCM.
    struct Case {
        int tls1_only;
        const char* version;
        const char* cipher;
    } cases[] = {{1, "TLSv1", "-CBC</cipher>"}, {0, "TLSv1.2", "-GCM</cipher>"}};
    for (const Case& k : cases) {
        SCOPED_TRACE(k.version);
        // The setting is written in both rounds, the 0 of the second undoing the 1 of the first,
        // because the client profile is shared by the whole test. Only the client is limited; the
        // server follows what the client offers.
        ASSERT_EQ(set_int(client, "SSL", "ClientTLS1Only", k.tls1_only), 0);
        xml_packets_both_sides(k.version, k.cipher);
    }
}

// Two records that talk to each other over a socket pair: AES-128-CBC with
// HMAC-SHA1, each one's write keys the other's read keys.
class RecordPair : public ::testing::Test {
protected:
    // Also called by hand from tests that need a fresh socket pair between cases. It leaves the
    // records alone, so the caller must have released them and reset both pointers to null.
    void SetUp() override
    {
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
        limit_waits(sv[0]);
        limit_waits(sv[1]);
    }
    // Tests that release the records themselves must set a and b to null afterwards, or they would
    // be released twice here.
    void TearDown() override
    {
        conninfo_free(a);
        conninfo_free(b);
        close(sv[0]);
        close(sv[1]);
    }
    // Makes two new records over the present sockets and overwrites a and b, so earlier records
    // must be released first. The two keys and the two IVs all differ (0 to 15, 100 to 115, 200 to
    // 215, 50 to 65), so a mix-up of the directions or of key and IV shows up as a failed read.
    void make(int mode)
    {
        ASSERT_EQ(conninfo_new(&a), 0);
        ASSERT_EQ(conninfo_new(&b), 0);
        unsigned char k1[16], k2[16], iv1[16], iv2[16];
        for (int i = 0; i < 16; ++i) {
            k1[i] = static_cast<unsigned char>(i);
            k2[i] = static_cast<unsigned char>(100 + i);
            iv1[i] = static_cast<unsigned char>(200 + i);
            iv2[i] = static_cast<unsigned char>(50 + i);
        }
        fill(a, mode, sv[0], k1, iv1, k2, iv2, 1);
        fill(b, mode, sv[1], k2, iv2, k1, iv1, 2);
    }
    // Builds one direction's state by hand, as a snapshot would. block_mask is the block size less
    // one, 16 - 1 = 15, and iv and oiv start out equal. The allocation names the record as its
    // second argument, and the tests release the record without releasing its contexts separately.
    static conninfo_cipher_t* cipher(zelkat_conn_info_t* info, int enc, const unsigned char* key,
                                     const unsigned char* iv)
    {
        auto* c = static_cast<conninfo_cipher_t*>(at_calloc(sizeof(conninfo_cipher_t), info));
        c->cipher = EVP_aes_128_cbc();
        c->block_mask = 15;
        c->encrypt = enc;
        c->key_len = 16;
        c->cipher_data_len = 16;
        memcpy(c->cipher_data, key, 16);
        memcpy(c->iv, iv, 16);
        memcpy(c->oiv, iv, 16);
        return c;
    }
    // Sets what a snapshot and SetSocket would otherwise provide. Side 1 writes with MAC secret
    // 0x11 and reads with 0x22, side 2 the other way round, 20 bytes each for SHA-1. The version
    // is not set, and the records then go out as TLS 1.0. The read and write functions must match
    // the mode, as they do the framing.
    static void fill(zelkat_conn_info_t* info, int mode, int fd, const unsigned char* rkey, const unsigned char* riv,
                     const unsigned char* wkey, const unsigned char* wiv, int side)
    {
        info->socket = fd;
        info->mode = mode;
        info->read_fn = mode == CONNINFO_MODE_XML ? XML_ENC_read : fast_ssl_read;
        info->write_fn = mode == CONNINFO_MODE_XML ? XML_ENC_write : fast_ssl_write;
        info->encrypt = 1;
        info->read_ctx = cipher(info, 0, rkey, riv);
        info->write_ctx = cipher(info, 1, wkey, wiv);
        info->mac = 1;
        info->read_md = info->write_md = EVP_sha1();
        memset(info->write_mac_secret, side == 1 ? 0x11 : 0x22, 20);
        memset(info->read_mac_secret, side == 1 ? 0x22 : 0x11, 20);
    }
    // Both records switched to another protocol version and cipher (AES-GCM
    // records carry no MAC; the salt and first nonce are fixed).
    void make_as(int mode, int version, const EVP_CIPHER* ciph, const EVP_MD* md)
    {
        // make sets the AES-128-CBC defaults and the loop replaces what differs. The key stays 16
        // bytes, so a cipher passed in must take a 128-bit key.
        make(mode);
        for (zelkat_conn_info_t* info : {a, b}) {
            info->version = version;
            for (conninfo_cipher_t* c : {info->read_ctx, info->write_ctx}) {
                c->cipher = ciph;
                // For CBC this gives 16 - 1 = 15. OpenSSL reports a block size of 1 for GCM, so
                // the mask becomes 0.
                c->block_mask = EVP_CIPHER_get_block_size(ciph) - 1;
                // Bytes 0 to 3 of the IV keep the salt and bytes 4 to 11 become the explicit
                // nonce. Starting at 0x01fe, the second record has 0x01ff and a third has to carry
                // into the next byte.
                if (EVP_CIPHER_get_mode(ciph) == EVP_CIPH_GCM_MODE)
                    memcpy(c->iv + 4, "\x00\x00\x00\x00\x00\x00\x01\xfe", 8);
            }
            info->mac = md != nullptr;
            info->read_md = info->write_md = md;
        }
    }
    std::string drain(int fd, size_t n)
    {
        // Reads exactly n bytes unless the stream ends, fails or times out, and then returns the
        // shorter string; hence the size checks after several calls. Asking for more than was sent
        // on a blocking socket costs the full receive timeout.
        std::string out(n, '\0');
        size_t got = 0;
        while (got < n) {
            ssize_t r = read(fd, &out[got], n - got);
            if (r <= 0)
                break;
            got += size_t(r);
        }
        out.resize(got);
        return out;
    }
    int write_raw(const std::string& bytes) { return int(write(sv[0], bytes.data(), bytes.size())); }

    // a works on sv[0] and b on sv[1], so what a writes arrives at sv[1]. Tests take it off there,
    // look at it or change it, and write it to sv[0] again, which puts it in front of b.
    int sv[2] = {-1, -1};
    zelkat_conn_info_t* a = nullptr;
    zelkat_conn_info_t* b = nullptr;
};

// The 631 bytes are 369 of XML, 66 of opening boundary (two dashes and 64 characters), 128 of
// protected data and 68 of closing boundary (two more dashes). The 128 are 100 of data, 20 of
// SHA-1 MAC and 8 of CBC padding.
TEST_F(RecordPair, XmlPacketLayoutOfAHundredByteWrite)
{
    make(CONNINFO_MODE_XML);
    std::string data(100, 'd');
    int w = 0;
    ASSERT_EQ(zelkAtSecConnWriteWithConnInfo(a, data.data(), 100, nullptr, &w), 0);
    EXPECT_EQ(w, 100);
    std::string wire = drain(sv[1], 631);
    ASSERT_EQ(wire.size(), 631u);
    const std::string xml = wire.substr(0, 369);
    // rfind with position 0 can match only at the very start, so this is a test for the prefix.
    // The Length element counts the XML part, 369 bytes, not the whole packet.
    EXPECT_EQ(xml.rfind("<?xml version='1.0' encoding='us-ascii' standalone='yes'?>\n<ATPacket>\n<Version>1.0</Version>\n"
                        "<Length>000369</Length>\n<Type>appdata</Type>\n<Chunked>0</Chunked>\n<EncryptedData>\n"
                        "<CipherReference URI='cid:atmimeuri' Content-Transfer-Encoding='binary' boundary='",
                        0),
              0u)
        << xml;
    const std::string tail = "' Length='000128'/>\n</EncryptedData>\n</ATPacket>";
    EXPECT_EQ(xml.substr(xml.size() - tail.size()), tail);
    const std::string boundary = xml.substr(xml.find("boundary='") + 10, 64);
    EXPECT_EQ(boundary.substr(0, 2), "==");
    EXPECT_EQ(boundary.substr(62), "==");
    EXPECT_EQ(boundary.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+ =", 0),
              std::string::npos);
    EXPECT_EQ(wire.substr(369, 66), "--" + boundary);
    // Offset 369 + 66 + 128 = 563 leaves the last 68 bytes, so this also shows that nothing
    // follows the closing boundary.
    EXPECT_EQ(wire.substr(369 + 66 + 128), "--" + boundary + "--");
    // The same bytes read by the other side give the data back.
    ASSERT_EQ(write(sv[1], wire.data(), wire.size()), 631);
    // (sv[1] writes towards a's socket; read them from there.)
    zelkat_conn_info_t* tmp = b;
    // The packet was sent back through sv[1] and so waits at sv[0]. b is moved there because its
    // read keys match a's write keys; the socket a record uses plays no part in the protection.
    b->socket = sv[0];
    std::string got(200, '\0');
    int r = 0;
    ASSERT_EQ(zelkAtSecConnReadWithConnInfo(tmp, &got[0], 200, nullptr, &r), 0);
    EXPECT_EQ(got.substr(0, size_t(r)), data);
}

// Two kinds of refusal are told apart. A packet that breaks the format gives 0x7207. Changing
// Chunked from 0 to 1 leaves a well-formed packet, but the XML is covered by the MAC, so that case
// gives 0x7203.
TEST_F(RecordPair, XmlPacketFaultsAreRefused)
{
    struct Case {
        const char* name;
        std::string from, to;
        int expect;
    } cases[] = {
        {"boundary of 63 characters", "boundary='==", "boundary='=", 0x7207},
        {"Chunked 2", "<Chunked>0</Chunked>", "<Chunked>2</Chunked>", 0x7207},
        {"one byte of the XML changed", "<Chunked>0</Chunked>", "<Chunked>1</Chunked>", 0x7203},
        {"protected length past the buffer", "Length='000032'", "Length='017000'", 0x7207},
        {"unknown element", "<Type>appdata</Type>", "<Typo>appdata</Typo>", 0x7207},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        make(CONNINFO_MODE_XML);
        int w = 0;
        ASSERT_EQ(zelkAtSecConnWriteWithConnInfo(a, "0123456789", 10, nullptr, &w), 0);
        // A 10-byte write has 10 + 20 MAC + 2 padding = 32 protected bytes between the XML and
        // boundaries of the usual size, 535 bytes together.
        std::string wire = drain(sv[1], 369 + 66 + 32 + 68);
        size_t at = wire.find(k.from);
        ASSERT_NE(at, std::string::npos);
        wire.replace(at, k.from.size(), k.to);
        ASSERT_EQ(write(sv[0], wire.data(), wire.size()), ssize_t(wire.size()));
        char buf[64];
        int r = 0;
        EXPECT_EQ(zelkAtSecConnReadWithConnInfo(b, buf, sizeof buf, nullptr, &r), k.expect);
        EXPECT_EQ(r, 0);
        // A refused packet may leave bytes on the socket and the two records no longer agree on
        // their state, so the next case starts with new records and a new socket pair.
        conninfo_free(a);
        conninfo_free(b);
        a = b = nullptr;
        close(sv[0]);
        close(sv[1]);
        SetUp();
    }
}

// A non-blocking reader has to keep its place in the packet between calls. The 535 bytes go out in
// 77 pieces of up to 7, and the read is repeated after each piece, so up to 76 calls give 0x7003
// before the data comes out in one go.
TEST_F(RecordPair, XmlPacketArrivingAFewBytesAtATime)
{
    make(CONNINFO_MODE_XML);
    int w = 0;
    ASSERT_EQ(zelkAtSecConnWriteWithConnInfo(a, "slowly", 6, nullptr, &w), 0);
    std::string wire = drain(sv[1], 369 + 66 + 32 + 68);
    set_nonblocking(sv[1]);
    char buf[16];
    int r = 0, rc = 0, retries = 0;
    for (size_t off = 0; off < wire.size(); off += 7) {
        ASSERT_EQ(write(sv[0], wire.data() + off, std::min<size_t>(7, wire.size() - off)),
                  ssize_t(std::min<size_t>(7, wire.size() - off)));
        rc = zelkAtSecConnReadWithConnInfo(b, buf, sizeof buf, nullptr, &r);
        if (rc == 0x7003)
            ++retries;
        else
            break;
    }
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(std::string(buf, size_t(r)), "slowly");
    EXPECT_GT(retries, 50);
}

// The resident set of the process, in bytes.
long resident_bytes()
{
    long pages = 0, resident = 0;
    FILE* f = fopen("/proc/self/statm", "r");
    if (!f)
        return -1;
    // The second field of statm is the resident size in pages, so the result is multiplied by the
    // page size. A file that cannot be opened or parsed gives -1.
    if (fscanf(f, "%ld %ld", &pages, &resident) != 2)
        resident = -1;
    fclose(f);
    return resident < 0 ? -1 : resident * sysconf(_SC_PAGESIZE);
}

// A record released with zelkAtFree while a packet is half read takes its
// XML parser with it: the resident set stays flat over 5,000 such records
// (a parser left behind costs several kilobytes each), and the sanitizer
// build's leak check finds nothing at exit.
TEST_F(RecordPair, RecordFreedInTheMiddleOfAPacketTakesItsParserAlong)
{
    make(CONNINFO_MODE_XML);
    int w = 0;
    ASSERT_EQ(zelkAtSecConnWriteWithConnInfo(a, "0123456789", 10, nullptr, &w), 0);
    // 100 bytes end well inside the 369 bytes of XML, so a record that reads them has its parser
    // open and waits for more.
    const std::string head = drain(sv[1], 369 + 66 + 32 + 68).substr(0, 100);
    set_nonblocking(sv[1]);
    // The key values do not matter: the packet never gets as far as its protected bytes.
    const unsigned char key[16] = {1}, iv[16] = {2};
    auto half_read = [&] {
        zelkat_conn_info_t* r = nullptr;
        if (conninfo_new(&r) != 0)
            return false;
        fill(r, CONNINFO_MODE_XML, sv[1], key, iv, key, iv, 2);
        char buf[64];
        int got = 0;
        // The read must take the whole head off the socket and then ask for more, because the next
        // round's record starts on the same socket and expects the beginning of a packet.
        // read_packet_state 1 confirms that it stopped within the packet.
        bool ok = write_raw(head) == int(head.size()) &&
                  zelkAtSecConnReadWithConnInfo(r, buf, sizeof buf, nullptr, &got) == 0x7003 &&
                  r->read_packet_state == 1;
        at_free(r);   // what zelkAtFree does with a record
        return ok;
    };
    // These first rounds let the allocator grow to its working size, so that this growth is not
    // counted in the measurement.
    for (int i = 0; i < 200; ++i)
        ASSERT_TRUE(half_read()) << i;
    const long before = resident_bytes();
    ASSERT_GT(before, 0);
    for (int i = 0; i < 5000; ++i)
        ASSERT_TRUE(half_read()) << i;
    const long grown = resident_bytes() - before;
#if defined(__SANITIZE_ADDRESS__)
    (void)grown;   // freed memory waits in quarantine; the leak check at exit decides
#else
    // 8 MiB over 5,000 records is about 1,677 bytes each: room for noise, but less than a parser
    // of several kilobytes left behind in each round.
    EXPECT_LT(grown, 8L << 20) << "bytes kept over 5,000 records";
#endif
}

// The limit lies at 16384 bytes: that size goes out as one packet with Chunked 0, while 16385
// makes a first packet with Chunked 1 and a second one for the last byte. The differing final
// letter makes a lost last byte visible.
TEST_F(RecordPair, ChunkingAtTheApplicationBufferSize)
{
    for (int size : {16384, 16385}) {
        SCOPED_TRACE(size);
        make(CONNINFO_MODE_XML);
        std::string data(size_t(size), 'q');
        data.back() = 'e';
        // The write runs in a thread of its own, since a blocking write of this size may wait
        // until the other end has been read.
        std::thread writer([&] {
            int w = 0;
            EXPECT_EQ(zelkAtSecConnWriteWithConnInfo(a, data.data(), size, nullptr, &w), 0);
        });
        // The first packet's XML tells whether another one follows.
        std::string xml = drain(sv[1], 369);
        EXPECT_NE(xml.find(size > 16384 ? "<Chunked>1</Chunked>" : "<Chunked>0</Chunked>"), std::string::npos);
        std::string rest;
        char buf[65536];
        set_nonblocking(sv[1]);
        // The number of further bytes is not worked out beforehand; the loop collects for about a
        // second of empty polls and takes what has arrived by then.
        for (int i = 0; i < 500; ++i) {
            ssize_t n = read(sv[1], buf, sizeof buf);
            if (n > 0)
                rest.append(buf, size_t(n));
            else
                usleep(2000);
        }
        writer.join();
        // Counting starts at 1 because the first packet's XML was already taken into `xml` and
        // does not occur in `rest`.
        size_t packets = 1;
        for (size_t at = rest.find("<ATPacket>"); at != std::string::npos; at = rest.find("<ATPacket>", at + 1))
            ++packets;
        EXPECT_EQ(packets, size > 16384 ? 2u : 1u);
        // Replayed to the reader, one application read returns all of it.
        std::string all = xml + rest;
        std::thread feeder([&] { EXPECT_EQ(write(sv[0], all.data(), all.size()), ssize_t(all.size())); });
        // The reader needs a blocking socket again, or it would return 0x7003 whenever it got
        // ahead of the feeder.
        fcntl(sv[1], F_SETFL, fcntl(sv[1], F_GETFL) & ~O_NONBLOCK);
        std::string got(20000, '\0');
        int r = 0;
        EXPECT_EQ(zelkAtSecConnReadWithConnInfo(b, &got[0], int(got.size()), nullptr, &r), 0);
        feeder.join();
        EXPECT_EQ(r, size);
        EXPECT_TRUE(got.substr(0, size_t(r)) == data);
        conninfo_free(a);
        conninfo_free(b);
        a = b = nullptr;
        close(sv[0]);
        close(sv[1]);
        SetUp();
    }
}

// Covers the plain TLS framing. The second record holds 300 + 20 MAC + 16 padding = 336 bytes,
// since CBC padding is at least one byte and 320 is already a multiple of 16. Both records are
// sent in one go, so the first read must stop at the record boundary.
TEST_F(RecordPair, TlsRecordOfTenBytesAndPartialReads)
{
    make(CONNINFO_MODE_TLS);
    int w = 0;
    ASSERT_EQ(zelkAtSecConnWriteWithConnInfo(a, "0123456789", 10, nullptr, &w), 0);
    std::string rec = drain(sv[1], 37);
    ASSERT_EQ(rec.size(), 37u);
    EXPECT_EQ(rec.substr(0, 5), std::string("\x17\x03\x01\x00\x20", 5)) << "10 + 20 MAC + 2 padding = 32";
    // The sender's sequence number moved on by one.
    EXPECT_EQ(a->write_seq[7], 1);
    std::string data(300, 'p');
    ASSERT_EQ(zelkAtSecConnWriteWithConnInfo(a, data.data(), 300, nullptr, &w), 0);
    std::string second = drain(sv[1], 5 + 336);
    ASSERT_EQ(write(sv[0], (rec + second).data(), rec.size() + second.size()), ssize_t(rec.size() + second.size()));
    char buf[100];
    int r = 0;
    ASSERT_EQ(zelkAtSecConnReadWithConnInfo(b, buf, sizeof buf, nullptr, &r), 0);
    EXPECT_EQ(std::string(buf, size_t(r)), "0123456789");
    // A buffer smaller than the record gets its first 100 bytes; the other 200 stay decrypted in
    // the record for the next two reads, after which read_buffer_len is 0.
    ASSERT_EQ(zelkAtSecConnReadWithConnInfo(b, buf, sizeof buf, nullptr, &r), 0);
    EXPECT_EQ(r, 100);
    b->socket = 9999;   // the rest comes from the buffer, not the socket
    ASSERT_EQ(zelkAtSecConnReadWithConnInfo(b, buf, sizeof buf, nullptr, &r), 0);
    EXPECT_EQ(r, 100);
    ASSERT_EQ(zelkAtSecConnReadWithConnInfo(b, buf, sizeof buf, nullptr, &r), 0);
    EXPECT_EQ(r, 100);
    EXPECT_EQ(b->read_buffer_len, 0);
}

// Byte 20 lies in the encrypted part, which starts at byte 5, so the header stays valid and the
// record fails its check with 0x7203. The alert that follows is refused with 0x7207 instead: its
// type is 0x15, not the 0x17 of application data.
TEST_F(RecordPair, TlsRecordWithAChangedByteFailsItsCheck)
{
    make(CONNINFO_MODE_TLS);
    int w = 0;
    ASSERT_EQ(zelkAtSecConnWriteWithConnInfo(a, "0123456789", 10, nullptr, &w), 0);
    std::string rec = drain(sv[1], 37);
    rec[20] ^= 1;
    ASSERT_EQ(write(sv[0], rec.data(), rec.size()), 37);
    char buf[16];
    int r = 0;
    EXPECT_EQ(zelkAtSecConnReadWithConnInfo(b, buf, sizeof buf, nullptr, &r), 0x7203);
    std::string alert("\x15\x03\x01\x00\x02\x02\x28", 7);
    ASSERT_EQ(write(sv[0], alert.data(), alert.size()), 7);
    EXPECT_EQ(zelkAtSecConnReadWithConnInfo(b, buf, sizeof buf, nullptr, &r), 0x7207) << "an alert is no data";
}

TEST_F(RecordPair, ConnectionInformationTextRules)
{
    make(CONNINFO_MODE_TLS);
    // Sets the state that a partial read would leave: six decrypted bytes waiting at offset 5 of
    // the read buffer.
    memcpy(a->read_buffer + 5, "unread", 6);
    a->read_offset = 5;
    a->read_buffer_len = 6;
    std::string text = serialize(a);
    EXPECT_NE(text.find("<offset>000005</offset>"), std::string::npos);
    EXPECT_NE(text.find("<ApplicationData>dW5yZWFk</ApplicationData>"), std::string::npos);
    zelkat_conn_info_t* back = nullptr;
    ASSERT_EQ(zelkAtSecConnDeserializeConnInfo(text.c_str(), int(text.size()) + 1, nullptr, &back), 0);
    EXPECT_EQ(serialize(back), text);
    char buf[16];
    int r = 0;
    // No socket was set on the copy, so these bytes can come only from the buffer that the text
    // restored.
    ASSERT_EQ(zelkAtSecConnReadWithConnInfo(back, buf, sizeof buf, nullptr, &r), 0);
    EXPECT_EQ(std::string(buf, size_t(r)), "unread");
    conninfo_free(back);

    // Each text differs from the valid one in one respect, and each is refused with the same
    // status, 0x7209. For the offset case the six bytes would end at 16380 + 6 = 16386; the short
    // IV decodes to 3 bytes where 16 are needed.
    struct Case {
        const char* name;
        std::string text;
    } bad[] = {
        {"text ends early", text.substr(0, text.size() - 5)},
        {"mode 2", std::regex_replace(text, std::regex("<Mode>1</Mode>"), "<Mode>2</Mode>")},
        {"unknown cipher", std::regex_replace(text, std::regex("AES-128-CBC"), "AES-999-CBC")},
        {"short iv", std::regex_replace(text, std::regex("<iv>[^<]*</iv>"), "<iv>AAAA</iv>")},
        {"data past the read buffer", std::regex_replace(text, std::regex("<offset>000005</offset>"),
                                                         "<offset>016380</offset>")},
        {"unknown element", std::regex_replace(text, std::regex("<rsn>"), "<rsx>")},
    };
    for (const Case& k : bad) {
        SCOPED_TRACE(k.name);
        zelkat_conn_info_t* out = nullptr;
        EXPECT_EQ(zelkAtSecConnDeserializeConnInfo(k.text.c_str(), int(k.text.size()) + 1, nullptr, &out), 0x7209);
        conninfo_free(out);
    }
    // A non-zero bytes_sent marks a record that is partly on the wire. Another process could not
    // finish it from the text, so serialising is refused with 0x720d until the count is back at 0.
    a->bytes_sent = 1;
    char* xml = nullptr;
    int len = 0;
    EXPECT_EQ(zelkAtSecConnSerializeConnInfo(a, nullptr, &xml, &len), 0x720d);
    a->bytes_sent = 0;
    EXPECT_EQ(zelkAtSecConnInfoSetSocket(a, -1), 0x7208);
    EXPECT_EQ(zelkAtSecConnInfoSetSocket(nullptr, 3), 0x6002);
}

// The rules for a caller on a non-blocking socket: after 0x7003 repeat the call with the same
// pointer and length, expect 0 as the written count until the end, and take no snapshot in
// between.
TEST_F(RecordPair, WriteThatWouldBlockIsFinishedByTheSameCallAgain)
{
    make(CONNINFO_MODE_TLS);
    int small = 4096;
    setsockopt(sv[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    setsockopt(sv[1], SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    set_nonblocking(sv[0]);
    // The letters repeat every 26 bytes. 16384 leaves a remainder of 4 when divided by 26, so a
    // full record that was lost or sent twice would shift the pattern and show in the comparison.
    std::string data(100000, 'w');
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = char('a' + i % 26);
    int w = 0;
    ASSERT_EQ(zelkAtSecConnWriteWithConnInfo(a, data.data(), int(data.size()), nullptr, &w), 0x7003);
    EXPECT_EQ(w, 0);
    // Half way through a record the information cannot be handed on.
    char* xml = nullptr;
    int len = 0;
    EXPECT_EQ(zelkAtSecConnSerializeConnInfo(a, nullptr, &xml, &len), 0x720d);
    // Another buffer is refused while this write is under way.
    std::string other = data;
    // The copy has the same contents and length, so it is the address that is compared. Records
    // already sent came from the first buffer, which has to stay in place until the write is
    // complete.
    EXPECT_EQ(zelkAtSecConnWriteWithConnInfo(a, other.data(), int(other.size()), nullptr, &w), 0x6002);
    std::string got;
    // The reader empties the socket so that the repeated writes can proceed. `got` belongs to this
    // thread until the join, and the main thread looks at it only afterwards.
    std::thread reader([&] {
        std::string buf(32768, '\0');
        while (got.size() < data.size()) {
            int r = 0;
            if (zelkAtSecConnReadWithConnInfo(b, &buf[0], int(buf.size()), nullptr, &r) != 0)
                break;
            got.append(buf.data(), size_t(r));
        }
    });
    int rc = 0x7003, calls = 0;
    while (rc == 0x7003 && calls < 100000) {
        ++calls;
        rc = zelkAtSecConnWriteWithConnInfo(a, data.data(), int(data.size()), nullptr, &w);
        if (rc == 0x7003)
            usleep(100);
    }
    EXPECT_EQ(rc, 0);
    // The last call reports the whole 100,000 bytes, not just the part that it sent itself.
    EXPECT_EQ(w, int(data.size()));
    reader.join();
    EXPECT_TRUE(got == data) << got.size();
    EXPECT_EQ(zelkAtSecConnSerializeConnInfo(a, nullptr, &xml, &len), 0) << "between records it can";
    at_free(xml);
}

std::string b64(const unsigned char* p, int n)
{
    // EVP_EncodeBlock writes four characters for each three bytes begun, plus a NUL: 16 bytes give
    // 24 characters, so 25 are reserved. Resizing to the returned length drops the NUL.
    std::string out(size_t(4 * ((n + 2) / 3) + 1), '\0');
    out.resize(size_t(EVP_EncodeBlock(reinterpret_cast<unsigned char*>(&out[0]), p, n)));
    return out;
}

// A TLS 1.0 connection information is written in the fixed layout, with no
// trace of the protocol version; later versions add one element after Mode.
TEST_F(RecordPair, TlsOneTextIsTheFixedLayoutAndLaterVersionsAddTheirElement)
{
    make(CONNINFO_MODE_TLS);
    unsigned char zeros[32] = {0};
    // The expected text of one cipher context that has not been used yet, so its two 32-byte
    // buffers are zero and its counters 0. The tabs and the order of the elements are part of the
    // format and are compared exactly.
    auto ctx = [&](const conninfo_cipher_t* c) {
        return "\n\t\t\t<cipher>AES-128-CBC</cipher>\n\t\t\t<block_mask>15</block_mask>\n\t\t\t<buf_len>0</buf_len>"
               "\n\t\t\t<buf>" +
               b64(zeros, 32) + "</buf>\n\t\t\t<encrypt>" + std::to_string(c->encrypt) + "</encrypt>\n\t\t\t<final>" +
               b64(zeros, 32) + "</final>\n\t\t\t<final_used>0</final_used>\n\t\t\t<flags>0</flags>\n\t\t\t<iv>" +
               b64(c->iv, 16) + "</iv>\n\t\t\t<key_len>16</key_len>\n\t\t\t<num>0</num>\n\t\t\t<oiv>" + b64(c->oiv, 16) +
               "</oiv>\n\t\t\t<cipher_data>" + b64(c->cipher_data, 16) + "</cipher_data>\n";
    };
    // The MAC secrets are written as their full 64-byte arrays, although SHA-1 uses 20 bytes here.
    // The two sequence numbers are eight zero bytes each, in base64.
    const std::string tls10 =
        "<ConnectionInfo>\n\t<Mode>1</Mode>\n\t<Encryption>1</Encryption>\n\t<HMAC>1</HMAC>\n\t<EncryptContext>"
        "\n\t\t<rd_ctx>" +
        ctx(a->read_ctx) + "\t\t</rd_ctx>\n\t\t<wr_ctx>" + ctx(a->write_ctx) +
        "\t\t</wr_ctx>\n\t</EncryptContext>\n\t<HMACContext>\n\t\t<algorithm>SHA1</algorithm>\n\t\t<wk>" +
        b64(a->write_mac_secret, 64) + "</wk>\n\t\t<rk>" + b64(a->read_mac_secret, 64) +
        "</rk>\n\t</HMACContext>\n\t<rsn>AAAAAAAAAAA=</rsn>\n\t<wsn>AAAAAAAAAAA=</wsn>\n\t<offset>000000</offset>\n\t"
        "<ApplicationData></ApplicationData>\n</ConnectionInfo>";
    EXPECT_EQ(serialize(a), tls10);

    const std::string mode = "<Mode>1</Mode>";
    for (int version : {0x0302, 0x0303}) {
        SCOPED_TRACE(version);
        a->version = version;
        std::string want = tls10;
        want.insert(want.find(mode) + mode.size(),
                    "\n\t<ProtocolVersion>" + std::to_string(version) + "</ProtocolVersion>");
        std::string text = serialize(a);
        EXPECT_EQ(text, want);
        zelkat_conn_info_t* back = nullptr;
        ASSERT_EQ(zelkAtSecConnDeserializeConnInfo(text.c_str(), int(text.size()) + 1, nullptr, &back), 0);
        EXPECT_EQ(back->version, version);
        EXPECT_EQ(serialize(back), text);
        conninfo_free(back);
    }
    zelkat_conn_info_t* back = nullptr;
    ASSERT_EQ(zelkAtSecConnDeserializeConnInfo(tls10.c_str(), int(tls10.size()) + 1, nullptr, &back), 0);
    EXPECT_EQ(back->version, 0x0301) << "no element means TLS 1.0";
    conninfo_free(back);

    // make_as creates new records and overwrites both pointers, so the present ones are released
    // first.
    conninfo_free(a);
    conninfo_free(b);
    make_as(CONNINFO_MODE_TLS, 0x0303, EVP_aes_128_gcm(), nullptr);
    const std::string gcm = serialize(a);
    EXPECT_NE(gcm.find("<cipher>id-aes128-GCM</cipher>\n\t\t\t<block_mask>0</block_mask>"), std::string::npos);
    EXPECT_NE(gcm.find("<HMAC>0</HMAC>"), std::string::npos);
    EXPECT_NE(gcm.find("<HMACContext>\t</HMACContext>"), std::string::npos);
    ASSERT_EQ(zelkAtSecConnDeserializeConnInfo(gcm.c_str(), int(gcm.size()) + 1, nullptr, &back), 0);
    EXPECT_EQ(serialize(back), gcm);
    conninfo_free(back);

    // 772 is 0x0304 and 768 is 0x0300, just outside the accepted range of 769 to 771. The other
    // cases are contradictions: AES-GCM needs TLS 1.2, a text without the element means TLS 1.0,
    // and AES-GCM goes with HMAC 0.
    struct Case {
        const char* name;
        std::string text;
    } bad[] = {
        {"version after TLS 1.2", std::regex_replace(gcm, std::regex(">771<"), ">772<")},
        {"version before TLS 1.0", std::regex_replace(gcm, std::regex(">771<"), ">768<")},
        {"AES-GCM in TLS 1.1", std::regex_replace(gcm, std::regex(">771<"), ">770<")},
        {"AES-GCM without a version", std::regex_replace(gcm, std::regex("\n\t<ProtocolVersion>771</ProtocolVersion>"), "")},
        {"AES-GCM with a MAC", std::regex_replace(std::regex_replace(gcm, std::regex("<HMAC>0</HMAC>"), "<HMAC>1</HMAC>"),
                                                   std::regex("<HMACContext>\t"),
                                                   "<HMACContext><algorithm>SHA1</algorithm>\t")},
    };
    for (const Case& k : bad) {
        SCOPED_TRACE(k.name);
        // Guards the case itself: a pattern that matched nothing would leave the valid text in
        // place.
        ASSERT_NE(k.text, gcm);
        zelkat_conn_info_t* out = nullptr;
        EXPECT_EQ(zelkAtSecConnDeserializeConnInfo(k.text.c_str(), int(k.text.size()) + 1, nullptr, &out), 0x7209);
        conninfo_free(out);
    }
}

// Records of every version and suite: the header carries the version, TLS
// 1.1 and later send a fresh IV per record, AES-GCM an explicit nonce that
// moves on by one; the other side reads them and refuses changed ones.
TEST_F(RecordPair, RecordsOfEachVersionAndSuite)
{
    // How the last column comes about: SHA-1 gives 10 + 20 + 2 padding = 32; SHA-256 gives 10 + 32
    // + 6 = 48; SHA-384 gives 10 + 48 + 6 = 64. From TLS 1.1 on, 16 bytes of IV come before that.
    // AES-GCM has an 8-byte nonce, the 10 bytes of data and a 16-byte tag.
    struct Case {
        const char* name;
        int version;
        const EVP_CIPHER* cipher;
        const EVP_MD* md;
        int ten_bytes;   // protected length of a 10-byte write
    } cases[] = {
        {"TLS 1.0 AES-CBC SHA-1", 0x0301, EVP_aes_128_cbc(), EVP_sha1(), 32},
        {"TLS 1.1 AES-CBC SHA-1", 0x0302, EVP_aes_128_cbc(), EVP_sha1(), 16 + 32},
        {"TLS 1.2 AES-CBC SHA-256", 0x0303, EVP_aes_128_cbc(), EVP_sha256(), 16 + 48},
        {"TLS 1.2 AES-CBC SHA-384", 0x0303, EVP_aes_128_cbc(), EVP_sha384(), 16 + 64},
        {"TLS 1.2 AES-GCM", 0x0303, EVP_aes_128_gcm(), nullptr, 8 + 10 + 16},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        make_as(CONNINFO_MODE_TLS, k.version, k.cipher, k.md);
        const bool gcm = k.md == nullptr;
        int w = 0;
        ASSERT_EQ(zelkAtSecConnWriteWithConnInfo(a, "0123456789", 10, nullptr, &w), 0);
        std::string one = drain(sv[1], size_t(5 + k.ten_bytes));
        ASSERT_EQ(one.size(), size_t(5 + k.ten_bytes));
        const unsigned char hdr[5] = {23, 3, static_cast<unsigned char>(k.version & 0xff), 0,
                                      static_cast<unsigned char>(k.ten_bytes)};
        EXPECT_EQ(one.substr(0, 5), std::string(reinterpret_cast<const char*>(hdr), 5));
        ASSERT_EQ(zelkAtSecConnWriteWithConnInfo(a, "abcdefghij", 10, nullptr, &w), 0);
        std::string two = drain(sv[1], size_t(5 + k.ten_bytes));
        if (gcm) {
            EXPECT_EQ(one.substr(5, 8), std::string("\x00\x00\x00\x00\x00\x00\x01\xfe", 8));
            EXPECT_EQ(two.substr(5, 8), std::string("\x00\x00\x00\x00\x00\x00\x01\xff", 8));
        } else if (k.version > 0x0301) {
            EXPECT_NE(one.substr(5, 16), two.substr(5, 16)) << "each record has its own IV";
        }
        ASSERT_EQ(write(sv[0], (one + two).data(), one.size() + two.size()), ssize_t(one.size() + two.size()));
        char buf[32];
        int r = 0;
        ASSERT_EQ(zelkAtSecConnReadWithConnInfo(b, buf, sizeof buf, nullptr, &r), 0);
        EXPECT_EQ(std::string(buf, size_t(r)), "0123456789");
        ASSERT_EQ(zelkAtSecConnReadWithConnInfo(b, buf, sizeof buf, nullptr, &r), 0);
        EXPECT_EQ(std::string(buf, size_t(r)), "abcdefghij");

        // A changed byte, a record under another sequence number and a
        // header of another version are refused.
        ASSERT_EQ(zelkAtSecConnWriteWithConnInfo(a, "0123456789", 10, nullptr, &w), 0);
        std::string bad = drain(sv[1], size_t(5 + k.ten_bytes));
        // The third byte from the end lies in the last CBC block or in the AES-GCM tag, so the
        // header and the length stay valid and only the check can fail.
        bad[bad.size() - 3] ^= 1;
        ASSERT_EQ(write(sv[0], bad.data(), bad.size()), ssize_t(bad.size()));
        EXPECT_EQ(zelkAtSecConnReadWithConnInfo(b, buf, sizeof buf, nullptr, &r), 0x7203);
        ASSERT_EQ(zelkAtSecConnWriteWithConnInfo(a, "0123456789", 10, nullptr, &w), 0);
        // This record is intact, but it is the writer's fourth, number 3, while the reader still
        // expects number 2, which it refused. The sequence number enters the check without being
        // sent, so the two sides cannot come together again.
        std::string late = drain(sv[1], size_t(5 + k.ten_bytes));
        ASSERT_EQ(write(sv[0], late.data(), late.size()), ssize_t(late.size()));
        EXPECT_EQ(zelkAtSecConnReadWithConnInfo(b, buf, sizeof buf, nullptr, &r), 0x7203)
            << "the reader's sequence number stayed behind";
        std::string other = late;
        // Picks a minor version that differs from the case's own: 2 for TLS 1.0, otherwise 1. The
        // header alone settles it, hence 0x7207 rather than the failed check's 0x7203.
        other[2] = k.version == 0x0301 ? 2 : 1;
        ASSERT_EQ(write(sv[0], other.data(), other.size()), ssize_t(other.size()));
        EXPECT_EQ(zelkAtSecConnReadWithConnInfo(b, buf, sizeof buf, nullptr, &r), 0x7207);
        TearDown();   // the refused record's body is still on the socket
        a = b = nullptr;
        SetUp();
    }
}

// XML packets over the newer records: the XML is authenticated with the
// data (as AES-GCM additional data, or in the MAC).
TEST_F(RecordPair, XmlPacketsOverNewerRecords)
{
    // The lengths for 100 bytes: with SHA-256, 16 of IV + 100 + 32 of MAC + 12 of padding = 160;
    // with AES-GCM, 8 of nonce + 100 + 16 of tag = 124.
    struct Case {
        const char* name;
        int version;
        const EVP_CIPHER* cipher;
        const EVP_MD* md;
        const char* length;   // of the protected bytes of a 100-byte write
    } cases[] = {
        {"TLS 1.2 AES-CBC SHA-256", 0x0303, EVP_aes_128_cbc(), EVP_sha256(), "000160"},
        {"TLS 1.2 AES-GCM", 0x0303, EVP_aes_128_gcm(), nullptr, "000124"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        // The same packet is sent once as written and once with its Chunked flag changed. The flag
        // stands in clear text and the length stays the same, so only the authentication of the
        // XML can notice it.
        for (bool tamper : {false, true}) {
            make_as(CONNINFO_MODE_XML, k.version, k.cipher, k.md);
            std::string data(100, 'g');
            int w = 0;
            ASSERT_EQ(zelkAtSecConnWriteWithConnInfo(a, data.data(), 100, nullptr, &w), 0);
            const size_t total = size_t(369 + 66 + atoi(k.length) + 68);
            std::string wire = drain(sv[1], total);
            ASSERT_EQ(wire.size(), total);
            EXPECT_NE(wire.find(std::string("Length='") + k.length + "'"), std::string::npos);
            if (tamper)
                wire.replace(wire.find("<Chunked>0"), 10, "<Chunked>1");
            ASSERT_EQ(write(sv[1], wire.data(), wire.size()), ssize_t(wire.size()));
            b->socket = sv[0];
            std::string got(200, '\0');
            int r = 0;
            if (tamper) {
                EXPECT_EQ(zelkAtSecConnReadWithConnInfo(b, &got[0], 200, nullptr, &r), 0x7203);
            } else {
                ASSERT_EQ(zelkAtSecConnReadWithConnInfo(b, &got[0], 200, nullptr, &r), 0);
                EXPECT_EQ(got.substr(0, size_t(r)), data);
            }
            // The socket pair is kept for the next round, unlike the records. A read therefore has
            // to take its whole packet off the socket, the refused one included, or the rest would
            // stand in front of the next packet.
            b->socket = sv[1];
            conninfo_free(a);
            conninfo_free(b);
            a = b = nullptr;
        }
    }
}

// The tap follows records however the bytes arrive: the sequence number
// and the leading bytes (the AES-GCM explicit nonce) of the last protected
// record, and a second ChangeCipherSpec as a renegotiation.
TEST(RecordTap, FollowsProtectedRecordsAndSeesARenegotiation)
{
    // Builds a TLS 1.2 record: the type, version 3.3 and the length as two bytes, high byte first.
    // A body of 60 bytes gives the length bytes 0 and 60.
    auto record = [](int type, const std::string& body) {
        std::string r = {char(type), 3, 3, char(body.size() >> 8), char(body.size() & 0xff)};
        return r + body;
    };
    const std::string nonce1("\x01\x02\x03\x04\x05\x06\x07\x08", 8), nonce2("\x09\x0a\x0b\x0c\x0d\x0e\x0f\x10", 8);
    // The types are 22 for handshake, 20 for ChangeCipherSpec and 23 for application data. What
    // comes before the ChangeCipherSpec is unprotected and does not count, so the three records
    // after it bring seq to 3. The empty record counts too, though it has no leading bytes to
    // offer.
    const std::string stream = record(22, std::string(60, 'h')) + record(20, "\x01") +
                               record(22, nonce1 + std::string(32, 'f')) + record(23, "") +
                               record(23, nonce2 + std::string(3, 'd'));
    // Pieces of 1 and 7 bytes split headers and nonces across calls, so the tap must keep its
    // place in `d` from one call to the next; the last size hands over the whole stream at once.
    for (size_t piece : {size_t(1), size_t(7), stream.size()}) {
        SCOPED_TRACE(piece);
        ssltap_dir_t d{};
        int broken = 0;
        for (size_t at = 0; at < stream.size(); at += piece)
            ssltap_follow(&d, reinterpret_cast<const unsigned char*>(stream.data()) + at,
                          int(std::min(piece, stream.size() - at)), &broken);
        EXPECT_EQ(broken, 0);
        EXPECT_EQ(d.seq, 3u) << "Finished, the empty record and the data";
        ASSERT_EQ(d.last_lead_set, 1);
        EXPECT_EQ(std::string(reinterpret_cast<char*>(d.last_lead), 8), nonce2);
        EXPECT_EQ(d.renegotiated, 0);
        // The handshake record still counts under the old keys, but the second ChangeCipherSpec
        // starts new ones: seq returns to 0 and the renegotiation is marked. The refusal test for
        // renegotiated connections above expects such connections not to be handed over.
        const std::string again = record(22, std::string(40, 'h')) + record(20, "\x01");
        ssltap_follow(&d, reinterpret_cast<const unsigned char*>(again.data()), int(again.size()), &broken);
        EXPECT_EQ(d.renegotiated, 1);
        EXPECT_EQ(d.seq, 0u);
    }
}

} // namespace
