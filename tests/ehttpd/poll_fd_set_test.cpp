#include "poll_fd_set.h"

#include <gtest/gtest.h>
#include <sys/epoll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>


namespace {

class PollSetTest : public ::testing::Test {
protected:
    void SetUp() override { init_poll_fd_set(); }
    poll_fd_set* set() { return get_poll_fd_set(); }

    // A pipe whose read end took a slot by take and was closed from it while
    // another descriptor keeps its file open; that descriptor.
    int close_held_read_end(int p[2], int (*take)(int), int* slot)
    {
        if (::pipe(p) != 0)
            return -1;
        int other_holder = ::dup(p[0]);
        *slot = take(p[0]);
        put_poll_index_to_close(*slot);
        ::close(p[0]);
        return other_holder;
    }
};

}  // namespace

TEST_F(PollSetTest, SlotsComeInOrderAndTheSetGrowsBy32)
{
    for (int i = 0; i < 32; ++i)
        ASSERT_EQ(i, get_poll_index(100 + i));
    EXPECT_EQ(32, set()->size);
    EXPECT_EQ(32, get_poll_index(200));
    EXPECT_EQ(64, set()->size);
    EXPECT_EQ(33, set()->count);
    EXPECT_EQ(200, set()->fds[32].fd);
    EXPECT_EQ(POLLIN, set()->fds[32].events);
}

TEST_F(PollSetTest, LastFreedSlotIsHandedOutFirst)
{
    for (int i = 0; i < 10; ++i)
        get_poll_index(100 + i);
    put_poll_index(3);
    put_poll_index(7);
    EXPECT_EQ(-1, set()->fds[3].fd);
    EXPECT_EQ(7, get_poll_index(300));
    EXPECT_EQ(3, get_poll_index(301));
    EXPECT_EQ(10, get_poll_index(302));
}

TEST_F(PollSetTest, TrailingFreeSlotsLeaveThePolledPrefix)
{
    for (int i = 0; i < 6; ++i)
        get_poll_index(100 + i);
    put_poll_index(5);
    put_poll_index(4);
    put_poll_index(2);
    EXPECT_EQ(6, set()->count);  // freeing does not shrink it
    EXPECT_EQ(2, get_poll_index(400));
    EXPECT_EQ(4, set()->count);
}

TEST_F(PollSetTest, FullSetRefusesWithoutGrowing)
{
    for (int i = 0; i < POLL_SET_MAX; ++i)
        ASSERT_EQ(i, get_poll_index(i));
    EXPECT_EQ(-1, get_poll_index(5));
    EXPECT_EQ(POLL_SET_MAX, set()->size);
    put_poll_index(100);
    EXPECT_EQ(100, get_poll_index(5));
}

TEST_F(PollSetTest, InvalidSlotIsReportedAndIgnored)
{
    get_poll_index(9);
    ::testing::internal::CaptureStderr();
    put_poll_index(-1);
    put_poll_index(32);
    EXPECT_EQ("Trying to free invalid poll index = -1\nTrying to free invalid poll index = 32\n",
              ::testing::internal::GetCapturedStderr());
    EXPECT_EQ(9, set()->fds[0].fd);
    EXPECT_EQ(1, get_poll_index(10));
}

TEST_F(PollSetTest, WatchAndReadiness)
{
    int p[2];
    ASSERT_EQ(0, ::pipe(p));
    int r = get_poll_index(p[0]);
    int w = get_poll_index(p[1]);
    poll_rw(w);
    EXPECT_EQ(POLLIN | POLLOUT, set()->fds[w].events);
    ASSERT_EQ(1, ::write(p[1], "x", 1));
    ASSERT_EQ(2, ::poll(set()->fds, set()->count, 0));
    EXPECT_EQ(1, sock_ready_r(r));
    EXPECT_EQ(0, sock_ready_w(r));
    EXPECT_EQ(1, sock_ready_w(w));
    EXPECT_EQ(0, sock_ready_r(-1));
    poll_r(r);
    EXPECT_EQ(0, sock_ready_r(r));
    poll_reset(w);
    EXPECT_EQ(0, set()->fds[w].events);
    put_poll_index(w);
    ::close(p[1]);
    ASSERT_EQ(1, ::poll(set()->fds, set()->count, 0));
    EXPECT_EQ(1, sock_ready_r(r));  // hang-up counts as ready
    ::close(p[0]);
}

TEST_F(PollSetTest, ListenerEntriesGrowByFour)
{
    listener* marks[6];
    for (int i = 0; i < 6; ++i) {
        marks[i] = reinterpret_cast<listener*>(0x1000 + i);
        set_lp_poll_position(i * 2, marks[i]);
    }
    EXPECT_EQ(8, set()->lpsize);
    EXPECT_EQ(10, set()->lp[5].pos);
    EXPECT_EQ(marks[5], set()->lp[5].l);
    EXPECT_EQ(-1, set()->lp[6].pos);
}

// A descriptor closed while another holder keeps its file open stays in the
// kernel's set under its old slot: what it reports is not taken for the
// slot's new descriptor.
TEST_F(PollSetTest, ReportOfADescriptorTheSlotNoLongerHoldsIsIgnored)
{
    int p[2], slot;
    int other_holder = close_held_read_end(p, get_poll_index, &slot);
    ASSERT_GE(other_holder, 0);
    int q[2];
    ASSERT_EQ(0, ::pipe(q));
    ASSERT_EQ(slot, get_poll_index(q[0]));
    ASSERT_EQ(1, ::write(p[1], "x", 1));
    EXPECT_EQ(0, poll_wait(0));
    EXPECT_EQ(0, sock_ready_r(slot));
    ASSERT_EQ(1, ::write(q[1], "y", 1));
    EXPECT_EQ(1, poll_wait(0));
    EXPECT_EQ(1, sock_ready_r(slot));
    for (int fd : {other_holder, p[1], q[0], q[1]})
        ::close(fd);
}

// A child forked after the registration holds the descriptor too: it is taken
// out of the kernel's set before the close, so the set does not keep waking
// for a file that is no longer the program's.
TEST_F(PollSetTest, DescriptorAChildHoldsIsTakenOutBeforeTheClose)
{
    int p[2];
    ASSERT_EQ(0, ::pipe(p));
    int slot = get_poll_index(p[0]);
    int go[2];
    ASSERT_EQ(0, ::pipe(go));
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        char c;
        (void)!::read(go[0], &c, 1);
        ::_exit(0);
    }
    put_poll_index_to_close(slot);
    ::close(p[0]);
    ASSERT_EQ(1, ::write(p[1], "x", 1));  // the child's copy is readable now
    epoll_event ev;
    EXPECT_EQ(0, ::epoll_wait(set()->epfd, &ev, 1, 0));
    ASSERT_EQ(1, ::write(go[1], "g", 1));
    ::waitpid(child, nullptr, 0);
    for (int fd : {p[1], go[0], go[1]})
        ::close(fd);
}

TEST_F(PollSetTest, SlotTakenForLaterJoinsTheKernelsSetAtTheNextWait)
{
    int p[2];
    ASSERT_EQ(0, ::pipe(p));
    int slot = get_poll_index_later(p[0]);
    ASSERT_GE(slot, 0);
    EXPECT_EQ(p[0], set()->fds[slot].fd);
    ASSERT_EQ(1, ::write(p[1], "x", 1));
    epoll_event ev;
    EXPECT_EQ(0, ::epoll_wait(set()->epfd, &ev, 1, 0));
    poll_rw(slot);  // before it joins: the events it joins with
    EXPECT_EQ(1, poll_wait(0));
    EXPECT_EQ(1, sock_ready_r(slot));
    EXPECT_EQ(0, sock_ready_w(slot));
    put_poll_index(slot);
    EXPECT_EQ(0, poll_wait(0));
    ::close(p[0]);
    ::close(p[1]);
}

// Closed before the next wait: the kernel never had it, whoever else holds
// the file.
TEST_F(PollSetTest, SlotClosedBeforeTheNextWaitNeverReachesTheKernel)
{
    int p[2], slot;
    int other_holder = close_held_read_end(p, get_poll_index_later, &slot);
    ASSERT_GE(other_holder, 0);
    ASSERT_EQ(1, ::write(p[1], "x", 1));
    EXPECT_EQ(0, poll_wait(0));
    epoll_event ev;
    EXPECT_EQ(0, ::epoll_wait(set()->epfd, &ev, 1, 0));
    for (int fd : {other_holder, p[1]})
        ::close(fd);
}
