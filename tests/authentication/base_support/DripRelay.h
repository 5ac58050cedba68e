// A peer that keeps a connection alive without ever finishing a record
// soon: a relay between a client and its TLS peer that passes the peer's
// handshake at once and its application-data records one byte at a time,
// each byte after a pause well within any socket time-out. The client's
// bytes go through at once.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

namespace zebtest {

class DripRelay {
public:
    using Clock = std::chrono::steady_clock;

    // Relays between two connected sockets, which it owns.
    DripRelay(int client, int server, std::chrono::milliseconds interval) : interval_(interval)
    {
        thread_ = std::thread([this, client, server] { relay(client, server); });
    }
    // Accepts on a loopback port of its own and relays each connection to
    // the server port on 127.0.0.1, one after the other.
    DripRelay(int server_port, std::chrono::milliseconds interval) : interval_(interval)
    {
        listener_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (listener_ >= 0 && bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
            listen(listener_, 4) == 0 && getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len) == 0)
            port_ = ntohs(a.sin_port);
        thread_ = std::thread([this, server_port] { serve(server_port); });
    }
    ~DripRelay()
    {
        stop_ = true;
        thread_.join();
        if (listener_ >= 0)
            close(listener_);
    }
    DripRelay(const DripRelay&) = delete;
    DripRelay& operator=(const DripRelay&) = delete;

    int port() const { return port_; }
    // Bytes of application data passed on one at a time so far.
    long dripped() const { return dripped_; }

private:
    void serve(int server_port)
    {
        while (!stop_) {
            pollfd p{listener_, POLLIN, 0};
            if (poll(&p, 1, 50) <= 0)
                continue;
            int client = accept(listener_, nullptr, nullptr);
            if (client < 0)
                continue;
            int server = socket(AF_INET, SOCK_STREAM, 0);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            a.sin_port = htons(uint16_t(server_port));
            if (server < 0 || connect(server, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
                close(client);
                if (server >= 0)
                    close(server);
                continue;
            }
            relay(client, server);
        }
    }

    static bool send_all(int fd, const char* p, size_t n)
    {
        while (n > 0) {
            ssize_t w = send(fd, p, n, MSG_NOSIGNAL);
            if (w <= 0)
                return false;
            p += w;
            n -= size_t(w);
        }
        return true;
    }

    // Until either side ends or the relay stops.
    void relay(int client, int server)
    {
        std::string pending;   // the server's bytes not yet passed on
        size_t left = 0;       // of the current record, header included
        bool drip = false;
        Clock::time_point next = Clock::now();
        char buf[65536];
        bool open = true;
        while (open && !stop_) {
            // Pass on what may go now.
            while (!pending.empty()) {
                if (left == 0) {
                    if (pending.size() < 5)
                        break;
                    drip = pending[0] == 23;
                    left = 5 + ((size_t(uint8_t(pending[3])) << 8) | uint8_t(pending[4]));
                }
                size_t n = pending.size() < left ? pending.size() : left;
                if (drip) {
                    if (Clock::now() < next)
                        break;
                    n = 1;
                    next = Clock::now() + interval_;
                    ++dripped_;
                }
                if (!send_all(client, pending.data(), n)) {
                    open = false;
                    break;
                }
                pending.erase(0, n);
                left -= n;
            }
            int wait = 50;
            if (drip && !pending.empty()) {
                auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(next - Clock::now()).count();
                wait = ms < 0 ? 0 : ms < wait ? int(ms) : wait;
            }
            pollfd p[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
            if (poll(p, 2, wait) <= 0)
                continue;
            if (p[0].revents) {
                ssize_t n = recv(client, buf, sizeof buf, 0);
                open = n > 0 && send_all(server, buf, size_t(n));
            }
            if (open && p[1].revents) {
                ssize_t n = recv(server, buf, sizeof buf, 0);
                open = n > 0;
                if (open)
                    pending.append(buf, size_t(n));
            }
        }
        close(client);
        close(server);
    }

    std::chrono::milliseconds interval_;
    int listener_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<long> dripped_{0};
    std::thread thread_;
};

} // namespace zebtest
