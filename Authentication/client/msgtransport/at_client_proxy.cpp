// One conversation with one broker: the authentication type (packet 6), the
// token exchange (5 or 15 until 1), the public key (7) and the issued chain
// (8), the broker's certificate (12), or one request and its reply.
#include "at_client_proxy.h"

#include <string.h>

#include <openssl/crypto.h>

#include "at_error.h"
#include "at_memory.h"
#include "at_plugin_frame.h"
#include "at_records.h"
#include "at_trace.h"

// Runs the client's half of a broker conversation through the kMethods table that
// get_at_client_proxy installs in a new proxy. The setters store private copies of host, broker
// and logon data, px_connect hands them to the transport, and the remaining methods exchange
// packets. Each exchange first calls channel, which fails unless the transport already has a
// session. px_set_authtype has to succeed before a token exchange, because it creates the plug-in
// object in p->auth that token_loop drives. Methods return 0 or a status, and texts received are
// handed to the caller as new allocations.
#define PX_SRC "at_client_proxy"
#define PX_LIB 14
// Has to stay a macro: __LINE__ then names the line of the failing check, where a function would
// record its own.
#define PX_ERROR(status, text) at_error_put(PX_LIB, 0, (status), PX_SRC, __LINE__, (text))

namespace {

constexpr int kInvalidArg = 0x6002;
constexpr int kNoMemory = 0x6003;
constexpr int kContinued = 0x6080;   // the plug-in has more to say

// True when the host contains '!', so "a!b" counts and "a" or NULL does not. px_set_brokerinfo
// uses it to decide whether port 0 may be replaced by the default.
bool has_trel_coordinates(const char* host)
{
    return host && strchr(host, '!');
}

// The transport, its message transport and its session, or a status.
int channel(at_client_proxy_t* p, at_msg_transport_t** mt, zelkat_connhandle_t* session)
{
    // The checks run from the outside in, since the session can only be asked for through an
    // existing transport. Callers may use mt and session only after a return of 0.
    if (!p->transport) {
        PX_ERROR(kInvalidArg, "client transport");
        return kInvalidArg;
    }
    if (!p->transport->msg_transport) {
        PX_ERROR(kInvalidArg, "message transport");
        return kInvalidArg;
    }
    *session = p->transport->ops->get_session(p->transport);
    if (!*session) {
        PX_ERROR(kInvalidArg, "session");
        return kInvalidArg;
    }
    *mt = p->transport->msg_transport;
    return 0;
}

// Builds, sends and destroys one packet. A NULL or empty payload sends the bare type, as
// px_get_brokers_cert does with 12.
int send_packet(at_msg_transport_t* mt, zelkat_connhandle_t s, int type, const char* payload)
{
    at_msgpacket_t* out = at_msgpacket_new(type, 0);
    if (!out) {
        PX_ERROR(kNoMemory, "at_msgpacket_new returns NULL");
        return kNoMemory;
    }
    int rc = 0;
    if (payload && *payload)
        rc = out->ops->set_data(out, payload, int(strlen(payload)));
    if (rc == 0)
        rc = mt->ops->send_msg_packet(mt, s, out);
    // Reached whether or not the send worked, so the payload is wiped and the packet released on
    // both paths.
    out->ops->clear(out);   // it may carry a password
    at_msgpacket_delete(out);
    return rc;
}

// The caller owns the packet returned. NULL stands for any read failure; the transport's own
// status is dropped and each caller reports one that suits its step.
at_msgpacket_t* read_packet(at_msg_transport_t* mt, zelkat_connhandle_t s)
{
    at_msgpacket_t* in = nullptr;
    if (mt->ops->read_msg_packet(mt, s, &in) != 0) {
        // A failed read may still have stored a packet, so it is released here rather than lost.
        at_msgpacket_delete(in);
        return nullptr;
    }
    return in;
}

// The payload as a new library text; a packet without payload leaves out alone.
int copy_payload(at_msgpacket_t* in, char** out)
{
    const int size = in->ops->get_size(in);
    const char* data = static_cast<const char*>(in->ops->get_data(in));
    // Still a success, so a caller who needs to tell an empty reply from a text must set *out to
    // NULL beforehand.
    if (size <= 0 || !data)
        return 0;
    // One byte more than the payload for the terminator: 5 bytes of data take 6, with the zero at
    // text[5]. Widening to size_t before the addition keeps it from overflowing an int.
    char* text = static_cast<char*>(at_alloc(size_t(size) + 1));
    if (!text) {
        PX_ERROR(kNoMemory, "Unable to alloc results");
        return kNoMemory;
    }
    memcpy(text, data, size_t(size));
    text[size] = '\0';
    *out = text;
    return 0;
}

int px_set_trel_info(at_client_proxy_t* p, int port, const char* id)
{
    if (!p)
        return 0;
    if (id && *id) {
        // strncpy writes no terminator when the id fills the limit, hence the explicit zero at
        // index 31. A 40-character id keeps its first 31 characters.
        strncpy(p->service_id_buffer, id, AT_PROXY_SERVICE_ID_MAX);
        p->service_id_buffer[AT_PROXY_SERVICE_ID_MAX] = '\0';
        // Points into the proxy itself, so the caller's string need not outlive the call, but a
        // bytewise copy of the proxy would still point at the old one.
        p->service_id = p->service_id_buffer;
        p->trel_port = port;
    } else {
        p->service_id = nullptr;
    }
    return 0;
}

// A NULL host stores the empty string instead of failing; only a NULL proxy is refused.
int px_set_host(at_client_proxy_t* p, const at_string_t* host)
{
    if (!p) {
        PX_ERROR(kInvalidArg, "client_proxy is NULL");
        return kInvalidArg;
    }
    return host ? at_strcpy(&p->host, host) : at_strassign(&p->host, "");
}

int px_set_brokerinfo(at_client_proxy_t* p, const zelkat_brokerinfo_t* b)
{
    if (!p) {
        PX_ERROR(kInvalidArg, "client proxy");
        return kInvalidArg;
    }
    if (!b)
        return 0;
    // Duplicating before freeing keeps the old broker when memory runs out, and also permits
    // passing p->broker itself.
    zelkat_brokerinfo_t* copy = at_brokerinfo_dup(b);
    if (!copy)
        return kNoMemory;
    at_brokerinfo_free(p->broker);
    p->broker = copy;
    // Port 0 means not given. Host "a" with port 0 gets 2821, while "a!b" keeps 0 and any nonzero
    // port stays as it is.
    if (copy->port == 0 && !has_trel_coordinates(copy->host)) {
        copy->port = AT_BROKER_PORT_DEFAULT;
        yublog_msg(3, "Using 2821 as port as user has not provided it and there is no trel info.");
    }
    return 0;
}

void free_auth_info(zelkat_authinfo1_t* a)
{
    if (!a)
        return;
    at_userinfo_free(a->userinfo);   // wipes the password
    at_brokerinfo_free(a->brokerinfo);
    at_free(a);
}

// Replaces the stored logon data and, if it names a broker, the proxy's broker too. Nothing stored
// is touched until both allocations have succeeded.
int px_set_authinfo(at_client_proxy_t* p, const zelkat_authinfo1_t* info)
{
    if (!p) {
        PX_ERROR(kInvalidArg, "client proxy");
        return kInvalidArg;
    }
    if (!info)
        return kInvalidArg;
    zelkat_authinfo1_t* copy = zelkat_authinfo1_dup(info);
    if (!copy) {
        PX_ERROR(kNoMemory, "Unable to alloc proxy authinfo");
        return kNoMemory;
    }
    if (copy->brokerinfo) {
        // A second copy, because p->broker and auth_info->brokerinfo are freed separately in
        // px_finalize; sharing one would free it twice.
        zelkat_brokerinfo_t* b = at_brokerinfo_dup(copy->brokerinfo);
        if (!b) {
            free_auth_info(copy);
            PX_ERROR(kNoMemory, "Unable to alloc proxy authinfo");
            return kNoMemory;
        }
        // Here the trel port decides, not a '!' in the host, so px_set_trel_info must come first
        // to have an effect. Both copies get the default so that they agree.
        if (p->trel_port == 0 && b->port == 0) {
            b->port = AT_BROKER_PORT_DEFAULT;
            copy->brokerinfo->port = AT_BROKER_PORT_DEFAULT;
        }
        at_brokerinfo_free(p->broker);
        p->broker = b;
    }
    free_auth_info(p->auth_info);
    p->auth_info = copy;
    return 0;
}

int px_connect(at_client_proxy_t* p, zelkat_handle_t handle, int verify, const char* credential)
{
    if (!p)
        return kInvalidArg;
    // Repeated calls succeed without reconnecting, and their arguments are ignored.
    if (p->connected)
        return 0;
    if (!p->broker) {
        yublog_msg(1, "%s(%d) Unable to open a connection with NULL broker \n", PX_SRC, __LINE__);
        return AT_PROXY_E_INVALID_BROKER;
    }
    if (!p->transport)
        return kInvalidArg;
    // Set before connecting, so the transport already knows the handle while it opens the
    // connection.
    p->transport->owner = handle;
    // The address comes from p->host and the port from the broker; the broker's own host appears
    // only in the trace line below.
    int rc = p->transport->ops->transport_connect(p->transport, &p->host, p->broker->port, p->trel_port,
                                                  p->service_id, verify, credential);
    if (rc != 0) {
        yublog_msg(1, "%s(%d) Unable to open a connection to %s \n", PX_SRC, __LINE__,
                   p->broker->host ? p->broker->host : "");
        return rc;
    }
    // Set only after success, so a failed attempt can be repeated.
    p->connected = 1;
    return 0;
}

int px_set_authtype(at_client_proxy_t* p, zelkat_handle_t handle, const char* name)
{
    if (!p)
        return kInvalidArg;
    at_msg_transport_t* mt = nullptr;
    zelkat_connhandle_t s = nullptr;
    int rc = channel(p, &mt, &s);
    if (rc != 0)
        return rc;
    rc = send_packet(mt, s, 6, name);
    if (rc != 0)
        return rc;
    at_msgpacket_t* in = read_packet(mt, s);
    if (!in) {
        yublog_msg(1, "(%s(%d) message could not be read \n", PX_SRC, __LINE__);
        return AT_PROXY_E_BAD_RESPONSE;
    }
    // Read out before the packet is deleted, since the test below still needs it.
    const int type = in->ops->get_type(in);
    at_msgpacket_delete(in);
    if (type != 1) {
        yublog_msg(1, "(%s(%d) The broker did not accept the requested authentication method \n", PX_SRC, __LINE__);
        return AT_PROXY_E_DOMAIN_TYPE;
    }
    // The old plug-in object goes only after the broker has accepted the new type; a refusal
    // leaves p->auth as it was.
    if (p->auth)
        auth_finalize(&p->auth);
    p->auth = get_authenticate_t(name, handle);
    return 0;
}

// The token exchange of a logon (5) or a renewal (15): the command text is
// the first token; the broker asks for more with its own type and ends
// with 1.
int token_loop(at_client_proxy_t* p, int type, const char* command, bool first_input)
{
    at_msg_transport_t* mt = nullptr;
    zelkat_connhandle_t s = nullptr;
    if (channel(p, &mt, &s) != 0 || !command)
        return -1;
    at_msgpacket_t* out = at_msgpacket_new(type, 0);
    // The plug-in's input. A logon puts the command text in it for the first round, a renewal
    // starts with it empty, and later rounds hold the broker's last reply.
    at_msgpacket_t* in = at_msgpacket_new(type, 0);
    // Only a reply of type 1 changes this to 0; every other way out of the loop is a failure.
    int result = -1;
    const int length = int(strlen(command));
    if (out && in && out->ops->set_data(out, command, length) == 0 &&
        (!first_input || in->ops->set_data(in, command, length) == 0)) {
        // One round makes a token, sends it and reads the answer. A logon answered by 5 and then 1
        // sends two packets of type 5 and ends with result 0.
        for (;;) {
            int max = 0;
            get_max_token_size(p->auth, &max);
            out->ops->set_max_size(out, max);
            int rc = generate_client_context(p->auth, in, out);
            // kContinued is not an error: the token in out must still be sent, and another round
            // may follow.
            if (rc != 0 && rc != kContinued)
                break;
            if (mt->ops->send_msg_packet(mt, s, out) != 0)
                break;
            // Wiped before release because the first input may be the command text, which can hold
            // a password.
            in->ops->clear(in);
            at_msgpacket_delete(in);
            in = read_packet(mt, s);
            // in is NULL after a failed read, which is why the cleanup below tests it before
            // clearing.
            if (!in)
                break;
            const int reply = in->ops->get_type(in);
            if (reply == 1) {
                result = 0;
                break;
            }
            if (reply != type)
                break;
            // Empties the packet so the next token does not start behind the one just sent.
            out->ops->clear(out);
            out->ops->set_size(out, 0);
            int complete = 0;
            // The broker has asked for more here, so a plug-in that is already finished cannot
            // answer and the exchange fails.
            if (is_operation_complete(p->auth, &complete) != 0 || complete)
                break;
        }
    }
    if (out)
        out->ops->clear(out);
    if (in)
        in->ops->clear(in);
    at_msgpacket_delete(out);
    at_msgpacket_delete(in);
    return result;
}

// Logging on and renewing run the same token exchange; only the packet
// type, the first input and the failure they report differ.
int run_context(at_client_proxy_t* p, int type, const char* command, bool first_input, int failure,
                const char* what)
{
    if (!p)
        return kInvalidArg;
    // token_loop reports only -1, whatever went wrong; it becomes the caller's failure status
    // here.
    if (token_loop(p, type, command, first_input) != 0) {
        yublog_msg(1, "%s(%d) %s \n", PX_SRC, __LINE__, what);
        PX_ERROR(failure, what);
        return failure;
    }
    return 0;
}

int px_security_context(at_client_proxy_t* p, zelkat_handle_t, const char* command)
{
    return run_context(p, 5, command, true, AT_PROXY_E_AUTH_FAILED, "Authentication Failed");
}

int px_security_context_renew(at_client_proxy_t* p, zelkat_handle_t, const char* command)
{
    return run_context(p, 15, command, false, AT_PROXY_E_RENEW_FAILED, "Renewal Failed");
}

int px_send_public_key(at_client_proxy_t* p, zelkat_handle_t, const char* key)
{
    if (!p)
        return kInvalidArg;
    at_msg_transport_t* mt = nullptr;
    zelkat_connhandle_t s = nullptr;
    int rc = channel(p, &mt, &s);
    if (rc != 0)
        return rc;
    at_msgpacket_t* out = at_msgpacket_new(7, 0);
    if (!out) {
        PX_ERROR(kNoMemory, "at_msgpacket_new returns NULL");
        return kNoMemory;
    }
    // An empty or NULL key still sends packet 7, just without payload.
    rc = key && *key ? out->ops->set_data(out, key, int(strlen(key))) : 0;
    // A failed send is reported as AT_PROXY_E_SEND_KEY, while a failure of set_data is returned
    // unchanged. No reply is read here; px_retrieve_certificate does that.
    if (rc == 0 && mt->ops->send_msg_packet(mt, s, out) != 0) {
        yublog_msg(1, "%s(%d) Failed to send the public key to the server \n", PX_SRC, __LINE__);
        rc = AT_PROXY_E_SEND_KEY;
    }
    at_msgpacket_delete(out);
    return rc;
}

// Sends nothing itself: it reads the packet 8 that answers the key, so it belongs directly after
// px_send_public_key.
int px_retrieve_certificate(at_client_proxy_t* p, zelkat_handle_t, char** out)
{
    if (!p || !out)
        return kInvalidArg;
    at_msg_transport_t* mt = nullptr;
    zelkat_connhandle_t s = nullptr;
    int rc = channel(p, &mt, &s);
    if (rc != 0)
        return rc;
    at_msgpacket_t* in = read_packet(mt, s);
    if (!in || in->ops->get_type(in) != 8) {
        yublog_msg(1, " %s(%d) Failed to receive certificate from broker in \n", PX_SRC, __LINE__);
        at_msgpacket_delete(in);
        return AT_PROXY_E_NO_CERT;
    }
    rc = copy_payload(in, out);
    at_msgpacket_delete(in);
    return rc;
}

int px_get_brokers_cert(at_client_proxy_t* p, zelkat_handle_t, char** out)
{
    if (!p || !out)
        return kInvalidArg;
    at_msg_transport_t* mt = nullptr;
    zelkat_connhandle_t s = nullptr;
    int rc = channel(p, &mt, &s);
    if (rc != 0)
        return rc;
    rc = send_packet(mt, s, 12, nullptr);
    if (rc != 0)
        return rc;
    at_msgpacket_t* in = read_packet(mt, s);
    if (!in) {
        PX_ERROR(AT_PROXY_E_BAD_RESPONSE, "Message / Certificate not returned");
        return AT_PROXY_E_BAD_RESPONSE;
    }
    rc = copy_payload(in, out);   // whatever the reply's type
    at_msgpacket_delete(in);
    return rc;
}

// The reply each generic request expects; another reply gives its status.
int check_generic_reply(int request, int reply)
{
    // Pairs request and reply types: 16 expects 8, 30 and 31 both expect 32, and the others expect
    // their own number.
    switch (request) {
    case 16:
        if (reply == 8)
            return 0;
        yublog_msg(1, " %s(%d) Failed to receive certificate from broker in \n", PX_SRC, __LINE__);
        return AT_PROXY_E_NO_CERT;
    case 21:
        if (reply == 21)
            return 0;
        // Reply 9 to a quiesce is kept apart so the caller can tell missing authority from other
        // failures.
        if (reply == 9) {
            PX_ERROR(AT_PROXY_E_AUTHORITY, "quiesce failed. Insufficient authority.");
            return AT_PROXY_E_AUTHORITY;
        }
        PX_ERROR(AT_PROXY_E_UNEXPECTED, "quiesce failed.");
        return AT_PROXY_E_UNEXPECTED;
    case 25:
        if (reply == 25)
            return 0;
        yublog_msg(1, "(%s(%d) get packet clock skew from server failed \n", PX_SRC, __LINE__);
        return AT_PROXY_E_BAD_RESPONSE;
    case 26:
        if (reply == 26)
            return 0;
        yublog_msg(1, "(%s(%d) get packet uuid from server failed \n", PX_SRC, __LINE__);
        return AT_PROXY_E_BAD_RESPONSE;
    case 30:
    case 31:
        if (reply == 32)
            return 0;
        yublog_msg(1, "(%s(%d) response for Register/UnRegister failed \n", PX_SRC, __LINE__);
        return AT_PROXY_E_BAD_RESPONSE;
    // The check runs after the exchange, so an unknown request has already been sent and its reply
    // consumed by now.
    default:
        PX_ERROR(kInvalidArg, "Invalid packet type");
        return kInvalidArg;
    }
}

int px_send_and_recv_packet(at_client_proxy_t* p, zelkat_handle_t, int request, char** out)
{
    if (!p || !out)
        return kInvalidArg;
    at_msg_transport_t* mt = nullptr;
    zelkat_connhandle_t s = nullptr;
    int rc = channel(p, &mt, &s);
    if (rc != 0)
        return rc;
    if (send_packet(mt, s, request, nullptr) != 0) {
        yublog_msg(1, "%s(%d) Failed to send the packet to the server \n", PX_SRC, __LINE__);
        return AT_PROXY_E_BAD_RESPONSE;
    }
    at_msgpacket_t* in = read_packet(mt, s);
    if (!in) {
        PX_ERROR(AT_PROXY_E_UNEXPECTED, "read packet failed");
        return AT_PROXY_E_UNEXPECTED;
    }
    rc = check_generic_reply(request, in->ops->get_type(in));
    // The payload is copied only from the expected reply type; otherwise *out stays untouched.
    if (rc == 0)
        rc = copy_payload(in, out);
    at_msgpacket_delete(in);
    return rc;
}

// Releases everything the proxy owns and then the proxy itself, so the pointer is dead afterwards.
// It also serves a half-built proxy, whose unset members are still NULL.
int px_finalize(at_client_proxy_t* p)
{
    if (!p)
        return 0;
    if (p->transport)
        p->transport->ops->finalize(p->transport);
    at_brokerinfo_free(p->broker);
    free_auth_info(p->auth_info);
    if (p->auth)
        auth_finalize(&p->auth);
    at_strfini(&p->host);
    at_free(p);
    return 0;
}

// Filled by position, so the order must match at_client_proxy_methods_s. Several entries, such as
// px_set_authtype and px_send_public_key, have the same signature, and swapping them would compile
// without complaint.
const at_client_proxy_methods_t kMethods = {
    px_finalize,          px_set_authinfo,    px_set_brokerinfo,          px_connect,
    px_get_brokers_cert,  px_set_authtype,    px_security_context,        px_security_context_renew,
    px_send_public_key,   px_retrieve_certificate, px_send_and_recv_packet, px_set_trel_info,
    px_set_host,
};

} // namespace

extern "C" {

at_client_proxy_t* get_at_client_proxy(void*, const at_string_t* host, int trel_port, const char* service_id)
{
    if (!host) {
        PX_ERROR(kInvalidArg, "hostname NULL");
        return nullptr;
    }
    // Zeroed memory matters: the setters and px_finalize take NULL members as not set, and
    // connected must start at 0.
    auto* p = static_cast<at_client_proxy_t*>(at_calloc(sizeof(at_client_proxy_t), nullptr));
    if (!p) {
        PX_ERROR(kNoMemory, "Unable to alloc proxy");
        return nullptr;
    }
    p->ops = &kMethods;
    px_set_trel_info(p, trel_port, service_id);
    int rc = px_set_host(p, host);
    if (rc != 0) {
        PX_ERROR(rc, "set_host");
        px_finalize(p);
        return nullptr;
    }
    // Fetched last, so the failure path above has no transport to finalize. A NULL result is not
    // refused here; px_connect and channel check for it.
    p->transport = get_at_client_transport();
    return p;
}

} // extern "C"
