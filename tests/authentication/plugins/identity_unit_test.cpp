// Who the process is, primary groups and group lists, from nss_wrapper's
// databases and an /etc/group of the test.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <thread>
#include <vector>

#include <openssl/err.h>

#include "PluginEnv.h"
#include "at_lock.h"
#include "at_memory.h"
#include "unix_identity.h"

namespace {

using plugintest::SystemFiles;

// Calls the identity functions directly, without loading a plug-in, and compares names, group ids
// and group lists with the files built here. The Identity test starts the IdentityChild tests
// inside that system; MissingArgumentsAndEmptyUser needs no files and stays outside. groupsOf()
// and currentPrincipal() wrap the two main calls, copy the results into C++ strings and free the
// originals. The tests that change the user id do so in a forked process, because the change
// cannot be undone.
SystemFiles identityFiles()
{
    SystemFiles f;
    // User id 0 is called "toor" here, so a result of "root" cannot have come from this database.
    f.passwd =
        "toor:x:0:0:root:/root:/bin/sh\n"
        "alice:x:1001:100:a:/home/alice:/bin/sh\n"
        "bob:x:1002:1002:b:/home/bob:/bin/sh\n";
    // The members of users, staff and wheel spell alice in different cases. "dup" appears twice to
    // test that a name is listed once, and "alicex" has members that merely resemble alice, one
    // longer and one shorter. "nssonly" would show up for root if this database were scanned for
    // it.
    f.group =
        "root:x:0:\n"
        "users:x:100:bob,ALICE\n"
        "staff:x:50:Alice\n"
        "wheel:x:10:carol,alice\n"
        "bobgrp:x:1002:\n"
        "dup:x:200:alice\n"
        "dup:x:200:alice\n"
        "nssonly:x:300:root\n"
        "alicex:x:301:alicex,alic\n";
    f.hosts = "127.0.0.1 localhost\n192.0.2.5 MyHost.Example.ORG myhost\n";
    f.hostname = "myhost";
    // "ROOT" in adm has to match, "rooter" in rootish must not.
    f.etcGroup =
        "root:x:0:root\n"
        "adm:x:4:syslog,ROOT\n"
        "disk:x:6:root\n"
        "rootish:x:7:rooter\n";
    return f;
}

TEST(Identity, UnderNssWrapperAndPrivateGroupFile)
{
    EXPECT_EQ(plugintest::runInSystem("IdentityChild.*", identityFiles()), 0);
}

// A lock that counts what is done with it.
struct CountingLock {
    // This has to stay the first member: the static functions receive a pointer to it and cast it
    // back to the whole CountingLock.
    zelkat_lock_t base;
    int taken = 0;
    int released = 0;
    static int wlock(zelkat_lock_t* l) { ++reinterpret_cast<CountingLock*>(l)->taken; return 0; }
    static int release(zelkat_lock_t* l) { ++reinterpret_cast<CountingLock*>(l)->released; return 0; }
    static int other(zelkat_lock_t*) { return 0; }
    CountingLock()
    {
        // The table is filled by position, with the write lock second and the release fifth. If
        // the order in zelkat_lock_ops_t changes, this line must follow, or the counters will
        // count other operations.
        static const zelkat_lock_ops_t ops = {other, wlock, other, other, release, other};
        base.ops = &ops;
    }
    zelkat_lock_t* get() { return &base; }
};

// "before" is the list the caller already has, to which the groups are added. The helper also
// expects exactly one write lock and one release, so it does not suit calls that are refused
// before locking.
std::string groupsOf(int gid, const char* user, const char* before = nullptr, int* rc = nullptr)
{
    CountingLock lock;
    at_string_t name{nullptr, 0}, out{nullptr, 0};
    at_strinit(&name, user);
    at_strinit(&out, before);
    int r = at_unix_get_user_groups(gid, &name, lock.get(), &out);
    if (rc)
        *rc = r;
    std::string s = out.data ? out.data : "";
    at_strfini(&name);
    at_strfini(&out);
    EXPECT_EQ(lock.taken, 1);
    EXPECT_EQ(lock.released, 1);
    return s;
}

TEST(IdentityChild, GroupsOfAUserEachOnceInDatabaseOrder)
{
    PLUGINTEST_CHILD_ONLY();
    int rc = -1;
    // alice gets "users", her primary group, then "staff" and "wheel" through membership, and
    // "dup" once for its two entries. The order is that of the database, not primary group first:
    // for bob below, "users" precedes his primary "bobgrp".
    EXPECT_EQ(groupsOf(100, "alice", nullptr, &rc), "users,staff,wheel,dup");
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(groupsOf(1002, "bob"), "users,bobgrp");
    EXPECT_EQ(groupsOf(1002, "BOB"), "users,bobgrp") << "members are matched without regard to case";
    EXPECT_EQ(groupsOf(100, "alice", "first"), "first,users,staff,wheel,dup") << "appended to the caller's list";
    EXPECT_EQ(groupsOf(999, "nobody"), "");
}

TEST(IdentityChild, RootGetsItsGroupThenTheGroupFileMembers)
{
    PLUGINTEST_CHILD_ONLY();
    // The group database is not scanned for root (nssonly lists root there);
    // the primary group may come twice.
    EXPECT_EQ(groupsOf(0, "root"), "root,root,adm,disk");
    EXPECT_EQ(groupsOf(4242, "root"), "root,adm,disk") << "a primary group the database does not know is skipped";
}

TEST(IdentityChild, RootWithoutGroupFileGetsOnlyItsPrimaryGroup)
{
    PLUGINTEST_CHILD_ONLY();
    // The file is not put back, so tests that need /etc/group have to run before this one if they
    // share its process.
    ASSERT_EQ(unlink("/etc/group"), 0);
    EXPECT_EQ(groupsOf(0, "root"), "root");
}

TEST(IdentityChild, PrimaryGroupLookups)
{
    PLUGINTEST_CHILD_ONLY();
    // The 7 shows whether the function wrote to gid: an unknown user sets it to -1, while a
    // refused call leaves it as it was.
    int gid = 7;
    EXPECT_EQ(at_unix_get_primary_grpid("alice", &gid), 0);
    EXPECT_EQ(gid, 100);
    EXPECT_EQ(at_unix_get_primary_grpid("toor", &gid), 0);
    EXPECT_EQ(gid, 0);
    EXPECT_EQ(at_unix_get_primary_grpid("nosuchuser", &gid), 0x605a);
    EXPECT_EQ(gid, -1);
    gid = 7;
    EXPECT_EQ(at_unix_get_primary_grpid("", &gid), 0x6002);
    EXPECT_EQ(at_unix_get_primary_grpid(nullptr, &gid), 0x6002);
    EXPECT_EQ(gid, 7);
    EXPECT_EQ(at_unix_get_primary_grpid("alice", nullptr), 0x6002);
}

struct Principal {
    int rc;
    std::string user, domain, objUser, objDomain;
    int gid;
};

Principal currentPrincipal()
{
    authenticate_t auth = {};
    // Group 0 is a real result, so the field starts at -1 to tell "not set" from root's group.
    auth.prpl_gid = -1;
    at_string_t user{nullptr, 0}, domain{nullptr, 0};
    Principal p;
    p.rc = at_unix_curr_proc_prpl_context(&auth, &user, &domain);
    p.user = user.data ? user.data : "";
    p.domain = domain.data ? domain.data : "";
    p.objUser = auth.user.data ? auth.user.data : "";
    p.objDomain = auth.domain.data ? auth.domain.data : "";
    p.gid = auth.prpl_gid;
    // The caller's two strings and the two in the object are separate copies, so all four are
    // freed.
    for (at_string_t* s : {&user, &domain, &auth.user, &auth.domain})
        at_strfini(s);
    return p;
}

TEST(IdentityChild, EffectiveUserZeroIsRoot)
{
    PLUGINTEST_CHILD_ONLY();
    ASSERT_EQ(geteuid(), 0u);
    Principal p = currentPrincipal();
    EXPECT_EQ(p.rc, 0);
    EXPECT_EQ(p.user, "root") << "the database calls uid 0 toor";
    EXPECT_EQ(p.objUser, "root");
    EXPECT_EQ(p.gid, 0);
    EXPECT_EQ(p.domain, "myhost.example.org");
    EXPECT_EQ(p.objDomain, "myhost.example.org");
}

TEST(IdentityChild, OtherEffectiveUser)
{
    PLUGINTEST_CHILD_ONLY();
    // Buffered output would be copied into the child by fork; flushing first leaves it nothing to
    // print a second time.
    fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        // The group has to change first, because a process that has given up user id 0 may no
        // longer set its group ids freely.
        if (setresgid(100, 100, 100) != 0 || setresuid(1001, 1001, 1001) != 0)
            _exit(10);
        Principal p = currentPrincipal();
        // The child cannot report through gtest, as its failures would stay in its own memory. The
        // exit status names the first mismatch instead, and _exit keeps the child from running the
        // rest of the test program.
        _exit(p.rc != 0 ? 11 : p.user != "alice" ? 12 : p.gid != 100 ? 13 : p.domain != "myhost.example.org" ? 14 : 0);
    }
    int st = 0;
    ASSERT_EQ(waitpid(pid, &st, 0), pid);
    EXPECT_TRUE(WIFEXITED(st));
    EXPECT_EQ(WEXITSTATUS(st), 0) << "10 setuid, 11 result, 12 user, 13 group, 14 domain";
}

TEST(IdentityChild, UnknownEffectiveUserGivesEmptyUser)
{
    PLUGINTEST_CHILD_ONLY();
    fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        // The user id has no passwd entry and the group is left alone. The call still succeeds,
        // but with an empty name and a group of -1, so the process's own group is not used as a
        // substitute.
        if (setresuid(5555, 5555, 5555) != 0)
            _exit(10);
        Principal p = currentPrincipal();
        _exit(p.rc != 0 ? 11 : !p.user.empty() ? 12 : p.gid != -1 ? 13 : 0);
    }
    int st = 0;
    ASSERT_EQ(waitpid(pid, &st, 0), pid);
    EXPECT_EQ(WEXITSTATUS(st), 0) << "10 setuid, 11 result, 12 user, 13 group";
}

#if !defined(ZELKAT_SINGLE_THREADED)
// The position in the group database is shared by the whole process, so scans without a common
// lock would take entries from each other. Eight threads with 200 scans each make 1600 results to
// compare.
TEST(IdentityChild, ConcurrentGroupScansUnderTheThreadLock)
{
    PLUGINTEST_CHILD_ONLY();
    zelkat_lock_args_t args = {};
    args.kind = ZELKAT_LOCK_THREAD_KIND;
    zelkat_lock_t* lock = lock_new(&args);
    ASSERT_NE(lock, nullptr);
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    // t is captured by value because the loop goes on changing it while the threads start. Odd
    // threads ask for alice, even ones for bob, so a mix-up shows in the text.
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&, t] {
            at_string_t name{nullptr, 0};
            at_strinit(&name, t % 2 ? "alice" : "bob");
            const char* want = t % 2 ? "users,staff,wheel,dup" : "users,bobgrp";
            for (int i = 0; i < 200; ++i) {
                at_string_t out{nullptr, 0};
                at_unix_get_user_groups(t % 2 ? 100 : 1002, &name, lock, &out);
                if (!out.data || strcmp(out.data, want) != 0)
                    ++wrong;
                at_strfini(&out);
            }
            at_strfini(&name);
        });
    // The threads must be finished before the counter is read and the lock deleted.
    for (auto& th : threads)
        th.join();
    EXPECT_EQ(wrong.load(), 0);
    lock_delete(lock);
}
#endif

TEST(Identity, MissingArgumentsAndEmptyUser)
{
    CountingLock lock;
    at_string_t empty{nullptr, 0}, out{nullptr, 0}, name{nullptr, 0};
    at_strinit(&name, "alice");
    ERR_clear_error();
    EXPECT_EQ(at_unix_get_user_groups(0, &empty, lock.get(), &out), 0x6002);
    EXPECT_EQ(at_unix_get_user_groups(0, nullptr, lock.get(), &out), 0x6002);
    EXPECT_EQ(at_unix_get_user_groups(0, &name, nullptr, &out), 0x6002);
    EXPECT_EQ(at_unix_get_user_groups(0, &name, lock.get(), nullptr), 0x6002);
    EXPECT_EQ(lock.taken, 0) << "no lock is taken for a refused call";
    // ERR_get_error takes the oldest entry, which after the clearing above is the one from the
    // first refused call. The reason 24578 is 0x6002 in decimal, the same as the return code.
    unsigned long code = ERR_get_error();
    EXPECT_EQ(ERR_GET_LIB(code), 13);
    EXPECT_EQ(ERR_GET_REASON(code), 24578);
    ERR_clear_error();

    authenticate_t auth = {};
    at_string_t d{nullptr, 0};
    EXPECT_EQ(at_unix_curr_proc_prpl_context(nullptr, &out, &d), 0x6002);
    EXPECT_EQ(at_unix_curr_proc_prpl_context(&auth, nullptr, &d), 0x6002);
    EXPECT_EQ(at_unix_curr_proc_prpl_context(&auth, &out, nullptr), 0x6002);
    EXPECT_EQ(ERR_GET_LIB(ERR_peek_error()), 13);
    ERR_clear_error();
    at_strfini(&name);
}

}  // namespace
