// A private mount and network namespace for zebd: /etc/ZELKzeb, /opt and
// /var are the test's own, the scripts the daemon starts are stand-ins that
// record their arguments, and loopback is the only network.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

namespace zebdtest {

// Paths inside the sandbox.
extern const char* const CONF_DIR;     // /etc/ZELKzeb
extern const char* const HOME_DIR;     // /opt/ZELKzeb
extern const char* const LOG_DIR;      // /var/ZELKzeb
extern const char* const DATA_DIR;     // yub_data_dir: the cluster uuid file
extern const char* const STANDIN_LOG;  // what the stand-in scripts recorded
extern const int PLAIN_PORT;           // plain HTTP, loopback
extern const int SECURE_PORT;          // the library's connections (2410)
extern const char* const EAST_UUID;
extern const char* const WEST_UUID;
extern const char* const CONFIGURATOR;  // first CONFIGURATOR_IPS entry
extern const char* const ZEB_DOMAIN_AT;  // the identities' domain at the broker

// Moves this process into the sandbox (once; the test process is still
// single-threaded then). False, with the reason on stderr, on failure.
bool enterSandbox();
// Removes the scratch directory (the process stays in the namespaces).
void leaveSandbox();

// Registered once per test program: the whole program runs in the sandbox.
class SandboxEnvironment : public ::testing::Environment {
public:
    void SetUp() override { ASSERT_TRUE(enterSandbox()) << "the private namespaces could not be set up"; }
    void TearDown() override { leaveSandbox(); }
};
// Empties the daemon's directories and writes the configuration files: the
// two-cluster zebmain.json unless another text is given.
void resetFiles(const std::string& zebmain = "");
std::string twoClusterConfig();
// The same clusters and hosts with other elements (each list's text).
std::string twoClusterConfig(const std::string& groups, const std::string& services, const std::string& links);

// A daemon process started by the test.
class Daemon {
public:
    Daemon() = default;
    ~Daemon();
    Daemon(const Daemon&) = delete;
    Daemon& operator=(const Daemon&) = delete;

    // Starts zebd with args (and env added), behind launcher (e.g. an nsenter
    // command line) when one is given; false when it could not be run.
    bool start(const std::vector<std::string>& args, const std::map<std::string, std::string>& env = {},
               const std::vector<std::string>& launcher = {});
    // Waits until the plain port takes connections or the daemon ends.
    bool waitReady(int seconds = 20);
    // Waits for the daemon to end by itself: its status, or -1 on time-out.
    int waitExit(int seconds);
    bool running();
    void kill();
    // What the daemon wrote on standard output and standard error.
    std::string output() const;
    pid_t pid() const { return pid_; }

private:
    pid_t pid_ = -1;
    int status_ = -1;
    std::string out_;
};

// Runs a program with a time limit; its status (128 + signal when killed,
// 124 on time-out) and output (stdout and stderr) into *output.
int run(const std::vector<std::string>& argv, std::string* output, int seconds = 30,
        const std::map<std::string, std::string>& env = {});

struct HttpReply {
    int status = 0;       // HTTP status, 0 when none came
    std::string headers;  // the head, as received
    std::string body;
};

// curl on the plain port: a POST of body to path, with -u user when given.
HttpReply curlPost(const std::string& body, const std::string& user = "root:rootpw",
                   const std::string& path = "/ZEB");
// One raw exchange: text sent on port (after identity, an identity line for
// the secure port) and everything read until the server closes.
std::string rawExchange(int port, const std::string& text, const std::string& identity = "");
// A peer daemon's identity line for the secure port.
std::string peerIdentity(const std::string& cluster_uuid);

// Checks until check holds or seconds have passed; its last result.
bool waitUntil(const std::function<bool()>& check, int seconds);
// How often what stands in text.
size_t occurrences(const std::string& text, const std::string& what);

std::string readFile(const std::string& path);
// The argument vectors a stand-in script recorded.
std::vector<std::vector<std::string>> standinCalls(const std::string& name);

}  // namespace zebdtest
