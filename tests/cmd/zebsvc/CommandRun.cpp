#include "CommandRun.h"

#include <unistd.h>

#include <chrono>
#include <thread>

#include "TestSupport.h"

namespace clitest {

Result runCommand(const std::string& program, const std::vector<std::string>& args, const std::string* input,
                  int seconds)
{
    static int serial = 0;
    const std::string base = "/var/tmp/cli." + std::to_string(::getpid()) + "." + std::to_string(++serial);
    const std::string in = base + ".in";
    const std::string err = base + ".err";
    zebtest::writeFile(in, input != nullptr ? *input : "");
    std::vector<std::string> argv{"/bin/sh", "-c", "exec \"$0\" \"$@\" <'" + in + "' 2>'" + err + "'", program};
    argv.insert(argv.end(), args.begin(), args.end());
    Result r;
    r.status = zebdtest::run(argv, &r.out, seconds, {{"ZEB_STANDIN_HOST_DOMAIN", zebdtest::ZEB_DOMAIN_AT}});
    r.err = zebtest::readFile(err);
    ::unlink(in.c_str());
    ::unlink(err.c_str());
    return r;
}

bool eventually(bool (*check)(void*), void* arg, int seconds)
{
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (std::chrono::steady_clock::now() < until) {
        if (check(arg))
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return check(arg);
}

bool startDaemon(zebdtest::Daemon& daemon, const std::string& zebmain)
{
    zebdtest::resetFiles(zebmain);
    if (!daemon.start({"-foreground"}) || !daemon.waitReady())
        return false;
    // The configuration is loaded in the first pass, the access list after it.
    return eventually(
        [](void* d) {
            return static_cast<zebdtest::Daemon*>(d)->output().find("R-16-25-40117") != std::string::npos &&
                   !zebtest::readFile(std::string(zebdtest::HOME_DIR) + "/web/admin/.yarvlaccess").empty();
        },
        &daemon);
}

}  // namespace clitest
