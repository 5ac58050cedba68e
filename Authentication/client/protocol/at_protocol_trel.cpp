// Port-exchange resolution: whether a broker is reached directly (host and
// port) or through the port exchange of its host (port and service id). A
// host written "host!port!id" says so itself; a plain host with a port is
// direct; otherwise the "BrokerTRELConfig" settings of the credential
// manager decide, the host's own sub-section first.
#include "at_protocol_trel.h"

#include <openssl/err.h>

#include "at_error.h"
#include "at_protocol_status.h"
#include "at_records.h"
#include "at_trace.h"

#define TREL_ERROR(status, text) at_error_put(AT_ERRLIB_PROTOCOL, 0, (status), "at_client_protocol", __LINE__, (text))

namespace {

// A failed lookup is no error: it means a direct connection.
bool lookup(zelkat_credmgr_t* cm, const at_string_t* key, int* port, at_string_t* service_id)
{
    if (cm->method->get_broker_TREL_info(cm, key, 0, port, service_id) == 0)
        return true;
    *port = 0;
    at_strfini(service_id);
    ERR_clear_error();
    return false;
}

} // namespace

extern "C" {

int get_trel_info(zelkat_credmgr_t* cm, const zelkat_brokerinfo_t* broker, at_string_t* host, int* port,
                  at_string_t* service_id)
{
    bool has_host = broker && broker->host;
    if (!cm || !cm->method || !port || !service_id || (has_host && !host)) {
        TREL_ERROR(AT_PROTO_E_INVALID_ARG, "credmgr or trel_port or service_id or hoststr NULL");
        return AT_PROTO_E_INVALID_ARG;
    }
    if (host)
        at_strfini(host);
    *port = 0;
    at_strfini(service_id);

    at_string_t text{nullptr, 0};
    if (has_host && *broker->host) {
        int rc = at_strinit(&text, broker->host);
        if (rc == 0)
            rc = parse_brokerinfo_host(&text, host, service_id, port);
        if (rc != 0) {
            at_strfini(&text);
            return rc;
        }
        if (at_strlen(service_id) > 0 && *port != 0) {
            yublog_msg(3, "broker %s is reached through the port exchange", broker->host);
            at_strfini(&text);
            return 0;
        }
        if (broker->port != 0) {
            yublog_msg(3, "broker %s is reached directly", broker->host);
            *port = 0;
            at_strfini(service_id);
            at_strfini(&text);
            return 0;
        }
    }
    yublog_msg(3, "reading the port-exchange settings");
    if (!lookup(cm, at_strlen(&text) ? &text : nullptr, port, service_id) && at_strlen(&text))
        lookup(cm, nullptr, port, service_id);
    if (host && at_strlen(host) == 0 && has_host)
        at_strassign(host, broker->host);
    at_strfini(&text);
    return 0;
}

} // extern "C"
