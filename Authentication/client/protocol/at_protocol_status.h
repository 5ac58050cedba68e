// Statuses and the error-queue library number of the broker protocol.
#pragma once

#define AT_ERRLIB_PROTOCOL 14

#define AT_PROTO_E_INVALID_ARG     0x6002
#define AT_PROTO_E_NO_MEMORY       0x6003
#define AT_PROTO_E_INVALID_DOMTYPE 0x6008

// Function codes of the error entries.
#define AT_PROTO_F_FILL_CMD            6
#define AT_PROTO_F_FILL_VALIDATE_PRPL  15
#define AT_PROTO_F_FILL_VALIDATE_GROUP 16
#define AT_PROTO_F_FILL_REGISTER       19
#define AT_PROTO_F_FILL_UNREGISTER     20
#define AT_PROTO_F_GET_TOKEN           29
