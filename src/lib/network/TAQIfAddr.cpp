/*
 * Looks up hardware and IP addresses of the host's interfaces, partly through ioctl calls on a
 * socket and partly through the interface list of NetUtils. The hardware address lookup by IP
 * compares texts, so the spelling must match exactly, while the local address test compares binary
 * IPv4 values.
 */
#include "TAQIfAddr.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "NetUtils.h"
#include "PlatformStr.h"
#include "VList.h"

char* TAQGetMacAddress(s32 fd, const char* ifname) {
    if (!ifname) return nullptr;
    struct ifreq req;
    std::memset(&req, 0, sizeof req);
    // The zeroed structure and the limit of IFNAMSIZ - 1 keep the name terminated; a longer name
    // is cut.
    std::strncpy(req.ifr_name, ifname, IFNAMSIZ - 1);
    if (::ioctl(fd, SIOCGIFHWADDR, &req) != 0) return nullptr;
    const unsigned char* m = reinterpret_cast<const unsigned char*>(req.ifr_hwaddr.sa_data);
    // Six pairs of hex digits, five colons and the terminator: 12 + 5 + 1 = 18.
    char* text = new char[18];
    std::snprintf(text, 18, "%02x:%02x:%02x:%02x:%02x:%02x", m[0], m[1], m[2], m[3], m[4], m[5]);
    return text;
}

void TAQGetHWAddrForIP(const char* ip, char** hwaddr) {
    if (!hwaddr) return;
    VList* ifcs = NetUtils::get_ifc_details(AF_INET);
    const char* found = nullptr;
    char copy[257];
    if (ifcs && ip) {
        for (VElem* e = ifcs->head(); e; e = e->next()) {
            const ifc_info_t* info = static_cast<const ifc_info_t*>(e->getptr());
            if (std::strcmp(info->ipaddress, ip) == 0) {
                // Copied out because the record is released before the result text is made.
                zebplat::boundedCopy(copy, info->hwaddr, sizeof copy);
                found = copy;
                break;
            }
        }
    }
    NetUtils::free_ifc_details(ifcs);
    *hwaddr = zebplat::newText(found ? found : " ");
}

bool TAQIsLocalIP(const char* address, s32 family) {
    if (!address) return false;
    struct in_addr wanted;
    // The text is parsed as IPv4 whatever family says, so an IPv6 text gives false; family only
    // selects the socket.
    if (::inet_pton(AF_INET, address, &wanted) != 1) return false;
    int fd = ::socket(family, SOCK_STREAM, 0);
    if (fd < 0) return false;

    // Grow the buffer until two successive answers have the same length.
    const int step = 10 * (int)sizeof(struct ifreq);
    int size = 100 * (int)sizeof(struct ifreq);
    int lastLen = -1;
    char* buf = nullptr;
    int len = 0;
    // SIOCGIFCONF can cut its answer without an error, so one success proves nothing. With 105
    // interfaces the buffers hold 100, 110 and 120 records and the answers 100, 105 and 105, which
    // ends the loop.
    for (;;) {
        delete[] buf;
        buf = new char[size]();
        struct ifconf ifc;
        ifc.ifc_len = size;
        ifc.ifc_buf = buf;
        if (::ioctl(fd, SIOCGIFCONF, &ifc) != 0) {
            // EINVAL before the first answer is taken as a buffer that is too small; any other
            // error, or one after an answer, ends the search.
            if (errno != EINVAL || lastLen >= 0) {
                delete[] buf;
                ::close(fd);
                return false;
            }
        } else {
            if (ifc.ifc_len == lastLen) {
                len = ifc.ifc_len;
                break;
            }
            lastLen = ifc.ifc_len;
        }
        size += step;
    }
    bool local = false;
    for (int off = 0; off + (int)sizeof(struct ifreq) <= len; off += (int)sizeof(struct ifreq)) {
        struct ifreq req;
        std::memcpy(&req, buf + off, sizeof req);
        if (req.ifr_addr.sa_family != AF_INET) continue;
        const sockaddr_in* sin = reinterpret_cast<const sockaddr_in*>(&req.ifr_addr);
        if (sin->sin_addr.s_addr == wanted.s_addr) {
            local = true;
            break;
        }
    }
    delete[] buf;
    ::close(fd);
    return local;
}
