// Status values of the secure connections, beside the foundation's.
#pragma once

#include "at_status.h"

// Names the numbers that the secure-connection code passes around: statuses from 0x6040 to 0x7209
// and beyond for callers, and small results from -3 to 20 for the connection object. The two
// ranges do not meet, and the exported functions translate handshake results from the second into
// the first.
#define AT_E_NO_SESSION           0x6079   // no session in a session text
#define AT_E_SESSION_EXPIRED      0x607f
#define AT_E_SCACHE_LOCK          0x607e
#define AT_E_SSLCTX               0x606d
#define AT_E_B64                  0x6040
#define AT_E_WRITE_FILE           0x6068

#define ZELKAT_COMM_FAILED        0x7002
#define AT_COMM_RETRY             0x7003
#define ZELKAT_COMM_VERIFY_FAILED 0x7004
#define ZELKAT_COMM_CLOSED        0x7005
#define ZELKAT_COMM_SYSCALL       0x7006
#define ZELKAT_COMM_NO_CONN       0x7009
#define ZELKAT_COMM_EX_DATA       0x700a
#define ZELKAT_COMM_NO_CTX        0x700c
#define ZELKAT_COMM_IO            0x700e
#define ZELKAT_COMM_RANDOM        0x700f
// Neither is a failure: the connection is kept and the call is to be repeated once the socket is
// ready in that direction.
#define ZELKAT_COMM_WANT_READ     0x7011
#define ZELKAT_COMM_WANT_WRITE    0x7012

#define AT_SCACHE_E_NO_SESSION    0x7104
#define AT_SCACHE_E_OFF           0x7105

#define CONNINFO_E_NO_DIGEST      0x7201
#define CONNINFO_E_DIGEST_SIZE    0x7202
#define CONNINFO_E_MAC            0x7203
#define CONNINFO_E_WRITE_STATE    0x7205
#define CONNINFO_E_READ_STATE     0x7206
#define CONNINFO_E_FRAMING        0x7207
#define CONNINFO_E_SOCKET         0x7208
#define CONNINFO_E_XML            0x7209
#define CONNINFO_E_NO_CIPHER_CTX  0x720a
#define CONNINFO_E_CIPHER         0x720b
#define CONNINFO_E_VERSION        0x720c
// Given when serializing is asked for while a packet is partly transferred.
#define CONNINFO_E_BUSY           0x720d

// Connection-layer results of the connection object.
#define SSLCOMM_OK                 0
#define SSLCOMM_ERR_FAILED         (-1)
// Negative, so a transfer can return a byte count or a wait in one int without confusion.
#define SSLCOMM_ERR_EWB_READ       (-2)
#define SSLCOMM_ERR_EWB_WRITE      (-3)
#define SSLCOMM_ERR_CTX            1
#define SSLCOMM_ERR_BAD_SESSION    4
#define SSLCOMM_ERR_BAD_SOCKET     5
#define SSLCOMM_ERR_NO_PEER_CERT   6
#define SSLCOMM_ERR_SESSION_CLOSED 7
#define SSLCOMM_ERR_IO             8
#define SSLCOMM_ERR_VERIFY_FAIL    13
#define SSLCOMM_ERR_PRIVKEY        17
#define SSLCOMM_ERR_CIPHER_LIST    18
#define SSLCOMM_ERR_SET_FD         19
#define SSLCOMM_ERR_DH             20

// Error-queue module of the secure connections.
#define AT_ERRMOD_SSL 4
