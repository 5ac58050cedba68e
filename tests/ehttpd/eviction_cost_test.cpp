// What making room costs under a flood: the connections skipped because
// this pass reads them are known from the pass's poll report, not asked of
// the kernel one by one.
#include <dlfcn.h>
#include <sys/socket.h>

#include <atomic>
#include <vector>

#include "ServerFixture.h"

using namespace ehttpdtest;

namespace {

std::atomic<int> peeks{0};

}  // namespace

// Every recv of the process passes here and on to the C library's.
extern "C" ssize_t recv(int fd, void* buf, size_t len, int flags)
{
    using recv_fn = ssize_t (*)(int, void*, size_t, int);
    static recv_fn next = reinterpret_cast<recv_fn>(::dlsym(RTLD_NEXT, "recv"));
    if ((flags & MSG_PEEK) != 0)
        ++peeks;
    return next(fd, buf, len, flags);
}

namespace {

class EvictionCostTest : public ServerTest {};

TEST_F(EvictionCostTest, ConnectionsWithBytesWaitingAreSkippedWithoutASystemCallEach)
{
    start();
    const int busy = 40;
    ctx->max_conns = busy + 1;
    std::vector<int> clients;
    for (int i = 0; i < busy + 1; ++i)
        clients.push_back(connect_to(port));
    for (int i = 0; i < 200 && (int)open_connections() < busy + 1; ++i)
        ehttpd_poll(ctx, 10);
    ASSERT_EQ((size_t)busy + 1, open_connections());
    // The oldest ones all send the start of a head; the newest stays idle.
    // No pass between: the newcomer comes in the pass that reads them.
    for (int i = 0; i < busy; ++i)
        send_all(clients[i], "P");
    int newcomer = connect_to(port);
    ASSERT_GE(newcomer, 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // all of it at the server
    peeks = 0;
    ehttpd_poll(ctx, 1000);
    EXPECT_EQ(0, peeks.load());
    // The idle one made room; those being read stay.
    char b;
    for (int i = 0; i < 100 && ::recv(clients[busy], &b, 1, MSG_DONTWAIT) != 0; ++i)
        ehttpd_poll(ctx, 10);
    EXPECT_EQ(0, ::recv(clients[busy], &b, 1, MSG_DONTWAIT));
    EXPECT_EQ((size_t)busy + 1, open_connections());
    for (int i = 0; i < busy; ++i) {
        EXPECT_EQ(-1, ::recv(clients[i], &b, 1, MSG_DONTWAIT)) << i;
        EXPECT_EQ(EAGAIN, errno) << i;
    }
    for (int s : clients)
        ::close(s);
    ::close(newcomer);
}

}  // namespace
