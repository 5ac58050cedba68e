// Socket options of the operating-system layer and connecting to a host.
#pragma once

#include <poll.h>
#include <time.h>

#ifdef __cplusplus
extern "C" {
#endif

#define AT_BROKER_DEFAULT_PORT 2821

typedef struct at_sockopts_s {
    int connect_timeout;   // seconds; also the send and receive time-out
    int blocking;          // non-zero: blocking socket, a failed connect is final
    int protocol_timeout;  // seconds, used after connecting
    char* interface_name;
    int port_range_min;
    int port_range_max;
    int poll_delay;        // milliseconds before each wait
    int reuse_addr;        // value for SO_REUSEADDR
} at_sockopts_t;

typedef struct at_sockaddr_s {
    int family;
    unsigned char addr[128];
} at_sockaddr_t;

int at_os_sock_set_blocking_mode(int fd, int blocking);
int at_os_sock_set_timeout(int fd, int seconds);
int at_os_sock_set_sockopts(int fd, const at_sockopts_t* opts);
int at_os_sock_poll(int fd, short events, time_t start, int timeout, int delay_ms);
int at_sockaddr_connect_hostname(const char* host, int port, const at_sockopts_t* opts,
                                 at_sockaddr_t* addr, int* sock);
int at_sockaddr_conv_s(const at_sockaddr_t* addr, void* area);

#ifdef __cplusplus
}
#endif
