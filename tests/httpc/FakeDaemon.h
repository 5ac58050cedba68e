// A daemon stand-in on a loopback address of the test's choosing: it answers
// the secure stand-in's hello with an identity of the test's choosing, reads
// one request per connection and sends a canned answer, in a thread.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace httpctest {

// A listening socket on addr:port (port 0: any); the port in *bound.
inline int listen_on(const std::string& addr, int port, int* bound, int backlog = 16)
{
    int s = ::socket(AF_INET, SOCK_STREAM, 0);
    // Lets a test bind a port again while connections of an earlier run are still in TIME_WAIT.
    int one = 1;
    ::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons((uint16_t)port);
    ::inet_pton(AF_INET, addr.c_str(), &sa.sin_addr);
    // On failure the socket is closed and *bound is left as it was, so a FakeDaemon that could not
    // listen keeps port 0.
    if (::bind(s, (sockaddr*)&sa, sizeof sa) != 0 || ::listen(s, backlog) != 0) {
        ::close(s);
        return -1;
    }
    // With port 0 the kernel picks one at bind time, and getsockname is how to learn which.
    socklen_t len = sizeof sa;
    ::getsockname(s, (sockaddr*)&sa, &len);
    if (bound != nullptr)
        *bound = ntohs(sa.sin_port);
    return s;
}

// A loopback address of its own for a test that needs the fixed port 2410.
inline std::string private_loopback()
{
    static std::atomic<int> n{0};
    // The process id selects a block of 256 numbers and the counter moves within it, so test
    // processes running side by side rarely meet. For pid 1234 and n = 3, k is 34 * 256 + 3 =
    // 8707, which gives 127.77.35.208. Both computed octets stay within 1 to 250.
    int k = (int)(::getpid() % 200) * 256 + n++;
    return "127.77." + std::to_string(1 + k / 250 % 250) + "." + std::to_string(1 + k % 250);
}

// The constructor already listens, so the port is known and clients can connect before serve()
// starts the thread. Call wait() before a second serve(), since assigning to a running std::thread
// terminates the program, and before exchanges() if the list has to be complete.
class FakeDaemon {
public:
    struct Exchange {
        std::string hello;    // the client's identity line
        std::string request;  // head and body as received
    };
    // SILENT still answers the hello, then holds the connection open until the destructor sets
    // stop_. A wait() in that mode would not return.
    enum Mode { ANSWER, CLOSE_AT_ONCE, SILENT };

    FakeDaemon(const std::string& addr, int port, const std::string& identity)
        : identity_(identity)
    {
        sock_ = listen_on(addr, port, &port_);
    }
    ~FakeDaemon()
    {
        // The flag goes first so that the thread can finish, and the listening socket is closed
        // after the join because the thread still polls it.
        stop_ = true;
        if (thread_.joinable())
            thread_.join();
        if (sock_ >= 0)
            ::close(sock_);
    }

    int port() const { return port_; }
    bool ok() const { return sock_ >= 0; }
    // Serves one connection per answer, in order.
    void serve(std::vector<std::string> answers, Mode mode = ANSWER, int read_delay_ms = 0)
    {
        // The answers are captured by value and may outlive the caller's vector.
        thread_ = std::thread([this, answers, mode, read_delay_ms] {
            for (const std::string& a : answers)
                if (!serve_one(a, mode, read_delay_ms))
                    return;
        });
    }
    void wait()
    {
        if (thread_.joinable())
            thread_.join();
    }
    std::vector<Exchange> exchanges()
    {
        std::lock_guard<std::mutex> g(lock_);
        return seen_;
    }

private:
    bool serve_one(const std::string& answer, Mode mode, int read_delay_ms)
    {
        pollfd p{sock_, POLLIN, 0};
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        // Waits in slices of 50 ms to notice stop_, and gives up after 20 seconds without a
        // client.
        while (!stop_ && ::poll(&p, 1, 50) == 0)
            if (std::chrono::steady_clock::now() > end)
                return false;
        if (stop_)
            return false;
        int c = ::accept(sock_, nullptr, nullptr);
        if (c < 0)
            return false;
        Exchange x;
        if (mode == CLOSE_AT_ONCE) {
            ::close(c);
            record(x);
            return true;
        }
        // Read byte by byte so that nothing after the newline is taken away from read_request.
        char ch;
        while (::recv(c, &ch, 1, 0) == 1 && ch != '\n')
            x.hello += ch;
        if (x.hello.compare(0, 8, "ZEBHELLO") == 0) {
            std::string id = "ZEBID " + identity_ + "\n";
            ::send(c, id.data(), id.size(), MSG_NOSIGNAL);
        }
        if (mode == SILENT) {
            while (!stop_)
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            ::close(c);
            record(x);
            return true;
        }
        // Leaving the request unread lets a large one fill the socket buffers, so the client meets
        // writes that can't finish at once.
        if (read_delay_ms > 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(read_delay_ms));
        read_request(c, x.request);
        size_t off = 0;
        while (off < answer.size()) {
            ssize_t n = ::send(c, answer.data() + off, answer.size() - off, MSG_NOSIGNAL);
            if (n <= 0)
                break;
            off += (size_t)n;
        }
        ::close(c);
        // Recorded after the close: a client may see the end of its answer before the exchange is
        // in the list.
        record(x);
        return true;
    }

    static void read_request(int c, std::string& req)
    {
        char buf[65536];
        // Unknown until the blank line arrives, then the full size of the request. A head ending
        // at offset 120 with Content-Length 7 gives 120 + 4 + 7 = 131. Without that header the
        // body counts as empty.
        size_t want = std::string::npos;
        while (want == std::string::npos || req.size() < want) {
            ssize_t n = ::recv(c, buf, sizeof buf, 0);
            if (n <= 0)
                return;
            req.append(buf, (size_t)n);
            size_t head = req.find("\r\n\r\n");
            if (want == std::string::npos && head != std::string::npos) {
                size_t cl = req.find("Content-Length: ");
                size_t len = cl != std::string::npos ? std::strtoul(req.c_str() + cl + 16, nullptr, 10) : 0;
                want = head + 4 + len;
            }
        }
    }

    void record(const Exchange& x)
    {
        std::lock_guard<std::mutex> g(lock_);
        seen_.push_back(x);
    }

    std::string identity_;
    int sock_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
    // Guards seen_, which the thread appends to while a test may be copying it.
    std::mutex lock_;
    std::vector<Exchange> seen_;
};

}  // namespace httpctest
