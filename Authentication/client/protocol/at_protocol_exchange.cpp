/*
 * Carries out one request and answer with the broker over a message transport.
 * at_protocol_send_cmd packs the command text, sends it, reads a single reply and has check_reply
 * judge it by the kExpectations table. The payload is copied to the caller when the reply is
 * accepted, and for request 30 whatever its status. The transport, the session and the command
 * stay with the caller.
 */
#include "at_protocol_exchange.h"

#include <string.h>

#include "at_error.h"
#include "at_protocol_status.h"
#include "at_trace.h"

#define EXCH_SRC "at_client_protocol"
#define EXCH_ERROR(status, text) at_error_put(AT_ERRLIB_PROTOCOL, 17, (status), EXCH_SRC, __LINE__, (text))

namespace {

// What each request accepts as its reply, and what another reply means.
struct Expectation {
    int request;
    int reply;          // -1: any type
    int refused;        // status for another type
    const char* line;   // logged at level 1
};

// A request type without a row here is still sent, but its reply ends in AT_PROTO_E_INVALID_ARG,
// so a new type needs a row. Each log line is a format string that must take a %s and then a %d.
const Expectation kExpectations[] = {
    {17, 18, AT_PROTO_E_NO_ENTITY, "(%s(%d) Entity validation failed \n"},
    {19, 20, AT_PROTO_E_NO_ENTITY, "(%s(%d) Entity validation failed \n"},
    {21, 21, AT_PROTO_E_UNEXPECTED, "(%s(%d) snapshot failed \n"},
    {30, -1, 0, nullptr},
    {40, 32, AT_PROTO_E_BAD_RESPONSE, "(%s(%d) Pull/Push request failed \n"},
    {41, 32, AT_PROTO_E_BAD_RESPONSE, "(%s(%d) Pull/Push request failed \n"},
    {42, 32, AT_PROTO_E_BAD_RESPONSE, "(%s(%d) TRUST_REFRESH failed \n"},
    {43, 32, AT_PROTO_E_BAD_RESPONSE, "(%s(%d) Pull domain info failed \n"},
};

const Expectation* expectation_of(int request)
{
    for (const Expectation& e : kExpectations)
        if (e.request == request)
            return &e;
    return nullptr;
}

// The reply's status for the request.
int check_reply(int request, at_msgpacket_t* reply)
{
    const Expectation* e = expectation_of(request);
    if (!e) {
        EXCH_ERROR(AT_PROTO_E_INVALID_ARG, "Invalid packet type");
        return AT_PROTO_E_INVALID_ARG;
    }
    int type = reply->ops->get_type(reply);
    // Request 30 is judged by its payload, not its type: the number in the text becomes the
    // status. Returning here also keeps its null log line away from yublog_msg.
    if (request == 30)
        return at_protocol_decimal_reply(static_cast<const char*>(reply->ops->get_data(reply)));
    if (type == e->reply)
        return 0;
    if (request == 21 && type == 9) {
        yublog_msg(1, "(%s(%d) snapshot failed. Insufficient authority \n", EXCH_SRC, __LINE__);
        return AT_PROTO_E_BAD_RESPONSE;
    }
    yublog_msg(1, e->line, EXCH_SRC, __LINE__);
    return e->refused;
}

} // namespace

extern "C" {

int at_protocol_send_cmd(at_msg_transport_t* transport, zelkat_connhandle_t session, int request,
                         const at_protocol_cmd_t* command, at_string_t* reply)
{
    if (!transport) {
        EXCH_ERROR(AT_PROTO_E_INVALID_ARG, "Invalid message transport");
        return AT_PROTO_E_INVALID_ARG;
    }
    if (!session) {
        EXCH_ERROR(AT_PROTO_E_INVALID_ARG, "Invalid session");
        return AT_PROTO_E_INVALID_ARG;
    }
    if (!command || !command->command || !reply)
        return AT_PROTO_E_INVALID_ARG;
    at_msgpacket_t* out = at_msgpacket_new(request, 0);
    if (!out) {
        EXCH_ERROR(AT_PROTO_E_NO_MEMORY, "at_msgpacket_new returns NULL");
        return AT_PROTO_E_NO_MEMORY;
    }
    int rc = out->ops->set_data(out, command->command, int(strlen(command->command)));
    if (rc == 0)
        rc = transport->ops->send_msg_packet(transport, session, out);
    // Done before rc is looked at, so the packet is released even when filling or sending it
    // failed.
    out->ops->clear(out);
    at_msgpacket_delete(out);
    if (rc != 0)
        return rc;

    at_msgpacket_t* in = nullptr;
    // A read failure is reported as AT_PROTO_E_BAD_RESPONSE whatever the transport returned, while
    // a send failure passes the transport's own status on.
    if (transport->ops->read_msg_packet(transport, session, &in) != 0 || !in) {
        EXCH_ERROR(AT_PROTO_E_BAD_RESPONSE, "Invalid Response from the server");
        return AT_PROTO_E_BAD_RESPONSE;
    }
    rc = check_reply(request, in);
    // For the other requests a refused reply leaves the caller's string as it was. If the copy
    // fails, AT_PROTO_E_NO_MEMORY replaces the status, even a number from request 30.
    if (rc == 0 || request == 30) {
        const char* payload = static_cast<const char*>(in->ops->get_data(in));
        if (at_strassign(reply, payload ? payload : "") != 0)
            rc = AT_PROTO_E_NO_MEMORY;
    }
    at_msgpacket_delete(in);
    return rc;
}

} // extern "C"
