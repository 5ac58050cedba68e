// One command exchange on an open broker connection: the command text goes
// out as a packet of the request type, one reply packet is read and checked
// against what that request expects.
#pragma once

#include "at_msg_transport.h"
#include "at_protocol_cmd.h"
#include "at_string.h"

#ifdef __cplusplus
extern "C" {
#endif

#define AT_PROTO_E_NO_ENTITY      0x603b
#define AT_PROTO_E_UNEXPECTED     0x603a
#define AT_PROTO_E_BAD_RESPONSE   0x6064

// 0 (for request 30: the broker's decimal answer) with the reply's payload
// in reply (empty without one); otherwise a status and reply unchanged.
int at_protocol_send_cmd(at_msg_transport_t* transport, zelkat_connhandle_t session, int request,
                         const at_protocol_cmd_t* command, at_string_t* reply);

#ifdef __cplusplus
}
#endif
