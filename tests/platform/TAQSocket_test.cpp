// Socket flags, event polling, look-up wrappers and memory locking.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/epoll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "TAQMemory.h"
#include "TAQSocket.h"

namespace {
// Drives the socket, epoll, look-up and memory-lock wrappers against real kernel objects and
// checks both the returned value and the error number stored through the caller's pointer. The
// poll test hands a Seen to the wait call as an opaque cookie, and collect casts it back and
// records each callback in it. Tests that build on an earlier call succeeding stop there with
// ASSERT, while independent checks carry on with EXPECT.
struct Seen {
    std::vector<int> fds;
    std::vector<int> events;
};
// Both vectors grow by one entry per call, so index i in fds and in events describes the same
// callback.
void collect(s32 fd, s32 events, void* cookie) {
    auto* s = static_cast<Seen*>(cookie);
    s->fds.push_back(fd);
    s->events.push_back(events);
}
}  // namespace

TEST(Socket, NonBlockReplacesEveryStatusFlag) {
    // O_APPEND gives the descriptor a status flag that can be lost. The access mode O_WRONLY would
    // not show it, because F_SETFL leaves the access mode alone.
    int fd = ::open("/dev/null", O_WRONLY | O_APPEND);
    ASSERT_GE(fd, 0);
    s32 err = -1;
    EXPECT_EQ(0, TAQSocketSetNonBlock(fd, &err));
    EXPECT_EQ(0, err);
    int fl = ::fcntl(fd, F_GETFL);
    EXPECT_TRUE(fl & O_NONBLOCK);
    EXPECT_FALSE(fl & O_APPEND) << "set non-blocking leaves only O_NONBLOCK";
    ::fcntl(fd, F_SETFL, O_APPEND | O_NONBLOCK);
    // Switching back to blocking removes O_NONBLOCK alone: the O_APPEND set just before must
    // survive, unlike in the opposite direction.
    EXPECT_EQ(0, TAQSocketSetBlock(fd, &err));
    fl = ::fcntl(fd, F_GETFL);
    EXPECT_FALSE(fl & O_NONBLOCK);
    EXPECT_TRUE(fl & O_APPEND);
    EXPECT_EQ(0, TAQSocketSetCloExec(fd, &err));
    EXPECT_EQ(FD_CLOEXEC, ::fcntl(fd, F_GETFD));
    // The close call writes -1 through its pointer. It gets the copy s, so fd keeps the old number
    // and the next call can show that a closed descriptor gives EBADF.
    s32 s = fd;
    TAQSocketClose(&s);
    EXPECT_EQ(-1, s);
    EXPECT_EQ(-1, TAQSocketSetBlock(fd, &err));
    EXPECT_EQ(EBADF, err);
}

TEST(Socket, OpenAcceptAndCompare) {
    s32 err = -1;
    s32 srv = TAQSocketOpen(AF_INET, SOCK_STREAM, 0, &err);
    ASSERT_GE(srv, 0);
    EXPECT_EQ(0, err);
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port is still zero, so the kernel picks a free one. The address must be read back before
    // the client can connect to it.
    ASSERT_EQ(0, ::bind(srv, reinterpret_cast<sockaddr*>(&a), sizeof a));
    ASSERT_EQ(0, ::listen(srv, 1));
    socklen_t len = sizeof a;
    ::getsockname(srv, reinterpret_cast<sockaddr*>(&a), &len);
    int cli = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_EQ(0, ::connect(cli, reinterpret_cast<sockaddr*>(&a), sizeof a));
    // The connection already waits in the listen backlog, so one thread can connect first and
    // accept afterwards without blocking.
    s32 conn = TAQSocketAccept(srv, &err);
    EXPECT_GE(conn, 0);
    sockaddr_in b = a;
    b.sin_port = htons(1);
    EXPECT_EQ(1, TAQSocketCompareHost(*reinterpret_cast<sockaddr*>(&a), *reinterpret_cast<sockaddr*>(&b)));
    b.sin_addr.s_addr = htonl(0x7f000002);
    EXPECT_EQ(0, TAQSocketCompareHost(*reinterpret_cast<sockaddr*>(&a), *reinterpret_cast<sockaddr*>(&b)));
    EXPECT_EQ(-1, TAQSocketOpen(12345, SOCK_STREAM, 0, &err));
    EXPECT_NE(0, err);
    ::close(cli);
    ::close(conn);
    ::close(srv);
}

TEST(Poll, CallbackPerReadyDescriptor) {
    s32 ep = TAQSetupPoll(4);
    ASSERT_GE(ep, 0);
    void* events = TAQSetupPollStructure(4);
    int p1[2], p2[2];
    ASSERT_EQ(0, ::pipe(p1));
    ASSERT_EQ(0, ::pipe(p2));
    EXPECT_EQ(0, TAQAddfdToPoll(ep, p1[0], EPOLLIN));
    EXPECT_EQ(0, TAQAddfdToPoll(ep, p2[0], EPOLLIN));
    Seen seen;
    // With a time-out of 0 the wait returns at once, so an empty result is not a matter of timing.
    EXPECT_EQ(0, TAQWaitForPollEvents(ep, events, collect, 4, 0, &seen));
    EXPECT_TRUE(seen.fds.empty()) << "no callback when nothing is ready";
    (void)!::write(p2[1], "x", 1);
    // Only the second pipe holds data, so one callback is due although two descriptors are
    // registered. The 1000 ms are an upper limit, not a delay.
    EXPECT_EQ(1, TAQWaitForPollEvents(ep, events, collect, 4, 1000, &seen));
    ASSERT_EQ(1u, seen.fds.size());
    EXPECT_EQ(p2[0], seen.fds[0]);
    EXPECT_TRUE(seen.events[0] & EPOLLIN);
    EXPECT_EQ(0, TAQModifyfdToPoll(ep, p2[0], EPOLLOUT));
    EXPECT_EQ(0, TAQRemovefdFromPoll(ep, p1[0]));
    // The first removal ended the registration, so removing the same descriptor again has to fail.
    EXPECT_EQ(-1, TAQRemovefdFromPoll(ep, p1[0]));
    EXPECT_EQ(-1, TAQWaitForPollEvents(-1, events, collect, 4, 0, &seen));
    TAQDestroyPollStructure(events);
    TAQDestroyPollStructure(nullptr);
    for (int fd : {p1[0], p1[1], p2[0], p2[1], ep}) ::close(fd);
}

TEST(Lookup, AddressTextsAndNames) {
    unsigned char b[16];
    EXPECT_EQ(1, TAQInet_PtoN(AF_INET6, "::1", b));
    char text[64];
    EXPECT_STREQ("::1", TAQInet_NtoP(AF_INET6, b, text, sizeof text));
    hostent h;
    char buf[2048];
    s32 herr = 0;
    // The result is the caller's own structure, not one shared with other callers.
    EXPECT_EQ(&h, TAQGetHostByName("localhost", &h, buf, sizeof buf, &herr));
    EXPECT_NE(nullptr, TAQGetProtoByName("tcp", nullptr, nullptr, 0));
}

TEST(Lookup, UnknownNameFailsWithTheResolverError) {
    // In a network namespace of its own the query cannot leave the machine.
    pid_t pid = ::fork();
    if (pid == 0) {
        // A new network namespace needs privileges. Exit code 90 separates a refused set-up from a
        // wrong look-up result.
        if (::unshare(CLONE_NEWNET) != 0) ::_exit(90);
        hostent h;
        char buf[2048];
        s32 herr = 0;
        if (TAQGetHostByName("no-such-host.invalid", &h, buf, sizeof buf, &herr) != nullptr) ::_exit(1);
        ::_exit(herr != 0 ? 0 : 2);
    }
    int status = 0;
    ASSERT_EQ(pid, ::waitpid(pid, &status, 0));
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(0, WEXITSTATUS(status)) << "1: an unknown name was found, 2: no resolver error";
}

TEST(Memory, AlignedBlocksAndLocking) {
    // The size of 100 is not a multiple of any of these alignments, so the wrapper must not
    // require that. The block has to come from an allocator that std::free accepts.
    for (size_t align : {16u, 64u, 4096u}) {
        void* p = TAQMemAlign(align, 100);
        ASSERT_NE(nullptr, p);
        EXPECT_EQ(0u, reinterpret_cast<uintptr_t>(p) % align);
        std::free(p);
    }
    s32 err = -1;
    char other[] = "SOME";
    EXPECT_EQ(0, TAQLockMemory(other, &err));
#ifndef ZEB_SANITIZED
    char current[] = "current";
    EXPECT_EQ(0, TAQLockMemory(current, &err));
    std::string status;
    {
        FILE* f = std::fopen("/proc/self/status", "r");
        char line[256];
        while (f && std::fgets(line, sizeof line, f))
            if (std::strncmp(line, "VmLck:", 6) == 0) status = line;
        if (f) std::fclose(f);
    }
    // The leading space matters: "100 kB" contains "0 kB" but not " 0 kB", so only an amount of
    // exactly zero is found.
    EXPECT_EQ(std::string::npos, status.find(" 0 kB")) << status;
#endif
    EXPECT_EQ(0, TAQUnLockMemory(&err));
    EXPECT_EQ(0, err);
}
