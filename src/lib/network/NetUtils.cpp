/*
 * Converts network addresses between binary and text, resolves hosts and lists the machine's
 * interfaces. The text converters need no system calls and underlie the rest: socket addresses,
 * resolver results and interface records are all turned into text through inet_ntop. Interface
 * listing reads the kernel's configuration list, then queries each matching entry over the same
 * socket to fill an ifc_info_t. get_ip_addresses reduces that list to plain addresses. Listing
 * functions return null on failure and otherwise a new list for the caller to free; details lists
 * go back through free_ifc_details.
 */
#include "NetUtils.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <strings.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>

#include "PlatformStr.h"
#include "TAQIfAddr.h"
#include "VList.h"

using zebplat::boundedCopy;

void NetUtils::timeval_from_milliseconds(timeval* tv, s32 ms) {
    // The value -1 becomes a wait of one hour rather than an endless one. Otherwise 1500 ms gives
    // 1 second and 500000 microseconds.
    if (ms == -1) {
        tv->tv_sec = 3600;
        tv->tv_usec = 0;
        return;
    }
    tv->tv_sec = ms / 1000;
    tv->tv_usec = (ms % 1000) * 1000;
}

// Returns constant texts that must not be freed. Four of them, such as "ERR_SERV", lack the NET_
// prefix of their constant, so code matching on the text has to use the spelling here.
const char* NetUtils::net_error_str(s32 code) {
    switch (code) {
    case NET_SUCCESS: return "NET_SUCCESS";
    case NET_ERR_OPEN: return "NET_ERR_OPEN";
    case NET_ERR_SEND: return "NET_ERR_SEND";
    case NET_ERR_RECV: return "NET_ERR_RECV";
    case NET_ERR_TIMEDOUT: return "NET_ERR_TIMEDOUT";
    case NET_ERR_EXITED: return "NET_ERR_EXITED";
    case NET_ERR_CLOSED: return "NET_ERR_CLOSED";
    case NET_ERR_SERV: return "ERR_SERV";
    case NET_ERR_INVALID: return "ERR_INVALID";
    case NET_ERR_GENERIC: return "ERR_GENERIC";
    case NET_ERR_UNSUPPORTED: return "ERR_UNSUPPORTED";
    case NET_ERR_OPEN_HOST_LOOKUP_FAILED: return "NET_ERR_OPEN_HOST_LOOKUP_FAILED";
    case NET_ERR_OPEN_SRC_HOST_LOOKUP_FAILED: return "NET_ERR_OPEN_SRC_HOST_LOOKUP_FAILED";
    case NET_ERR_OPEN_CONNECT_FAILED: return "NET_ERR_OPEN_CONNECT_FAILED";
    case NET_ERR_CONNECT: return "NET_ERR_CONNECT";
    case NET_ERR_SEC_HANDSHAKE_FAILED: return "NET_ERR_SEC_HANDSHAKE_FAILED";
    case NET_ERR_SEC_AUTH_FAILED: return "NET_ERR_SEC_AUTH_FAILED";
    case NET_ERR_SEC_PASSWD_REQD: return "NET_ERR_SEC_PASSWD_REQD";
    case NET_ERR_SEC_INVALID_USER: return "NET_ERR_SEC_INVALID_USER";
    case NET_ERR_SEC_CONNECT_FAILED: return "NET_ERR_SEC_CONNECT_FAILED";
    case NET_ERR_SEC_INIT_FAILED: return "NET_ERR_SEC_INIT_FAILED";
    case NET_ERR_SEC_TRUST_FAILED: return "NET_ERR_SEC_TRUST_FAILED";
    case NET_ERR_SEC_PROMPT_DETAILS: return "NET_ERR_SEC_PROMPT_DETAILS";
    case NET_ERR_PROTOCOL_MISMATCH: return "NET_ERR_PROTOCOL_MISMATCH";
    case NET_ERR_BUFLEN: return "NET_ERR_BUFLEN";
    case NET_ERR_SEC_CLOCK_SKEW: return "NET_ERR_SEC_CLOCK_SKEW";
    case NET_ERR_VERSION_MISMATCH: return "NET_ERR_VERSION_MISMATCH";
    default: return "NET_ERR_UNKNOWN";
    }
}

addrinfo* NetUtils::get_addr_info(const char* name, s32 family, const char* port, s32* herr, s32 flags) {
    addrinfo hints;
    std::memset(&hints, 0, sizeof hints);
    hints.ai_family = family;
    hints.ai_socktype = SOCK_STREAM;
    // Here -1 means no flags were given, and the field keeps its zero.
    if (flags != -1) hints.ai_flags = flags;
    addrinfo* res = nullptr;
    int rc = ::getaddrinfo(name, port, &hints, &res);
    if (rc != 0) {
        // *herr is written only on failure and holds a getaddrinfo code, not an errno value. A
        // result that is returned must be released with freeaddrinfo.
        if (herr) *herr = rc;
        return nullptr;
    }
    return res;
}

// ---- Address texts --------------------------------------------------------------

const char* NetUtils::inet_ntop4(const unsigned char* src, char* dst, size_t size) {
    char tmp[sizeof "255.255.255.255"];
    int n = std::snprintf(tmp, sizeof tmp, "%u.%u.%u.%u", src[0], src[1], src[2], src[3]);
    if (n < 0 || (size_t)n + 1 > size) {
        errno = ENOSPC;
        return nullptr;
    }
    std::memcpy(dst, tmp, (size_t)n + 1);
    return dst;
}

const char* NetUtils::inet_ntop6(const unsigned char* src, char* dst, size_t size) {
    unsigned words[8];
    // The address is in network byte order, so the first byte of each pair is the high one.
    for (int i = 0; i < 8; ++i) words[i] = (unsigned)src[2 * i] << 8 | src[2 * i + 1];

    // The longest run of zero groups (the first among equals), if longer than one.
    int bestBase = -1, bestLen = 0, curBase = -1, curLen = 0;
    for (int i = 0; i < 8; ++i) {
        if (words[i] == 0) {
            if (curBase < 0) curBase = i, curLen = 0;
            ++curLen;
            // The strict comparison keeps the first of two equal runs. For 2001:0:0:1:0:0:0:1 the
            // run at index 4 with length 3 replaces the earlier one of length 2.
            if (curLen > bestLen) bestBase = curBase, bestLen = curLen;
        } else {
            curBase = -1;
        }
    }
    // A single zero group is printed as "0" instead of being shortened to "::".
    if (bestLen < 2) bestBase = -1;

    char tmp[sizeof "ffff:ffff:ffff:ffff:ffff:ffff:255.255.255.255"];
    char* tp = tmp;
    for (int i = 0; i < 8; ++i) {
        if (bestBase >= 0 && i >= bestBase && i < bestBase + bestLen) {
            // The run contributes one colon here and the next group brings its own. With fe80
            // first, six zero groups and a final 1, the output grows as "fe80", ":", ":1".
            if (i == bestBase) *tp++ = ':';
            continue;
        }
        if (i != 0) *tp++ = ':';
        if (i == 6 && bestBase == 0 && (bestLen == 6 || (bestLen == 5 && words[5] == 0xffff))) {
            if (!inet_ntop4(src + 12, tp, sizeof tmp - (size_t)(tp - tmp))) return nullptr;
            tp += std::strlen(tp);
            break;
        }
        tp += std::sprintf(tp, "%x", words[i]);
    }
    // No group follows a run that reaches the end, so the second colon is added here: "fe80::", or
    // "::" when all groups are zero.
    if (bestBase >= 0 && bestBase + bestLen == 8) *tp++ = ':';
    *tp = '\0';
    size_t len = (size_t)(tp - tmp);
    if (len + 1 > size) {
        errno = ENOSPC;
        return nullptr;
    }
    std::memcpy(dst, tmp, len + 1);
    return dst;
}

const char* NetUtils::inet_ntop(s32 family, const void* src, char* dst, size_t size) {
    const unsigned char* b = static_cast<const unsigned char*>(src);
    // src must point to 4 bytes for AF_INET and 16 for AF_INET6.
    if (family == AF_INET) return inet_ntop4(b, dst, size);
    if (family == AF_INET6) return inet_ntop6(b, dst, size);
    errno = EAFNOSUPPORT;
    return nullptr;
}

const char* NetUtils::inet_ntop(const sockaddr* sa, char* dst, size_t size) {
    // A null address returns null without setting errno, unlike an unsupported family.
    if (!sa) return nullptr;
    if (sa->sa_family == AF_INET)
        return inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(sa)->sin_addr, dst, size);
    if (sa->sa_family == AF_INET6)
        return inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr, dst, size);
    errno = EAFNOSUPPORT;
    return nullptr;
}

// Parses exactly four decimal parts and returns 1, or 0 with dst unchanged. Leading zeros are read
// as decimal, so "010" is 10. "1.2.3", "1..2.3" and "1.2.3.4." all fail.
s32 NetUtils::inet_pton4(const char* src, unsigned char* dst) {
    unsigned char tmp[4] = {0, 0, 0, 0};
    int parts = 0;
    bool sawDigit = false;
    unsigned value = 0;
    for (const char* p = src; *p; ++p) {
        char c = *p;
        if (c >= '0' && c <= '9') {
            value = value * 10 + (unsigned)(c - '0');
            // Testing after each digit keeps value small enough for the byte store below and stops
            // long digit strings from overflowing it.
            if (value > 255) return 0;
            if (!sawDigit) {
                if (++parts > 4) return 0;
                sawDigit = true;
            }
            tmp[parts - 1] = (unsigned char)value;
        } else if (c == '.' && sawDigit) {
            if (parts == 4) return 0;
            sawDigit = false;
            value = 0;
        } else {
            return 0;
        }
    }
    if (parts < 4 || !sawDigit) return 0;
    std::memcpy(dst, tmp, 4);
    return 1;
}

namespace {
int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}
}  // namespace

// Parses groups into tmp and notes in colonp where a "::" stood; the gap is opened after the whole
// text has been read. dst is written only on success.
s32 NetUtils::inet_pton6(const char* src, unsigned char* dst) {
    unsigned char tmp[16];
    std::memset(tmp, 0, sizeof tmp);
    unsigned char* tp = tmp;
    unsigned char* const endp = tmp + sizeof tmp;
    unsigned char* colonp = nullptr;

    // A leading colon must be half of "::". src then rests on the second colon, which the loop
    // meets with no digit seen and records as the gap.
    if (*src == ':' && *++src != ':') return 0;
    const char* curtok = src;
    bool sawDigit = false;
    unsigned value = 0;
    char c;
    while ((c = *src++) != '\0') {
        int h = hexValue(c);
        if (h >= 0) {
            value = value << 4 | (unsigned)h;
            // Limits a group by value, not by digit count, so extra leading zeros pass.
            if (value > 0xffff) return 0;
            sawDigit = true;
            continue;
        }
        if (c == ':') {
            // Remembers where the next group starts, in case it turns out to be the first part of
            // a dotted address.
            curtok = src;
            if (!sawDigit) {
                // A second "::" would make the gap lengths ambiguous.
                if (colonp) return 0;
                colonp = tp;
                continue;
            }
            // A text may not end in a single colon, as in "1:".
            if (*src == '\0') return 0;
            if (tp + 2 > endp) return 0;
            *tp++ = (unsigned char)(value >> 8);
            *tp++ = (unsigned char)value;
            sawDigit = false;
            value = 0;
            continue;
        }
        // The digits just read as hexadecimal are parsed again from curtok as decimal. inet_pton4
        // accepts only a complete text, so the dotted part must come last and the loop can stop.
        if (c == '.' && tp + 4 <= endp && inet_pton4(curtok, tp) > 0) {
            tp += 4;
            sawDigit = false;
            break;
        }
        return 0;
    }
    // The last group has no colon after it and is stored here.
    if (sawDigit) {
        if (tp + 2 > endp) return 0;
        *tp++ = (unsigned char)(value >> 8);
        *tp++ = (unsigned char)value;
    }
    if (colonp) {
        // Move the groups after the gap to the end; the gap becomes zeros.
        long n = tp - colonp;
        // The gap must stand for at least one group. With none, source and target below would
        // coincide and the zeroing would wipe the bytes.
        if (tp == endp) return 0;
        // Moves from the back so overlapping bytes survive. For "1::2" tmp holds 00 01 00 02 with
        // colonp at 2; the last two bytes move to positions 14 and 15 and leave zeros behind.
        for (long i = 1; i <= n; ++i) {
            endp[-i] = colonp[n - i];
            colonp[n - i] = 0;
        }
        tp = endp;
    }
    // Without a gap the text must supply all 16 bytes.
    if (tp != endp) return 0;
    std::memcpy(dst, tmp, sizeof tmp);
    return 1;
}

s32 NetUtils::inet_pton(s32 family, const char* src, void* dst) {
    // Null text counts as malformed and gives 0, while an unsupported family gives -1 with errno
    // set.
    if (!src) return 0;
    unsigned char* d = static_cast<unsigned char*>(dst);
    if (family == AF_INET) return inet_pton4(src, d);
    if (family == AF_INET6) return inet_pton6(src, d);
    errno = EAFNOSUPPORT;
    return -1;
}

// ---- Socket addresses ---------------------------------------------------------------

namespace {

bool isInet(const sockaddr* sa) { return sa && (sa->sa_family == AF_INET || sa->sa_family == AF_INET6); }

// Callers must check isInet first, since any family other than AF_INET is read as an IPv6 address.
int portOf(const sockaddr* sa) {
    return ntohs(sa->sa_family == AF_INET ? reinterpret_cast<const sockaddr_in*>(sa)->sin_port
                                          : reinterpret_cast<const sockaddr_in6*>(sa)->sin6_port);
}

void putText(char* buf, s32 len, const char* text) {
    // A null buffer or a length of zero or less means the caller does not want that output.
    if (buf && len > 0) boundedCopy(buf, text, (size_t)len);
}

}  // namespace

void NetUtils::sockaddr_to_host_and_port(const sockaddr* sa, char* host, s32 hostlen, char* port, s32 portlen) {
    // For other families the outputs stay untouched here, whereas
    // sockaddr_to_host_port_and_address empties them.
    if (!isInet(sa)) return;
    char addr[INET6_ADDRSTRLEN + 8];
    if (!inet_ntop(sa, addr, sizeof addr)) addr[0] = '\0';
    putText(host, hostlen, addr);
    if (port && portlen > 0) std::snprintf(port, (size_t)portlen, "%d", portOf(sa));
}

void NetUtils::sockaddr_to_host_port_and_address(const sockaddr* sa, socklen_t, char* host, s32 hostlen,
                                                 char* port, s32 portlen, char* address, s32 addresslen) {
    if (!sa) return;
    if (!isInet(sa)) {
        putText(host, hostlen, "");
        putText(port, portlen, "");
        putText(address, addresslen, "");
        return;
    }
    char addr[256];
    if (!inet_ntop(sa, addr, sizeof addr)) addr[0] = '\0';
    char portText[32];
    std::snprintf(portText, sizeof portText, "%d", portOf(sa));
    putText(address, addresslen, addr);
    putText(port, portlen, portText);
    // No name lookup takes place: host is "localhost" for a loopback address and the numeric text
    // otherwise.
    putText(host, hostlen, islocalhost(addr) ? "localhost" : addr);
}

void NetUtils::getlocalinfo(s32 fd, char* host, s32 hostlen, char* port, s32 portlen, char* address,
                            s32 addresslen) {
    if (!host && !port && !address) return;
    // The union gives the 256 byte area the alignment of a sockaddr, with room for larger address
    // types such as sockaddr_in6.
    union {
        sockaddr sa;
        char area[256];
    } local;
    std::memset(&local, 0, sizeof local);
    socklen_t len = sizeof local;
    // On failure the caller's buffers keep their old contents.
    if (::getsockname(fd, &local.sa, &len) != 0) return;
    sockaddr_to_host_port_and_address(&local.sa, len, host, hostlen, port, portlen, address, addresslen);
}

bool NetUtils::islocalhost(const char* address) {
    if (!address) return false;
    return std::strcmp(address, "127.0.0.1") == 0 || ::strcasecmp(address, "::ffff:127.0.0.1") == 0 ||
           std::strcmp(address, "::1") == 0 || std::strcmp(address, "0000:0000:0000:0000:0000:0000:0000:0001") == 0;
}

// ---- Resolution and interfaces -----------------------------------------------------------

VList* NetUtils::get_ip_addresses_for_host_or_port(const char* host, const char* port, s32 family, s32 socktype) {
    char own[1024];
    // getaddrinfo needs a host or a port, so the machine's own name is used when both are null.
    if (!host && !port) {
        if (::gethostname(own, sizeof own - 1) != 0) return nullptr;
        // gethostname need not terminate a name that it cuts short.
        own[sizeof own - 1] = '\0';
        host = own;
    }
    addrinfo hints;
    std::memset(&hints, 0, sizeof hints);
    // Matters only with a null host: the results are then the wildcard addresses used for binding.
    hints.ai_flags = AI_PASSIVE;
    hints.ai_family = family;
    hints.ai_socktype = socktype;
    addrinfo* res = nullptr;
    if (::getaddrinfo(host, port, &hints, &res) != 0) return nullptr;
    VList* list = new VList();
    for (addrinfo* ai = res; ai; ai = ai->ai_next) {
        char text[INET6_ADDRSTRLEN + 8];
        // Entries that have no text form are skipped. Repeated addresses are kept, which can
        // happen when socktype is 0.
        if (!inet_ntop(ai->ai_addr, text, sizeof text)) continue;
        list->append(zebplat::newText(text), (s8)0);
    }
    ::freeaddrinfo(res);
    return list;
}

void NetUtils::free_ifc_details(VList* list) {
    if (!list) return;
    // The elements are deleted as ifc_info_t, so only lists from get_ifc_details may be passed.
    for (VElem* e = list->head(); e; e = e->next()) delete static_cast<ifc_info_t*>(e->getptr());
    delete list;
}

namespace {

// The interface configuration list, grown until it fits; null on failure.
char* readIfconf(int fd, int* used) {
    int size = 8192;
    for (;;) {
        char* buf = new char[size]();
        struct ifconf ifc;
        ifc.ifc_len = size;
        ifc.ifc_buf = buf;
        // A length below size is the only result accepted; EINVAL or a completely filled buffer
        // leads to another attempt with twice the space. The caller releases the returned buffer
        // with delete[].
        if (::ioctl(fd, SIOCGIFCONF, &ifc) != 0) {
            if (errno != EINVAL) {
                delete[] buf;
                return nullptr;
            }
        } else if (ifc.ifc_len < size) {
            *used = ifc.ifc_len;
            return buf;
        }
        delete[] buf;
        // Bounds the growth: 64 MiB is still doubled once, and a failure at 128 MiB gives up.
        if (size > (1 << 26)) return nullptr;
        size *= 2;
    }
}

bool addrText(const sockaddr* sa, char* out, size_t size) { return NetUtils::inet_ntop(sa, out, size) != nullptr; }

// Fills one record from the interface request; false when a request fails.
bool fillRecord(int fd, const struct ifreq* req, s32 family, ifc_info_t* info) {
    boundedCopy(info->ifname, req->ifr_name, sizeof info->ifname);
    addrText(&req->ifr_addr, info->ipaddress, sizeof info->ipaddress);

    // Queries go through a separate request because their answers share a union with the address
    // in req.
    struct ifreq q;
    std::memset(&q, 0, sizeof q);
    std::memcpy(q.ifr_name, req->ifr_name, IFNAMSIZ);
    if (::ioctl(fd, SIOCGIFFLAGS, &q) != 0) return false;
    // Saved now because the next request overwrites the union holding the flags.
    short flags = q.ifr_flags;
    info->is_bcast_address_valid = (flags & IFF_BROADCAST) != 0;
    info->is_point_to_point = (flags & IFF_POINTOPOINT) != 0;
    info->is_up = (flags & IFF_UP) != 0;
    info->is_loopback = (flags & IFF_LOOPBACK) != 0;
    info->is_mcast_capable = (flags & IFF_MULTICAST) != 0;

    // Clears only the union; the interface name lies outside it and still selects the interface.
    std::memset(&q.ifr_ifru, 0, sizeof q.ifr_ifru);
    if (::ioctl(fd, SIOCGIFNETMASK, &q) != 0) return false;
    addrText(&q.ifr_netmask, info->subnetmask, sizeof info->subnetmask);

    // An interface without the broadcast flag is not asked, as that request could fail and lose
    // the whole record.
    if (info->is_bcast_address_valid) {
        std::memset(&q.ifr_ifru, 0, sizeof q.ifr_ifru);
        if (::ioctl(fd, SIOCGIFBRDADDR, &q) != 0) return false;
        addrText(&q.ifr_broadaddr, info->broadcastaddr, sizeof info->broadcastaddr);
    }
    // The hardware address is looked up only for IPv4; a null result leaves the field as
    // constructed and does not fail the record.
    if (family == AF_INET) {
        char* hw = TAQGetMacAddress(fd, req->ifr_name);
        if (hw) {
            boundedCopy(info->hwaddr, hw, sizeof info->hwaddr);
            delete[] hw;
        }
    }
    return true;
}

}  // namespace

VList* NetUtils::get_ifc_details(s32 family) {
    // The socket carries no traffic and serves only as a handle for the interface requests.
    int fd = ::socket(family, SOCK_DGRAM, 0);
    if (fd < 0) return nullptr;
    int used = 0;
    char* buf = readIfconf(fd, &used);
    if (!buf) {
        ::close(fd);
        return nullptr;
    }
    VList* list = new VList();
    // Records are sizeof(struct ifreq) apart (40 bytes on 64-bit Linux).
    for (int off = 0; off + (int)sizeof(struct ifreq) <= used; off += (int)sizeof(struct ifreq)) {
        struct ifreq req;
        // Copied out because the character buffer need not be aligned for a struct ifreq.
        std::memcpy(&req, buf + off, sizeof req);
        if (req.ifr_addr.sa_family != family) continue;
        ifc_info_t* info = new ifc_info_t();
        // One failed record discards the whole listing. The current record is not yet in the list,
        // so it is deleted separately.
        if (!fillRecord(fd, &req, family, info)) {
            delete info;
            free_ifc_details(list);
            delete[] buf;
            ::close(fd);
            return nullptr;
        }
        list->append(static_cast<void*>(info), (s8)1);
    }
    ::close(fd);
    delete[] buf;
    return list;
}

VList* NetUtils::get_ip_addresses(s32 family, bool activeonly) {
    VList* ifcs = get_ifc_details(family);
    if (!ifcs) return nullptr;
    VList* out = new VList();
    for (VElem* e = ifcs->head(); e; e = e->next()) {
        const ifc_info_t* info = static_cast<const ifc_info_t*>(e->getptr());
        if (activeonly && !info->is_up) continue;
        // Interfaces without an assigned address are left out.
        if (info->ipaddress[0] == '\0' || std::strcmp(info->ipaddress, "0.0.0.0") == 0) continue;
        if (out->inquire_str(info->ipaddress, true)) continue;
        out->append(zebplat::newText(info->ipaddress), (s8)0);
    }
    // info points into this list, so it can be released only after the loop.
    free_ifc_details(ifcs);
    return out;
}
