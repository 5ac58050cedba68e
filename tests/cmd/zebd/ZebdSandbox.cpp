#include "ZebdSandbox.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "ProgramTrees.h"
#include "StandinRecords.h"
#include "TestSupport.h"

namespace zebdtest {

const char* const CONF_DIR = "/etc/ZELKzeb";
const char* const HOME_DIR = "/opt/ZELKzeb";
const char* const LOG_DIR = "/var/ZELKzeb";
const char* const DATA_DIR = "/var/ZELKzeb-data";
const char* const STANDIN_LOG = "/var/ZELKzeb-calls";
const int PLAIN_PORT = 5634;
const int SECURE_PORT = 2410;
const char* const EAST_UUID = "{5e1f0000-0000-4000-8000-0000000000e1}";
const char* const WEST_UUID = "{5e1f0000-0000-4000-8000-0000000000a2}";
const char* const CONFIGURATOR = "192.0.2.7";
const char* const ZEB_DOMAIN_AT = "zeb_domain@192.0.2.7";

namespace {

// Empty until enterSandbox has made the directory, which is how leaveSandbox knows there is
// nothing to remove.
std::string scratch;

bool sh(const std::string& command)
{
    std::string out;
    return zebtest::runProgram({"/bin/sh", "-c", command}, &out) == 0;
}

bool writeExecutable(const std::string& path, const std::string& text)
{
    return zebtest::writeFile(path, text) && ::chmod(path.c_str(), 0755) == 0;
}

// Has to run after the tmpfs is mounted on /opt, because files put there earlier would be hidden
// by the mount.
bool installScripts()
{
    const std::string kolqh = "/opt/ZELKkolqh/bin";
    const std::string bin = std::string(HOME_DIR) + "/bin";
    if (!sh("mkdir -p " + kolqh + " " + bin + " " + HOME_DIR + "/web/admin"))
        return false;
    if (!zebtest::installStandin("perl", kolqh) || !zebtest::installStandin("kolqh_ctl.pl", kolqh))
        return false;
    // A fresh id per call, recorded like the others.
    if (!writeExecutable(kolqh + "/osuuid",
                         "#!/bin/sh\n"
                         "printf 'osuuid\\0' > \"$ZEB_STANDIN_LOG/osuuid.$$\"\n"
                         "cat /proc/sys/kernel/random/uuid\n"))
        return false;
    for (const char* s : {"execTierCmd.pl", "CmdExec.pl", "zebaction.pl", "zebdr.pl", "zeb_show_sla.pl"})
        if (!zebtest::installStandin(s, bin))
            return false;
    for (const char* s : {"zebconf.pl", "find_remote_zebd_hostname.pl"})
        if (!zebtest::installStandin("record_argv.pl", bin, s))
            return false;
    return true;
}

// Called in the child after the fork, so the test's own environment stays as it was. The caller's
// entries are applied last and therefore replace the defaults, or set again a variable that was
// just unset.
void setEnv(const std::map<std::string, std::string>& env)
{
    ::setenv("ZEB_HOME", HOME_DIR, 1);
    ::setenv("ZEB_CONF", CONF_DIR, 1);
    ::setenv("ZEB_LOG", LOG_DIR, 1);
    ::setenv("ZEB_STANDIN_LOG", STANDIN_LOG, 1);
    ::setenv("TAQONE_LOCAL_NAME", "node1", 1);
    ::setenv("ZEB_STANDIN_HOST_USER", EAST_UUID, 1);
    ::unsetenv("ZEB_STANDIN_HOST_DOMAIN");
    ::setenv("TZ", "UTC", 1);
    ::unsetenv("ZEB_STANDIN_NO_CRED");
    for (const auto& kv : env)
        ::setenv(kv.first.c_str(), kv.second.c_str(), 1);
}

// Runs argv in a child with a time limit; the child's stdout and stderr go to
// out_path. Returns the pid.
pid_t spawn(const std::vector<std::string>& argv, const std::string& out_path,
            const std::map<std::string, std::string>& env, uid_t uid = 0)
{
    pid_t pid = ::fork();
    // The parent leaves here, also with -1 when the fork failed. The child goes on and first
    // becomes leader of its own process group, so that a later kill of -pid also reaches the
    // processes it started in that group.
    if (pid != 0)
        return pid;
    ::setpgid(0, 0);
    // Opened before the change of user, as the scratch directory made by mkdtemp is open to its
    // owner alone.
    int fd = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int null = ::open("/dev/null", O_RDONLY);
    if (fd >= 0) {
        ::dup2(fd, 1);
        ::dup2(fd, 2);
    }
    if (null >= 0)
        ::dup2(null, 0);
    setEnv(env);
    // Exit code 126 tells a failed change of user from 127, a program that could not be executed.
    if (uid != 0 && !zebtest::becomeUser(uid, uid))
        ::_exit(126);
    std::vector<char*> args;
    for (const std::string& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execv(args[0], args.data());
    ::_exit(127);
}

// Returns the exit code, or 128 plus the signal number, so a child ended by SIGKILL (9) gives 137.
// A failed waitpid gives -1. When time runs out the result is 124 after killing and reaping the
// child, or -2 with the child left running if kill_on_timeout is false.
int waitFor(pid_t pid, int seconds, bool kill_on_timeout)
{
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    for (;;) {
        int st = 0;
        pid_t r = ::waitpid(pid, &st, WNOHANG);
        if (r == pid)
            return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        if (r < 0)
            return -1;
        // Checked after waitpid, so a child that has already ended is reported properly even with
        // a limit of 0 seconds.
        if (std::chrono::steady_clock::now() >= until) {
            if (!kill_on_timeout)
                return -2;
            ::kill(-pid, SIGKILL);
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &st, 0);
            return 124;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

// Tells only whether something accepts connections on the loopback of the caller's network
// namespace; no request is sent.
bool connects(int port)
{
    int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons((uint16_t)port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(s);
    return ok;
}

}  // namespace

bool enterSandbox()
{
    // Holds -1 before the first call, 0 after a failed attempt and 1 once inside. The namespaces
    // are entered once per process, and a failure is remembered rather than tried again.
    static int entered = -1;
    if (entered >= 0)
        return entered == 1;
    // Set before the first step so that every early return below leaves the attempt marked as
    // failed.
    entered = 0;
    char tmpl[] = "/tmp/zebd-e2e-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr)
        return false;
    scratch = tmpl;
    if (::unshare(CLONE_NEWNS | CLONE_NEWNET) != 0) {
        std::perror("unshare");
        return false;
    }
    // A new mount namespace can still share mount events with the one it was copied from; making
    // the whole tree private keeps the mounts below from spreading back to the host.
    if (::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        std::perror("mount private");
        return false;
    }
    // The host identity files the real library makes go to /etc and "/".
    const std::string root_mount = scratch + "/rootfs";
    if (::mkdir(root_mount.c_str(), 0755) != 0 || !zebtest::enterPrivateRoot(root_mount)) {
        std::fprintf(stderr, "cannot make a private root\n");
        return false;
    }
    if (!sh("ip link set lo up")) {
        std::fprintf(stderr, "cannot bring up loopback\n");
        return false;
    }
    if (!zebtest::linkedEtc(scratch, {CONF_DIR})) {
        std::fprintf(stderr, "cannot make a private /etc\n");
        return false;
    }
    // The checkout may lie below /opt or /var.
    zebtest::TreeHold trees;
    // An empty tmpfs covers each directory for this process and its children, so nothing written
    // below them reaches the host's own files. The TreeHold has to exist before these mounts hide
    // what it is to restore.
    for (const char* dir : {"/opt", "/var"})
        if (::mount("zebtest", dir, "tmpfs", 0, "mode=0755") != 0) {
            std::perror(dir);
            return false;
        }
    if (!trees.restore())
        return false;
    // The new /var is empty, so the usual world-writable, sticky /var/tmp has to be made again.
    if (!sh("mkdir -p /var/tmp && chmod 1777 /var/tmp") || !installScripts())
        return false;
    entered = 1;
    return true;
}

void leaveSandbox()
{
    if (scratch.empty())
        return;
    // The real /etc is bound inside the scratch directory: only once it is
    // gone (the directory then empty) may the rest be removed.
    std::string real = scratch + "/realetc";
    ::umount2(real.c_str(), MNT_DETACH);
    // The rmdir doubles as the test: it fails while the directory is still a mount point or holds
    // entries, and then rm -rf is not run, which would otherwise descend into the real /etc.
    if (::rmdir(real.c_str()) == 0)
        sh("rm -rf '" + scratch + "'");
}

std::string twoClusterConfig()
{
    return twoClusterConfig(R"(
   {"ClusterName" : "east", "GroupName" : "web"},
   {"ClusterName" : "east", "GroupName" : "db"},
   {"ClusterName" : "west", "GroupName" : "app"})",
                            R"(
   {"Name" : "shop", "ControllerCluster" : "east", "ServiceGroupList" : ["east:web", "east:db", "west:app"]})",
                            R"(
   {"ParentSG" : "east:web", "ChildSG" : "east:db"})");
}

// The arguments are raw JSON pasted between the brackets of their lists, so the caller supplies
// the commas between entries, and an empty string gives an empty list. Cluster names used in them
// should be "east" or "west", the two declared here.
std::string twoClusterConfig(const std::string& groups, const std::string& services, const std::string& links)
{
    return std::string(R"({
 "TargetClusterName" : "east",
 "Snapshot" : {
  "Clusters" : [
   {"ClusterUUID" : ")") + EAST_UUID + R"(", "Name" : "east", "ClusterAddresses" : ["127.0.0.1"]},
   {"ClusterUUID" : ")" + WEST_UUID + R"(", "Name" : "west", "ClusterAddresses" : ["198.51.100.20"]}],
  "Hosts" : [
   {"ClusterUUID" : ")" + EAST_UUID + R"(", "NodeName" : "node1", "IPAddresses" : ["127.0.0.1"]},
   {"ClusterUUID" : ")" + WEST_UUID + R"(", "NodeName" : "w1", "IPAddresses" : ["198.51.100.21"]}],
  "ServiceGroups" : [)" + groups + R"(],
  "QuillonServices" : [)" + services + R"(],
  "Dependencies" : [)" + links + R"(]
 }
})";
}

void resetFiles(const std::string& zebmain)
{
    // Only the contents of CONF_DIR are removed, not the directory: the mkdir below does not make
    // it again, and the settings files are written into it.
    sh(std::string("rm -rf ") + LOG_DIR + " " + DATA_DIR + " " + STANDIN_LOG + " " + CONF_DIR + "/* " + HOME_DIR +
       "/web/admin/.yarvlaccess*");
    sh(std::string("mkdir -p ") + LOG_DIR + " " + DATA_DIR + " " + STANDIN_LOG);
    zebtest::writeFile(std::string(DATA_DIR) + "/clusteruuidfile", std::string(EAST_UUID) + "\n");
    zebtest::writeFile(std::string(CONF_DIR) + "/zeb.conf",
                       std::string("# test host\n") + "yub_data_dir = " + DATA_DIR + "\n" +
                           "CONFIGURATOR_IPS = " + CONFIGURATOR + " 192.0.2.8\n" + "TIER_TYPE = TAQ\n");
    zebtest::writeFile(std::string(CONF_DIR) + "/zeb_embedx.conf",
                       "listen_ports " + std::to_string(PLAIN_PORT) + "u," + std::to_string(SECURE_PORT) + "\n" +
                           "document_root " + HOME_DIR + "/web\n" + "access_log " + LOG_DIR + "/log/access.log\n" +
                           "var_dir " + LOG_DIR + "\n" + "yub_home " + HOME_DIR + "\n");
    // An empty zebmain selects the default pair of clusters instead of writing an empty file.
    zebtest::writeFile(std::string(CONF_DIR) + "/zebmain.json", zebmain.empty() ? twoClusterConfig() : zebmain);
}

// A daemon still running when its object goes out of scope is killed, so a test that returns early
// leaves none behind.
Daemon::~Daemon() { kill(); }

// The launcher's words come before the program, so an nsenter command line can start the daemon
// inside a node's namespaces; pid_ is then the process started from the launcher. The result says
// only that the fork worked: a program that cannot be executed shows up later as exit code 127.
bool Daemon::start(const std::vector<std::string>& args, const std::map<std::string, std::string>& env,
                   const std::vector<std::string>& launcher)
{
    std::vector<std::string> argv(launcher);
    argv.push_back(ZEBD_PROGRAM);
    argv.insert(argv.end(), args.begin(), args.end());
    out_ = scratch + "/zebd.out." + std::to_string(::getpid()) + "." + std::to_string(std::rand());
    pid_ = spawn(argv, out_, env);
    status_ = -1;
    return pid_ > 0;
}

// Looking at the process before the port ends the wait at once when the daemon dies while
// starting. The probe uses the test's own loopback, whatever namespace a launcher has put the
// daemon in.
bool Daemon::waitReady(int seconds)
{
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (std::chrono::steady_clock::now() < until) {
        if (!running())
            return false;
        if (connects(PLAIN_PORT))
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

bool Daemon::running()
{
    if (pid_ <= 0)
        return false;
    int st = 0;
    pid_t r = ::waitpid(pid_, &st, WNOHANG);
    // A child can be reaped only once, so its status is saved here for waitExit, and pid_ is
    // cleared so that a later kill cannot hit an unrelated process that was given the same number.
    if (r == pid_) {
        status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        pid_ = -1;
        return false;
    }
    return r == 0;
}

int Daemon::waitExit(int seconds)
{
    // With no process left this gives the saved status, for instance one that running() collected,
    // or -1 if none was recorded.
    if (pid_ <= 0)
        return status_;
    int rc = waitFor(pid_, seconds, false);
    // Time ran out with the daemon still alive: pid_ is kept, so it can be waited for again or
    // killed.
    if (rc == -2)
        return -1;
    pid_ = -1;
    status_ = rc;
    return rc;
}

// Leaves status_ untouched, so waitExit after killing a running daemon gives -1 and not 137.
void Daemon::kill()
{
    if (pid_ <= 0)
        return;
    ::kill(-pid_, SIGKILL);
    ::kill(pid_, SIGKILL);
    int st;
    ::waitpid(pid_, &st, 0);
    pid_ = -1;
}

std::string Daemon::output() const { return readFile(out_); }

int run(const std::vector<std::string>& argv, std::string* output, int seconds,
        const std::map<std::string, std::string>& env)
{
    std::string out = scratch + "/run.out." + std::to_string(std::rand());
    uid_t uid = 0;
    // RUN_AS_UID picks the user the program runs as; without it the user is not changed. The entry
    // is also passed on in the program's environment like the rest.
    auto it = env.find("RUN_AS_UID");
    if (it != env.end())
        uid = (uid_t)std::stoul(it->second);
    pid_t pid = spawn(argv, out, env, uid);
    int rc = waitFor(pid, seconds, true);
    if (output != nullptr)
        *output = readFile(out);
    ::unlink(out.c_str());
    return rc;
}

HttpReply curlPost(const std::string& body, const std::string& user, const std::string& path)
{
    // Old replies are removed first, so that a request which gets no answer is not credited with
    // the previous one.
    std::string head = scratch + "/curl.head";
    std::string bodyfile = scratch + "/curl.body";
    ::unlink(head.c_str());
    ::unlink(bodyfile.c_str());
    // The option -0 asks for HTTP/1.0, and --data-binary sends the body unaltered, though one
    // starting with "@" would be taken by curl as a file name.
    std::vector<std::string> argv{"/usr/bin/curl", "-s", "--max-time", "20", "-0", "-D", head, "-o", bodyfile,
                                  "--data-binary", body, "-H", "Content-Type: application/json"};
    if (!user.empty()) {
        argv.push_back("-u");
        argv.push_back(user);
    }
    argv.push_back("http://127.0.0.1:" + std::to_string(PLAIN_PORT) + path);
    std::string out;
    // Curl's own limit of 20 seconds runs out first, so the 30 given here matter only if curl
    // itself hangs.
    run(argv, &out, 30);
    HttpReply r;
    r.headers = readFile(head);
    r.body = readFile(bodyfile);
    // In "HTTP/1.0 200 OK" the first blank is at index 8, and atoi reads from index 9 and stops
    // after 200. Without a status line the field keeps its initial value.
    if (r.headers.compare(0, 5, "HTTP/") == 0) {
        size_t sp = r.headers.find(' ');
        r.status = std::atoi(r.headers.c_str() + sp + 1);
    }
    return r;
}

// The closing newline lets request text follow directly when this is passed to rawExchange as the
// identity.
std::string peerIdentity(const std::string& cluster_uuid)
{
    return "ZEBID tul " + std::string(ZEB_DOMAIN_AT) + " " + cluster_uuid + "\n";
}

std::string rawExchange(int port, const std::string& text, const std::string& identity)
{
    int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons((uint16_t)port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    timeval tv{20, 0};
    ::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    std::string out;
    if (::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(s);
        return out;
    }
    std::string all = identity + text;
    size_t off = 0;
    while (off < all.size()) {
        // MSG_NOSIGNAL turns a connection closed early by the daemon into an error return instead
        // of a SIGPIPE that would end the test; whatever reply has already arrived is still read
        // below.
        ssize_t n = ::send(s, all.data() + off, all.size() - off, MSG_NOSIGNAL);
        if (n <= 0)
            break;
        off += (size_t)n;
    }
    char buf[4096];
    // Reads until the daemon closes the connection, an error occurs or 20 seconds pass without
    // data; what came before that is returned.
    for (;;) {
        ssize_t n = ::recv(s, buf, sizeof buf, 0);
        if (n <= 0)
            break;
        out.append(buf, (size_t)n);
    }
    ::close(s);
    return out;
}

bool waitUntil(const std::function<bool()>& check, int seconds)
{
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (std::chrono::steady_clock::now() < until) {
        if (check())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    // One last look after the deadline catches a condition that came true during the final sleep,
    // and gives a limit of 0 seconds one check.
    return check();
}

size_t occurrences(const std::string& text, const std::string& what)
{
    size_t n = 0;
    // The search resumes one character after each match, so overlapping ones count too: "aa"
    // occurs twice in "aaa".
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

std::string readFile(const std::string& path) { return zebtest::readFile(path); }

std::vector<std::vector<std::string>> standinCalls(const std::string& name)
{
    return zebtest::standinCalls(STANDIN_LOG, name);
}

}  // namespace zebdtest
