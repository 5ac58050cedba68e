/*
 * Sends one request through the secure port and returns what came back, with all library work done
 * in a forked child. The child sets the library path first, then opens the profile, looks up a
 * credential if asked, connects, shakes hands and reads the reply; the first step to fail puts its
 * name in stage. The result crosses a pipe as two short lines and the raw text, from which the
 * parent rebuilds the SecureReply.
 */
#include "SecureClient.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "ZebdSandbox.h"
#include "zelkat_api.h"

namespace zebdtest {

namespace {

// A single write may take fewer bytes than asked, so this goes on from where the last one stopped;
// an error or a zero count gives up.
bool write_all(int fd, const std::string& s)
{
    size_t off = 0;
    while (off < s.size()) {
        ssize_t n = ::write(fd, s.data() + off, s.size() - off);
        if (n <= 0)
            return false;
        off += (size_t)n;
    }
    return true;
}

// The client side, run in a child of its own: the library is loaded there
// and nowhere else, one profile per process.
SecureReply exchange_in_child(const std::string& profile_dir, bool present_credential, const std::string& request,
                              const std::string& addr)
{
    SecureReply r;
    zelkat_profile_t profile{nullptr, const_cast<char*>(profile_dir.c_str()), nullptr, nullptr};
    zelkat_handle_t h = nullptr;
    if ((r.status = zelkAtInitEx(nullptr, &h, &profile, 0)) != 0) {
        r.stage = "init";
        return r;
    }
    zelkat_credential_t cred = nullptr;
    // Without this step cred stays null and the handshake is attempted with no credential.
    if (present_credential) {
        zelkat_userinfo_t user;
        // Zeroing leaves the user's name null, so the lookup is given a domain only.
        std::memset(&user, 0, sizeof user);
        user.domain.domaintype = const_cast<char*>("tul");
        user.domain.domainname = const_cast<char*>("zeb_domain");
        zelkat_credential_t* creds = nullptr;
        int count = 0;
        r.status = zelkAtGetCredentials(h, &user, nullptr, &creds, &count);
        if (r.status != 0 || count < 1) {
            r.stage = "credential";
            return r;
        }
        cred = creds[0];
    }
    int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons((uint16_t)SECURE_PORT);
    if (::inet_pton(AF_INET, addr.c_str(), &a.sin_addr) != 1) {
        r.stage = "address";
        return r;
    }
    // This limits each wait for data to 20 seconds; the alarm set in the child limits the whole
    // exchange.
    timeval tv{20, 0};
    ::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    if (::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        r.stage = "connect";
        return r;
    }
    zelkat_connhandle_t conn = nullptr;
    zelkat_credential_t peer = nullptr;
    r.status = zelkAtSecConnConnectEx(h, s, cred, ZELKAT_COMM_VERIFY_ENCRYPT, nullptr, 0, &conn, &peer);
    if (r.status != 0) {
        r.stage = "handshake";
        return r;
    }
    // From here on status stays 0, so a failure in the peer or write step shows only in stage.
    zelkat_credential_details_t* d = nullptr;
    if (zelkAtExtractInfo(h, peer, &d) != 0 || d == nullptr || d->userinfo == nullptr) {
        r.stage = "peer";
        return r;
    }
    // The daemon answers with the identity of its own cluster.
    r.text = std::string("peer ") + d->userinfo->domain.domaintype + " " + d->userinfo->domain.domainname + " " +
             d->userinfo->name + "\n";
    if (zelkAtSecConnWrite(conn, request.data(), (int)request.size()) != (int)request.size()) {
        r.stage = "write";
        return r;
    }
    char buf[4096];
    for (;;) {
        int n = zelkAtSecConnRead(conn, buf, sizeof buf);
        if (n <= 0)
            break;
        r.text.append(buf, (size_t)n);
    }
    zelkAtSecConnClose(&conn);
    r.stage = "done";
    return r;
}

}  // namespace

SecureReply secureExchange(const std::string& profile_dir, bool present_credential, const std::string& request,
                           const std::string& addr)
{
    int fds[2];
    if (::pipe(fds) != 0)
        return SecureReply{"pipe", 0, ""};
    pid_t pid = ::fork();
    if (pid == 0) {
        ::close(fds[0]);
        ::setenv("YUB_USE_LIBPATH", REAL_LIB_DIR, 1);
        ::alarm(60);
        SecureReply r = exchange_in_child(profile_dir, present_credential, request, addr);
        // A full run sends "done", "0" and then the text, which may hold newlines itself because
        // only the first two are taken as separators.
        write_all(fds[1], r.stage + "\n" + std::to_string(r.status) + "\n" + r.text);
        ::_exit(0);
    }
    ::close(fds[1]);
    // The pipe is drained before waitpid, since a child blocked on a full pipe would never exit.
    std::string all;
    char buf[4096];
    for (;;) {
        ssize_t n = ::read(fds[0], buf, sizeof buf);
        if (n <= 0)
            break;
        all.append(buf, (size_t)n);
    }
    ::close(fds[0]);
    int st = 0;
    ::waitpid(pid, &st, 0);
    SecureReply r;
    size_t first = all.find('\n');
    size_t second = first == std::string::npos ? first : all.find('\n', first + 1);
    // Fewer than two newlines means the child ended before reporting, for example by its alarm;
    // status is then the raw wait status, not an exit code.
    if (second == std::string::npos)
        return SecureReply{"child died", st, all};
    r.stage = all.substr(0, first);
    r.status = std::atoi(all.c_str() + first + 1);
    r.text = all.substr(second + 1);
    return r;
}

}  // namespace zebdtest
