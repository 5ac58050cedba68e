// The session cache between processes of ours: client sessions resumed from
// memory and from session files written by another process, server tickets
// under the profile's shared keys, and the rotation of those keys.
#include <dirent.h>

#include <set>

#include "at_log.h"
#include "at_memory.h"
#include "atssl_config.h"
#include "SslTestEnv.h"

extern "C" {
// These declarations must match the library's definitions by hand: with C linkage a differing
// parameter list still links.
int zelkAtSecConnConnectEx(zelkat_handle_t, int, zelkat_credential_t, zelkat_secservice_t, const char*, unsigned,
                           zelkat_connhandle_t*, zelkat_credential_t*);
int zelkAtSecConnAcceptEx(zelkat_handle_t, int, zelkat_credential_t, zelkat_secservice_t, unsigned,
                          zelkat_connhandle_t*, zelkat_credential_t*);
int zelkAtSecConnReadEx(zelkat_connhandle_t, void*, int, void*, int*);
int zelkAtSecConnWriteEx(zelkat_connhandle_t, const void*, int, int*);
int zelkAtSecConnCloseEx(zelkat_connhandle_t*, int);
int zelkAtSessionCacheInit(zelkat_handle_t, zelkat_session_cache_params_t*, int);
int zelkAtSessionCacheGetParams(zelkat_handle_t, void*, zelkat_session_cache_params_t**);
int zelkAtSessionCacheGetStats(zelkat_handle_t, zelkat_session_cache_stats_t*);
int zelkAtSessionCacheDump(zelkat_handle_t, void*, zelkat_session_cursor_t**, zelkat_session_t**);
int zelkAtSessionFreeCacheHandle(zelkat_handle_t, zelkat_session_cursor_t**);
int zelkAtSessionCacheRemove(zelkat_handle_t, void*, int);
int zelkAtDeleteExpiredSessions(zelkat_handle_t);
}

using namespace ssltest;

namespace {

// A forked server keeps the value it had at the fork, so a test that wants the server to see a new
// time must change this before calling serve().
time_t g_now = 1893456000;
time_t test_clock() { return g_now; }

// Names that begin with a dot are left out. A directory that cannot be opened gives an empty list,
// just as an empty one does.
std::vector<std::string> list_dir(const std::string& dir)
{
    std::vector<std::string> out;
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d))
            if (e->d_name[0] != '.')
                out.push_back(e->d_name);
        closedir(d);
    }
    // readdir gives no fixed order; sorting makes the result repeatable.
    std::sort(out.begin(), out.end());
    return out;
}

// serve() runs the server side in a child process and talk() the client side in the test process.
// Tests can therefore look into client->cache directly, while the server's result comes back only
// as an exit status.
class SessionCacheTest : public SslPairFixture {
protected:
    void SetUp() override
    {
        SslPairFixture::SetUp();
        g_now = 1893456000;
        at_cert_set_clock(test_clock);
        // Server: tickets under the profile's shared keys; client: sessions
        // kept by peer in memory and in files.
        ASSERT_EQ(set_int(server, "SSL\\Session Cache", "CacheMode", 2), 0);
        ASSERT_EQ(set_int(client, "SSL\\Session Cache", "CacheMode", 1), 0);
        // 11 stores sessions both in memory and in files; 1 means memory alone and 10 files alone.
        ASSERT_EQ(set_int(client, "SSL\\Session Cache", "CacheStorage", 11), 0);
    }

    // A server process: one handshake per connection, answers one line
    // reversed. Its exit status counts the resumed handshakes.
    pid_t serve(int lfd, int connections, TestHandle* h = nullptr)
    {
        if (!h)
            h = server;
        // The child has its own copy of the listening descriptor and of the handle as they were at
        // the fork. The parent may close lfd at once, but server settings must be written before
        // this call.
        return fork_child([=] {
            int resumed = 0;
            for (int i = 0; i < connections; ++i) {
                // accept waits for each connection, so the count given to serve() must equal the
                // number of talk() calls that follow.
                int fd = accept(lfd, nullptr, nullptr);
                limit_waits(fd);
                zelkat_connhandle_t c = nullptr;
                zelkat_credential_t peer = nullptr;
                // Optional verification: clients without a credential come in too.
                int rc = zelkAtSecConnAcceptEx(h, fd, const_cast<char*>(server_cred.c_str()),
                                               ZELKAT_COMM_OPTIONAL_VERIFY_ENCRYPT, 0, &c, &peer);
                // 0x7004 is also accepted: under optional verification it reports a peer without a
                // verified credential on a connection that can still be used. Other codes end the
                // child with 100 plus the index, so a failure on the second connection gives 101
                // and cannot pass for a count of resumptions.
                if (rc != 0 && rc != 0x7004)
                    return 100 + i;
                resumed += SSL_session_reused(static_cast<sslconn_t*>(c)->ssl);
                char buf[64];
                int n = 0;
                if (zelkAtSecConnReadEx(c, buf, sizeof buf, nullptr, &n) == 0) {
                    std::reverse(buf, buf + n);
                    int w = 0;
                    zelkAtSecConnWriteEx(c, buf, n, &w);
                }
                zelkAtSecConnCloseEx(&c, 0);
                at_free(peer);
                close(fd);
            }
            return resumed;
        });
    }

    // One client connection; 1 when it resumed a session, 0 when not, < 0
    // on failure.
    int talk(TestHandle* h, int port, const char* peer_id, zelkat_secservice_t service = ZELKAT_COMM_VERIFY_ENCRYPT,
             bool with_cred = true)
    {
        int fd = connect_loopback(port);
        zelkat_connhandle_t c = nullptr;
        zelkat_credential_t peer = nullptr;
        int rc = zelkAtSecConnConnectEx(h, fd, with_cred ? const_cast<char*>(client_cred.c_str()) : nullptr, service,
                                        peer_id, 0, &c, &peer);
        if (rc != 0) {
            close(fd);
            return -rc;
        }
        // Asked before the close, after which c is no longer used.
        int reused = SSL_session_reused(static_cast<sslconn_t*>(c)->ssl);
        int w = 0, n = 0;
        char buf[16];
        zelkAtSecConnWriteEx(c, "ping", 4, &w);
        // Resumption counts only if data also went both ways: "ping" must come back as "gnip".
        // Otherwise the result is -1, which matches neither 0 nor 1 in the tests.
        if (zelkAtSecConnReadEx(c, buf, sizeof buf, nullptr, &n) != 0 || std::string(buf, size_t(n)) != "gnip")
            reused = -1;
        zelkAtSecConnCloseEx(&c, 0);
        at_free(peer);
        close(fd);
        return reused;
    }

    std::string session_dir(TestHandle* h) { return h->config_dir + "/sessions"; }
};

TEST_F(SessionCacheTest, ResumesFromMemoryAndKeepsOneEntryPerPeer)
{
    int port = 0;
    int lfd = listen_loopback(&port);
    pid_t child = serve(lfd, 3);
    // Only the parent's copy is closed; the child goes on accepting on its own.
    close(lfd);
    EXPECT_EQ(talk(client, port, "broker-a"), 0) << "the first handshake is a full one";
    // Building the handle's context creates the cache, so the pointer is looked at only after a
    // first connection.
    ASSERT_NE(client->cache, nullptr);
    EXPECT_EQ(sslsess_map_entries(client->cache), 1);
    EXPECT_EQ(talk(client, port, "broker-a"), 1);
    EXPECT_EQ(talk(client, port, "broker-a"), 1);
    EXPECT_EQ(sslsess_map_entries(client->cache), 1) << "a renewed session replaces the old entry";
    EXPECT_EQ(wait_child(child), 2) << "the server resumed from its ticket twice";
}

TEST_F(SessionCacheTest, PeerKeysSeparateServicesAndCredentials)
{
    int port = 0;
    int lfd = listen_loopback(&port);
    pid_t child = serve(lfd, 4);
    close(lfd);
    // The next three connections differ in credential or service, so each is a full handshake and
    // leaves its own entry, although the peer id is the same.
    EXPECT_EQ(talk(client, port, "broker-a"), 0);
    // Same peer id, other own credential (none): another key, full handshake.
    EXPECT_EQ(talk(client, port, "broker-a", ZELKAT_COMM_VERIFY_ENCRYPT, false), 0);
    // Same peer id, other service: another key again.
    EXPECT_EQ(talk(client, port, "broker-a", ZELKAT_COMM_OPTIONAL_VERIFY_ENCRYPT), 0);
    EXPECT_EQ(sslsess_map_entries(client->cache), 3);
    // The first key's session is still there after two others were stored for the same peer id.
    // This is the only resumption, so the child returns 1.
    EXPECT_EQ(talk(client, port, "broker-a"), 1);
    EXPECT_EQ(wait_child(child), 1);
    // The files: one primary per key, an alternate beside each one made with
    // a certificate, named by the certificate's subject hash.
    std::vector<std::string> names = list_dir(session_dir(client));
    int primaries = 0, alternates = 0;
    for (const std::string& n : names) {
        if (n.find('-') == std::string::npos) {
            EXPECT_EQ(n.size(), 40u) << n;
            ++primaries;
        } else {
            // 49 characters are the 40 of a primary name's length, the dash and eight more for the
            // hash.
            EXPECT_EQ(n.size(), 49u) << n;
            ++alternates;
        }
    }
    EXPECT_EQ(primaries, 3);
    // Of the three keys, one was made without the client's certificate and so has no alternate.
    EXPECT_EQ(alternates, 2);
}

TEST_F(SessionCacheTest, SessionFileWrittenByOneProcessResumesInAnother)
{
    int port = 0;
    int lfd = listen_loopback(&port);
    pid_t child = serve(lfd, 2);
    close(lfd);
    const std::string profile = client->profile;
    // Each run opens a handle of its own in a new process, so no session can carry over in memory;
    // what the second run resumes must come from the files.
    auto one_process = [&] {
        return fork_child([&] {
            TestHandle* h = open_handle(profile);
            int r = h ? talk(h, port, "broker-b") : -100;
            close_handle(h);
            // An exit status holds only eight bits, so a negative result is turned into 200, apart
            // from the expected 0 and 1.
            return r < 0 ? 200 : r;
        });
    };
    EXPECT_EQ(wait_child(one_process()), 0);
    std::vector<std::string> names = list_dir(session_dir(client));
    // One connection made with a certificate leaves two files, the primary and its alternate.
    ASSERT_EQ(names.size(), 2u);
    // The primary file names its alternate on its first line, then holds the
    // session as PEM.
    std::string primary = names[0].find('-') == std::string::npos ? names[0] : names[1];
    std::string text = zebtest::readFile(session_dir(client) + "/" + primary);
    // rfind with position 0 can match only at the start, so this checks a prefix without searching
    // the whole text.
    EXPECT_EQ(text.rfind("AT_SESSION_FILE_NAME=" + session_dir(client) + "/", 0), 0u) << text.substr(0, 80);
    EXPECT_NE(text.find("-----BEGIN SSL SESSION PARAMETERS-----"), std::string::npos);
    struct stat st;
    ASSERT_EQ(stat((session_dir(client) + "/" + primary).c_str(), &st), 0);
    // The mask drops the file type bits. The PEM of a session contains its master key, so only the
    // owner may read the file.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(stat(session_dir(client).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_EQ(wait_child(one_process()), 1) << "a fresh process resumed from the file";
    EXPECT_EQ(wait_child(child), 1);
}

TEST_F(SessionCacheTest, TicketsSurviveAServerRestartAndDieWithKeyRotation)
{
    // Longer than the 2592000 seconds the ticket keys live. The client still offers its session
    // after the clock moves, so the full handshake further down is caused by the rotated keys and
    // not by an expired session.
    ASSERT_EQ(set_int(client, "SSL\\Session Cache", "Timeout", 10000000), 0);
    int port = 0;
    // The listener stays open in the parent until the third server has been forked, since each
    // server inherits it from here.
    int lfd = listen_loopback(&port);
    // Two server processes in turn: the second one accepts the ticket the
    // first one issued, because the keys belong to the profile.
    pid_t first = serve(lfd, 1);
    EXPECT_EQ(talk(client, port, "broker-c"), 0);
    EXPECT_EQ(wait_child(first), 0);
    Str id1;
    // The keys were made in the child; the parent finds them because they were written to the
    // profile, not just kept in the server's memory.
    ASSERT_EQ(atssl_get_keyval(server, "SSL\\Session Cache", "TicketKeyId", 0, &id1.s), 0);
    EXPECT_EQ(id1.str().size(), 32u);
    int timeout = 0;
    ASSERT_EQ(atssl_get_keyval(server, "SSL\\Session Cache", "TicketKeyTimeout", 1, &timeout), 0);
    // 2592000 seconds are 30 days.
    EXPECT_EQ(timeout, 2592000);

    pid_t second = serve(lfd, 1);
    EXPECT_EQ(talk(client, port, "broker-c"), 1);
    EXPECT_EQ(wait_child(second), 1);

    // After the keys' lifetime the next server rotates them: the old ticket
    // is not recognised, a full handshake follows and a new ticket is kept.
    g_now += 2592000;
    pid_t third = serve(lfd, 2);
    EXPECT_EQ(talk(client, port, "broker-c"), 0);
    EXPECT_EQ(talk(client, port, "broker-c"), 1) << "the new ticket resumes";
    // Of the third server's two connections the first was full and the second resumed.
    EXPECT_EQ(wait_child(third), 1);
    close(lfd);
    Str id2;
    ASSERT_EQ(atssl_get_keyval(server, "SSL\\Session Cache", "TicketKeyId", 0, &id2.s), 0);
    EXPECT_NE(id1.str(), id2.str());
    int start = 0;
    ASSERT_EQ(atssl_get_keyval(server, "SSL\\Session Cache", "TicketKeyStartTime", 1, &start), 0);
    // The new keys' lifetime counts from the moved clock, not from the start of the old keys.
    EXPECT_EQ(time_t(start), g_now);
}

TEST_F(SessionCacheTest, ExpiredSessionIsNotOffered)
{
    ASSERT_EQ(set_int(client, "SSL\\Session Cache", "Timeout", 3600), 0);
    int port = 0;
    int lfd = listen_loopback(&port);
    pid_t child = serve(lfd, 2);
    close(lfd);
    EXPECT_EQ(talk(client, port, "broker-d"), 0);
    EXPECT_EQ(list_dir(session_dir(client)).size(), 2u);
    // 7200 seconds pass a lifetime of 3600. The server was forked earlier and keeps the old time,
    // so the full handshake comes from the client holding its session back.
    g_now += 7200;
    EXPECT_EQ(talk(client, port, "broker-d"), 0) << "an expired session is not offered";
    EXPECT_EQ(wait_child(child), 0);
}

TEST_F(SessionCacheTest, ZeroSizedMemoryCacheKeepsNothingInMemory)
{
    ASSERT_EQ(set_int(client, "SSL\\Session Cache", "InMemoryCacheSize", 0), 0);
    // Replaces the fixture's 11: with files in use, the second connection could resume from one of
    // them and hide what the size of 0 does.
    ASSERT_EQ(set_int(client, "SSL\\Session Cache", "CacheStorage", 1), 0);
    int port = 0;
    int lfd = listen_loopback(&port);
    pid_t child = serve(lfd, 2);
    close(lfd);
    EXPECT_EQ(talk(client, port, "broker-e"), 0);
    EXPECT_EQ(sslsess_map_entries(client->cache), 0);
    EXPECT_EQ(talk(client, port, "broker-e"), 0);
    // Both handshakes were full, so the server counted no resumption.
    EXPECT_EQ(wait_child(child), 0);
}

TEST_F(SessionCacheTest, DeletingACredentialRemovesItsSessionFiles)
{
    int port = 0;
    int lfd = listen_loopback(&port);
    pid_t child = serve(lfd, 2);
    close(lfd);
    EXPECT_EQ(talk(client, port, "broker-f"), 0);
    // Without a credential this session has a primary file only, which makes three files with the
    // two of broker-f.
    EXPECT_EQ(talk(client, port, "broker-g", ZELKAT_COMM_VERIFY_ENCRYPT, false), 0);
    EXPECT_EQ(wait_child(child), 0);
    ASSERT_EQ(list_dir(session_dir(client)).size(), 3u);
    STACK_OF(X509)* chain = nullptr;
    ASSERT_EQ(to_STACK_OF_X509(client_cred.c_str(), &chain), 0);
    // The sessions are found by the certificate; the first one in the credential's chain is the
    // client's own.
    EXPECT_EQ(atssl_delete_sessions(client->cache, sk_X509_value(chain, 0), 0), 0);
    sk_X509_pop_free(chain, X509_free);
    std::vector<std::string> left = list_dir(session_dir(client));
    ASSERT_EQ(left.size(), 1u) << "only the session made without a certificate stays";
    // A name of 40 characters is a primary, here the one of broker-g.
    EXPECT_EQ(left[0].size(), 40u);
}

TEST_F(SessionCacheTest, AlternatePathOutsideTheSessionDirectoryIsNotRemoved)
{
    at_string_t root{nullptr, 0};
    // root gets a string that the test must release with at_strfini.
    ASSERT_EQ(sslsess_session_dir(client, 1, &root), 0);
    std::string victim = tmp.path() + "/victim";
    ASSERT_TRUE(zebtest::writeFile(victim, "keep me"));
    // The name has the length of a real primary file, and the content names an alternate that lies
    // beside the profile's directories instead of in the session directory.
    std::string primary = std::string(root.data) + "/" + std::string(40, 'a');
    ASSERT_TRUE(zebtest::writeFile(primary, "AT_SESSION_FILE_NAME=" + victim + "\n"));
    // The path outside is passed over without an error: the call returns 0 and the primary itself
    // still goes.
    EXPECT_EQ(sslsess_file_remove(&root, primary.c_str()), 0);
    EXPECT_NE(access(primary.c_str(), F_OK), 0);
    EXPECT_EQ(access(victim.c_str(), F_OK), 0) << "a file outside the session directory was removed";
    at_strfini(&root);
}

// The exported functions on a profile with no cache settings yet.
class SessionCacheFunctionsTest : public SslPairFixture {
protected:
    int get(TestHandle* h, const char* key)
    {
        // A key that is not in the profile leaves v as it is, so -12345 in a test means "not set",
        // which no default can be mistaken for.
        int v = -12345;
        atssl_get_keyval(h, "SSL\\Session Cache", key, 1, &v);
        ERR_clear_error();
        return v;
    }
    // An absent key reads as an empty string, so the tests use "" to show that a setting is gone.
    std::string get_str(TestHandle* h, const char* key)
    {
        Str v;
        atssl_get_keyval(h, "SSL\\Session Cache", key, 0, &v.s);
        ERR_clear_error();
        return v.str();
    }
    // Builds the handle's context so that the cache settings take effect.
    void touch(TestHandle* h)
    {
        SSL_CTX* ctx = nullptr;
        // A failed ASSERT here leaves only touch(), not the test that called it.
        ASSERT_EQ(at_client_get_ssl_ctx(h, nullptr, 0, &ctx), 0);
    }
};

TEST_F(SessionCacheFunctionsTest, InitWritesDefaultsAndStorage)
{
    // The fields are name, in use, size and storage. -1 leaves a number unset, so just the size is
    // given here; the other keys get their defaults.
    zelkat_session_cache_params_t p{nullptr, -1, 100, -1};
    ASSERT_EQ(zelkAtSessionCacheInit(client, &p, 0), 0);
    EXPECT_EQ(get(client, "OnDiskCacheSize"), 100);
    EXPECT_EQ(get(client, "InMemoryCacheSize"), 256);
    EXPECT_EQ(get(client, "Timeout"), 86400);
    EXPECT_EQ(get(client, "CacheStorage"), 1);
    EXPECT_EQ(get(client, "CacheMode"), 0);
    touch(client);
    EXPECT_EQ(client->cache, nullptr) << "mode 0 leaves the handle without a cache";

    struct Case {
        // The order of the cases matters: 2 and 3 are stored as 10 and 11, and 16 is ignored, so
        // its expected 10 is what the case before it stored.
        int storage, stored;
    } cases[] = {{2, 10}, {3, 11}, {10, 10}, {16, 10}};
    for (const Case& k : cases) {
        SCOPED_TRACE(k.storage);
        zelkat_session_cache_params_t q{nullptr, -1, -1, k.storage};
        ASSERT_EQ(zelkAtSessionCacheInit(client, &q, 0), 0);
        EXPECT_EQ(get(client, "CacheStorage"), k.stored) << "16 and -1 leave the stored value";
    }
    struct stat st;
    EXPECT_EQ(stat((client->config_dir + "/sessions").c_str(), &st), 0) << "disk storage makes the directory";

    // Switching on gives mode 3, which joins the client's bit 1 and the server's bit 2.
    zelkat_session_cache_params_t on{const_cast<char*>("peers"), 1, -1, -1};
    ASSERT_EQ(zelkAtSessionCacheInit(client, &on, 0), 0);
    EXPECT_EQ(get(client, "CacheMode"), 3);
    EXPECT_EQ(get_str(client, "TicketKeyId").size(), 32u) << "switching on makes the ticket keys";
    EXPECT_EQ(get_str(client, "CacheName"), "peers");
    ASSERT_NE(client->cache, nullptr) << "the handle's cache was rebuilt from the settings";
    EXPECT_EQ(client->cache->mode, 3);
    // Storage was -1 in this call, so 10 is still the value the last case left in the profile.
    EXPECT_EQ(client->cache->cache_storage, 10);

    // A request that sets nothing at all is refused with the same code as a null handle.
    zelkat_session_cache_params_t none{nullptr, -1, -1, -1};
    EXPECT_EQ(zelkAtSessionCacheInit(client, &none, 0), 0x6002);
    EXPECT_EQ(zelkAtSessionCacheInit(nullptr, &on, 0), 0x6002);
}

TEST_F(SessionCacheFunctionsTest, InitForThisProcessOnlyWritesNothing)
{
    zelkat_session_cache_params_t p{nullptr, 1, -1, 1};
    // The last argument 1 limits the change to this process: the live cache is in mode 3 while the
    // profile has no CacheMode.
    ASSERT_EQ(zelkAtSessionCacheInit(client, &p, 1), 0);
    EXPECT_EQ(get(client, "CacheMode"), -12345);
    ASSERT_NE(client->cache, nullptr);
    EXPECT_EQ(client->cache->mode, 3);
}

TEST_F(SessionCacheFunctionsTest, GetParamsAndStats)
{
    zelkat_session_cache_params_t* out = nullptr;
    // The profile has no cache section yet, which gives 0x6016; with a section and mode 0, the
    // statistics call below gives 0x7105 instead.
    EXPECT_EQ(zelkAtSessionCacheGetParams(client, nullptr, &out), 0x6016);
    ASSERT_EQ(set_int(client, "SSL\\Session Cache", "CacheMode", 0), 0);
    zelkat_session_cache_stats_t stats;
    // Filled with ones first, so zeros afterwards can only have been written by the call, even
    // though it returns an error.
    memset(&stats, 0xff, sizeof stats);
    EXPECT_EQ(zelkAtSessionCacheGetStats(client, &stats), 0x7105);
    zelkat_session_cache_stats_t zero{};
    EXPECT_EQ(memcmp(&stats, &zero, sizeof stats), 0) << "all counters zero";

    ASSERT_EQ(set_int(client, "SSL\\Session Cache", "CacheMode", 1), 0);
    ASSERT_EQ(zelkAtSessionCacheGetParams(client, nullptr, &out), 0);
    ASSERT_NE(out, nullptr);
    // Only CacheMode is in the profile: the name is reported with its default, size and storage as
    // 0.
    EXPECT_STREQ(out->cache_name, "session_cache");
    EXPECT_EQ(out->in_use, 1);
    EXPECT_EQ(out->max_size, 0);
    EXPECT_EQ(out->storage, 0);
    at_free(out);

    // Counters after two connections of which the second resumed.
    ASSERT_EQ(set_int(server, "SSL\\Session Cache", "CacheMode", 2), 0);
    // A context built earlier would keep the settings of mode 0; dropping it makes the next
    // connection build one under mode 1.
    drop_ctx(client);
    int port = 0;
    int lfd = listen_loopback(&port);
    pid_t child = fork_child([&] {
        for (int i = 0; i < 2; ++i) {
            int fd = accept(lfd, nullptr, nullptr);
            zelkat_connhandle_t c = nullptr;
            zelkat_credential_t p = nullptr;
            zelkAtSecConnAcceptEx(server, fd, const_cast<char*>(server_cred.c_str()), ZELKAT_COMM_VERIFY_NONE, 0, &c,
                                  &p);
            char b[4];
            int n = 0;
            // The client sends no data, so this read ends when the client closes and holds the
            // connection open until then.
            zelkAtSecConnReadEx(c, b, sizeof b, nullptr, &n);
            zelkAtSecConnCloseEx(&c, 1);
            close(fd);
        }
        return 0;
    });
    close(lfd);
    for (int i = 0; i < 2; ++i) {
        int fd = connect_loopback(port);
        zelkat_connhandle_t c = nullptr;
        zelkat_credential_t p = nullptr;
        ASSERT_EQ(zelkAtSecConnConnectEx(client, fd, nullptr, ZELKAT_COMM_VERIFY_ENCRYPT, "peer", 0, &c, &p), 0);
        zelkAtSecConnCloseEx(&c, 1);
        at_free(p);
        close(fd);
    }
    EXPECT_EQ(wait_child(child), 0);
    ASSERT_EQ(zelkAtSessionCacheGetStats(client, &stats), 0);
    EXPECT_EQ(stats.connects, 2);
    // Two good handshakes to the same peer: the first lookup was a miss, the second a hit, and the
    // renewed session replaced the first, which leaves one entry. The size of 256 is the default.
    EXPECT_EQ(stats.connects_good, 2);
    EXPECT_EQ(stats.hits, 1);
    EXPECT_EQ(stats.sessions, 1);
    EXPECT_EQ(stats.cache_size, 256);
    EXPECT_EQ(stats.misses, 1) << "the first connection found nothing";
}

TEST_F(SessionCacheFunctionsTest, DumpListsUnexpiredSessionsAndRemoveEmptiesTheDirectory)
{
    // This fixture does not set the clock in a SetUp() of its own, so the test does it before the
    // first session is made.
    g_now = 1893456000;
    at_cert_set_clock(test_clock);
    ASSERT_EQ(set_int(client, "SSL\\Session Cache", "CacheMode", 1), 0);
    ASSERT_EQ(set_int(client, "SSL\\Session Cache", "CacheStorage", 10), 0);
    ASSERT_EQ(set_int(client, "SSL\\Session Cache", "Timeout", 3600), 0);
    ASSERT_EQ(set_int(server, "SSL\\Session Cache", "CacheMode", 2), 0);
    zelkat_session_cursor_t* cursor = nullptr;
    zelkat_session_t* list = nullptr;
    ASSERT_EQ(zelkAtSessionCacheDump(client, nullptr, &cursor, &list), 0);
    EXPECT_EQ(list, nullptr) << "an empty directory gives an empty list";
    // The cursor is released apart from the list, by its own call, which also sets the pointer to
    // null.
    EXPECT_EQ(zelkAtSessionFreeCacheHandle(client, &cursor), 0);
    EXPECT_EQ(cursor, nullptr);

    int port = 0;
    int lfd = listen_loopback(&port);
    pid_t child = fork_child([&] {
        for (int i = 0; i < 2; ++i) {
            int fd = accept(lfd, nullptr, nullptr);
            zelkat_connhandle_t c = nullptr;
            zelkat_credential_t p = nullptr;
            zelkAtSecConnAcceptEx(server, fd, const_cast<char*>(server_cred.c_str()),
                                  ZELKAT_COMM_OPTIONAL_VERIFY_ENCRYPT, 0, &c, &p);
            char b[4];
            int n = 0;
            zelkAtSecConnReadEx(c, b, sizeof b, nullptr, &n);
            zelkAtSecConnCloseEx(&c, 1);
            close(fd);
        }
        return 0;
    });
    close(lfd);
    for (const char* id : {"peer-1", "peer-2"}) {
        int fd = connect_loopback(port);
        zelkat_connhandle_t c = nullptr;
        zelkat_credential_t p = nullptr;
        ASSERT_EQ(zelkAtSecConnConnectEx(client, fd, const_cast<char*>(client_cred.c_str()),
                                         ZELKAT_COMM_VERIFY_ENCRYPT, id, 0, &c, &p),
                  0);
        zelkAtSecConnCloseEx(&c, 1);
        at_free(p);
        close(fd);
        g_now += 2000;   // the first session expires before the second
    }
    EXPECT_EQ(wait_child(child), 0);
    // Two peers with a primary and an alternate each. Time passing alone removes nothing; the
    // files go only when a call below looks at them.
    EXPECT_EQ(list_dir(client->config_dir + "/sessions").size(), 4u);
    // Now +4000: the first (made at +0) has expired, the second (+2000) not.
    ASSERT_EQ(zelkAtSessionCacheDump(client, nullptr, &cursor, &list), 0);
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(list->next, nullptr) << "only the unexpired session is listed";
    EXPECT_EQ(list->timeout, 3600);
    // The clock moved by 2000 after peer-2 connected, so this is the time of the second session.
    EXPECT_EQ(list->time, int(g_now - 2000));
    EXPECT_GT(list->session_id_len, 0);
    ASSERT_NE(list->peer_credential, nullptr);
    EXPECT_NE(std::string(list->peer_credential).find("BEGIN CERTIFICATE"), std::string::npos);
    EXPECT_NE(std::string(list->text).find("SSL SESSION PARAMETERS"), std::string::npos);
    at_free(list);
    zelkAtSessionFreeCacheHandle(client, &cursor);
    // The dump itself deletes the files of the sessions it finds expired, so listing is not a
    // read-only call.
    EXPECT_EQ(list_dir(client->config_dir + "/sessions").size(), 2u) << "the expired session's files went";

    // Now +14000, well past the +5600 at which the second session ran out.
    g_now += 10000;
    EXPECT_EQ(zelkAtDeleteExpiredSessions(client), 0);
    EXPECT_EQ(list_dir(client->config_dir + "/sessions").size(), 0u);

    zelkat_session_cache_params_t on{nullptr, 1, -1, -1};
    ASSERT_EQ(zelkAtSessionCacheInit(client, &on, 0), 0);
    const std::string id = get_str(client, "TicketKeyId");
    // With 1 as the last argument the handle loses its cache but the profile keeps its settings;
    // with 0 the whole section goes too.
    EXPECT_EQ(zelkAtSessionCacheRemove(client, nullptr, 1), 0);
    EXPECT_EQ(client->cache, nullptr);
    EXPECT_EQ(get_str(client, "TicketKeyId"), id) << "keep leaves the settings";
    EXPECT_EQ(zelkAtSessionCacheRemove(client, nullptr, 0), 0);
    EXPECT_EQ(get_str(client, "TicketKeyId"), "");
    EXPECT_EQ(get(client, "CacheMode"), -12345);
    EXPECT_EQ(zelkAtSessionCacheRemove(client, nullptr, 0), 0) << "an absent section is no failure";
    // Without the section there is no cache to work on, which gives 0x6016 as it does for
    // zelkAtSessionCacheGetParams.
    EXPECT_EQ(zelkAtDeleteExpiredSessions(client), 0x6016);

    // A dump when the directory is gone.
    ASSERT_EQ(set_int(client, "SSL\\Session Cache", "CacheMode", 1), 0);
    ASSERT_EQ(set_int(client, "SSL\\Session Cache", "CacheStorage", 10), 0);
    drop_ctx(client);
    // The cache is built while the directory can still be used, so the dump meets a working cache
    // whose directory has vanished since.
    touch(client);
    zebtest::runProgram({"/bin/rm", "-rf", client->config_dir + "/sessions"});
    EXPECT_EQ(zelkAtSessionCacheDump(client, nullptr, &cursor, &list), 0x6016);
    EXPECT_EQ(cursor, nullptr);
    // list still held the value from the earlier dump, so null here shows that a failed dump
    // resets its outputs.
    EXPECT_EQ(list, nullptr);
}

// The ticket cipher is fetched once, but a fetch made before the FIPS
// property is enabled names another provider's cipher: under the property
// the ticket cipher is the one a fetch made then gives, or none at all.
TEST(TicketCipher, KeptOncePerStateOfTheFipsProperty)
{
    const EVP_CIPHER* plain = sslsess_ticket_cipher();
    ASSERT_NE(plain, nullptr);
    // The same pointer twice shows that the first fetch was kept.
    EXPECT_EQ(sslsess_ticket_cipher(), plain) << "fetched again";
    EXPECT_EQ(EVP_CIPHER_get_nid(plain), NID_aes_128_cbc);
    // In a child: without the FIPS provider every later fetch fails there.
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // The default properties apply to the whole process; changing them in a child leaves the
        // other tests alone.
        if (EVP_default_properties_enable_fips(nullptr, 1) != 1)
            _exit(90);
        EVP_CIPHER* now = EVP_CIPHER_fetch(nullptr, "AES-128-CBC", nullptr);
        const EVP_CIPHER* kept = sslsess_ticket_cipher();
        // If a fresh fetch works, the kept cipher must come from the same provider; if it fails,
        // there must be no kept cipher, because falling back to the plain one would leave the FIPS
        // property without effect.
        bool ok = now ? kept && EVP_CIPHER_get0_provider(kept) == EVP_CIPHER_get0_provider(now) : !kept;
        EVP_CIPHER_free(now);
        if (!ok)
            _exit(1);
        if (EVP_default_properties_enable_fips(nullptr, 0) != 1)
            _exit(91);
        // With the property off again the first pointer must return, so the plain cipher was kept
        // beside the other. The exit status tells the cases apart: 90 and 91 for a property that
        // could not be switched, 1 for a wrong cipher under it, 2 for a wrong one afterwards.
        // _exit skips the exit handlers inherited from the test process.
        _exit(sslsess_ticket_cipher() == plain ? 0 : 2);
    }
    int st = 0;
    waitpid(pid, &st, 0);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st;
}

} // namespace
