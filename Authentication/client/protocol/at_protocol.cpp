// The protocol object and the requests that need nothing but one packet
// exchange: the generic command exchange, quiesce, snapshot and the
// broker's UUID. Every request makes its own proxy and connection.
#include "at_protocol.h"

#include <string.h>

#include "at_client_ssl.h"
#include "at_error.h"
#include "at_memory.h"
#include "at_protocol_attrs.h"
#include "at_protocol_exchange.h"
#include "at_protocol_logon.h"
#include "at_protocol_status.h"
#include "at_protocol_trel.h"
#include "at_trace.h"

#define PR_SRC "at_client_protocol"
#define PR_ERROR(func, status, text) at_error_put(AT_ERRLIB_PROTOCOL, (func), (status), PR_SRC, __LINE__, (text))

namespace {

// These numbers go to PR_ERROR as the func argument, so each error entry tells which operation
// failed. proxy_for takes one as a parameter, which files its failure under the request that asked
// for the proxy.
constexpr int kFnProxy = 0;
constexpr int kFnGetProtocol = 1;
constexpr int kFnExchange = 17;
constexpr int kFnQuiesce = 18;
constexpr int kFnUuid = 33;
constexpr int kFnSnapshot = 49;

// Requests without a domain type: packet 6 would announce nothing.
bool announces_authtype(int request)
{
    switch (request) {
    case 21:
    case 30:
    case 40:
    case 41:
    case 42:
    case 43:
        return false;
    default:
        return true;
    }
}

int finalize_slot(at_protocol_t* p)
{
    return protocol_finalize(p);
}

// The initialisers are positional and must follow the member order of at_protocol_methods_t.
// authenticate and web_authenticate have the same signature, so swapping those two would still
// compile and send calls to the wrong operation.
const at_protocol_methods_t kMethods = {
    finalize_slot,
    authenticate,
    web_authenticate,
    credential_renew,
    setup_trust,
    extract_info,
    web_credential_verify,
    validate_prpl,
    validate_group,
    quiesce,
    get_display_name,
    get_exported_name,
    send_register_unregister,
    checkclockskew,
    get_uuid_info,
    extract_uuid_info,
    set_trust_refresh,
    get_trust_refresh,
    refresh_trust,
    get_domain_infos,
    get_domain_infos_ex,
    pull_broker_attrs,
    push_broker_attrs,
    extract_auth_plugin_name,
    snapshot,
};

// A proxy for the broker that already holds the broker record.
int proxy_for(zelkat_handle_t handle, zelkat_brokerinfo_t* broker, int func, at_client_proxy_t** out)
{
    at_client_proxy_t* p = get_proxy_obj(handle, broker);
    if (!p) {
        PR_ERROR(func, AT_PROTO_E_NO_MEMORY, "Unable to get proxy object");
        return AT_PROTO_E_NO_MEMORY;
    }
    int rc = p->ops->set_brokerinfo(p, broker);
    if (rc != 0) {
        p->ops->finalize(p);
        return rc;
    }
    *out = p;
    return 0;
}

} // namespace

extern "C" {

at_protocol_t* get_at_protocol(void)
{
    auto* p = static_cast<at_protocol_t*>(at_calloc(sizeof(at_protocol_t), nullptr));
    if (!p) {
        PR_ERROR(kFnGetProtocol, AT_PROTO_E_NO_MEMORY, "Unable to alloc proxy");
        return nullptr;
    }
    p->ops = &kMethods;
    return p;
}

int protocol_finalize(at_protocol_t* protocol)
{
    // Only the object itself is freed; ops points to the static kMethods table, which every
    // protocol object shares.
    at_free(protocol);
    return 0;
}

at_client_proxy_t* get_proxy_obj(zelkat_handle_t handle, const zelkat_brokerinfo_t* broker)
{
    // Without a handle, or when at_client_get_cred_mgr_ctx is itself null, the credential manager
    // stays null and get_trel_info is still asked for the address.
    zelkat_credmgr_t* cm = handle && at_client_get_cred_mgr_ctx ? at_client_get_cred_mgr_ctx(handle) : nullptr;
    at_string_t host{nullptr, 0};
    at_string_t service_id{nullptr, 0};
    int port = 0;
    int rc = get_trel_info(cm, broker, &host, &port, &service_id);
    if (rc != 0) {
        PR_ERROR(kFnProxy, rc, "get_trel_info");
        at_strfini(&host);
        at_strfini(&service_id);
        return nullptr;
    }
    // An empty service id is passed as a null pointer, so get_at_client_proxy sees either a
    // non-empty id or none at all.
    at_client_proxy_t* p =
        get_at_client_proxy(nullptr, &host, port, at_strlen(&service_id) ? at_conststr(&service_id) : nullptr);
    if (!p)
        PR_ERROR(kFnProxy, AT_PROTO_E_NO_MEMORY, "get_at_client_proxy");
    at_strfini(&host);
    at_strfini(&service_id);
    return p;
}

// The steps depend on each other: the connection comes first, then the authentication type if the
// request announces one, and only then are the transport and its session fetched for the packet.
// The proxy stays with the caller on every return, failures included, and so does reply, which the
// caller must initialise before the call and release afterwards.
int connect_send_and_recv_cmd(zelkat_handle_t handle, at_client_proxy_t* proxy, int request,
                              const at_protocol_cmd_t* command, int verify, zelkat_credential_t credential,
                              at_string_t* reply)
{
    if (!proxy || !command || !command->command || !reply) {
        PR_ERROR(kFnExchange, AT_PROTO_E_INVALID_ARG, "connect_send_and_recv_cmd");
        return AT_PROTO_E_INVALID_ARG;
    }
    int rc = proxy->ops->connect_to_server(proxy, handle, verify, credential);
    if (rc != 0) {
        PR_ERROR(kFnExchange, rc, "Failed to connect to the server");
        return rc;
    }
    if (announces_authtype(request)) {
        rc = proxy->ops->set_authtype(proxy, handle, command->authtype);
        if (rc != 0) {
            PR_ERROR(kFnExchange, rc, "Failed to set the authorization type");
            return rc;
        }
    }
    at_client_transport_t* t = proxy->transport;
    if (!t) {
        PR_ERROR(kFnExchange, AT_PROTO_E_INVALID_ARG, "Invalid client transport");
        return AT_PROTO_E_INVALID_ARG;
    }
    if (!t->msg_transport) {
        PR_ERROR(kFnExchange, AT_PROTO_E_INVALID_ARG, "Invalid message transport");
        return AT_PROTO_E_INVALID_ARG;
    }
    zelkat_connhandle_t session = t->ops->get_session(t);
    if (!session) {
        PR_ERROR(kFnExchange, AT_PROTO_E_INVALID_ARG, "Invalid session");
        return AT_PROTO_E_INVALID_ARG;
    }
    return at_protocol_send_cmd(t->msg_transport, session, request, command, reply);
}

// Sends request 21 without a command text. *out is written only when the exchange succeeds and
// brings a text, so a caller should set it to null beforehand; the text then belongs to the
// caller.
int quiesce(zelkat_handle_t handle, zelkat_brokerinfo_t* broker, zelkat_credential_t credential, char** out)
{
    at_client_proxy_t* p = nullptr;
    int rc = proxy_for(handle, broker, kFnQuiesce, &p);
    if (rc != 0)
        return rc;
    rc = p->ops->connect_to_server(p, handle, 1, credential);
    if (rc != 0) {
        PR_ERROR(kFnQuiesce, rc, "Failed to connect to the server");
    } else {
        char* dir = nullptr;
        rc = p->ops->send_and_recv_packet(p, handle, 21, &dir);
        // The text has one owner: it is handed over through out, or freed here when the request
        // failed or the caller passed no out.
        if (rc == 0 && dir && out)
            *out = dir;
        else
            at_free(dir);
        if (rc != 0)
            PR_ERROR(kFnQuiesce, rc, "quiesce");
    }
    p->ops->finalize(p);
    return rc;
}

// Uses the same packet type 21 as quiesce, but carries the command built by fill_snapshot_cmd, and
// 21 is one of the types sent without an authentication type.
int snapshot(zelkat_handle_t handle, zelkat_brokerinfo_t* broker, zelkat_credential_t credential, void*, char** out)
{
    if (!handle || !broker)
        return AT_PROTO_E_INVALID_ARG;
    at_client_proxy_t* p = nullptr;
    int rc = proxy_for(handle, broker, kFnSnapshot, &p);
    if (rc != 0)
        return rc;
    at_protocol_cmd_t* cmd = nullptr;
    rc = fill_snapshot_cmd(&cmd);
    at_string_t reply{nullptr, 0};
    if (rc == 0)
        rc = connect_send_and_recv_cmd(handle, p, 21, cmd, 1, credential, &reply);
    // An empty reply is a success with *out set to null, so callers must check the pointer as well
    // as the status. If the copy cannot be allocated, the error is filed inside this branch, since
    // the else-if below is no longer reached.
    if (rc == 0 && out) {
        *out = nullptr;
        if (at_strlen(&reply) > 0) {
            *out = at_alloc_string(at_conststr(&reply));
            if (!*out) {
                PR_ERROR(kFnSnapshot, AT_PROTO_E_NO_MEMORY, "Unable to alloc dir name");
                rc = AT_PROTO_E_NO_MEMORY;
            }
        }
    } else if (rc != 0) {
        PR_ERROR(kFnSnapshot, rc, "snapshot");
    }
    at_strfini(&reply);
    at_protocol_cmd_free(cmd);
    p->ops->finalize(p);
    return rc;
}

// Connects without a credential, unlike quiesce and snapshot, and asks with request 26. A
// successful answer without text is stored in out as an empty string, so status 0 alone does not
// prove that a UUID came back.
int get_uuid_info(zelkat_handle_t handle, zelkat_brokerinfo_t* broker, at_string_t* out)
{
    at_client_proxy_t* p = nullptr;
    int rc = proxy_for(handle, broker, kFnUuid, &p);
    if (rc != 0)
        return rc;
    rc = p->ops->connect_to_server(p, handle, 1, nullptr);
    if (rc != 0) {
        PR_ERROR(kFnUuid, rc, "Failed to connect to the server");
    } else {
        char* text = nullptr;
        rc = p->ops->send_and_recv_packet(p, handle, 26, &text);
        if (rc != 0)
            PR_ERROR(kFnUuid, rc, "Failed to send / get uuid from server");
        else if (out)
            rc = at_strassign(out, text ? text : "");
        // at_strassign has already put the text into out, so the received buffer is released here
        // whatever the outcome.
        at_free(text);
    }
    p->ops->finalize(p);
    return rc;
}

} // extern "C"
