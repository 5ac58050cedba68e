// Test fixture for the stand-in broker (standin_broker.py): starts it in a
// scratch state directory with the test's configuration, gives the test its
// port, root certificate, control socket and transcript, and stops it (only
// that process) when the object goes away.
#pragma once

#include <fcntl.h>
#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <openssl/evp.h>

#include "TestSupport.h"

// Runs a Python script as a child process for the life of one object and talks to it through files
// and a socket in its state directory. The constructor writes the configuration, spawns the script
// and polls ready.json for the ports; a failed start throws nothing and leaves the port at 0, so a
// test must ask ready() first. Control requests go over a Unix socket, one connection for each.
// The transcript is parsed afresh from its file whenever it is asked for, and events() and
// settle() build on that. Stopping goes from a polite request to signals and reaps the child.
extern char** environ;

namespace standin {

// One line of the transcript.
struct Event {
    // Stays 0 only in a default-made Event; transcript() sets it from the second column.
    int conn = 0;
    std::string event;   // accept tls in out close mark error
    int type = -1;       // -1 where the line has none
    int size = -1;
    std::string header_hex;
    std::string payload;
    std::string note;
};

inline std::string b64decode(const std::string& text)
{
    // A "-" stands for an absent payload, so it gives the same empty string as an empty column.
    if (text.empty() || text == "-")
        return std::string();
    // The decoded bytes number about three quarters of the text, so a buffer of the text's own
    // length is large enough.
    std::string out(text.size(), '\0');
    int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(&out[0]),
                            reinterpret_cast<const unsigned char*>(text.data()), int(text.size()));
    if (n < 0)
        return std::string();
    // EVP_DecodeBlock counts padding as zero bytes, so the '=' signs are taken off the length.
    // "YWI=" decodes to 3 bytes, less 1 for the padding, which leaves "ab".
    size_t pad = 0;
    for (size_t i = text.size(); i > 0 && text[i - 1] == '='; --i)
        ++pad;
    out.resize(size_t(n) - pad);
    return out;
}

// Empty pieces are kept so that column numbers stay fixed: "a\t\tb" gives "a", "" and "b", and an
// empty line gives one empty piece.
inline std::vector<std::string> split(const std::string& line, char sep)
{
    std::vector<std::string> out;
    size_t start = 0;
    for (;;) {
        size_t pos = line.find(sep, start);
        out.push_back(line.substr(start, pos - start));
        if (pos == std::string::npos)
            return out;
        start = pos + 1;
    }
}

class StandinBroker {
public:
    // config: the JSON text of config.json (merged over the stand-in's defaults).
    explicit StandinBroker(const std::string& config = "{}") : dir_("standin") { start(config); }
    ~StandinBroker() { stop(); }
    StandinBroker(const StandinBroker&) = delete;
    StandinBroker& operator=(const StandinBroker&) = delete;

    bool ready() const { return port_ > 0; }
    int port() const { return port_; }
    // Stays 0 when ready.json names no exchange port.
    int exchange_port() const { return exchange_port_; }
    const std::string& state() const { return state_; }
    std::string root_pem() const { return zebtest::readFile(state_ + "/root.pem"); }
    std::string broker_pem() const { return zebtest::readFile(state_ + "/broker.pem"); }
    // Gives only the first line of the file; without a newline find() returns npos and the whole
    // text is kept.
    std::string root_sha1() const
    {
        std::string s = zebtest::readFile(state_ + "/root.sha1");
        return s.substr(0, s.find('\n'));
    }

    // One control request; the answer line ("ok ..." or "error ...").
    std::string control(const std::string& json_line) const
    {
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        std::string path = state_ + "/control.sock";
        // The path and its closing NUL must both fit into sun_path, so a path of exactly that size
        // is refused too.
        if (path.size() >= sizeof a.sun_path)
            return "error socket";
        memcpy(a.sun_path, path.c_str(), path.size() + 1);
        // A stand-in busy with a handshake may be slow to take the request
        // on a loaded machine: a refused or full connect is tried again.
        int fd = -1;
        // Each attempt uses a fresh socket. Only EAGAIN and ECONNREFUSED are retried, with up to
        // 100 pauses of 50 ms, about 5 seconds; another error, such as a missing socket file,
        // returns at once with its errno.
        for (int attempt = 0;; ++attempt) {
            fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            if (fd < 0)
                return "error socket";
            if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0)
                break;
            int err = errno;
            close(fd);
            if ((err != EAGAIN && err != ECONNREFUSED) || attempt >= 100)
                return "error connect " + std::to_string(err);
            usleep(50000);
        }
        std::string line = json_line + "\n";
        if (write(fd, line.data(), line.size()) != ssize_t(line.size())) {
            close(fd);
            return "error write";
        }
        std::string answer;
        char c;
        // Reads byte by byte up to the newline, which is dropped. End of file, an error or 30
        // seconds without a byte also ends the loop, so the answer may be partial or empty.
        for (;;) {
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, 30000) <= 0 || read(fd, &c, 1) != 1 || c == '\n')
                break;
            answer += c;
        }
        close(fd);
        return answer;
    }

    std::string fault(const std::string& fault_json) const
    {
        return control("{\"cmd\":\"fault\",\"fault\":" + fault_json + "}");
    }

    std::vector<Event> transcript() const
    {
        std::vector<Event> out;
        for (const std::string& line : split(zebtest::readFile(state_ + "/transcript.tsv"), '\n')) {
            std::vector<std::string> f = split(line, '\t');
            // A final newline leaves an empty last piece, which is dropped here along with lines
            // of fewer than nine columns. Columns 0 and 5 are not used.
            if (f.size() < 9)
                continue;
            Event e;
            e.conn = atoi(f[1].c_str());
            e.event = f[2];
            e.type = f[3] == "-" ? -1 : atoi(f[3].c_str());
            e.size = f[4] == "-" ? -1 : atoi(f[4].c_str());
            e.header_hex = f[6];
            e.payload = b64decode(f[7]);
            e.note = f[8];
            out.push_back(e);
        }
        return out;
    }

    // The events of one kind, in order.
    std::vector<Event> events(const std::string& kind) const
    {
        std::vector<Event> out;
        for (const Event& e : transcript())
            if (e.event == kind)
                out.push_back(e);
        return out;
    }

    // Waits until the stand-in has seen the last connection end (the client
    // closes before the stand-in writes its close line).
    void settle(int connections) const
    {
        // Gives up after about 3 seconds without reporting it, so the test must still check the
        // events it needs.
        for (int i = 0; i < 300 && int(events("close").size()) < connections; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }

    void stop()
    {
        // Makes a second call harmless, and covers a child that never started or was already
        // reaped in start().
        if (pid_ <= 0)
            return;
        control("{\"cmd\":\"stop\"}");
        int st = 0;
        bool gone = false;
        // Allows about 5 seconds for the stop request, then about 1 second for SIGTERM; after
        // SIGKILL the wait blocks. Reaping with waitpid leaves no zombie behind.
        for (int i = 0; i < 500 && !gone; ++i) {
            if (waitpid(pid_, &st, WNOHANG) == pid_)
                gone = true;
            else
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        if (!gone) {
            kill(pid_, SIGTERM);
            for (int i = 0; i < 100 && !gone; ++i) {
                if (waitpid(pid_, &st, WNOHANG) == pid_)
                    gone = true;
                else
                    std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
        }
        if (!gone) {
            kill(pid_, SIGKILL);
            waitpid(pid_, &st, 0);
        }
        pid_ = -1;
    }

private:
    void start(const std::string& config)
    {
        state_ = dir_.path() + "/state";
        if (mkdir(state_.c_str(), 0700) != 0 || !zebtest::writeFile(state_ + "/config.json", config))
            return;
        std::string keys = STANDIN_KEYS_DIR;
        mkdir(keys.c_str(), 0700);
        std::vector<std::string> argv = {"/usr/bin/python3", STANDIN_BROKER_SCRIPT, "--state", state_, "--config",
                                         state_ + "/config.json", "--keys", keys};
        // These pointers lead into the strings of argv, so argv must not change until posix_spawn
        // has returned.
        std::vector<char*> args;
        for (auto& a : argv)
            args.push_back(&a[0]);
        args.push_back(nullptr);
        if (posix_spawn(&pid_, args[0], nullptr, nullptr, args.data(), environ) != 0) {
            pid_ = -1;
            return;
        }
        const std::string ready = state_ + "/ready.json";
        // Polls for about 10 seconds. On a timeout pid_ stays set, so stop() still ends the child,
        // while port_ stays 0.
        for (int i = 0; i < 1000; ++i) {
            std::string text = zebtest::readFile(ready);
            size_t pos = text.find("\"broker_port\":");
            if (pos != std::string::npos) {
                // The 14 is the length of "broker_port": with its quotes and colon, so atoi starts
                // right behind the colon; the 16 below does the same for the exchange port.
                port_ = atoi(text.c_str() + pos + 14);
                size_t x = text.find("\"exchange_port\":");
                if (x != std::string::npos)
                    exchange_port_ = atoi(text.c_str() + x + 16);
                return;
            }
            int st = 0;
            // A child that ends early is reaped here; clearing pid_ keeps stop() from signalling a
            // process id that may since belong to another process.
            if (waitpid(pid_, &st, WNOHANG) == pid_) {
                pid_ = -1;
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }

    // Destroyed only after the destructor body has run stop(), so the directory outlives the
    // child.
    zebtest::TempDir dir_;
    std::string state_;
    pid_t pid_ = -1;
    int port_ = 0;
    int exchange_port_ = 0;
};

} // namespace standin
