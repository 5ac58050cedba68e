// A creator killed while it re-creates the OS UUID, and readers that race a
// creator: every reader must find one whole identity, the old or the new.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "ChildProcess.h"
#include "TestSupport.h"
#include "UuidTestRoot.h"
#include "hostuid.h"
#include "uuid_text.h"

namespace {

// Kill point of a creator child: it ends itself with SIGKILL right after its
// Nth rename (every stored file is put in place by a rename). 0: no kill.
int g_kill_after_rename = 0;
int g_renames = 0;

}  // namespace

// Every rename of this test program, including the library's, passes here.
extern "C" int rename(const char* from, const char* to) {
    int rc = renameat(AT_FDCWD, from, AT_FDCWD, to);
    if (g_kill_after_rename > 0 && ++g_renames == g_kill_after_rename) raise(SIGKILL);
    return rc;
}

namespace {

const char* const kPrimary = "/etc/.osuuid";
const char* const kRedundant = "//.osuuid";
const char* const kHash = "/etc/.hashosuuid";

struct Read {
    int rc;
    std::string text;
};

Read getText() {
    char* text = nullptr;
    int length = -1;
    int rc = get_os_uuid_str(nullptr, &text, &length);
    Read out{rc, text ? text : ""};
    uuid_free(nullptr, text);
    return out;
}

struct Created {
    int rc;
    std::string text;
};

Created create(int force) {
    os_uuid_t* record = nullptr;
    int rc = create_os_uuid(nullptr, &record, force);
    Created out{rc, ""};
    if (record) {
        char text[hostuid::kUuidTextLength + 1];
        hostuid::format_uuid(*record, text);
        out.text = text;
    }
    uuid_free(nullptr, record);
    return out;
}

std::string files() {
    return "primary [" + zebtest::readFile(kPrimary) + "] redundant [" + zebtest::readFile(kRedundant) +
           "] hash of " + std::to_string(zebtest::readFile(kHash).size()) + " bytes";
}

// A child that re-creates the OS UUID with force until it is killed (or,
// with a limit, that many times), writing each stored UUID text to fd.
pid_t startCreator(int fd, int kill_after_rename, int limit) {
    std::fflush(nullptr);
    pid_t pid = fork();
    if (pid != 0) return pid;
    g_renames = 0;
    g_kill_after_rename = kill_after_rename;
    for (int i = 0; limit == 0 || i < limit; ++i) {
        Created c = create(1);
        std::string line = std::to_string(c.rc) + " " + c.text + "\n";
        if (write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size())) _exit(3);
    }
    _exit(0);
}

// The texts a creator reported as stored; false when one creation failed.
bool reported(int fd, std::vector<std::string>* texts) {
    std::string all;
    char buffer[4096];
    ssize_t n;
    while ((n = read(fd, buffer, sizeof buffer)) > 0) all.append(buffer, static_cast<size_t>(n));
    std::istringstream in(all);
    int rc;
    std::string text;
    bool ok = true;
    while (in >> rc >> text) {
        if (rc != 0) ok = false;
        texts->push_back(text);
    }
    return ok;
}

// After a creator died: the store must give one identity, the one held
// before or a new one, and a creation without force must keep it.
class Survivor {
public:
    explicit Survivor(std::string identity) : identity_(std::move(identity)) { seen_.insert(identity_); }

    void afterKill(pid_t pid, int fd, const std::string& what) {
        EXPECT_EQ(128 + SIGKILL, authbase_test::waitExit(pid)) << what;
        std::vector<std::string> stored;
        EXPECT_TRUE(reported(fd, &stored)) << what << ": a forced creation failed";
        close(fd);
        if (!stored.empty()) identity_ = stored.back();

        Read r = getText();
        ASSERT_EQ(0, r.rc) << what << ": expected the old or the new identity; " << files();
        // The identity held when the creator died, or the one it was storing.
        bool old_one = r.text == identity_;
        bool new_one = seen_.count(r.text) == 0 && std::find(stored.begin(), stored.end(), r.text) == stored.end();
        EXPECT_TRUE(old_one || new_one) << what << ": went back to an earlier UUID " << r.text;
        Created again = create(0);
        EXPECT_EQ(4, again.rc) << what << ": a creation without force replaced the identity; " << files();
        EXPECT_EQ(r.text, again.text) << what;
        EXPECT_EQ(r.text, getText().text) << what;
        for (const std::string& s : stored) seen_.insert(s);
        seen_.insert(r.text);
        identity_ = r.text;
    }

private:
    std::string identity_;
    std::set<std::string> seen_;
};

TEST(OsUuidCrash, KilledAfterEachRenameLeavesOneIdentity) {
    uuidtest::inScratchRoot([] {
        Created first = create(0);
        ASSERT_EQ(0, first.rc);
        Survivor survivor(first.text);
        // Every ordered pair of kill points, so that a creator also starts
        // from each state an earlier kill can leave behind.
        for (int a = 1; a <= 6; ++a) {
            for (int b = 1; b <= 6; ++b) {
                for (int point : {a, b}) {
                    int fds[2];
                    ASSERT_EQ(0, pipe(fds));
                    pid_t pid = startCreator(fds[1], point, 0);
                    close(fds[1]);
                    survivor.afterKill(pid, fds[0], "killed after rename " + std::to_string(point));
                    if (::testing::Test::HasFatalFailure()) return;
                }
            }
        }
    });
}

TEST(OsUuidCrash, KilledAtVariedMomentsLeavesOneIdentity) {
    uuidtest::inScratchRoot([] {
        Created first = create(0);
        ASSERT_EQ(0, first.rc);
        Survivor survivor(first.text);
        std::mt19937 steps(20240611);
        for (int i = 0; i < 250; ++i) {
            int fds[2];
            ASSERT_EQ(0, pipe(fds));
            pid_t pid = startCreator(fds[1], 0, 0);
            close(fds[1]);
            // Stepped, jittered delays spread the kill over whole creations.
            struct timespec pause = {0, static_cast<long>((i % 25) * 40000 + steps() % 40000)};
            nanosleep(&pause, nullptr);
            kill(pid, SIGKILL);
            survivor.afterKill(pid, fds[0], "kill " + std::to_string(i));
            if (::testing::Test::HasFatalFailure()) return;
        }
    });
}

TEST(OsUuidCrash, ReadersRacingRecreationSeeAWholeIdentity) {
    uuidtest::inScratchRoot([] {
        ASSERT_EQ(0, create(0).rc);
        int fds[2];
        ASSERT_EQ(0, pipe(fds));
        pid_t pid = startCreator(fds[1], 0, 300);
        close(fds[1]);
        int reads = 0, failures = 0;
        std::string failure;
        for (;;) {
            int status = 0;
            bool done = waitpid(pid, &status, WNOHANG) == pid;
            Read r = getText();
            ++reads;
            if (r.rc != 0 || r.text.size() != 38u) {
                if (failures++ == 0) failure = std::to_string(r.rc) + " " + r.text;
            }
            if (done) {
                EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
                break;
            }
        }
        std::vector<std::string> stored;
        EXPECT_TRUE(reported(fds[0], &stored));
        close(fds[0]);
        EXPECT_EQ(300u, stored.size());
        EXPECT_EQ(0, failures) << failures << " of " << reads << " reads failed, the first with " << failure;
        ASSERT_FALSE(stored.empty());
        EXPECT_EQ(stored.back(), getText().text);
    });
}

}  // namespace
