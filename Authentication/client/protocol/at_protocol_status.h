// Statuses and the error-queue library number of the broker protocol.
#pragma once

// The numbers that the protocol code puts into its error entries, namely the library, the function
// and the status, where the statuses also serve as return values.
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

#define AT_PROTO_E_INVALID_CRED    0x600a
#define AT_PROTO_E_HASH_MISMATCH   0x600c
// open_primary returns this for missing refresh settings, and refresh_trust then takes the earlier
// list as empty.
#define AT_PROTO_E_NOT_FOUND       0x6016
#define AT_PROTO_E_NO_EXTENSION    0x6025
#define AT_PROTO_E_WEB_VERIFY      0x6033
#define AT_PROTO_E_NO_PROXY_RIGHT  0x6034
#define AT_PROTO_E_NO_CONFIG       0x6035
#define AT_PROTO_E_NO_DOMAIN       0x6051
#define AT_PROTO_E_DOMAIN_NOT_ADDED 0x6052
#define AT_PROTO_E_NO_ROOT         0x6056
#define AT_PROTO_E_CLOCK_SKEW      0x605b
#define AT_PROTO_E_ENTRIES         0x6062
#define AT_PROTO_E_NO_BROKER       0x6063
#define AT_PROTO_E_CERT_EXPIRED    0x6065
// refresh_trust's answer when the refresh settings are absent or unreadable.
#define AT_PROTO_E_NO_REFRESH      0x6078
#define AT_PROTO_E_NOT_SUPPORTED   0x6001
#define AT_PROTO_E_BAD_LOCAL_CONFIG 0x600e
#define AT_PLUGIN_E_LOAD           0x602e
