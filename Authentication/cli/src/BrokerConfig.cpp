/*
 * Configures, starts and stops the local broker by running its program and scripts as child
 * processes. configBroker checks its parameters, stops the broker, runs the program with options
 * built from them, and then sets the TREL flag and restarts the broker if asked. Each child goes
 * through runCommand, whose result is a wait status or -1, so callers can compare it with 0 but
 * must not read it as an exit code. The path helpers build the program's location and create
 * directories.
 */
#include "BrokerConfig.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "JoqatFrame.h"
#include "Messages.h"
#include "zelkat_api.h"
#include "zelkat_install_path.h"

namespace {

const char kStopScript[] = "/etc/rc2.d/K99tulatd";
const char kStartScript[] = "/etc/rc2.d/S70tulatd";
const size_t kMaxIdentity = 64;
const size_t kMaxRootBroker = 306;
// Together with kPollSeconds this bounds the wait for a child: 60 polls of 5 seconds, 300 seconds
// in all.
const int kPolls = 60;
const unsigned kPollSeconds = 5;

// Null is not too long, so the parameters that only mode 1 requires may be absent in the other
// modes.
bool tooLong(const char* text, size_t limit)
{
    return text && strlen(text) > limit;
}

// "a:b" split at its first ":"; without one the whole text is the second
// part and the first is the default.
void splitFirst(const std::string& text, const char* defaultFirst, std::string& first, std::string& second)
{
    // Only the first colon splits: "ldap:a:b" gives "ldap" and "a:b".
    size_t colon = text.find(':');
    if (colon == std::string::npos) {
        first = defaultFirst;
        second = text;
    } else {
        first = text.substr(0, colon);
        second = text.substr(colon + 1);
    }
}

// As root, the program and its directory must belong to root and be
// writable by nobody else.
bool trustedProgram(const char* path)
{
    if (geteuid() != 0) return true;
    return atloader::trusted_for_root(path);
}

}  // namespace

int runCommand(const char* path, int, char* const* argv)
{
    // Output still in the buffer would be copied by fork and could be printed twice.
    fflush(stdout);
    pid_t pid = fork();
    if (pid < 0) {
        PrintI18NFormattedStringMessage(0xC000010A, "Failed to create child process : ");
        printf("%d\n", errno);
        return -1;
    }
    if (pid == 0) {
        execv(path, argv);
        // execv returns only on failure; errno is saved at once because printing may change it.
        int rc = errno;
        PrintI18NFormattedStringMessage(0xC000010B, "Failed to run command : ");
        printf("%d\n", rc);
        // _exit does not flush stdio, so the message would be lost without this. Plain exit would
        // also run the parent's exit handlers in the child.
        fflush(stdout);
        _exit(127);
    }
    for (int i = 0; i < kPolls; ++i) {
        // The sleep comes before the first check, so even a command that ends at once takes about
        // 5 seconds. After the last poll the result is -1 and the child is not stopped.
        sleep(kPollSeconds);
        int status = 0;
        pid_t done = waitpid(pid, &status, WNOHANG);
        // This is the raw wait status: 0 means a normal exit with code 0, and other values need
        // WIFEXITED and WEXITSTATUS to be read.
        if (done == pid) return status;
        if (done < 0 && errno != EINTR) return -1;
    }
    return -1;
}

int startBroker()
{
    PrintI18NFormattedStringMessage(0x40000107, "Starting the Broker ...");
    printf("\n");
    char* const argv[] = {const_cast<char*>(kStartScript), const_cast<char*>("start"), nullptr};
    return runCommand(kStartScript, 2, argv);
}

int stopBroker()
{
    PrintI18NFormattedStringMessage(0x40000108, "Stopping the Broker ...");
    printf("\n");
    char* const argv[] = {const_cast<char*>(kStopScript), const_cast<char*>("stop"), nullptr};
    return runCommand(kStopScript, 2, argv);
}

bool prepareExePath(const char* name, char* buffer, size_t size, int kind)
{
    // The lower bound keeps size - 10 below from wrapping around to a huge unsigned value.
    if (!name || size < 10) return false;
    std::string path = std::string(ZELKAT_INSTALL_DIR "/bin//") + name;
    int status = 0;
    if (atloader::make_install_path(kind, path.c_str(), nullptr, size - 10, buffer + 1, &status) != 1) return false;
    // The path was built one byte into the buffer and is moved to its start, terminator included.
    // The ranges overlap, so memcpy would not do.
    memmove(buffer, buffer + 1, strlen(buffer + 1) + 1);
    return trustedProgram(buffer);
}

bool isDirectoryExists(const char* path)
{
    struct stat st;
    return path && stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

// Tries the directory itself first, then its parents, then itself again. For "/x/y/z" with only
// "/x" present, the recursive call makes "/x/y" and the last mkdir makes "z".
bool create_path(const char* path)
{
    if (access(path, R_OK | W_OK) == 0 || mkdir(path, 0755) == 0) return true;
    std::string p = path;
    size_t slash = p.find_last_of("/\\");
    if (slash == std::string::npos || slash == 0) return false;
    // The result is not needed: if the parent could not be made, the mkdir below fails and reports
    // it.
    create_path(p.substr(0, slash).c_str());
    return mkdir(path, 0755) == 0;
}

// All parameter checks come before stopBroker, so a refused call leaves a running broker alone. A
// missing argument in mode 1 gives 7005, an overlong one -1.
int configBroker(const ab_params* params)
{
    if (params->mode == 1 &&
        (!params->identity || !params->password || !params->root_domain || !params->root_broker)) {
        PrintI18NSimpleStringUMIMessage(0xC00000BD, 7005, "configab", "Missing arguments(s) for the command", 1);
        return 7005;
    }
    if (tooLong(params->identity, kMaxIdentity) || tooLong(params->password, kMaxIdentity) ||
        tooLong(params->root_domain, kMaxIdentity) || tooLong(params->root_broker, kMaxRootBroker))
        return -1;
    // The result is not looked at, so configuring goes on even if the stop script reports a
    // failure.
    stopBroker();
    PrintI18NFormattedStringMessage(0x40000109, "Configuring the Broker ...");
    printf("\n");
    char program[1024];
    if (!prepareExePath("tulatd", program, sizeof program, 3)) return -1;

    std::vector<std::string> args = {program, "-o"};
    if (params->mode == 1) {
        std::string domainType, domainName;
        splitFirst(params->root_domain, "tul", domainType, domainName);
        std::string broker = params->root_broker;
        size_t colon = broker.find(':');
        std::string host = broker.substr(0, colon);
        std::string port = colon == std::string::npos ? "" : broker.substr(colon + 1);
        // Both "host" and "host:" end up with this port.
        if (port.empty()) port = "2821";
        args.insert(args.end(), {"-a", "-n", params->identity, "-p", params->password, "-x", domainType, "-y",
                                 domainName, "-q", host, "-z", port});
    } else if (params->mode == 2) {
        args.push_back("-r");
    } else {
        // Any mode other than 1 and 2 gets both options.
        args.insert(args.end(), {"-a", "-r"});
    }
    std::vector<char*> argv;
    // The pointers are taken only once args is complete, as adding to the vector could move its
    // strings.
    for (std::string& a : args) argv.push_back(&a[0]);
    argv.push_back(nullptr);
    int rc = runCommand(program, static_cast<int>(args.size()), argv.data());
    // The arguments can include the password, so they are cleared before any return that follows
    // the run. The child has its own copy from fork and is not affected.
    for (std::string& a : args) memset(&a[0], 0, a.size());
    if (rc != 0) return rc;
    // A failure here is only reported; the broker is still started if that was asked for.
    if (params->enable_trel && zelkAtSetAttribIsTRELExchangeInstalled(at_handle, 1) != 0)
        PrintI18NSimpleStringUMIMessage(0xC00000D0, 7145, "execpkg", "Failed to get the IsTRELExchangeInstalled flag.",
                                        1);
    return params->start_broker ? startBroker() : 0;
}
