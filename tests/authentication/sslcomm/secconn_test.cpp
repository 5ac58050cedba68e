// The exported secure-connection functions between two processes of ours
// and against OpenSSL's own s_server and s_client, for every security
// service, blocking and non-blocking, with the verification outcomes.
#include <errno.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

#include "ChildProcess.h"
#include "DripRelay.h"
#include "at_log.h"
#include "SslTestEnv.h"

extern "C" {
// C linkage carries no parameter types, so a declaration here that drifts from the library's
// definition would still link and only go wrong at run time. Keep the argument lists in step with
// it.
int zelkAtSecConnConnect(int, zelkat_credential_t, zelkat_secservice_t, zelkat_connhandle_t*, zelkat_credential_t*);
int zelkAtSecConnConnectEx(zelkat_handle_t, int, zelkat_credential_t, zelkat_secservice_t, const char*, unsigned,
                           zelkat_connhandle_t*, zelkat_credential_t*);
int zelkAtSecConnAccept(int, zelkat_credential_t, zelkat_secservice_t, zelkat_connhandle_t*, zelkat_credential_t*);
int zelkAtSecConnAcceptEx(zelkat_handle_t, int, zelkat_credential_t, zelkat_secservice_t, unsigned,
                          zelkat_connhandle_t*, zelkat_credential_t*);
int zelkAtSecConnConnectWithCommExtn(zelkat_handle_t, int, zelkat_credential_t, zelkat_secservice_t, const char*,
                                     zelkat_comm_extn_t*, int, unsigned, zelkat_connhandle_t*, zelkat_credential_t*);
int zelkAtSecConnAcceptWithCommExtn(zelkat_handle_t, int, zelkat_credential_t, zelkat_secservice_t,
                                    zelkat_comm_extn_t*, int, unsigned, zelkat_connhandle_t*, zelkat_credential_t*);
// The plain read and write return a byte count, or -1 with the reason in errno. The Ex forms
// return a status code and put the count in the last argument. Several tests below make both calls
// in the same state to check that the two reports agree.
int zelkAtSecConnRead(zelkat_connhandle_t, void*, int);
int zelkAtSecConnWrite(zelkat_connhandle_t, const void*, int);
int zelkAtSecConnReadEx(zelkat_connhandle_t, void*, int, void*, int*);
int zelkAtSecConnWriteEx(zelkat_connhandle_t, const void*, int, int*);
int zelkAtSecConnClose(zelkat_connhandle_t*);
int zelkAtSecConnCloseEx(zelkat_connhandle_t*, int);
int zelkAtDataPending(zelkat_connhandle_t);
}

using namespace ssltest;

namespace {

// Gives each test a server and a client handle on separate profiles, both trusting one CA and each
// holding a credential issued by it. Tests that need a second process fork after SetUp, so the
// child starts with a copy of the handles and credential strings and nothing has to be passed to
// it.
class SecConnTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A write to a socket whose peer has gone would otherwise kill the test process. Ignored,
        // the signal turns into an error return, and forked children inherit the setting.
        signal(SIGPIPE, SIG_IGN);
        LOGINIT();
        sslutl_get_at_data_index(0);
        register_OIDs();
        files.dir = tmp.path();
        make_ca(pki, 2048, EVP_sha256(), "test CA");
        // This CA is never given to trust(), so a credential issued by it must fail verification
        // on either handle.
        make_ca(rogue, 2048, EVP_sha256(), "rogue CA");
        server = open_handle(tmp.path() + "/server");
        client = open_handle(tmp.path() + "/client");
        ASSERT_TRUE(server && client);
        trust(server, pki.ca);
        trust(client, pki.ca);
        server_cred = credential_for(server, pki, "server");
        client_cred = credential_for(client, pki, "client");
        ASSERT_FALSE(server_cred.empty());
        ASSERT_FALSE(client_cred.empty());
    }
    void TearDown() override
    {
        close_handle(client);
        close_handle(server);
        // The clock hook is set through a global call, not through a handle, so closing the
        // handles does not undo it. Without this reset the fixed time of the expiry test would
        // stay in force for the next test in the process.
        at_cert_set_clock(nullptr);
        // OpenSSL's error queue belongs to the thread and outlives the connection. An entry left
        // by a handshake meant to fail could be taken for an error of the next test.
        ERR_clear_error();
    }

    // A server process of ours: accepts one connection, answers one line
    // reversed, closes; exits with the accept status (0x7004 -> 4).
    pid_t serve(int lfd, const std::string& cred, zelkat_secservice_t service, bool with_handle = true)
    {
        // The lambda captures by reference, which works across the fork because the child has its
        // own copy of the caller's memory. Changes made in the child never reach the parent, so
        // the exit status is the only result that comes back.
        return fork_child([&] {
            int fd = accept(lfd, nullptr, nullptr);
            limit_waits(fd);
            zelkat_connhandle_t c = nullptr;
            zelkat_credential_t peer = nullptr;
            // An empty string stands for no credential and is passed as null, which the anonymous
            // DH case needs. The form without a handle reports an unverified peer as -2 where the
            // Ex form gives 0x7004.
            int rc = with_handle ? zelkAtSecConnAcceptEx(server, fd, cred.empty() ? nullptr : const_cast<char*>(cred.c_str()),
                                                          service, 0, &c, &peer)
                                 : zelkAtSecConnAccept(fd, cred.empty() ? nullptr : const_cast<char*>(cred.c_str()),
                                                       service, &c, &peer);
            // Only these three results go on to the exchange of data. The exit status tells the
            // stages apart: 10 for a refused handshake, 11 for the read, 12 for the write, 4 for
            // an unverified peer without a credential and 5 if one was handed out all the same.
            if (rc != 0 && rc != 0x7004 && rc != -2)
                return 10;
            char buf[256];
            int n = 0;
            // One read is taken as the whole message. The callers send a few bytes in a single
            // write, and a client that completes its handshake but sends nothing would make the
            // child end with 11.
            if (zelkAtSecConnReadEx(c, buf, sizeof buf, nullptr, &n) != 0)
                return 11;
            std::reverse(buf, buf + n);
            int w = 0;
            if (zelkAtSecConnWriteEx(c, buf, n, &w) != 0 || w != n)
                return 12;
            zelkAtSecConnClose(&c);
            at_free(peer);
            return rc == 0 ? 0 : (peer ? 5 : 4);
        });
    }

    // A client and a server connection of ours completing their handshake
    // on the two sockets, both non-blocking meanwhile; the client's socket
    // is left blocking, as a broker transport's is.
    bool handshake(int client_fd, int server_fd, zelkat_connhandle_t* cc, zelkat_connhandle_t* sc)
    {
        // One thread drives both ends, so neither call may block: a blocking connect would wait
        // for an answer from an accept that has not been called yet.
        set_nonblocking(client_fd);
        set_nonblocking(server_fd);
        zelkat_credential_t cpeer = nullptr, speer = nullptr;
        int crc = -1, src = -1;
        // The handles behind cc and sc carry the handshake from one call to the next. A side that
        // has finished is not called again. A nonzero result of whatever kind is retried until the
        // rounds run out, so a real failure shows as false after at most about 500 x 20 ms = 10 s
        // of polling.
        for (int i = 0; i < 500 && (crc != 0 || src != 0); ++i) {
            if (crc != 0)
                crc = zelkAtSecConnConnectEx(client, client_fd, nullptr, ZELKAT_COMM_VERIFY_ENCRYPT, nullptr, 0, cc,
                                             &cpeer);
            if (src != 0)
                src = zelkAtSecConnAcceptEx(server, server_fd, const_cast<char*>(server_cred.c_str()),
                                            ZELKAT_COMM_VERIFY_NONE, 0, sc, &speer);
            if (crc != 0 || src != 0) {
                // The wait ends when either side has input, and otherwise after 20 ms, which also
                // covers a side that is waiting for room to write, since only POLLIN is asked for.
                pollfd p[2] = {{client_fd, POLLIN, 0}, {server_fd, POLLIN, 0}};
                poll(p, 2, 20);
            }
        }
        at_free(cpeer);
        at_free(speer);
        // Only the client's flag is cleared. The server's socket stays non-blocking after this
        // returns, which callers that go on to use it must allow for.
        fcntl(client_fd, F_SETFL, fcntl(client_fd, F_GETFL) & ~O_NONBLOCK);
        return crc == 0 && src == 0;
    }

    // Members are destroyed in reverse order, so the directory object outlives the ones declared
    // after it, including files, which works under its path.
    zebtest::TempDir tmp{"sslcomm"};
    ToolFiles files;
    Pki pki, rogue;
    TestHandle* server = nullptr;
    TestHandle* client = nullptr;
    // Credentials are kept as strings, while the functions under test take a non-const pointer,
    // hence the const_cast at the calls.
    std::string server_cred, client_cred;
};

// One row of the service table. Both sides ask for the same service, and the two flags say which
// of them presents a credential.
struct ServiceCase {
    zelkat_secservice_t service;
    bool client_cred;
    bool server_cred;
    const char* cipher_expect;   // substring of the negotiated suite
};

// Runs a complete connection for each row: handshake, one message out, its reversal back, and an
// orderly close. ZELKAT_COMM_DH appears twice because the server's credential decides the suite:
// without one the key exchange is anonymous (ADH), with one it is signed (DHE-RSA). The NULL suite
// of ZELKAT_COMM_ENCRYPT_NONE authenticates the data but leaves it readable.
TEST_F(SecConnTest, EveryServiceBetweenTwoProcesses)
{
    const ServiceCase cases[] = {
        {ZELKAT_COMM_VERIFY_ENCRYPT, true, true, "AES"},
        {ZELKAT_COMM_VERIFY_NONE, false, true, "AES"},
        {ZELKAT_COMM_ENCRYPT_NONE, true, true, "NULL"},
        {ZELKAT_COMM_DH, false, false, "ADH"},
        {ZELKAT_COMM_DH, false, true, "DHE-RSA"},
        {ZELKAT_COMM_OPTIONAL_VERIFY_ENCRYPT, true, true, "AES"},
    };
    for (const ServiceCase& k : cases) {
        SCOPED_TRACE(std::string("service ") + std::to_string(k.service) + " expecting " + k.cipher_expect);
        int port = 0;
        int lfd = listen_loopback(&port);
        pid_t child = serve(lfd, k.server_cred ? server_cred : std::string(), k.service);
        // The child got its own copy of the listening socket in the fork, so the parent can drop
        // this one. The socket was already listening before the fork, so the connect below is
        // queued even if the child has not reached accept.
        close(lfd);
        int fd = connect_loopback(port);
        zelkat_connhandle_t c = nullptr;
        zelkat_credential_t peer = nullptr;
        ASSERT_EQ(zelkAtSecConnConnectEx(client, fd, k.client_cred ? const_cast<char*>(client_cred.c_str()) : nullptr,
                                         k.service, nullptr, 0, &c, &peer),
                  0);
        // The handle is opaque to callers, but the object behind it is an sslconn_t, and the cast
        // gives the test the SSL object to ask for the suite.
        const char* suite = SSL_CIPHER_get_name(SSL_get_current_cipher(static_cast<sslconn_t*>(c)->ssl));
        EXPECT_NE(std::string(suite).find(k.cipher_expect), std::string::npos) << suite;
        // The peer credential must be there exactly when the server presented one. In the
        // anonymous DH row the handshake succeeds and peer stays null.
        EXPECT_EQ(peer != nullptr, k.server_cred) << "peer credential after the handshake";
        int w = 0;
        ASSERT_EQ(zelkAtSecConnWriteEx(c, "abcdef", 6, &w), 0);
        char buf[16] = {};
        int n = 0;
        ASSERT_EQ(zelkAtSecConnReadEx(c, buf, sizeof buf, nullptr, &n), 0);
        EXPECT_EQ(std::string(buf, size_t(n)), "fedcba");
        EXPECT_EQ(zelkAtSecConnCloseEx(&c, 0), 0);
        EXPECT_EQ(c, nullptr);
        EXPECT_EQ(wait_child(child), 0);
        at_free(peer);
        close(fd);
    }
}

// Both sides of ours with an old-style chain (1024-bit CA signing with
// SHA-1) over TLS 1.0, and with the new style over TLS 1.2.
TEST_F(SecConnTest, OldAndNewStyleChainsBetweenTwoProcesses)
{
    // The expected version follows from tls1_only, which is written to the client's profile. The
    // server's settings are the same in both rows.
    struct Case {
        const char* name;
        int bits;
        bool sha1;
        bool tls1_only;
        const char* version;
    } cases[] = {{"old", 1024, true, true, "TLSv1"}, {"new", 2048, false, false, "TLSv1.2"}};
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        Pki style;
        make_ca(style, k.bits, k.sha1 ? EVP_sha1() : EVP_sha256(), std::string(k.name) + " CA");
        trust(server, style.ca);
        trust(client, style.ca);
        std::string scred = credential_for(server, style, std::string(k.name) + " server", 21);
        std::string ccred = credential_for(client, style, std::string(k.name) + " client", 22);
        // Written in both rows, not just when true: the client's profile lasts for the whole loop,
        // and the 1 stored for the old style would otherwise hold the new style down to TLS 1.0.
        ASSERT_EQ(set_int(client, "SSL", "ClientTLS1Only", k.tls1_only ? 1 : 0), 0);
        int port = 0;
        int lfd = listen_loopback(&port);
        // The fork has to come after the CA is trusted and the credential issued, since the child
        // works with the server handle as it stood at this moment.
        pid_t child = serve(lfd, scred, ZELKAT_COMM_VERIFY_ENCRYPT);
        close(lfd);
        int fd = connect_loopback(port);
        zelkat_connhandle_t c = nullptr;
        zelkat_credential_t peer = nullptr;
        ASSERT_EQ(zelkAtSecConnConnectEx(client, fd, const_cast<char*>(ccred.c_str()), ZELKAT_COMM_VERIFY_ENCRYPT,
                                         nullptr, 0, &c, &peer),
                  0);
        EXPECT_STREQ(SSL_get_version(static_cast<sslconn_t*>(c)->ssl), k.version);
        int w = 0, n = 0;
        char buf[8];
        ASSERT_EQ(zelkAtSecConnWriteEx(c, "abc", 3, &w), 0);
        ASSERT_EQ(zelkAtSecConnReadEx(c, buf, sizeof buf, nullptr, &n), 0);
        EXPECT_EQ(std::string(buf, size_t(n)), "cba");
        EXPECT_EQ(zelkAtSecConnCloseEx(&c, 0), 0);
        EXPECT_EQ(wait_child(child), 0) << "the server verified the client's chain";
        at_free(peer);
        close(fd);
    }
}

// The client trusts only the fixture's CA, and the server presents a credential of the other one.
// The same 0x7004 has two outcomes: under VERIFY_ENCRYPT the connection is gone, under
// OPTIONAL_VERIFY_ENCRYPT it is up but unverified. A caller has to look at the handle as well as
// the status.
TEST_F(SecConnTest, UntrustedServerFailsVerifyButNotUnverifiedServices)
{
    // Opened just to create the profile and put the key and credential in it. The handle is closed
    // again, and each child opens the profile anew from the directory.
    TestHandle* other = open_handle(tmp.path() + "/other");
    std::string rogue_cred = credential_for(other, rogue, "rogue server");
    close_handle(other);
    // The rogue credential's key is the other profile's: serve from there.
    struct Case {
        zelkat_secservice_t service;
        int expect;
    } cases[] = {{ZELKAT_COMM_VERIFY_ENCRYPT, 0x7004}, {ZELKAT_COMM_VERIFY_NONE, 0},
                 {ZELKAT_COMM_OPTIONAL_VERIFY_ENCRYPT, 0x7004}};
    for (const Case& k : cases) {
        SCOPED_TRACE(k.service);
        int port = 0;
        int lfd = listen_loopback(&port);
        pid_t child = fork_child([&] {
            TestHandle* h = open_handle(tmp.path() + "/other");
            int fd = accept(lfd, nullptr, nullptr);
            limit_waits(fd);
            zelkat_connhandle_t c = nullptr;
            zelkat_credential_t peer = nullptr;
            // The server's own result is not reported, because in the first row the client breaks
            // off the handshake. The child returns 0 whatever happens and the parent judges by the
            // client's side alone.
            int rc = zelkAtSecConnAcceptEx(h, fd, const_cast<char*>(rogue_cred.c_str()), ZELKAT_COMM_VERIFY_NONE, 0,
                                           &c, &peer);
            char b[8];
            int n = 0;
            if (rc == 0)
                zelkAtSecConnReadEx(c, b, sizeof b, nullptr, &n);
            // After a failed accept c may be null. The call takes a pointer to a null handle and
            // returns 0, so no test is needed here.
            zelkAtSecConnClose(&c);
            return 0;
        });
        close(lfd);
        int fd = connect_loopback(port);
        zelkat_connhandle_t c = nullptr;
        zelkat_credential_t peer = nullptr;
        int rc = zelkAtSecConnConnectEx(client, fd, nullptr, k.service, nullptr, 0, &c, &peer);
        EXPECT_EQ(rc, k.expect);
        if (k.service == ZELKAT_COMM_VERIFY_ENCRYPT) {
            EXPECT_EQ(c, nullptr) << "a failed handshake leaves no connection";
        } else {
            ASSERT_NE(c, nullptr);
            if (k.service == ZELKAT_COMM_OPTIONAL_VERIFY_ENCRYPT) {
                EXPECT_EQ(peer, nullptr) << "an unverified peer credential is never handed out";
            }
            int w = 0;
            // One byte is enough to end the read the child is waiting in. Whether the write
            // succeeds is not what is tested, so its result is left alone.
            zelkAtSecConnWriteEx(c, "x", 1, &w);
            zelkAtSecConnClose(&c);
        }
        at_free(peer);
        close(fd);
        wait_child(child);
    }
}

// The client never presents a certificate, and the server's exit status gives the verdict. With
// VERIFY_ENCRYPT the accept fails with a status serve() does not let through, giving 10. With
// OPTIONAL_VERIFY_ENCRYPT it gives 0x7004, the data still flows, and the child ends with 4.
TEST_F(SecConnTest, ServerRequiresOrOptionallyTakesClientCertificate)
{
    struct Case {
        zelkat_secservice_t service;
        int exit_expect;   // of the server process
    } cases[] = {{ZELKAT_COMM_VERIFY_ENCRYPT, 10}, {ZELKAT_COMM_OPTIONAL_VERIFY_ENCRYPT, 4}};
    for (const Case& k : cases) {
        SCOPED_TRACE(k.service);
        int port = 0;
        int lfd = listen_loopback(&port);
        pid_t child = serve(lfd, server_cred, k.service);
        close(lfd);
        int fd = connect_loopback(port);
        zelkat_connhandle_t c = nullptr;
        zelkat_credential_t peer = nullptr;
        int rc = zelkAtSecConnConnectEx(client, fd, nullptr, ZELKAT_COMM_VERIFY_ENCRYPT, nullptr, 0, &c, &peer);
        // The client's status is not asserted, since what it sees of a refusal is not the point
        // here. If the connection is up, though, it has to send something and take the reply, or
        // serve() would end with 11 instead of 4.
        if (rc == 0) {
            int w = 0, n = 0;
            char b[8];
            zelkAtSecConnWriteEx(c, "ab", 2, &w);
            zelkAtSecConnReadEx(c, b, sizeof b, nullptr, &n);
            zelkAtSecConnClose(&c);
        }
        EXPECT_EQ(wait_child(child), k.exit_expect);
        at_free(peer);
        close(fd);
    }
}

// Both ends use the calls without a handle argument. The client sends no certificate, so the
// accept completes with -2, which serve() lets through and turns into exit status 4 once the data
// has been exchanged.
TEST_F(SecConnTest, PlainAcceptReportsMissingCertificateAsMinusTwo)
{
    int port = 0;
    int lfd = listen_loopback(&port);
    pid_t child = serve(lfd, server_cred, ZELKAT_COMM_OPTIONAL_VERIFY_ENCRYPT, false);
    close(lfd);
    int fd = connect_loopback(port);
    zelkat_connhandle_t c = nullptr;
    zelkat_credential_t peer = nullptr;
    int rc = zelkAtSecConnConnect(fd, nullptr, ZELKAT_COMM_VERIFY_ENCRYPT, &c, &peer);
    if (rc != 0) {
        // Closed before the child is waited for, so that a server still reading sees the end of
        // the stream and exits.
        close(fd);
        FAIL() << "connect gave " << rc << ", errno " << errno << "; the server ended with " << wait_child(child);
    }
    int w = 0, n = 0;
    char b[8];
    zelkAtSecConnWriteEx(c, "ab", 2, &w);
    zelkAtSecConnReadEx(c, b, sizeof b, nullptr, &n);
    zelkAtSecConnClose(&c);
    EXPECT_EQ(wait_child(child), 4);
    at_free(peer);
    close(fd);
}

// Plays both ends in one thread over a socket pair. No poll is needed, because whatever one side
// writes is there when the other is called next. It then checks the would-block results of reads
// and writes on the finished connection: 0x7011 when input is missing, 0x7012 when there is no
// room to write.
TEST_F(SecConnTest, NonBlockingHandshakeReturnsWouldBlockUntilDone)
{
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    set_nonblocking(sv[0]);
    set_nonblocking(sv[1]);
    zelkat_connhandle_t cc = nullptr, sc = nullptr;
    zelkat_credential_t cpeer = nullptr, speer = nullptr;
    int crc = -1, src = -1;
    bool saw_read_needed = false;
    for (int i = 0; i < 100 && (crc != 0 || src != 0); ++i) {
        if (crc != 0) {
            crc = zelkAtSecConnConnectEx(client, sv[0], const_cast<char*>(client_cred.c_str()),
                                         ZELKAT_COMM_VERIFY_ENCRYPT, nullptr, 0, &cc, &cpeer);
            // Only done, needs input and needs room to write are valid while the handshake is
            // running. Any other status ends the test at once rather than being retried.
            ASSERT_TRUE(crc == 0 || crc == 0x7011 || crc == 0x7012) << crc;
            // The first client call is certain to set this: it has sent its greeting, and the
            // server has not been called yet, so there is nothing to read.
            saw_read_needed |= crc == 0x7011;
            if (crc != 0) {
                EXPECT_NE(cc, nullptr) << "the connection in progress is kept";
                EXPECT_EQ(cpeer, nullptr) << "the peer credential comes only with the completing call";
            }
        }
        if (src != 0) {
            src = zelkAtSecConnAcceptEx(server, sv[1], const_cast<char*>(server_cred.c_str()),
                                        ZELKAT_COMM_VERIFY_ENCRYPT, 0, &sc, &speer);
            ASSERT_TRUE(src == 0 || src == 0x7011 || src == 0x7012) << src;
        }
    }
    ASSERT_EQ(crc, 0);
    ASSERT_EQ(src, 0);
    EXPECT_TRUE(saw_read_needed);
    EXPECT_NE(cpeer, nullptr);
    EXPECT_NE(speer, nullptr);
    char buf[8];
    int n = 0;
    EXPECT_EQ(zelkAtSecConnReadEx(sc, buf, sizeof buf, nullptr, &n), 0x7011);
    // The plain read says the same with -1 and EAGAIN.
    errno = 0;
    EXPECT_EQ(zelkAtSecConnRead(sc, buf, sizeof buf), -1);
    EXPECT_EQ(errno, EAGAIN);
    // Writing a large block to a peer that does not read fills the socket.
    std::string big(1 << 20, 'x');
    int w = 0, rc = 0;
    // Offers up to 64 blocks of 1 MB, far more than a socket buffer takes, and stops at the first
    // nonzero status. The server end is never read, so room cannot appear in between.
    for (int i = 0; i < 64 && rc == 0; ++i)
        rc = zelkAtSecConnWriteEx(cc, big.data(), int(big.size()), &w);
    EXPECT_EQ(rc, 0x7012);
    // With 1 as second argument the close does not wait for the peer and clears the handle at
    // once. With 0 on a non-blocking socket it could return would-block and keep the connection,
    // as the next test shows.
    zelkAtSecConnCloseEx(&cc, 1);
    zelkAtSecConnCloseEx(&sc, 1);
    EXPECT_EQ(cc, nullptr);
    EXPECT_EQ(sc, nullptr);
    at_free(cpeer);
    at_free(speer);
    close(sv[0]);
    close(sv[1]);
}

// Follows the two-way close of TLS step by step. The client's first close sends its notification
// and returns 0x7011, the server reads that as 0x7002 and closes, and the client's second close
// finds the answer and finishes.
TEST_F(SecConnTest, NonBlockingCloseKeepsTheHandleUntilThePeerAnswers)
{
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    set_nonblocking(sv[0]);
    set_nonblocking(sv[1]);
    zelkat_connhandle_t cc = nullptr, sc = nullptr;
    zelkat_credential_t cpeer = nullptr, speer = nullptr;
    int crc = -1, src = -1;
    for (int i = 0; i < 100 && (crc != 0 || src != 0); ++i) {
        if (crc != 0)
            crc = zelkAtSecConnConnectEx(client, sv[0], nullptr, ZELKAT_COMM_VERIFY_ENCRYPT, nullptr, 0, &cc, &cpeer);
        if (src != 0)
            src = zelkAtSecConnAcceptEx(server, sv[1], const_cast<char*>(server_cred.c_str()),
                                        ZELKAT_COMM_VERIFY_NONE, 0, &sc, &speer);
    }
    ASSERT_EQ(crc, 0);
    ASSERT_EQ(src, 0);
    // The client's close notification goes out; the server's has not come.
    EXPECT_EQ(zelkAtSecConnCloseEx(&cc, 0), 0x7011);
    ASSERT_NE(cc, nullptr) << "a would-block close keeps the connection";
    // The server reads the notification and answers with its own.
    char buf[8];
    int n = 0;
    EXPECT_EQ(zelkAtSecConnReadEx(sc, buf, sizeof buf, nullptr, &n), 0x7002);
    // Finishes in a single call, unlike the client's, because the read above has already taken in
    // the client's notification and there is nothing left to wait for.
    EXPECT_EQ(zelkAtSecConnCloseEx(&sc, 0), 0);
    EXPECT_EQ(sc, nullptr);
    // The same call repeated on the kept handle: this time the server's notification is waiting,
    // so the close completes and clears the pointer.
    EXPECT_EQ(zelkAtSecConnCloseEx(&cc, 0), 0);
    EXPECT_EQ(cc, nullptr);
    at_free(cpeer);
    at_free(speer);
    close(sv[0]);
    close(sv[1]);
}

TEST_F(SecConnTest, NonBlockingPlainAcceptKeepsHandleAndContinues)
{
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    // Only the server's end is made non-blocking. The child uses the other end with an ordinary
    // blocking connect.
    set_nonblocking(sv[1]);
    zelkat_connhandle_t sc = nullptr;
    zelkat_credential_t peer = nullptr;
    // The first call finds nothing to read whatever the load: it must give
    // EAGAIN and keep the connection for the calls that follow.
    errno = 0;
    int rc = zelkAtSecConnAccept(sv[1], const_cast<char*>(server_cred.c_str()), ZELKAT_COMM_VERIFY_NONE, &sc, &peer);
    ASSERT_EQ(rc, -1);
    ASSERT_EQ(errno, EAGAIN);
    ASSERT_NE(sc, nullptr);
    // The client runs in its own process because its connect blocks until the server has answered,
    // and the server is driven from here. It is started only after the first accept call, which
    // guarantees that call an empty socket.
    pid_t child = fork_child([&] {
        zelkat_connhandle_t c = nullptr;
        zelkat_credential_t p = nullptr;
        int rc = zelkAtSecConnConnectEx(client, sv[0], nullptr, ZELKAT_COMM_VERIFY_ENCRYPT, nullptr, 0, &c, &p);
        zelkAtSecConnClose(&c);
        return rc;
    });
    for (int i = 0; i < 500 && rc != 0; ++i) {
        errno = 0;
        // The same sc goes in each time, so the call carries on with the handshake begun above. A
        // new handle here would lose what was already read.
        rc = zelkAtSecConnAccept(sv[1], const_cast<char*>(server_cred.c_str()), ZELKAT_COMM_VERIFY_NONE, &sc, &peer);
        if (rc == -1) {
            ASSERT_EQ(errno, EAGAIN);
            ASSERT_NE(sc, nullptr);
            // Waits for the client's next message rather than spinning. The one-second limit only
            // bounds a single wait, and the loop then calls accept again.
            pollfd p{sv[1], POLLIN, 0};
            poll(&p, 1, 1000);
        }
    }
    EXPECT_EQ(rc, 0);
    // Closed before the child is reaped, so that the server's notification is already there if the
    // child's own close waits for one.
    zelkAtSecConnCloseEx(&sc, 1);
    EXPECT_EQ(wait_child(child), 0);
    close(sv[0]);
    close(sv[1]);
}

// Checks first how the end of a connection is reported by both kinds of read, then how the
// functions answer empty writes, null handles and extension lists they do not take.
TEST_F(SecConnTest, ReadAfterPeerCloseAndArgumentRules)
{
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    pid_t child = fork_child([&] {
        zelkat_connhandle_t c = nullptr;
        zelkat_credential_t p = nullptr;
        int rc = zelkAtSecConnConnectEx(client, sv[0], nullptr, ZELKAT_COMM_VERIFY_ENCRYPT, nullptr, 0, &c, &p);
        zelkAtSecConnCloseEx(&c, 1);   // sends the close notification
        return rc;
    });
    zelkat_connhandle_t sc = nullptr;
    zelkat_credential_t peer = nullptr;
    ASSERT_EQ(zelkAtSecConnAcceptEx(server, sv[1], const_cast<char*>(server_cred.c_str()), ZELKAT_COMM_VERIFY_NONE,
                                    0, &sc, &peer),
              0);
    // The child has exited before the read below, so its close notification is already in the
    // socket and the result does not depend on timing. The parent still holds sv[0] open, so
    // 0x7002 comes from the notification and not from a closed socket.
    EXPECT_EQ(wait_child(child), 0);
    char buf[8];
    int n = 0;
    EXPECT_EQ(zelkAtSecConnReadEx(sc, buf, sizeof buf, nullptr, &n), 0x7002);
    errno = 0;
    EXPECT_EQ(zelkAtSecConnRead(sc, buf, sizeof buf), -1);
    EXPECT_EQ(errno, ECONNRESET);
    // Starts at a value other than 0 to show that an empty write sets the count. The Ex form
    // treats an empty write as success with 0 bytes, while the plain form returns -1 for it.
    int w = 5;
    EXPECT_EQ(zelkAtSecConnWriteEx(sc, buf, 0, &w), 0);
    EXPECT_EQ(w, 0);
    EXPECT_EQ(zelkAtSecConnWrite(sc, buf, 0), -1);
    EXPECT_EQ(zelkAtDataPending(nullptr), 0);
    // A null argument and a null handle are different cases: with no pointer at all the result is
    // 0x6002, while a pointer to an empty handle is simply nothing to close and gives 0.
    EXPECT_EQ(zelkAtSecConnClose(nullptr), 0x6002);
    zelkat_connhandle_t none = nullptr;
    EXPECT_EQ(zelkAtSecConnClose(&none), 0);
    zelkAtSecConnClose(&sc);
    // Two entries of the same extension type in one list. The call has to refuse them with 0x6002.
    zelkat_comm_extn_t two[2] = {{COMM_EXTN_SNI, (void*)"a", nullptr, nullptr}, {COMM_EXTN_SNI, (void*)"b", nullptr, nullptr}};
    zelkat_connhandle_t c = nullptr;
    EXPECT_EQ(zelkAtSecConnConnectWithCommExtn(client, sv[0], nullptr, ZELKAT_COMM_VERIFY_ENCRYPT, "p", two, 2, 0,
                                               &c, &peer),
              0x6002);
    // The callback does nothing but return 0, so the 0x6002 expected below is the accept call's
    // own answer and not a value passed on from it.
    zelkat_comm_extn_t server_ext{COMM_EXTN_SNI, nullptr,
                                  [](zelkat_comm_extn_t*, zelkat_handle_t*, zelkat_credential_t*, void*) { return 0; },
                                  nullptr};
    EXPECT_EQ(zelkAtSecConnAcceptWithCommExtn(server, sv[1], nullptr, ZELKAT_COMM_VERIFY_ENCRYPT, &server_ext, 1, 1,
                                              &c, &peer),
              0x6002);
    close(sv[0]);
    close(sv[1]);
}

// Moves the library's clock to a fixed moment and gives the server a certificate that ran out 600
// s before it. A client tolerance of 900 s covers the gap and the connect gives 0. One of 300 s
// does not, and the connect gives 0x7004.
TEST_F(SecConnTest, ExpiredServerCertificateWithinClockSkewTolerance)
{
    const time_t now = 1893456000;   // the library's clock is the test's
    // Must return the same value as now above, since the certificate's end is computed from that
    // one and checked against this one.
    at_cert_set_clock([] { return time_t(1893456000); });
    std::string expired = credential_for(server, pki, "expired", 9, now - 600);
    struct Case {
        int tolerance;
        int expect;
    } cases[] = {{900, 0}, {300, 0x7004}};
    for (const Case& k : cases) {
        SCOPED_TRACE(k.tolerance);
        // Set on the client's handle because the client is the side that checks the expired
        // certificate. The server does not verify anything in this test.
        ASSERT_EQ(client->cm.method->set_clock_skew_tolerance(&client->cm, k.tolerance), 0);
        int port = 0;
        int lfd = listen_loopback(&port);
        pid_t child = fork_child([&] {
            int fd = accept(lfd, nullptr, nullptr);
            limit_waits(fd);
            zelkat_connhandle_t c = nullptr;
            zelkat_credential_t p = nullptr;
            zelkAtSecConnAcceptEx(server, fd, const_cast<char*>(expired.c_str()), ZELKAT_COMM_VERIFY_NONE, 0, &c, &p);
            char b[4];
            int n = 0;
            zelkAtSecConnReadEx(c, b, sizeof b, nullptr, &n);
            zelkAtSecConnClose(&c);
            return 0;
        });
        close(lfd);
        int fd = connect_loopback(port);
        zelkat_connhandle_t c = nullptr;
        zelkat_credential_t peer = nullptr;
        EXPECT_EQ(zelkAtSecConnConnectEx(client, fd, nullptr, ZELKAT_COMM_VERIFY_ENCRYPT, nullptr, 0, &c, &peer),
                  k.expect);
        int w = 0;
        // After the failed verification c is null and there is nothing to write to. In the good
        // row the byte ends the child's read.
        if (c)
            zelkAtSecConnWriteEx(c, "x", 1, &w);
        zelkAtSecConnClose(&c);
        at_free(peer);
        close(fd);
        wait_child(child);
    }
}

// The server process keeps its private key after the first handshake; a
// credential renewed with a new key pair must still be served with its own
// key.
TEST_F(SecConnTest, RenewedCredentialIsServedWithItsNewKey)
{
    // Turns the usual roles round: the server side runs in this process and the client in the
    // child. A key the library keeps in memory must last from one call to the next, and in a
    // forked server it would vanish with the child.
    auto accept_one = [&](const std::string& cred) {
        int sv[2];
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
        limit_waits(sv[1]);
        pid_t child = fork_child([&] {
            zelkat_connhandle_t c = nullptr;
            zelkat_credential_t p = nullptr;
            int rc = zelkAtSecConnConnectEx(client, sv[0], nullptr, ZELKAT_COMM_VERIFY_ENCRYPT, nullptr, 0, &c, &p);
            zelkAtSecConnCloseEx(&c, 1);
            // An exit status keeps only the low eight bits, so the library's code is reduced to 0
            // or 1 here. 0x7004, for example, would arrive as 4.
            return rc == 0 ? 0 : 1;
        });
        zelkat_connhandle_t c = nullptr;
        zelkat_credential_t peer = nullptr;
        int rc = zelkAtSecConnAcceptEx(server, sv[1], const_cast<char*>(cred.c_str()), ZELKAT_COMM_VERIFY_NONE, 0, &c,
                                       &peer);
        zelkAtSecConnCloseEx(&c, 1);
        at_free(peer);
        close(sv[0]);
        close(sv[1]);
        int child_rc = wait_child(child);
        // Both ends have to succeed. The client verifies the server's chain, and a certificate
        // served with another key's signature would fail the handshake.
        return rc == 0 && child_rc == 0;
    };
    // The first handshake, after which the process holds the key of the original credential.
    EXPECT_TRUE(accept_one(server_cred));
    // A new key pair in the key store, and a credential issued for it.
    zebtest::runProgram({"/usr/bin/find", server->profile, "-name", "P*KeyFile*.pem", "-delete"});
    std::string renewed = credential_for(server, pki, "server renewed", 8);
    STACK_OF(X509)* old_chain = nullptr;
    STACK_OF(X509)* new_chain = nullptr;
    ASSERT_EQ(to_STACK_OF_X509(server_cred.c_str(), &old_chain), 0);
    ASSERT_EQ(to_STACK_OF_X509(renewed.c_str(), &new_chain), 0);
    // EVP_PKEY_eq returns 1 only for equal keys and 0 or a negative value otherwise, so the test
    // is for anything but 1. Were the keys the same, the handshakes below would succeed even with
    // the old key and prove nothing. Entry 0 is the holder's own certificate.
    EXPECT_NE(EVP_PKEY_eq(X509_get0_pubkey(sk_X509_value(old_chain, 0)), X509_get0_pubkey(sk_X509_value(new_chain, 0))),
              1)
        << "the renewed credential has a new key";
    // The keys compared above are borrowed from these certificates, so the chains may be freed
    // only after the comparison.
    sk_X509_pop_free(old_chain, X509_free);
    sk_X509_pop_free(new_chain, X509_free);
    EXPECT_TRUE(accept_one(renewed));
    // The second round shows that the new key keeps being used after it has been taken up once.
    EXPECT_TRUE(accept_one(renewed));
}

using Clock = std::chrono::steady_clock;

// Uses the steady clock, so a change of the system time during a test cannot distort the measured
// wait.
double seconds_since(Clock::time_point t0)
{
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

// The peer's record arrives one byte every 10 ms; one read of the SSL
// library reads on until the record is whole. Bounded, the read ends at the
// bound, and so does every read after it; unbounded, as every connection
// but a broker's is, the record still comes whole.
TEST_F(SecConnTest, BoundedReadOfADrippingRecordEndsAtTheBound)
{
    for (const bool bounded : {false, true}) {
        // Two socket pairs with the relay in between: the client talks on a[0], the server on
        // b[0], and the relay is given the inner ends. The test itself closes only the outer two.
        int a[2], b[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, a), 0);
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, b), 0);
        zebtest::DripRelay relay(a[1], b[1], std::chrono::milliseconds(10));
        zelkat_connhandle_t cc = nullptr, sc = nullptr;
        ASSERT_TRUE(handshake(a[0], b[0], &cc, &sc));
        // Unbounded: a short record (about 0.5 s of dripping); bounded: one
        // that would take about 10 s.
        const std::string record(bounded ? 1000 : 20, 'r');
        // The server's socket is still non-blocking from the handshake, and the record is small
        // enough to be taken in one go, so the full count is expected at once.
        ASSERT_EQ(zelkAtSecConnWrite(sc, record.data(), int(record.size())), int(record.size()));
        if (bounded)
            sslconn_set_wait_bound(static_cast<sslconn_t*>(cc), 1);
        std::string buf(record.size(), '\0');
        const auto t0 = Clock::now();
        // Cleared so that ETIMEDOUT below can only have been set by this read.
        errno = 0;
        const int n = zelkAtSecConnRead(cc, &buf[0], int(buf.size()));
        const double took = seconds_since(t0);
        if (bounded) {
            EXPECT_EQ(n, -1);
            EXPECT_EQ(errno, ETIMEDOUT);
            EXPECT_GE(took, 0.9);
            EXPECT_LT(took, 4.0);
            const auto t1 = Clock::now();
            errno = 0;
            EXPECT_EQ(zelkAtSecConnRead(cc, &buf[0], int(buf.size())), -1) << "a later read waits again";
            EXPECT_EQ(errno, ETIMEDOUT);
            // The limit is below the bound of one second, so a read that was given a new full wait
            // would fail here.
            EXPECT_LT(seconds_since(t1), 0.5);
        } else {
            EXPECT_EQ(n, int(record.size()));
            EXPECT_EQ(buf, record);
        }
        // Shows that bytes did arrive during the wait. Without this the bounded case would also
        // pass against a silent peer, which is not what it is meant to test.
        EXPECT_GT(relay.dripped(), 0);
        zelkAtSecConnCloseEx(&cc, 1);
        zelkAtSecConnCloseEx(&sc, 1);
        close(a[0]);
        close(b[0]);
    }
}

// A peer that reads, but only 64 bytes every 10 ms: a blocking write waits
// until all of it is taken, each step well within any send time-out.
// Bounded, the write ends at the bound, records gathered for one packet
// included.
TEST_F(SecConnTest, BoundedWriteToASlowReaderEndsAtTheBound)
{
    // Two ways of writing: directly, and with records held back to be sent together. The bound has
    // to stop both.
    for (const bool held : {false, true}) {
        int sv[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
        zelkat_connhandle_t cc = nullptr, sc = nullptr;
        ASSERT_TRUE(handshake(sv[0], sv[1], &cc, &sc));
        // A small send buffer makes the kernel take in less, so the writes soon depend on the pace
        // of the reader. It is set after the handshake and on the client's end only.
        int small = 16384;
        setsockopt(sv[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
        std::atomic<bool> stop{false};
        std::atomic<long> taken{0};
        // Takes the encrypted bytes straight from the socket, past the server's connection, so sc
        // cannot read anything sensible from here on and is only closed. MSG_DONTWAIT lets the
        // loop come back to the stop flag even when nothing arrives.
        std::thread reader([&] {
            char buf[64];
            while (!stop) {
                const ssize_t n = recv(sv[1], buf, sizeof buf, MSG_DONTWAIT);
                if (n > 0)
                    taken += n;
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
        });
        auto* c = static_cast<sslconn_t*>(cc);
        sslconn_set_wait_bound(c, 1);
        if (held)
            sslconn_hold(c, 1);
        // 1 MB at 6.4 KB/s would take minutes.
        const std::string block(16384, 'w');
        const auto t0 = Clock::now();
        int last = 0;
        // Stops at the first -1. The 64 blocks of 16384 bytes make 1 MB, which the reader cannot
        // take within the bound, so the loop should end early with an error and not by its count.
        for (int i = 0; i < 64 && last > -1; ++i) {
            errno = 0;
            last = zelkAtSecConnWrite(cc, block.data(), int(block.size()));
        }
        // Saved at once, because releasing the held records makes further calls that may change
        // errno.
        const int failed_errno = errno;
        // Ending the hold sends what is still gathered. After the bound has passed this has to
        // fail with -1 as well and not start another wait, which is why it is counted in the time
        // taken.
        const int released = held ? sslconn_hold(c, 0) : 0;
        const double took = seconds_since(t0);
        // The thread must be joined before any check that can leave the function, since destroying
        // a running std::thread ends the program. For the same reason no ASSERT stands between its
        // start and this point.
        stop = true;
        reader.join();
        EXPECT_EQ(last, -1) << (held ? "held" : "direct");
        EXPECT_EQ(failed_errno, ETIMEDOUT) << (held ? "held" : "direct");
        if (held) {
            EXPECT_EQ(released, -1);
        }
        EXPECT_GE(took, 0.9);
        EXPECT_LT(took, 4.0) << (held ? "held" : "direct");
        EXPECT_GT(taken.load(), 0) << "the peer read nothing";
        zelkAtSecConnCloseEx(&cc, 1);
        zelkAtSecConnCloseEx(&sc, 1);
        close(sv[0]);
        close(sv[1]);
    }
}

// OpenSSL's s_server answers each line reversed.
struct PeerStyle {
    // Also becomes the suffix of the test's name, so it must be unique among the rows and, by
    // GoogleTest's rules, contain only letters, digits and underscores.
    const char* name;
    int bits;
    bool sha1;
    // Passed to s_client as well as to s_server, so only options that both tools understand can be
    // listed here.
    std::vector<std::string> server_args;
    const char* version;
};

// Takes over the whole fixture, so both handles, the CA and the credentials are ready, and each
// test runs once for every style.
class OpenSslPeerTest : public SecConnTest, public ::testing::WithParamInterface<PeerStyle> {};

TEST_P(OpenSslPeerTest, ClientTalksToOpenSslServer)
{
    const PeerStyle& st = GetParam();
    Pki peer_pki;
    make_ca(peer_pki, st.bits, st.sha1 ? EVP_sha1() : EVP_sha256(), std::string(st.name) + " CA");
    trust(client, peer_pki.ca);
    EVP_PKEY* key = EVP_RSA_gen(unsigned(st.bits));
    X509* leaf = issue(key, "s_server", peer_pki.ca, peer_pki.ca_key, peer_pki.md, false, kFrom, kTo, 3);
    // The leaf stands first in the file because the tool matches the private key against the first
    // certificate.
    std::string cert = files.put("srv.pem", pem(leaf) + pem(peer_pki.ca));
    std::string keyf = files.put("srv.key", key_pem(key));
    // The files now hold everything the tool needs, so the objects can go before the connection is
    // made.
    X509_free(leaf);
    EVP_PKEY_free(key);
    Tool srv;
    // Port 0 lets the system choose a free port, which is then learned from the tool's output.
    // -rev gives the reversed answers, and -naccept 1 ends the tool after one connection.
    std::vector<std::string> argv = {"/usr/bin/openssl", "s_server", "-accept", "127.0.0.1:0", "-rev", "-cert", cert,
                                     "-key", keyf, "-naccept", "1"};
    argv.insert(argv.end(), st.server_args.begin(), st.server_args.end());
    ASSERT_TRUE(srv.start(argv));
    int port = srv.accept_port();
    ASSERT_GT(port, 0) << srv.seen;
    int fd = connect_loopback(port);
    zelkat_connhandle_t c = nullptr;
    zelkat_credential_t peer = nullptr;
    ASSERT_EQ(zelkAtSecConnConnectEx(client, fd, nullptr, ZELKAT_COMM_VERIFY_ENCRYPT, nullptr, 0, &c, &peer), 0)
        << srv.seen;
    EXPECT_STREQ(SSL_get_version(static_cast<sslconn_t*>(c)->ssl), st.version);
    ASSERT_NE(peer, nullptr);
    int w = 0;
    ASSERT_EQ(zelkAtSecConnWriteEx(c, "hello\n", 6, &w), 0);
    std::string got;
    char buf[64];
    int n = 0;
    // The answer may come in more than one piece, so reads are joined until the newline. A failed
    // read ends the loop too, and the comparison below then shows what had arrived.
    while (got.find('\n') == std::string::npos && zelkAtSecConnReadEx(c, buf, sizeof buf, nullptr, &n) == 0)
        got.append(buf, size_t(n));
    EXPECT_EQ(got, "olleh\n");
    zelkAtSecConnCloseEx(&c, 1);
    at_free(peer);
    close(fd);
}

// Here each side verifies the other against a different CA: our server trusts the one that issued
// the tool's certificate, and s_client is given the fixture's CA as its -CAfile.
TEST_P(OpenSslPeerTest, ServerTakesOpenSslClientWithCertificate)
{
    const PeerStyle& st = GetParam();
    Pki peer_pki;
    make_ca(peer_pki, st.bits, st.sha1 ? EVP_sha1() : EVP_sha256(), std::string(st.name) + " client CA");
    trust(server, peer_pki.ca);
    EVP_PKEY* key = EVP_RSA_gen(unsigned(st.bits));
    X509* leaf = issue(key, "s_client", peer_pki.ca, peer_pki.ca_key, peer_pki.md, false, kFrom, kTo, 4);
    std::string cert = files.put("cli.pem", pem(leaf));
    std::string chain = files.put("chain.pem", pem(peer_pki.ca));
    std::string keyf = files.put("cli.key", key_pem(key));
    std::string cafile = files.put("ca.pem", pem(pki.ca));
    X509_free(leaf);
    EVP_PKEY_free(key);
    int port = 0;
    // Listening starts before the tool does, so its connection is queued until the accept below,
    // and the port is known in time for its arguments.
    int lfd = listen_loopback(&port);
    Tool cli;
    // -verify_return_error makes the tool give up if our server's chain does not verify, where it
    // would otherwise carry on. -quiet keeps the session details out of its output.
    std::vector<std::string> argv = {"/usr/bin/openssl", "s_client", "-connect", "127.0.0.1:" + std::to_string(port),
                                     "-cert", cert, "-key", keyf, "-cert_chain", chain, "-CAfile", cafile,
                                     "-verify_return_error", "-quiet"};
    for (size_t i = 0; i < st.server_args.size(); ++i)
        argv.push_back(st.server_args[i]);
    ASSERT_TRUE(cli.start(argv));
    int fd = accept(lfd, nullptr, nullptr);
    limit_waits(fd);
    close(lfd);
    zelkat_connhandle_t c = nullptr;
    zelkat_credential_t peer = nullptr;
    ASSERT_EQ(zelkAtSecConnAcceptEx(server, fd, const_cast<char*>(server_cred.c_str()), ZELKAT_COMM_VERIFY_ENCRYPT, 0,
                                    &c, &peer),
              0);
    ASSERT_NE(peer, nullptr);
    // The peer credential is PEM text, handed out here because the client's certificate verified.
    EXPECT_NE(std::string(peer).find("BEGIN CERTIFICATE"), std::string::npos);
    // Goes to the tool's standard input, which it sends on over the connection. The line end is
    // sent along, so it is part of what the read returns.
    ASSERT_EQ(write(cli.in, "ping\n", 5), 5);
    char buf[64];
    int n = 0;
    ASSERT_EQ(zelkAtSecConnReadEx(c, buf, sizeof buf, nullptr, &n), 0);
    EXPECT_EQ(std::string(buf, size_t(n)), "ping\n");
    int w = 0;
    ASSERT_EQ(zelkAtSecConnWriteEx(c, "pong\n", 5, &w), 0);
    EXPECT_TRUE(cli.expect("pong"));
    zelkAtSecConnCloseEx(&c, 1);
    at_free(peer);
    close(fd);
}

// The old style needs @SECLEVEL=0 in its cipher list, because at higher security levels OpenSSL
// refuses 1024-bit RSA keys and SHA-1 signatures. The version strings must be spelled as
// SSL_get_version gives them: TLS 1.0 is "TLSv1", without a minor number.
INSTANTIATE_TEST_SUITE_P(
    Peers, OpenSslPeerTest,
    ::testing::Values(PeerStyle{"new", 2048, false, {"-tls1_2"}, "TLSv1.2"},
                      PeerStyle{"old", 1024, true,
                                {"-tls1", "-cipher", "AES256-SHA:AES128-SHA:DHE-RSA-AES256-SHA:@SECLEVEL=0"},
                                "TLSv1"}),
    [](const ::testing::TestParamInfo<PeerStyle>& i) { return std::string(i.param.name); });

} // namespace
