// The client proxy: the library's side of one conversation with one broker.
// It owns a client transport and, once the broker accepts the
// authentication type, the plug-in object that produces the tokens.
#pragma once

#include "at_auth_frame.h"
#include "at_client_transport.h"
#include "at_string.h"
#include "zelkat_public_types.h"

#ifdef __cplusplus
extern "C" {
#endif

// Gives callers a proxy object whose operations are reached through its ops table, together with
// the statuses they return. get_at_client_proxy creates the object; the usual path is then to set
// the broker, connect, agree on an authentication type, exchange tokens and transfer key and
// certificates. The finalize entry ends its life and frees it.
#define AT_BROKER_PORT_DEFAULT 2821
// Longest service id kept, without the terminator; longer ones are cut.
#define AT_PROXY_SERVICE_ID_MAX 31

#define AT_PROXY_E_INVALID_BROKER 0x6009
#define AT_PROXY_E_DOMAIN_TYPE    0x6008
#define AT_PROXY_E_AUTH_FAILED    0x600b
#define AT_PROXY_E_SEND_KEY       0x602c
#define AT_PROXY_E_NO_CERT        0x602d
#define AT_PROXY_E_RENEW_FAILED   0x602f
#define AT_PROXY_E_UNEXPECTED     0x603a
#define AT_PROXY_E_AUTHORITY      0x604e
#define AT_PROXY_E_BAD_RESPONSE   0x6064

// Declared ahead because the method table and the proxy refer to each other.
struct at_client_proxy_s;

// Texts returned through out are new allocations that pass to the caller. An empty reply returns 0
// and leaves out unchanged.
typedef struct at_client_proxy_methods_s {
    int (*finalize)(struct at_client_proxy_s* proxy);
    int (*set_authinfo)(struct at_client_proxy_s* proxy, const zelkat_authinfo1_t* info);
    int (*set_brokerinfo)(struct at_client_proxy_s* proxy, const zelkat_brokerinfo_t* broker);
    int (*connect_to_server)(struct at_client_proxy_s* proxy, zelkat_handle_t handle, int verify,
                             const char* credential);
    int (*get_brokers_cert)(struct at_client_proxy_s* proxy, zelkat_handle_t handle, char** out);
    int (*set_authtype)(struct at_client_proxy_s* proxy, zelkat_handle_t handle, const char* authtype);
    int (*communicate_security_context)(struct at_client_proxy_s* proxy, zelkat_handle_t handle, const char* command);
    int (*communicate_security_context_renew)(struct at_client_proxy_s* proxy, zelkat_handle_t handle,
                                              const char* command);
    int (*send_public_key)(struct at_client_proxy_s* proxy, zelkat_handle_t handle, const char* key);
    int (*retrieve_certificate)(struct at_client_proxy_s* proxy, zelkat_handle_t handle, char** out);
    int (*send_and_recv_packet)(struct at_client_proxy_s* proxy, zelkat_handle_t handle, int request, char** out);
    int (*set_trel_info)(struct at_client_proxy_s* proxy, int port, const char* service_id);
    int (*set_host)(struct at_client_proxy_s* proxy, const at_string_t* host);
} at_client_proxy_methods_t;

typedef struct at_client_proxy_s {
    // NULL until set_authtype succeeds, and replaced when it succeeds again.
    authenticate_t* auth;
    int connected;
    // The proxy's own copy, separate from the one inside auth_info; connecting without it fails
    // with AT_PROXY_E_INVALID_BROKER.
    zelkat_brokerinfo_t* broker;
    zelkat_authinfo1_t* auth_info;
    at_client_transport_t* transport;
    at_string_t host;
    char service_id_buffer[AT_PROXY_SERVICE_ID_MAX + 1];
    const char* service_id;   // into the buffer; NULL for a direct connection
    // When nonzero, set_authinfo leaves a broker port of 0 alone.
    int trel_port;
    const at_client_proxy_methods_t* ops;
} at_client_proxy_t;

// The first argument is not used.
at_client_proxy_t* get_at_client_proxy(void* reserved, const at_string_t* host, int trel_port,
                                       const char* service_id);

#ifdef __cplusplus
}
#endif
