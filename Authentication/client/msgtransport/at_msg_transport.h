// The message transport: writes and reads broker packets over a connection.
// It keeps no connection of its own; the connection is passed to each call
// and reached through an I/O table (the secure connection in the library,
// a plain socket where a test needs no TLS).
#pragma once

#include "at_msgpacket.h"
#include "zelkat_public_types.h"

#ifdef __cplusplus
extern "C" {
#endif

#define AT_MSG_VERSION 1
#define AT_MSG_MAGIC 0xBAADF00Du
#define AT_MSG_HEADER_SIZE 17
// Largest payload accepted from a peer unless the transport is told otherwise.
#define AT_MSG_DEFAULT_MAX_PAYLOAD (1024 * 1024)
#define AT_MSG_DEFAULT_WAIT_BOUND 120

// read and write return the bytes moved (at least 1) or -1 with errno
// (EINTR and EAGAIN mean: call again); now gives monotonic seconds.
// hold (optional) is called with 1 before a packet's writes and with 0
// after them, so a socket can gather the packet's records into one send.
// bound (optional) is called with a packet's wait bound in seconds at its
// start and with 0 at its end, so that a connection whose single read or
// write may wait long (a record arriving byte by byte) ends it in time.
typedef struct at_conn_io_s {
    int (*read)(zelkat_connhandle_t conn, void* buffer, int count);
    int (*write)(zelkat_connhandle_t conn, const void* buffer, int count);
    long (*now)(void);
    void (*hold)(zelkat_connhandle_t conn, int on);
    void (*bound)(zelkat_connhandle_t conn, int seconds);
} at_conn_io_t;

struct at_msg_transport_s;

typedef struct at_msg_transport_methods_s {
    int (*finalize)(struct at_msg_transport_s* transport);
    int (*send_msg_packet)(struct at_msg_transport_s* transport, zelkat_connhandle_t conn, at_msgpacket_t* packet);
    int (*read_msg_packet)(struct at_msg_transport_s* transport, zelkat_connhandle_t conn, at_msgpacket_t** packet);
    void* reserved[2];
} at_msg_transport_methods_t;

typedef struct at_msg_transport_s {
    const at_msg_transport_methods_t* ops;
    const at_conn_io_t* io;   // NULL: every send and read fails with 0x6026
    int wait_bound;           // seconds one packet may take, from its start to its end
    int max_payload;          // a larger received size fails before any allocation
} at_msg_transport_t;

at_msg_transport_t* get_at_msg_transport(void);
// Finalizes through slot 0 (which frees the record); NULL is ignored.
void at_msg_transport_delete(at_msg_transport_t* transport);

void at_msg_transport_set_io(at_msg_transport_t* transport, const at_conn_io_t* io);
// A bound of 0 or less keeps the current value.
void at_msg_transport_set_limits(at_msg_transport_t* transport, int wait_bound, int max_payload);

// 0, or -1 when any part could not be written.
int send_msg_packet(at_msg_transport_t* transport, zelkat_connhandle_t conn, at_msgpacket_t* packet);
// 0 with a new packet the caller deletes; -1 for a bad or short header,
// 0x605e for a payload above the bound or cut short, 0x6003 without memory.
int read_msg_packet(at_msg_transport_t* transport, zelkat_connhandle_t conn, at_msgpacket_t** packet);

// The 17 header bytes of a packet of that type and size, as they go out.
void at_msg_encode_header(int type, int size, int unicode_setting, unsigned char header[AT_MSG_HEADER_SIZE]);

#ifdef __cplusplus
}
#endif
