/*
 * Runs a command as a child process and watches or feeds the daemon it talks to. startDaemon comes
 * first: it resets the sandbox files, starts the daemon and polls through eventually until the
 * configuration and the access list are in place. runCommand then passes standard input and
 * standard error through files, while standard output comes back directly from the run.
 * reportGroupState speaks to the daemon's secure port itself, without a command.
 */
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
    // The process id and the counter keep the names apart between test programs and between calls,
    // so one run does not read another's files.
    const std::string base = "/var/tmp/cli." + std::to_string(::getpid()) + "." + std::to_string(++serial);
    const std::string in = base + ".in";
    const std::string err = base + ".err";
    zebtest::writeFile(in, input != nullptr ? *input : "");
    // The program is $0 and its arguments are "$@", so blanks, quotes and empty arguments pass
    // through the shell unchanged. Of the inserted values, just the two file names are part of the
    // script text.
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
    // One last check after the deadline, so check runs at least once even when seconds is 0.
    return check(arg);
}

bool reportGroupState(const std::string& fq_group, int state, const std::string& more_attributes)
{
    const std::string body = "{\"OperationType\" : \"-update\", \"ObjectType\" : \"ServiceGroup\", "
                             "\"CLIOperation\" : 1, \"Objects\" : [{\"ObjectName\" : \"" +
                             fq_group + "\", \"Attributes\" : [{\"AttributeName\" : \"State\", \"Value\" : " +
                             std::to_string(state) + "}" + more_attributes + "]}]}";
    // As the cluster product reports it: with its own cluster's credential
    // (for east, the local cluster's, from this host).
    const bool local = fq_group.compare(0, 5, "east:") == 0;
    std::string reply = zebdtest::rawExchange(
        zebdtest::SECURE_PORT,
        "POST /ZEB HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body,
        zebdtest::peerIdentity(local ? zebdtest::EAST_UUID : zebdtest::WEST_UUID));
    return reply.find("\"Update Successful\"") != std::string::npos;
}

std::string replaceAll(std::string text, const std::string& what, const std::string& with)
{
    if (what.empty())
        return text;
    // The search resumes behind the inserted text: replacing a with aa in aba gives aabaa and
    // ends, instead of finding its own output again.
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + with.size()))
        text.replace(at, what.size(), with);
    return text;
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
