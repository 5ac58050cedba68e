// The port-exchange client: reaching a service through the exchange of its
// host (connect request and one-byte acknowledgement) and, for a service,
// registering with the exchange of its own host and accepting the
// connections it hands over. Plain C style: 0 or -1 with errno, the system
// allocator, debug lines on standard output under TREL_C_API_DEBUG.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/types.h>

#ifdef __cplusplus
extern "C" {
#endif

#define TREL_SERVICE_ID_SIZE 128
#define TREL_QUERY_PORT 1556

typedef int trel_error_t;
typedef struct trel_socket_s* trel_socket_t;
typedef char trel_service_id_t[TREL_SERVICE_ID_SIZE];

typedef struct trel_inet_addr_s {
    struct sockaddr_in sock_addr;
    trel_service_id_t service_id;
} trel_inet_addr_t;

typedef struct trel_inet_addr_storage_s {
    struct sockaddr_storage sock_addr;
    trel_service_id_t service_id;
} trel_inet_addr_storage_t;

typedef struct trel_timeout_s {
    long tv_sec;
    long tv_usec;
} trel_timeout_t;

// Registration states of a socket record.
#define PE_IDLE           0
#define PE_REGISTERED     1
#define PE_WAIT_PIPE      3
#define PE_WAIT_ENDPOINTS 4
#define PE_WAIT_CONNECT   5
#define PE_DONE           6
#define PE_FAILED         7

struct trel_socket_s {
    int sock;        // TCP connection to the exchange, -1 when none
    int state;
    int pipe_sock;   // Unix-domain connection of a registered service, -1 when none
    int mode;        // 1 blocking, 0 non-blocking, -1 not recorded
};

// Message header of the registration protocol: 16 bytes on the wire.
#define TREL_HEADER_SIZE 16
#define TREL_MAJOR_REGISTER 1
#define TREL_MAJOR_CONNECT  2
#define TREL_MAJOR_RESPONSE 3
#define TREL_MINOR_NONE     0
#define TREL_MINOR_REQ_ID   1
#define TREL_MINOR_RTN_ID   2
#define TREL_MINOR_RTN_ID6  3
#define TREL_MINOR_PIPE_IS  6
#define TREL_V6_TEXT_SIZE   46
#define TREL_MAX_PAYLOAD    32768

trel_error_t trelInitialize(void* init_arg);
trel_error_t trelUnInitialize(void);
trel_error_t trelAllocSocket(trel_socket_t* out);
trel_error_t trelFree(void* memory);
trel_error_t trelClose(trel_socket_t s, int close_handle);
trel_error_t trelSetSocketHandle(trel_socket_t s, int handle, int is_blocking);
trel_error_t trelGetSocketHandle(trel_socket_t s, int* handle);
int trelGetSocketMode(trel_socket_t s);
trel_error_t trelSetAddr(trel_inet_addr_t* addr, const char* host, u_short port, const char* service_id);
trel_error_t trelSetAddrEx(trel_inet_addr_storage_t* addr, const char* host, u_short port, const char* service_id);
trel_error_t trelConnectEx(trel_socket_t s, trel_inet_addr_storage_t* remote, int reply_expected,
                           trel_timeout_t timeout);
trel_error_t trelConnect(trel_socket_t s, trel_inet_addr_t* remote, int reply_expected, trel_timeout_t timeout);
int is_v4_loopback_enabled(void);
int block_socket(int socket, int block);
int is_blocking_socket(int socket);
int get_errno(void);
void set_errno(int error);

trel_error_t trelRegisterEx(trel_socket_t s, trel_inet_addr_storage_t* addr, trel_inet_addr_storage_t** alternates,
                            trel_timeout_t timeout, int* count);
trel_error_t trelRegister(trel_socket_t s, trel_inet_addr_t* addr, trel_inet_addr_t** alternates,
                          trel_timeout_t timeout);
trel_error_t trelAccept(trel_socket_t s, int* new_socket);
int protocol_engine(trel_socket_t s, trel_inet_addr_storage_t* addr, trel_inet_addr_storage_t** alternates,
                    int* new_socket, int* count);

// Besides root and this process's user, the user the local exchange runs
// as, whose Unix-domain socket a registration accepts (none by default).
void trelSetExchangeUser(uid_t uid);

// The debug level (0 to 4) from TREL_C_API_DEBUG, read once.
int trel_debug_level(void);
// The connect request for a service id: 0 with the text's length, -1 with
// EINVAL for an empty id, one holding a control character, or one too long.
int trel_connect_request(const char* service_id, int reply_expected, char* buffer, int size);

#ifdef __cplusplus
}
#endif
