// CRITICAL and ERROR lines of a file log and the log's own administrative
// messages reach syslog. A private /dev holds a stand-in syslog socket.
#include "Log.h"
#include "MsgStruct.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

namespace {

// Datagrams that arrive at /dev/log within a short wait.
std::vector<std::string> drain(int fd)
{
    // Each string holds one datagram, so message boundaries are kept.
    std::vector<std::string> out;
    char buf[8192];
    struct timeval tv = {0, 200000};
    // The wait of 200000 microseconds applies to each recv, so reading ends 0.2 seconds after the
    // last message. Without it the loop would block forever.
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    for (;;) {
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n <= 0)
            break;
        // The length is passed because a datagram need not end with a zero byte.
        out.emplace_back(buf, static_cast<size_t>(n));
    }
    return out;
}

bool any(const std::vector<std::string>& v, const std::string& part)
{
    for (const std::string& s : v)
        if (s.find(part) != std::string::npos)
            return true;
    return false;
}

// Binds the socket before Log::init, so that no message is sent while nobody listens. Results come
// back as numbers: 90 and 91 mean the setup failed, other nonzero values come from body and name
// the check that failed.
int withSyslog(const std::function<int(int)>& body)
{
    zebtest::TempDir dir("logsyslog");
    std::string base = dir.path();
    return zebtest::runInPrivateMounts({"/dev"}, [&] {
        int fd = socket(AF_UNIX, SOCK_DGRAM, 0);
        struct sockaddr_un addr = {};
        addr.sun_family = AF_UNIX;
        strcpy(addr.sun_path, "/dev/log");
        if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
            return 90;
        setenv("ZEB_LOG", base.c_str(), 1);
        setenv("ZEB_ENABLE_LDF", "0", 1);
        if (Log::init(nullptr, nullptr, "logsyslog") != 0)
            return 91;
        return body(fd);
    });
}

TEST(LogSyslog, ErrorLinesAreReportedOnce)
{
    int rc = withSyslog([](int fd) {
        Log log;
        if (log.open("events", nullptr, 0) != 0)
            return 10;
        // The doubled percent sign becomes a single one when the arguments are processed; the text
        // must then pass to syslog without being formatted again.
        log.write_app(SEV_ERR, "fn", "f.c", 1, LOG_FREE_MSG, 25, 11086, Log::process_args("disk at %d%% full", 97));
        log.write_app(SEV_WARN, "fn", "f.c", 1, LOG_FREE_MSG, 25, 11087, Log::process_args("only a warning"));
        // CRITICAL would normally be reported, but LOG_NO_EVENT on a single call holds it back.
        log.write_app(SEV_CRIT, "fn", "f.c", 1, LOG_FREE_MSG | LOG_NO_EVENT, 25, 11088, Log::process_args("quiet"));
        // Reading starts only after all lines are written; until then the socket queues the
        // datagrams.
        std::vector<std::string> got = drain(fd);
        if (!any(got, "disk at 97% full") || any(got, "97%% full"))
            return 11;
        if (any(got, "only a warning") || any(got, "quiet"))
            return 12;
        return 0;
    });
    EXPECT_EQ(rc, 0);
}

TEST(LogSyslog, AdministrativeMessagesAndVerifyMode)
{
    int rc = withSyslog([](int fd) {
        // The argument is itself "%s". It must arrive literally, which shows that a finished
        // message is not used as a format a second time.
        MsgStruct* m = Log::mk_log_msg_msgstruct(1, 50878, "literal %s and 100%%", "%s");
        Log::admin_msg(SEV_ERR, "fn", "f.c", 1, 1, 50878, m);
        Log log;
        if (log.open("adm", nullptr, 0) != 0)
            return 10;
        log.write_buf("fn", "f.c", 1, SEV_ERR, 0, 25, 1, nullptr);  // no text: reported as invalid
        // Verify mode is a setting of the whole process, so it is switched off again right after
        // the one message it should hold back.
        Log::set_verify_mode(true);
        Log::admin_msg(SEV_ERR, "fn", "f.c", 1, 1, 2, Log::process_args("suppressed"));
        Log::set_verify_mode(false);
        std::vector<std::string> got = drain(fd);
        if (!any(got, "literal %s and 100%"))
            return 11;
        if (!any(got, "Invalid log message."))
            return 12;
        // This message is an ERROR like the first, so only verify mode can explain its absence.
        if (any(got, "suppressed"))
            return 13;
        return 0;
    });
    EXPECT_EQ(rc, 0);
}

}  // namespace
