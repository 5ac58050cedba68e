// Network chores of the business-services programs: address texts in both
// directions, the host's interfaces, resolution and result-code names.
#pragma once

#include <netdb.h>
#include <sys/socket.h>
#include <sys/time.h>

#include "TAQPlatformTypes.h"

// Declares the result codes shared by the network calls, the record describing one interface, and
// a class of static helpers that turn addresses into text and back, resolve names and list
// interfaces. The helpers need no object: results go into buffers the caller passes or come back
// as lists the caller must release. Interface records come from get_ifc_details and go back
// through free_ifc_details.
class VList;

// Zero means success and every failure is negative, so a sign test detects an error. The enum is
// unnamed, so codes travel as plain s32 values.
typedef s32 NetError;
enum {
    NET_SUCCESS = 0,
    NET_ERR_OPEN = -1,
    NET_ERR_SEND = -2,
    NET_ERR_RECV = -3,
    NET_ERR_TIMEDOUT = -4,
    NET_ERR_EXITED = -5,
    NET_ERR_CLOSED = -6,
    NET_ERR_SERV = -7,
    NET_ERR_INVALID = -8,
    NET_ERR_GENERIC = -9,
    NET_ERR_UNSUPPORTED = -10,
    NET_ERR_OPEN_HOST_LOOKUP_FAILED = -11,
    NET_ERR_OPEN_SRC_HOST_LOOKUP_FAILED = -12,
    NET_ERR_OPEN_CONNECT_FAILED = -13,
    NET_ERR_CONNECT = -14,
    NET_ERR_SEC_HANDSHAKE_FAILED = -15,
    NET_ERR_SEC_AUTH_FAILED = -16,
    NET_ERR_SEC_PASSWD_REQD = -17,
    NET_ERR_SEC_INVALID_USER = -18,
    NET_ERR_SEC_CONNECT_FAILED = -19,
    NET_ERR_SEC_INIT_FAILED = -20,
    NET_ERR_SEC_TRUST_FAILED = -21,
    NET_ERR_SEC_PROMPT_DETAILS = -22,
    NET_ERR_PROTOCOL_MISMATCH = -23,
    NET_ERR_BUFLEN = -24,
    NET_ERR_SEC_CLOCK_SKEW = -25,
    NET_ERR_VERSION_MISMATCH = -26,
    NET_ERR_UDS_CONNECTION_FAILED = -27,
    NET_ERR_UDS_CONNECTION_FAILED_CRITICAL = -28,
    // Equal to the critical UDS code, so a switch cannot hold both names as cases.
    NET_ERR_MAX = -28,
    NET_ERR_OPEN_SRC_HOST_BIND_FAILED = -29
};

// Five arrays of 1024 bytes put each record above 5 KB, so hand it on by pointer rather than by
// value.
struct ifc_info_t {
    char hwaddr[1024];
    char ifname[1024];
    char ipaddress[1024];
    char subnetmask[1024];
    char broadcastaddr[1024];
    bool is_loopback;
    bool is_point_to_point;
    bool is_bcast_address_valid;
    bool is_mcast_capable;
    bool is_up;
};

class NetUtils {
public:
    // -1 gives 3600 s (waiting without limit).
    static void timeval_from_milliseconds(timeval* tv, s32 ms);
    static const char* net_error_str(s32 code);

    // The resolver's list (release with freeaddrinfo), or null with *herr.
    static addrinfo* get_addr_info(const char* name, s32 family, const char* port, s32* herr, s32 flags);

    // Inside this class the name hides the library's function, so members must write ::inet_ntop
    // to reach the system one.
    static const char* inet_ntop(s32 family, const void* src, char* dst, size_t size);
    static const char* inet_ntop(const sockaddr* sa, char* dst, size_t size);
    static const char* inet_ntop4(const unsigned char* src, char* dst, size_t size);
    static const char* inet_ntop6(const unsigned char* src, char* dst, size_t size);
    static s32 inet_pton(s32 family, const char* src, void* dst);
    // No size is passed: dst must have room for the 4 bytes of an IPv4 address, and for 16 in the
    // IPv6 variant.
    static s32 inet_pton4(const char* src, unsigned char* dst);
    static s32 inet_pton6(const char* src, unsigned char* dst);

    static void sockaddr_to_host_and_port(const sockaddr* sa, char* host, s32 hostlen, char* port, s32 portlen);
    static void sockaddr_to_host_port_and_address(const sockaddr* sa, socklen_t len, char* host, s32 hostlen,
                                                  char* port, s32 portlen, char* address, s32 addresslen);
    static void getlocalinfo(s32 fd, char* host, s32 hostlen, char* port, s32 portlen, char* address,
                             s32 addresslen);
    static bool islocalhost(const char* address);

    // New lists owned by the caller (see each function for its elements).
    static VList* get_ip_addresses_for_host_or_port(const char* host, const char* port, s32 family, s32 socktype);
    static VList* get_ifc_details(s32 family);
    static VList* get_ip_addresses(s32 family, bool activeonly);
    // Releases the records of get_ifc_details and the list.
    static void free_ifc_details(VList* list);
};
