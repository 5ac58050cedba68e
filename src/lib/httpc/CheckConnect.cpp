// Which of a cluster's addresses accepts a connection to the daemon port:
// plain clients started on all of them at once, the first to connect wins.
#include <poll.h>
#include <sys/socket.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "BusinessObject.h"
#include "HTTPClient.h"
#include "HTTPTransport.h"
#include "TAQTime.h"

namespace {

const size_t MAX_ADDR = 127;
const u32 CHECK_SECONDS = 5;

// Each address ends at a blank; text after the last blank is not an address.
std::vector<std::string> split_addresses(const char* text)
{
    std::vector<std::string> out;
    std::string cur;
    bool too_long = false;
    for (const char* p = text; *p != '\0'; ++p) {
        if (*p != ' ') {
            if (cur.size() < MAX_ADDR)
                cur += *p;
            else
                too_long = true;
            continue;
        }
        // An address over 127 characters is no address of ours: skipped, not cut.
        if (!cur.empty() && !too_long)
            out.push_back(cur);
        cur.clear();
        too_long = false;
    }
    return out;
}

// Waits up to 5 seconds for one of the clients' connects to complete.
const char* find_zebd_node(std::vector<HTTPClient*>& clients)
{
    std::vector<pollfd> fds(clients.size());
    for (size_t i = 0; i < clients.size(); ++i)
        fds[i] = pollfd{clients[i]->get_fd(), (short)(POLLOUT | POLLPRI), 0};
    u32 start = TAQGetElapsedTime(1);
    for (;;) {
        u32 spent = TAQGetElapsedTime(1) - start;
        if (spent >= CHECK_SECONDS)
            return nullptr;
        int rc = ::poll(fds.empty() ? nullptr : fds.data(), fds.size(), (int)((CHECK_SECONDS - spent) * 1000));
        if (rc <= 0)
            return nullptr;
        for (size_t i = 0; i < fds.size(); ++i) {
            short ev = fds[i].revents;
            fds[i].revents = 0;
            if (fds[i].fd < 0)
                continue;
            if ((ev & POLLPRI) != 0) {
                fds[i].events &= (short)~POLLPRI;
            } else if ((ev & (POLLOUT | POLLERR | POLLHUP)) != 0) {
                int err = 0;
                socklen_t len = sizeof err;
                if (::getsockopt(fds[i].fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0)
                    return clients[i]->get_addr();
                // A failed connect is done with: poll would report its
                // hang-up again at once, and its error has been taken.
                fds[i].fd = -1;
            }
        }
    }
}

}  // namespace

char* do_check_connect(const char* addresses)
{
    if (addresses == nullptr)
        return nullptr;
    std::vector<HTTPClient*> kept;
    for (const std::string& a : split_addresses(addresses)) {
        std::string url = "http://" + a + ":2410/ZEB";
        HTTPClient* hc = new HTTPClient(url.c_str());
        hc->set_log(false);
        hc->do_connect();
        if (hc->get_state() == HTTPClient::FAILED || hc->get_state() == HTTPClient::INVALID)
            delete hc;
        else
            kept.push_back(hc);
    }
    const char* found = find_zebd_node(kept);
    char* copy = found != nullptr ? bo_strdup(found) : nullptr;
    for (HTTPClient* hc : kept) {
        hc->close_conn();
        delete hc;
    }
    return copy;
}
