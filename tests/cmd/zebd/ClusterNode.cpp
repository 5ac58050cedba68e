/*
 * Builds cluster nodes on one machine, each a pair of mount and network namespaces kept alive by a
 * sleeping holder process. prepareNode lays out a node's files and starts the holder, connectNodes
 * joins the nodes through a bridge, and removeNode takes a node down again. Whatever acts inside a
 * node finds its namespaces through the holder's process id, so prepareNode has to succeed first.
 * The remaining functions obtain credentials and compose the requests, user lists and snapshots
 * that the nodes work with.
 */
#include "ClusterNode.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "TestSupport.h"

namespace zebdtest {

// The path is the same in every node, and prepareNode and obtainNodeCredential must agree on it:
// one writes it as yub_data_dir, the other passes it as --data-dir.
const char* const NODE_PROFILE = "/var/ZELKzeb/sec";

namespace {

// True only for exit status 0. The text is parsed by a shell, so names put into it must not
// contain quotes or other shell syntax.
bool sh(const std::string& command, std::string* out = nullptr)
{
    std::string ignored;
    return run({"/bin/sh", "-c", command}, out != nullptr ? out : &ignored, 30) == 0;
}

}  // namespace

// Returns a command prefix to which the caller appends a program and its arguments. With holder
// 4711, enter(false, true) gives nsenter -t 4711 -n --, which changes the network but keeps the
// host's files. The closing -- stops nsenter from taking the program's options as its own.
std::vector<std::string> ClusterNode::enter(bool mounts, bool net) const
{
    std::vector<std::string> argv{"/usr/bin/nsenter", "-t", std::to_string(holder)};
    if (net)
        argv.push_back("-n");
    if (mounts)
        argv.push_back("-m");
    argv.push_back("--");
    return argv;
}

// Readable from outside the node, since root/log is the directory mounted over LOG_DIR, where the
// configuration places log/access.log.
std::string ClusterNode::accessLog() const { return readFile(root + "/log/log/access.log"); }

// Sends the body to the node's secure port under the identity of uuid and returns the reply's
// body. setns moves the calling thread into another namespace, so a forked child does the exchange
// and passes the raw reply back through a pipe. An empty result can mean a failure, a different
// reply or an empty body.
std::string ClusterNode::postAsCluster(const std::string& body) const
{
    int fds[2];
    if (::pipe(fds) != 0)
        return std::string();
    pid_t pid = ::fork();
    if (pid == 0) {
        ::close(fds[0]);
        int ns = ::open(("/proc/" + std::to_string(holder) + "/ns/net").c_str(), O_RDONLY | O_CLOEXEC);
        if (ns < 0 || ::setns(ns, CLONE_NEWNET) != 0)
            ::_exit(2);
        std::string raw = rawExchange(SECURE_PORT, zebPost(body), peerIdentity(uuid));
        // A write to a pipe may take only part of the data, so the rest is sent in further rounds.
        for (size_t off = 0; off < raw.size();) {
            ssize_t w = ::write(fds[1], raw.data() + off, raw.size() - off);
            if (w <= 0)
                ::_exit(3);
            off += (size_t)w;
        }
        ::_exit(0);
    }
    ::close(fds[1]);
    std::string raw;
    if (pid > 0) {
        char buf[65536];
        pollfd p{fds[0], POLLIN, 0};
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        // Waking each second lets the 30-second limit take effect while the child is silent. The
        // parent closed its own write end above, so a read of 0 means the child has finished.
        while (std::chrono::steady_clock::now() < end && ::poll(&p, 1, 1000) >= 0) {
            if (p.revents == 0)
                continue;
            ssize_t r = ::read(fds[0], buf, sizeof buf);
            if (r <= 0)
                break;
            raw.append(buf, (size_t)r);
        }
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
    }
    ::close(fds[0]);
    // The blank line must follow the status line directly: a 200 reply with any header, or one cut
    // short, yields an empty string.
    const std::string head = "HTTP/1.1 200 OK\r\n\r\n";
    return raw.compare(0, head.size(), head) == 0 ? raw.substr(head.size()) : std::string();
}

// Needs n.name and n.uuid set. Returns true once the node's mounts are in place. After a false
// result the holder and directories may still exist, and removeNode clears them.
bool prepareNode(ClusterNode& n, const std::string& zeb_conf_extra, const std::string& zebmain)
{
    n.root = "/var/zebpeer-" + n.name;
    const std::string conf = n.root + "/conf", log = n.root + "/log", calls = n.root + "/calls",
                      home = n.root + "/home";
    // Leftovers of an earlier run under the same name go first. Each node gets its own copy of
    // HOME_DIR, so changes made there stay within the node.
    if (!sh("rm -rf '" + n.root + "' && mkdir -p " + conf + " " + log + "/sec " + calls + " " + home + " && cp -a " +
            HOME_DIR + "/. " + home + "/"))
        return false;
    // The files are written under n.root, but the paths inside them are the ones seen within the
    // node, after the mounts below.
    bool ok = zebtest::writeFile(log + "/sec/clusteruuidfile", n.uuid + "\n") &&
              zebtest::writeFile(conf + "/zeb.conf", std::string("yub_data_dir = ") + NODE_PROFILE + "\n" +
                                                         "CONFIGURATOR_IPS = " + CONFIGURATOR + "\n" +
                                                         "TIER_TYPE = TAQ\n" + zeb_conf_extra) &&
              zebtest::writeFile(conf + "/zeb_embedx.conf",
                                 "listen_ports " + std::to_string(PLAIN_PORT) + "u," + std::to_string(SECURE_PORT) +
                                     "\n" + "document_root " + HOME_DIR + "/web\n" + "access_log " + LOG_DIR +
                                     "/log/access.log\n" + "var_dir " + LOG_DIR + "\n" + "yub_home " + HOME_DIR +
                                     "\n") &&
              zebtest::writeFile(conf + "/zebmain.json", zebmain);
    if (!ok)
        return false;
    // Mounting each directory over a fixed path lets every node use identical paths yet see its
    // own files. Each piece ends in && and so needs a command after it.
    std::string binds;
    for (const auto& pair : {std::make_pair(conf, std::string(CONF_DIR)), std::make_pair(log, std::string(LOG_DIR)),
                             std::make_pair(calls, std::string(STANDIN_LOG)),
                             std::make_pair(home, std::string(HOME_DIR))})
        binds += "mkdir -p " + pair.second + " && mount --bind " + pair.first + " " + pair.second + " && ";
    int ready[2];
    if (::pipe(ready) != 0)
        return false;
    n.holder = ::fork();
    if (n.holder == 0) {
        ::close(ready[0]);
        ::dup2(ready[1], 3);
        // The word ready is printed only if every mount succeeded. Descriptor 3 is then closed, so
        // that sleep doesn't hold the pipe open. Since unshare and the shell both exec, n.holder
        // stays the id of the process inside the namespaces. Private propagation keeps the mounts
        // off the host, and the sleep limits a node's life to ten minutes.
        const std::string script = binds + "echo ready >&3 && exec 3>&- && exec /bin/sleep 600";
        ::execl("/usr/bin/unshare", "unshare", "--mount", "--net", "--propagation", "private", "/bin/sh", "-c",
                script.c_str(), (char*)nullptr);
        ::_exit(127);
    }
    ::close(ready[1]);
    if (n.holder < 0) {
        ::close(ready[0]);
        return false;
    }
    std::string word;
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    char c;
    // Reads a byte at a time up to the newline. A failed script closes the pipe and ends the wait
    // at once; otherwise it gives up after 20 seconds.
    while (std::chrono::steady_clock::now() < until) {
        pollfd p{ready[0], POLLIN, 0};
        if (::poll(&p, 1, 500) == 0)
            continue;
        if (::read(ready[0], &c, 1) <= 0)
            break;
        word += c;
        if (c == '\n')
            break;
    }
    ::close(ready[0]);
    return word == "ready\n";
}

// Also works on a node that was only partly prepared, as each step checks or tolerates what is
// absent. The daemon goes first, while its namespaces and files still exist.
void removeNode(ClusterNode& n)
{
    n.daemon.kill();
    // The kernel drops a namespace's links some time after its last process;
    // the outer end is deleted here so that the next test can name it again.
    sh("ip link del zv-" + n.name + " 2>/dev/null");
    // The test matters because kill treats 0 as the caller's process group and -1 as every process
    // it may signal.
    if (n.holder > 0) {
        ::kill(n.holder, SIGKILL);
        int st;
        ::waitpid(n.holder, &st, 0);
        n.holder = -1;
    }
    if (!n.root.empty())
        sh("rm -rf '" + n.root + "'");
}

// Each node must have a running holder. error must not be null, as the final wait searches it; on
// failure it holds the output of the command that failed. The bridge is left for the caller to
// delete, since removeNode deletes just the node's own link.
bool connectNodes(const std::vector<ClusterNode*>& nodes, const std::string& bridge, const std::string& bridge_addr,
                  std::string* error)
{
    std::string cmd = "ip link add " + bridge + " type bridge && ip link set " + bridge + " up";
    if (!bridge_addr.empty())
        cmd += " && ip addr add " + bridge_addr + "/24 dev " + bridge;
    if (!sh(cmd, error))
        return false;
    for (ClusterNode* n : nodes) {
        // The inner end is created on the host and moved into the node at once, which frees the
        // name zeth0 for the next node. Linux allows 15 characters in an interface name, so after
        // zv- a node's name can have at most 12.
        const std::string outer = "zv-" + n->name, inner = "zeth0";
        if (!sh("ip link add " + outer + " type veth peer name " + inner + " && ip link set " + inner + " netns " +
                    std::to_string(n->holder) + " && ip link set " + outer + " master " + bridge + " && ip link set " +
                    outer + " up",
                error))
            return false;
        // Only the network is entered, so sh and ip are the host's. A new network namespace starts
        // with its loopback down, hence the extra command.
        std::vector<std::string> argv = n->enter(false, true);
        argv.insert(argv.end(), {"/bin/sh", "-c",
                                 "ip link set lo up && ip addr add " + n->addr + "/24 dev " + inner +
                                     " && ip link set " + inner + " up"});
        if (run(argv, error) != 0)
            return false;
    }
    // Usable once every inside end has its carrier.
    for (ClusterNode* n : nodes) {
        std::vector<std::string> link = n->enter(false, true);
        link.insert(link.end(), {"/usr/sbin/ip", "-o", "link", "show", "dev", "zeth0"});
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        // LOWER_UP is the flag ip shows once the link has carrier. Every node gets its own ten
        // seconds, polled every 100 milliseconds.
        while (!(run(link, error, 5) == 0 && error->find("LOWER_UP") != std::string::npos)) {
            if (std::chrono::steady_clock::now() > until)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    }
    return true;
}

#ifdef ZEBCRED_PROGRAM  // only the tests on the real library issue credentials
// Returns the program's exit status, or -1 if the password file can't be written. Entering the
// mounts but not the network puts the credential into the node's own profile while the loopback
// address still reaches a broker on the host.
int obtainNodeCredential(const ClusterNode& n, int broker_port, const std::string& root_sha1,
                         const std::string& password, std::string* out)
{
    std::string pwfile = n.root + "/pw";
    if (!zebtest::writeFile(pwfile, password + "\n"))
        return -1;
    std::vector<std::string> argv = n.enter(true, false);
    // The shell takes the first word after its script as $0, here the program, and the rest as $@,
    // so the arguments pass through unsplit. The password arrives on standard input instead of the
    // command line.
    argv.insert(argv.end(), {"/bin/sh", "-c", "exec \"$0\" \"$@\" < \"$ZEBCRED_INPUT\"", ZEBCRED_PROGRAM, "--broker",
                             "127.0.0.1:" + std::to_string(broker_port), "--uuid", n.uuid, "--domain", ZEB_DOMAIN_AT,
                             "--root-sha1", root_sha1, "--data-dir", NODE_PROFILE});
    int rc = run(argv, out, 60, {{"YUB_USE_LIBPATH", REAL_LIB_DIR}, {"ZEBCRED_INPUT", pwfile}});
    ::unlink(pwfile.c_str());
    return rc;
}

int obtainProfileCredential(const std::string& uuid, const std::string& profile, int broker_port,
                            const std::string& root_sha1, const std::string& password, std::string* out)
{
    // The password file lies beside the profile, not in it, so the profile directory isn't touched
    // before the program runs.
    const std::string pwfile = profile + ".pw";
    if (!zebtest::writeFile(pwfile, password + "\n"))
        return -1;
    int rc = run({"/bin/sh", "-c", "exec \"$0\" \"$@\" < \"$ZEBCRED_INPUT\"", ZEBCRED_PROGRAM, "--broker",
                  "127.0.0.1:" + std::to_string(broker_port), "--uuid", uuid, "--domain", ZEB_DOMAIN_AT, "--root-sha1",
                  root_sha1, "--data-dir", profile},
                 out, 60, {{"YUB_USE_LIBPATH", REAL_LIB_DIR}, {"ZEBCRED_INPUT", pwfile}});
    ::unlink(pwfile.c_str());
    return rc;
}
#endif

// Gives {"users":[]} for no uuids and puts a comma before each entry but the first. Values are
// inserted without JSON escaping, so they must hold no quotes or backslashes.
std::string brokerUsers(const std::vector<std::string>& uuids, std::string (*password_of)(const std::string&))
{
    std::string users;
    for (const std::string& uuid : uuids)
        users += std::string(users.empty() ? "" : ",") + "{\"type\":\"tul\",\"domain\":\"" + ZEB_DOMAIN_AT +
                 "\",\"name\":\"" + uuid + "\",\"password\":\"" + password_of(uuid) + "\",\"kind\":\"credential\"}";
    return "{\"users\":[" + users + "]}";
}

std::string zebPost(const std::string& body)
{
    // The length counts bytes, not characters: a five-byte body gives Content-Length: 5.
    return "POST /ZEB HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

#ifdef REAL_LIB_DIR
NodeRun runOnNode(const ClusterNode& n, const std::string& program, const std::vector<std::string>& args)
{
    std::vector<std::string> argv = n.enter(true, true);
    argv.push_back(program);
    argv.insert(argv.end(), args.begin(), args.end());
    NodeRun r;
    // The namespaces don't cover the host name, which all nodes share with the machine, so the
    // node's name is passed in the environment.
    r.status = run(argv, &r.out, 30, {{"YUB_USE_LIBPATH", REAL_LIB_DIR}, {"TAQONE_LOCAL_NAME", n.node_name}});
    return r;
}
#endif

const char* const NORTH_UUID = "{5e1f0000-0000-4000-8000-0000000000b3}";
// connectNodes assigns addresses with a /24 prefix, so these three share a subnet and need no
// routes between them.
const char* const EAST_ADDR = "192.0.2.1";
const char* const WEST_ADDR = "192.0.2.2";
const char* const NORTH_ADDR = "192.0.2.3";

// Describes one service, shop, whose groups depend on each other from east to west to north, with
// east as first controller and backup as second. local only sets the target cluster's name. The
// strings in more are spliced in after the last element of their lists, so each must be empty or
// begin with a comma.
std::string chainOfThree(const std::string& local, const std::string& backup, const SnapshotMore& more)
{
    return R"({
 "TargetClusterName" : ")" + local + R"(",
 "Snapshot" : {
  "Clusters" : [
   {"ClusterUUID" : ")" + EAST_UUID + R"(", "Name" : "east", "ClusterAddresses" : [")" + EAST_ADDR + R"("]},
   {"ClusterUUID" : ")" + WEST_UUID + R"(", "Name" : "west", "ClusterAddresses" : [")" + WEST_ADDR + R"("]},
   {"ClusterUUID" : ")" + NORTH_UUID + R"(", "Name" : "north", "ClusterAddresses" : [")" + NORTH_ADDR + R"("]})" + more.clusters + R"(],
  "Hosts" : [
   {"ClusterUUID" : ")" + EAST_UUID + R"(", "NodeName" : "e1", "IPAddresses" : [")" + EAST_ADDR + R"("]},
   {"ClusterUUID" : ")" + WEST_UUID + R"(", "NodeName" : "w1", "IPAddresses" : [")" + WEST_ADDR + R"("]},
   {"ClusterUUID" : ")" + NORTH_UUID + R"(", "NodeName" : "n1", "IPAddresses" : [")" + NORTH_ADDR + R"("]})" + more.hosts + R"(],
  "ServiceGroups" : [
   {"ClusterName" : "east", "GroupName" : "web"},
   {"ClusterName" : "west", "GroupName" : "app"},
   {"ClusterName" : "north", "GroupName" : "db"})" + more.groups + R"(],
  "QuillonServices" : [
   {"Name" : "shop", "ControllerCluster" : "east", "ServiceGroupList" : ["east:web", "west:app", "north:db"],
    "ControllerClusterList" : [{"Name" : "east", "value" : 1}, {"Name" : ")" + backup + R"(", "value" : 2}]})" + more.services + R"(],
  "Dependencies" : [
   {"ParentSG" : "east:web", "ChildSG" : "west:app"},
   {"ParentSG" : "west:app", "ChildSG" : "north:db"}]
 }
})";
}

}  // namespace zebdtest
