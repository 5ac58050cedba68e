// The client transport: opens one secure connection to a broker (directly
// or through the port exchange of its host) and owns the socket, the secure
// connection and the message transport that carries packets over it.
#pragma once

#include <openssl/ssl.h>

#include "at_msg_transport.h"
#include "at_os_sock.h"
#include "at_string.h"
#include "zelkat_public_types.h"

#ifdef __cplusplus
extern "C" {
#endif

#define AT_TRANSPORT_E_CONNECT      0x6006
#define AT_TRANSPORT_E_VERIFY       0x6007
#define AT_TRANSPORT_E_BAD_STATE    0x6026

// Transport flags: a port-exchange connect sets both bits; bit 2 means the
// port-exchange handle is closed with the transport.
#define AT_TRANSPORT_FLAG_TREL       1
#define AT_TRANSPORT_FLAG_TREL_CLOSE 2

struct at_client_transport_s;

typedef struct at_client_transport_methods_s {
    int (*finalize)(struct at_client_transport_s* transport);
    zelkat_connhandle_t (*get_session)(struct at_client_transport_s* transport);
    int (*transport_connect)(struct at_client_transport_s* transport, const at_string_t* host, int port,
                             int trel_port, const char* service_id, int verify, const char* credential);
    X509* (*get_peer_cert)(struct at_client_transport_s* transport);
    STACK_OF(X509) * (*get_peer_cert_chain)(struct at_client_transport_s* transport);
} at_client_transport_methods_t;

typedef struct at_client_transport_s {
    zelkat_handle_t owner;          // source of settings, credentials and the SSL context
    zelkat_connhandle_t session;    // the live secure connection, or NULL
    int socket;                     // -1 when there is none
    int flags;
    void* trel_handle;              // port-exchange handle, NULL for a direct connection
    const at_client_transport_methods_t* ops;
    at_msg_transport_t* msg_transport;
    at_sockopts_t sockopts;
} at_client_transport_t;

at_client_transport_t* get_at_client_transport(void);
// Re-reads the connection parameters from the owner's client settings;
// 0x6026 without an owner.
int at_client_transport_get_conn_params(at_client_transport_t* transport);

// The I/O table over a secure connection that every client transport gives
// its message transport.
const at_conn_io_t* at_secconn_io(void);

#ifdef __cplusplus
}
#endif
