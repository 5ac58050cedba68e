// A broker packet on the wire (every integer big-endian):
//
//   offset  width  field
//        0      4  version          1
//        4      4  magic            0xBAADF00D
//        8      4  type             signed
//       12      4  payload size     signed byte count
//       16      1  unicode setting  low byte; ignored when read
//       17   size  payload          only when size > 0
//
// Each header field is written with its own write call, as peers expect.
#include "at_msg_transport.h"

#include <errno.h>
#include <string.h>

#include "at_error.h"
#include "at_memory.h"
#include "at_msg_status.h"
#include "at_trace.h"

#define MSG_SRC "msg_transport"
// A macro rather than a function, so `__LINE__` records the line of the failing check.
#define MSG_ERROR(status, text) at_error_put(AT_ERRLIB_MSGTRANSPORT, 0, (status), MSG_SRC, __LINE__, (text))

namespace {

// Stores v most significant byte first with shifts, so the result is the same whatever the host's
// byte order: 0xBAADF00D becomes BA AD F0 0D.
void put_be32(unsigned char* p, unsigned v)
{
    p[0] = (unsigned char)(v >> 24);
    p[1] = (unsigned char)(v >> 16);
    p[2] = (unsigned char)(v >> 8);
    p[3] = (unsigned char)v;
}

// Inverse of put_be32. Each byte is widened to unsigned before its shift, because a top byte of
// 0x80 or more shifted as an int would reach the sign bit. Callers convert to int where the field
// is signed.
unsigned get_be32(const unsigned char* p)
{
    return (unsigned(p[0]) << 24) | (unsigned(p[1]) << 16) | (unsigned(p[2]) << 8) | unsigned(p[3]);
}

// One packet, from its first byte to its last, has a bounded time, so a peer
// that stops answering or trickles cannot hold the caller. The connection
// is told the bound too: a single call may wait inside it.
struct Deadline {
    const at_conn_io_t* io;
    zelkat_connhandle_t conn;
    // Absolute time on the clock of io->now, in whole seconds: a packet begun at 1000 with a bound
    // of 120 has passed at 1120.
    long end;

    Deadline(const at_conn_io_t* i, zelkat_connhandle_t c, int seconds) : io(i), conn(c), end(i->now() + seconds)
    {
        if (io->bound)
            io->bound(conn, seconds);
    }
    // Withdraws the bound on every way out of a send or read, early returns included, so it does
    // not outlast its packet.
    ~Deadline()
    {
        if (io->bound)
            io->bound(conn, 0);
    }
    // A copy's destructor would withdraw the bound while the original packet is still in progress.
    Deadline(const Deadline&) = delete;
    Deadline& operator=(const Deadline&) = delete;
    bool passed() const { return io->now() >= end; }
};

bool retryable(int err)
{
    return err == EINTR || err == EAGAIN || err == EWOULDBLOCK;
}

// After one call of a loop that moved n bytes: false when the loop must
// end with failure. The deadline holds whatever arrives, so a peer that
// sends a byte now and then cannot stretch a packet past it.
bool may_go_on(int n, bool more, const Deadline& dl)
{
    // errno counts only when n is negative. A result of 0 ends the loop at once, whatever an
    // earlier call left in errno.
    if (n <= 0 && !(n < 0 && retryable(errno)))
        return false;
    // With nothing more to move the clock is not consulted, so a field whose last byte arrives
    // late still succeeds; the next unfinished call notices the time.
    if (more && dl.passed()) {
        errno = ETIMEDOUT;
        return false;
    }
    return true;
}

// Moves count bytes; the count done, or -1 on failure.
int write_all(const at_conn_io_t* io, zelkat_connhandle_t conn, const void* data, int count, const Deadline& dl)
{
    const char* p = static_cast<const char*>(data);
    int done = 0;
    while (done < count) {
        // A short count is normal: if 3 of 17 bytes go out, the next call starts at offset 3 and
        // asks for 14.
        int n = io->write(conn, p + done, count - done);
        if (n > 0)
            done += n;
        if (!may_go_on(n, done < count, dl)) {
            yublog_msg(1, "%s(%d) Unable to write data ERRNO=%d\n", MSG_SRC, __LINE__, n == 0 ? 0 : errno);
            return -1;
        }
    }
    // Reached only with done equal to count, so callers can test for equality; a count of 0
    // returns 0 without touching the connection.
    return done;
}

int read_all(const at_conn_io_t* io, zelkat_connhandle_t conn, void* data, int count, const Deadline& dl)
{
    char* p = static_cast<char*>(data);
    int done = 0;
    while (done < count) {
        int n = io->read(conn, p + done, count - done);
        if (n > 0)
            done += n;
        if (!may_go_on(n, done < count, dl)) {
            yublog_msg(1, "%s(%d) Unable to read data ERRNO=%d\n", MSG_SRC, __LINE__, n == 0 ? 0 : errno);
            return -1;
        }
    }
    return done;
}

// True only when all width bytes arrived. It serves the payload as well as the header fields, so
// width may be far above 4.
bool read_field(const at_conn_io_t* io, zelkat_connhandle_t conn, unsigned char* field, int width, const Deadline& dl)
{
    return read_all(io, conn, field, width, dl) == width;
}

// Frees the record alone; the I/O table and the connections passed to calls belong to others.
int mt_finalize(at_msg_transport_t* t)
{
    at_free(t);
    return 0;
}

const at_msg_transport_methods_t kMethods = {mt_finalize, send_msg_packet, read_msg_packet, {nullptr, nullptr}};

// Indexed by the field number of the loop in send_msg_packet, so the order must match the header
// layout. Each text takes the source name and a line.
const char* const kSendFailures[] = {
    "%s(%d) Unable to send message version \n", "%s(%d) Unable to send magic number \n",
    "%s(%d) Unable to send message type \n",    "%s(%d) Unable to send message size \n",
    "%s(%d) Unable to send unicode setting \n",
};

// Checks only the required entries; hold and bound may be null and are tested where they are
// called. A failure is already queued here, so callers just return -1.
bool usable(const at_msg_transport_t* t)
{
    if (t && t->io && t->io->read && t->io->write && t->io->now)
        return true;
    MSG_ERROR(AT_MSG_E_BAD_STATE, "Invalid object state - no connection");
    return false;
}

} // namespace

extern "C" {

void at_msg_encode_header(int type, int size, int unicode_setting, unsigned char header[AT_MSG_HEADER_SIZE])
{
    put_be32(header, AT_MSG_VERSION);
    put_be32(header + 4, AT_MSG_MAGIC);
    // The conversion keeps the bit pattern, so type -1 goes out as FF FF FF FF and reads back as
    // -1.
    put_be32(header + 8, unsigned(type));
    put_be32(header + 12, unsigned(size));
    header[16] = (unsigned char)unicode_setting;
}

at_msg_transport_t* get_at_msg_transport(void)
{
    auto* t = static_cast<at_msg_transport_t*>(at_calloc(sizeof(at_msg_transport_t), nullptr));
    if (!t) {
        MSG_ERROR(AT_MSG_E_NO_MEMORY, "Unable to alloc auth");
        return nullptr;
    }
    t->ops = &kMethods;
    t->wait_bound = AT_MSG_DEFAULT_WAIT_BOUND;
    t->max_payload = AT_MSG_DEFAULT_MAX_PAYLOAD;
    return t;
}

void at_msg_transport_delete(at_msg_transport_t* transport)
{
    if (transport)
        transport->ops->finalize(transport);
}

// Keeps the pointer, not a copy, so the table must outlive the transport.
void at_msg_transport_set_io(at_msg_transport_t* transport, const at_conn_io_t* io)
{
    if (transport)
        transport->io = io;
}

// The two limits are independent: (60, 0) changes the wait bound and leaves the payload limit
// alone.
void at_msg_transport_set_limits(at_msg_transport_t* transport, int wait_bound, int max_payload)
{
    if (!transport)
        return;
    if (wait_bound > 0)
        transport->wait_bound = wait_bound;
    if (max_payload > 0)
        transport->max_payload = max_payload;
}

int send_msg_packet(at_msg_transport_t* transport, zelkat_connhandle_t conn, at_msgpacket_t* packet)
{
    if (!usable(transport) || !packet)
        return -1;
    const at_conn_io_t* io = transport->io;
    // One deadline covers header, payload and the release of hold, since it is destroyed only on
    // return.
    Deadline dl(io, conn, transport->wait_bound);
    int size = packet->ops->get_size(packet);
    int type = packet->ops->get_type(packet);
    yublog_msg(3, "Sending to peer :- Version <%d> Type <%d> Size <%d>\n", AT_MSG_VERSION, type, size);

    unsigned char header[AT_MSG_HEADER_SIZE];
    at_msg_encode_header(type, size, packet->ops->get_unicode_setting(packet), header);
    // Offsets of the five fields plus the end of the header; neighbouring differences give the
    // widths 4, 4, 4, 4 and 1.
    static const int kFieldStart[] = {0, 4, 8, 12, 16, 17};
    // Failures are remembered instead of returned at once, so a hold that was set is always
    // released below.
    bool failed = false;
    if (io->hold)
        io->hold(conn, 1);
    for (int f = 0; f < 5; ++f) {
        int width = kFieldStart[f + 1] - kFieldStart[f];
        if (write_all(io, conn, header + kFieldStart[f], width, dl) != width) {
            yublog_msg(1, kSendFailures[f], MSG_SRC, __LINE__);
            failed = true;
        }
    }
    if (size > 0) {
        const void* data = packet->ops->get_data(packet);
        if (!data || write_all(io, conn, data, size, dl) != size) {
            yublog_msg(1, "%s(%d) Unable to send message content; size %d", MSG_SRC, __LINE__, size);
            failed = true;
        }
    }
    // The release reports nothing back, so a result of 0 means that the write calls accepted every
    // byte, not that the peer has received them.
    if (io->hold)
        io->hold(conn, 0);
    return failed ? -1 : 0;
}

// Consumes the stream field by field and never rewinds. After a failure the connection may stand
// in the middle of a packet, so another read would not start at a header. Header failures are only
// logged; those of size, memory and payload are also queued.
int read_msg_packet(at_msg_transport_t* transport, zelkat_connhandle_t conn, at_msgpacket_t** packet)
{
    if (!packet || !usable(transport))
        return -1;
    *packet = nullptr;
    const at_conn_io_t* io = transport->io;
    Deadline dl(io, conn, transport->wait_bound);
    unsigned char field[4];

    if (!read_field(io, conn, field, 4, dl)) {
        yublog_msg(1, "%s(%d) Cannot read version number\n", MSG_SRC, __LINE__);
        return -1;
    }
    int version = int(get_be32(field));
    if (version != AT_MSG_VERSION) {
        yublog_msg(1, "%s(%d) Incorrect protocol, currently supported %d, incoming protocol %d", MSG_SRC, __LINE__,
                   AT_MSG_VERSION, version);
        return -1;
    }
    if (!read_field(io, conn, field, 4, dl)) {
        yublog_msg(1, "%s(%d) Cannot magic number\n", MSG_SRC, __LINE__);
        return -1;
    }
    // Compared as unsigned, since the magic has its top bit set; the casts to int serve only the
    // log's %d.
    if (get_be32(field) != AT_MSG_MAGIC) {
        yublog_msg(1, "%s(%d) Incorrect magic number, currently supported %d, incoming %d", MSG_SRC, __LINE__,
                   int(AT_MSG_MAGIC), int(get_be32(field)));
        return -1;
    }
    if (!read_field(io, conn, field, 4, dl)) {
        yublog_msg(1, "%s(%d) Incorrect message type", MSG_SRC, __LINE__);
        return -1;
    }
    int type = int(get_be32(field));
    if (!read_field(io, conn, field, 4, dl)) {
        yublog_msg(1, "%s(%d) Unable to recv_n MsgSize\n", MSG_SRC, __LINE__);
        return -1;
    }
    int size = int(get_be32(field));
    // The value is unused, but the byte must be taken off the stream or it would become the first
    // byte of the payload.
    if (!read_field(io, conn, field, 1, dl)) {
        yublog_msg(1, "%s(%d) Unable to recv_n Unicode setting\n", MSG_SRC, __LINE__);
        return -1;
    }
    if (size < 0)
        size = 0;   // no payload
    // Tested before allocating, so a peer's size field alone cannot claim memory. With the default
    // limit 1048576 is accepted and 1048577 refused, its payload left unread.
    if (size > transport->max_payload) {
        yublog_msg(1, "%s(%d) Message size %d above the bound %d\n", MSG_SRC, __LINE__, size, transport->max_payload);
        MSG_ERROR(AT_MSG_E_RECV, "Unable to recv msg data");
        return AT_MSG_E_RECV;
    }

    at_msgpacket_t* p = at_msgpacket_new(type, size);
    if (!p) {
        MSG_ERROR(AT_MSG_E_NO_MEMORY, "at_msgpacket_new returns NULL");
        return AT_MSG_E_NO_MEMORY;
    }
    // The payload is read straight into the packet's storage.
    if (size > 0 && !read_field(io, conn, static_cast<unsigned char*>(p->ops->get_data(p)), size, dl)) {
        yublog_msg(1, "%s(%d) Unable to recv_n MsgData\n", MSG_SRC, __LINE__);
        MSG_ERROR(AT_MSG_E_RECV, "Unable to recv msg data");
        // The partly filled packet is dropped here, and the caller's pointer stays null as set at
        // the start.
        at_msgpacket_delete(p);
        return AT_MSG_E_RECV;
    }
    *packet = p;
    return 0;
}

} // extern "C"
