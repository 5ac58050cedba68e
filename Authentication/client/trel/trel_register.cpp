// The service side of the port exchange: registering a service id with
// the exchange of this host, learning its endpoints, and accepting the
// connections it hands over across a Unix-domain socket.
//
// Every message is a 16-byte header and its payload:
//   0 version   1 major (REGISTER 1, CONNECT 2, RESPONSE 3)
//   2 minor (NONE 0, REQ_ID 1, RTN_ID 2, RTN_ID6 3, PIPE_IS 6)   3 rsvd
//   4-7 payload length, signed, big-endian   8-15 not interpreted
// Payload words are in the sender's byte order (the exchange runs on this
// host). Registration, on a TCP connection to the internal port that the
// query port 1556 names in answer to "port=what\n\n":
//   -> REQ_ID  {128-byte service id, NUL-padded; login name; NUL}
//   <- PIPE_IS {Unix socket path, NUL}        -> answer
//   <- RTN_ID  {128-byte id; i32 n; n i32 ports; n i32 IPv4 addresses}
//   <- RTN_ID6 (version > 1 only) {i32 count; i32 port; count 46-byte
//      texts "[addr%scope]:port"}              -> answer
// Hand-over: <- CONNECT, then 2 bytes with the descriptor (SCM_RIGHTS) on
// the Unix socket, -> answer. An answer is the last header received with
// major RESPONSE, minor NONE and length 0.
#include "trel.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netdb.h>
#include <pwd.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <vector>

namespace {

// Holds -1 until trelSetExchangeUser stores a user, which trusted_peer takes as "none configured".
// It is process-wide and atomic, so it can be set while another thread is registering.
std::atomic<long> g_exchange_uid{-1};

void debug(int level, const char* format, ...) __attribute__((format(printf, 2, 3)));
void debug(int level, const char* format, ...)
{
    if (trel_debug_level() < level)
        return;
    va_list ap;
    va_start(ap, format);
    fputs("TREL C API -- ", stdout);
    vfprintf(stdout, format, ap);
    fputc('\n', stdout);
    fflush(stdout);
    va_end(ap);
}

// The header stays as raw wire bytes and fields are decoded on demand, so answer can send back the
// bytes that nothing here interprets exactly as they came.
struct Header {
    unsigned char bytes[TREL_HEADER_SIZE];
    int version() const { return bytes[0]; }
    int major() const { return bytes[1]; }
    int minor() const { return bytes[2]; }
    int32_t length() const
    {
        // Each byte is widened to uint32_t before its shift, because a byte of 0x80 or more
        // shifted by 24 would not fit an int. Bytes 00 00 01 04 give 260; FF FF FF FF gives -1,
        // which read_message rejects.
        return int32_t(uint32_t(bytes[4]) << 24 | uint32_t(bytes[5]) << 16 | uint32_t(bytes[6]) << 8 | bytes[7]);
    }
};

// Reads exactly count bytes: 0 when done, -1 with EBADF when the peer
// closed first, -1 with the call's errno otherwise.
int recv_all(int fd, void* buffer, size_t count)
{
    auto* p = static_cast<unsigned char*>(buffer);
    size_t got = 0;
    while (got < count) {
        ssize_t n = recv(fd, p + got, count - got, 0);
        // The loop never asks for zero bytes, so a result of 0 can only mean that the peer closed
        // the connection.
        if (n == 0) {
            errno = EBADF;
            return -1;
        }
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return -1;
        }
        got += size_t(n);
    }
    return 0;
}

int send_all(int fd, const void* buffer, size_t count)
{
    auto* p = static_cast<const unsigned char*>(buffer);
    size_t sent = 0;
    while (sent < count) {
        // MSG_NOSIGNAL turns a write to a closed connection into an EPIPE error; otherwise SIGPIPE
        // would by default end the whole host process.
        ssize_t n = send(fd, p + sent, count - sent, MSG_NOSIGNAL);
        if (n == 0) {
            errno = ECONNRESET;
            return -1;
        }
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return -1;
        }
        sent += size_t(n);
    }
    return 0;
}

// The answer to a header: RESPONSE, NONE, length 0, the rest as received.
int answer(int fd, const Header& h, int version)
{
    // Starting from a copy keeps byte 3 and bytes 8-15 as received. The version is a separate
    // argument because the answer to PIPE_IS replaces version 0 with 1.
    Header a = h;
    a.bytes[0] = static_cast<unsigned char>(version);
    a.bytes[1] = TREL_MAJOR_RESPONSE;
    a.bytes[2] = TREL_MINOR_NONE;
    memset(a.bytes + 4, 0, 4);
    return send_all(fd, a.bytes, sizeof a.bytes);
}

// One message: header and payload (NUL-terminated after its last byte).
bool read_message(int fd, Header* h, std::vector<char>* payload)
{
    if (recv_all(fd, h->bytes, sizeof h->bytes) != 0)
        return false;
    const int32_t length = h->length();
    // The length comes from the peer and sizes the allocation below, so it is bounded first. A
    // negative value would turn into a huge size_t.
    if (length < 0 || length > TREL_MAX_PAYLOAD) {
        errno = EINVAL;
        return false;
    }
    // The extra zero bytes let callers treat the payload as a C string, for the pipe path and the
    // debug output, even when the length is 0 and nothing is read.
    payload->assign(size_t(length) + 2, '\0');
    return length == 0 || recv_all(fd, payload->data(), size_t(length)) == 0;
}

// Ends the exchange for this socket: the state becomes PE_FAILED and the hand-over socket is
// closed, while s->sock stays open. Resetting pipe_sock to -1 makes a second call harmless and
// tells PE_WAIT_CONNECT that there is no pipe.
void fail(trel_socket_t s)
{
    s->state = PE_FAILED;
    if (s->pipe_sock != -1) {
        close(s->pipe_sock);
        s->pipe_sock = -1;
    }
}

int32_t word(const char* p)
{
    // Payload words can sit at any offset, so they are copied rather than read through a cast
    // pointer. No byte swap is done, since the sender uses this host's order.
    int32_t v;
    memcpy(&v, p, sizeof v);
    return v;
}

// The exchange's Unix-domain socket must belong to root, to this process's
// user or to the exchange's configured user.
bool trusted_peer(int fd)
{
    // The kernel supplies these credentials for the connected socket, so they identify the process
    // behind it, which the path received in the message cannot do.
    ucred cred{};
    socklen_t len = sizeof cred;
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0)
        return false;
    const long configured = g_exchange_uid.load();
    // The sign test must come before the conversion: without it, the "none configured" value -1
    // would be compared as the largest uid_t.
    return cred.uid == 0 || cred.uid == geteuid() || (configured >= 0 && cred.uid == uid_t(configured));
}

bool connect_pipe(trel_socket_t s, const char* path)
{
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    // The structure was zeroed and the last byte is never written, so sun_path stays
    // NUL-terminated.
    strncpy(a.sun_path, path, sizeof a.sun_path - 1);
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    // The owner can be checked only once the socket is connected. The descriptor is stored in the
    // handle after both steps succeed, so a refused peer never becomes pipe_sock.
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || !trusted_peer(fd)) {
        close(fd);
        return false;
    }
    // From here the handle owns the descriptor. It stays open after registration because
    // trelAccept later receives connections over it.
    s->pipe_sock = fd;
    debug(3, "Connected to pipe");
    return true;
}

// "[host%scope]:port" or "host:port": host, scope id (0 when none), port
// text; false without a colon.
bool split_v6(const std::string& text, std::string* host, unsigned* scope, std::string* port)
{
    // The last colon is the separator, since an IPv6 address contains colons itself.
    // "[fe80::1%2]:1234" gives host "fe80::1", scope 2 and port "1234".
    size_t colon = text.rfind(':');
    if (colon == std::string::npos)
        return false;
    *port = text.substr(colon + 1);
    std::string h = text.substr(0, colon);
    if (!h.empty() && h[0] == '[')
        h = h.size() >= 2 ? h.substr(1, h.size() - 2) : std::string();
    *scope = 0;
    size_t pct = h.rfind('%');
    if (pct != std::string::npos) {
        *scope = unsigned(strtoul(h.c_str() + pct + 1, nullptr, 10));
        // The scope is cut from the host only after its digits have been read. Text that does not
        // start with a number reads as scope 0, the same as none.
        h.resize(pct);
    }
    *host = h;
    return true;
}

std::string field_text(const char* p, size_t size)
{
    // A text that fills its whole field has no NUL, so the search for the end is limited to the
    // field size.
    return std::string(p, strnlen(p, size));
}

// Message 6 (and 7): the service id, the primary and the alternates.
// 1 done, 0 failed (state set), -1 ended with the state unchanged.
int decode_endpoints(trel_socket_t s, const Header& h, const std::vector<char>& payload, size_t length,
                     trel_inet_addr_storage_t* addr, trel_inet_addr_storage_t** alternates, int* count,
                     Header* last)
{
    const int version = h.version();
    // The service id and the count word must both be present, 132 bytes in all, before the count
    // can be read.
    if (length < TREL_SERVICE_ID_SIZE + 4) {
        fail(s);
        return 0;
    }
    const int32_t n = word(payload.data() + TREL_SERVICE_ID_SIZE);
    // Each endpoint takes 8 bytes, a port word and an address word. Dividing the remaining length
    // avoids an overflow that multiplying n could cause: a length of 148 leaves 16 bytes, so n may
    // be at most 2.
    if (n < 0 || size_t(n) > (length - TREL_SERVICE_ID_SIZE - 4) / 8) {
        fail(s);
        return 0;
    }
    const char* ports = payload.data() + TREL_SERVICE_ID_SIZE + 4;
    // All ports come first, then all addresses. With n = 2 the ports are at offsets 132 and 136
    // and the addresses at 140 and 144.
    const char* addrs = ports + 4 * size_t(n);
    if (addr) {
        memset(addr->service_id, 0, sizeof addr->service_id);
        memcpy(addr->service_id, payload.data(), strnlen(payload.data(), TREL_SERVICE_ID_SIZE - 1));
    }
    // The first endpoint is the primary, so only the others count as alternates. This is the final
    // number for version 1; later versions add the IPv6 entries below.
    int alt = n > 0 ? n - 1 : 0;
    if (count)
        *count = alt;
    if ((version == 1 || n != 0) && addr && n > 0) {
        auto* v4 = reinterpret_cast<sockaddr_in*>(&addr->sock_addr);
        memset(&addr->sock_addr, 0, sizeof addr->sock_addr);
        v4->sin_family = AF_INET;
        v4->sin_addr.s_addr = htonl(uint32_t(word(addrs)));
        // The port word is a host-order integer: its low 16 bits, in
        // network order.
        v4->sin_port = htons(uint16_t(uint32_t(word(ports)) & 0xffff));
        debug(1, "First v4 address %d", word(addrs));
    }
    std::vector<char> p6;
    int32_t v6count = 0, v6port = 0;
    if (version > 1) {
        Header h6;
        // Versions above 1 send a second message, which has to be read before anything is
        // answered. Its header goes to *last because the single confirmation is built from the
        // last header received.
        if (!read_message(s->sock, &h6, &p6)) {
            fail(s);
            return 0;
        }
        *last = h6;
        const size_t len6 = size_t(h6.length());
        if (len6 < 8) {
            fail(s);
            return 0;
        }
        v6count = word(p6.data());
        v6port = word(p6.data() + 4);
        // The same kind of bound as for n: a payload of 100 bytes leaves 92 after the two words,
        // room for two 46-byte texts.
        if (v6count < 0 || size_t(v6count) > (len6 - 8) / TREL_V6_TEXT_SIZE) {
            fail(s);
            return 0;
        }
        debug(2, "Received IPv6 endpoint information as\n%s", p6.data() + 8);
        // With IPv4 endpoints present every IPv6 text is an alternate; without them the first text
        // becomes the primary. So n = 2 with three texts gives 1 + 3 = 4, and n = 0 with three
        // texts gives 2. With neither, the -1 is raised to 0 and the missing primary is caught
        // further down.
        alt += n > 0 ? v6count : v6count - 1;
        if (alt < 0)
            alt = 0;
        if (count)
            *count = alt;
    }
    debug(2, "Total number of alternate addresses %d", alt);
    trel_inet_addr_storage_t* list = nullptr;
    if (alt > 0) {
        // The zeroed entries supply the terminator for the service ids copied in later.
        list = static_cast<trel_inet_addr_storage_t*>(calloc(size_t(alt), sizeof *list));
        if (!list) {
            fail(s);
            return 0;
        }
        // The caller gets the list before it is filled, so it must free it even when a later step
        // fails, as trelRegister does.
        if (alternates)
            *alternates = list;
    }
    int next = 0;
    // Entry 0 was already used as the primary. The slot index next carries on into the IPv6 loop,
    // so IPv4 alternates come first in the list.
    for (int i = 1; i < n && list; ++i, ++next) {
        auto* v4 = reinterpret_cast<sockaddr_in*>(&list[next].sock_addr);
        v4->sin_family = AF_INET;
        v4->sin_addr.s_addr = htonl(uint32_t(word(addrs + 4 * size_t(i))));
        v4->sin_port = htons(uint16_t(uint32_t(word(ports)) & 0xffff));
        memcpy(list[next].service_id, payload.data(), strnlen(payload.data(), TREL_SERVICE_ID_SIZE - 1));
    }
    if (version > 1) {
        const char* texts = p6.data() + 8;
        // Without IPv4 endpoints the first text must supply the primary address, so an empty IPv6
        // list is a failure here.
        if (n == 0) {
            if (v6count < 1) {
                fail(s);
                return 0;
            }
            std::string host, port;
            unsigned scope = 0;
            if (!split_v6(field_text(texts, TREL_V6_TEXT_SIZE), &host, &scope, &port)) {
                fail(s);
                return 0;
            }
            debug(1, "Pure IPv6 machine with address %s", host.c_str());
            addrinfo hints{};
            hints.ai_flags = AI_PASSIVE;
            hints.ai_family = AF_INET6;
            hints.ai_socktype = SOCK_STREAM;
            addrinfo* res = nullptr;
            debug(3, "Getting address information for %s", host.c_str());
            // No service name is passed, so the result carries no port; it is filled in below from
            // the port word of the message.
            if (getaddrinfo(host.c_str(), nullptr, &hints, &res) != 0 || !res) {
                if (res)
                    freeaddrinfo(res);
                // The state stays PE_WAIT_ENDPOINTS and no confirmation is sent. trelRegisterEx
                // still reports failure, because it accepts only PE_DONE.
                return -1;
            }
            if (addr) {
                memset(&addr->sock_addr, 0, sizeof addr->sock_addr);
                memcpy(&addr->sock_addr, res->ai_addr,
                       res->ai_addrlen < sizeof addr->sock_addr ? res->ai_addrlen : sizeof addr->sock_addr);
                auto* v6 = reinterpret_cast<sockaddr_in6*>(&addr->sock_addr);
                v6->sin6_family = AF_INET6;
                v6->sin6_port = htons(uint16_t(uint32_t(v6port) & 0xffff));
                // split_v6 removed the scope from the text given to getaddrinfo, so it has to be
                // put back into the address here.
                if (scope) {
                    v6->sin6_scope_id = scope;
                    debug(3, "Scope id for IPv6 address is %u", scope);
                }
            }
            freeaddrinfo(res);
        }
        // Text 0 is skipped when it became the primary, and next < alt keeps the writes inside the
        // list. With n = 0 and three texts, texts 1 and 2 fill slots 0 and 1.
        for (int i = n == 0 ? 1 : 0; i < v6count && list && next < alt; ++i, ++next) {
            trel_inet_addr_storage_t& a = list[next];
            memset(&a, 0, sizeof a);
            a.sock_addr.ss_family = AF_INET6;
            std::string text = field_text(texts + size_t(i) * TREL_V6_TEXT_SIZE, TREL_V6_TEXT_SIZE);
            debug(2, "IPv6 alternate endpoint %s", text.c_str());
            std::string host, port;
            unsigned scope = 0;
            // A text without a colon still uses up its slot, which keeps only the address family,
            // so the reported count continues to match the list.
            if (!split_v6(text, &host, &scope, &port))
                continue;
            char id[TREL_SERVICE_ID_SIZE] = {};
            memcpy(id, payload.data(), strnlen(payload.data(), TREL_SERVICE_ID_SIZE - 1));
            if (trelSetAddrEx(&a, host.c_str(), u_short(strtoul(port.c_str(), nullptr, 10)), id) != 0)
                return -1;
        }
    }
    return 1;
}

} // namespace

extern "C" {

// Takes effect at the next connection to the exchange's Unix socket, so it has to be called before
// the registration it should apply to.
void trelSetExchangeUser(uid_t uid)
{
    g_exchange_uid.store(long(uid));
}

// Reads one message and runs the state machine on it. It returns 0 when another message is
// expected and -1 when the exchange is over, whether it succeeded or not, so callers must look at
// s->state for the outcome.
int protocol_engine(trel_socket_t s, trel_inet_addr_storage_t* addr, trel_inet_addr_storage_t** alternates,
                    int* new_socket, int* count)
{
    Header h;
    std::vector<char> payload;
    if (!read_message(s->sock, &h, &payload)) {
        fail(s);
        return -1;
    }
    debug(3, "Received the buffer \n%s", payload.data());
    // Inside the switch, continue handles the same message again in the new state, while break
    // drops to the final return -1.
    for (;;) {
        switch (s->state) {
        case PE_IDLE:
            fail(s);
            break;
        case PE_REGISTERED:
            s->state = PE_WAIT_PIPE;
            continue;
        case PE_WAIT_PIPE: {
            debug(2, "Receiving the pipe name");
            if (h.major() != TREL_MAJOR_REGISTER || h.minor() != TREL_MINOR_PIPE_IS ||
                !connect_pipe(s, payload.data())) {
                fail(s);
                break;
            }
            // The answer goes out only after the pipe is connected. A version 0 header is answered
            // as version 1.
            if (answer(s->sock, h, h.version() == 0 ? 1 : h.version()) != 0) {
                fail(s);
                return -1;
            }
            debug(3, "Sent response to know the version of exchange.");
            s->state = PE_WAIT_ENDPOINTS;
            // The endpoints arrive as a separate message, so the caller has to call again to read
            // it.
            return 0;
        }
        case PE_WAIT_ENDPOINTS: {
            if (h.major() != TREL_MAJOR_REGISTER || h.minor() != TREL_MINOR_RTN_ID || h.length() == 0) {
                fail(s);
                break;
            }
            debug(2, "Received buffer of endpoint information\n%s", payload.data());
            // Stays the RTN_ID header for version 1; decode_endpoints replaces it when an RTN_ID6
            // message follows.
            Header last = h;
            int rc = decode_endpoints(s, h, payload, size_t(h.length()), addr, alternates, count, &last);
            if (rc < 0)
                return -1;
            if (rc == 0)
                break;
            debug(3, "Sending confirmation to exchange");
            if (answer(s->sock, last, last.version()) != 0) {
                fail(s);
                return -1;
            }
            s->state = PE_DONE;
            continue;
        }
        case PE_WAIT_CONNECT: {
            // Any other message ends the call with the state unchanged, which trelAccept reports
            // as a failure.
            if (h.major() != TREL_MAJOR_CONNECT)
                return -1;
            debug(3, "Got a request to accept a connection");
            if (!new_socket) {
                errno = EINVAL;
                fail(s);
                break;
            }
            // A descriptor sent over a stream socket has to travel with some ordinary data, here
            // the two bytes of the hand-over.
            char data[2];
            iovec iov{data, sizeof data};
            alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
            msghdr m{};
            m.msg_iov = &iov;
            m.msg_iovlen = 1;
            m.msg_control = control;
            m.msg_controllen = sizeof control;
            // Without a pipe from an earlier registration nothing is received and the check below
            // fails. MSG_CMSG_CLOEXEC marks the new descriptor close-on-exec as it arrives,
            // leaving no gap in which a fork and exec could inherit it.
            ssize_t got = s->pipe_sock == -1 ? -1 : recvmsg(s->pipe_sock, &m, MSG_CMSG_CLOEXEC);
            cmsghdr* c = got > 0 ? CMSG_FIRSTHDR(&m) : nullptr;
            // The message counts only if it carries one control block with exactly one descriptor
            // and was not truncated.
            if (!c || c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS ||
                c->cmsg_len != CMSG_LEN(sizeof(int)) || (m.msg_flags & MSG_CTRUNC)) {
                fail(s);
                break;
            }
            int fd;
            memcpy(&fd, CMSG_DATA(c), sizeof fd);
            debug(3, "Sending confirmation to server");
            if (answer(s->sock, h, h.version()) != 0) {
                // The caller has not been given the descriptor yet, so it must be closed here or
                // it would leak.
                close(fd);
                fail(s);
                return -1;
            }
            *new_socket = fd;
            s->state = PE_DONE;
            continue;
        }
        case PE_DONE:
            // Success also returns -1 to stop the caller's loop; PE_DONE is what tells it apart
            // from a failure.
            return -1;
        default:
            fail(s);
            return -1;
        }
        // PE_FAILED
        return -1;
    }
}

// Asks the query port for the internal port, connects s->sock to it, sends the request and lets
// protocol_engine handle the replies. The service id in addr is input and its address is output.
// The alternates are allocated with calloc, and the caller frees them, on failure too if the
// pointer was set.
trel_error_t trelRegisterEx(trel_socket_t s, trel_inet_addr_storage_t* addr, trel_inet_addr_storage_t** alternates,
                            trel_timeout_t, int* count)
{
    if (!s || !addr || !alternates) {
        errno = EINVAL;
        return -1;
    }
    memset(&addr->sock_addr, 0, sizeof addr->sock_addr);
    *alternates = nullptr;
    // An id that fills all 128 bytes loses its last one to the terminator, so the strlen calls
    // below stay inside the field.
    if (memchr(addr->service_id, '\0', TREL_SERVICE_ID_SIZE) == nullptr) {
        addr->service_id[TREL_SERVICE_ID_SIZE - 1] = '\0';
        debug(1,
              "Provided service id exceeded maximum allowed length of %d. Truncated service id to allowed maximum "
              "length",
              TREL_SERVICE_ID_SIZE);
    }
    // Control characters are refused. The cast keeps bytes from 0x80 up, such as UTF-8 text, from
    // looking negative and being refused with them.
    for (const char* p = addr->service_id; *p; ++p)
        if (static_cast<unsigned char>(*p) < 0x20 || *p == 0x7f) {
            errno = EINVAL;
            return -1;
        }
    const bool v4 = is_v4_loopback_enabled() == 1;
    if (s->sock == -1) {
        s->sock = socket(v4 ? AF_INET : AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (s->sock < 0) {
            s->sock = -1;
            return -1;
        }
    }
    if (block_socket(s->sock, 1) != 0)
        return -1;
    s->mode = 1;

    sockaddr_storage where{};
    socklen_t where_len;
    if (v4) {
        auto* a = reinterpret_cast<sockaddr_in*>(&where);
        a->sin_family = AF_INET;
        a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a->sin_port = htons(TREL_QUERY_PORT);
        where_len = sizeof(sockaddr_in);
    } else {
        auto* a = reinterpret_cast<sockaddr_in6*>(&where);
        a->sin6_family = AF_INET6;
        a->sin6_addr = in6addr_loopback;
        a->sin6_port = htons(TREL_QUERY_PORT);
        where_len = sizeof(sockaddr_in6);
    }
    debug(1, "Connecting to query port");
    // The query uses a socket of its own, since s->sock has to remain unconnected until the
    // internal port is known.
    int q = socket(where.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    char port_text[12] = {};
    ssize_t got = -1;
    // The chain stops at the first failing step and leaves got at -1. Reading at most 11 bytes
    // into the zeroed 12-byte buffer keeps the text terminated.
    if (q >= 0 && connect(q, reinterpret_cast<sockaddr*>(&where), where_len) == 0 &&
        send(q, "port=what\n\n", 11, MSG_NOSIGNAL) == 11)
        got = recv(q, port_text, 11, 0);
    if (q >= 0)
        close(q);
    if (got <= 0)
        return -1;
    debug(1, "Internal port %s", port_text);
    // Parsing stops at the first character that is not a digit, so "49152\n" gives 49152. Text
    // without a number gives 0 and is refused.
    const long port = strtol(port_text, nullptr, 10);
    if (port <= 0 || port > 65535) {
        errno = EINVAL;
        return -1;
    }
    if (v4)
        reinterpret_cast<sockaddr_in*>(&where)->sin_port = htons(uint16_t(port));
    else
        reinterpret_cast<sockaddr_in6*>(&where)->sin6_port = htons(uint16_t(port));
    if (connect(s->sock, reinterpret_cast<sockaddr*>(&where), where_len) != 0)
        return -1;

    passwd pw{}, *found = nullptr;
    // The strings in pw point into this buffer, so it must live until the login name has been
    // copied into the request.
    std::vector<char> buf(16384);
    // A user without a passwd entry is reported by a zero return with found left null, so both
    // have to be checked.
    if (getpwuid_r(geteuid(), &pw, buf.data(), buf.size(), &found) != 0 || !found) {
        errno = ENOENT;
        return -1;
    }
    const size_t name_len = strlen(pw.pw_name);
    // The exchange reads the request into a buffer of 1024 bytes.
    if (TREL_SERVICE_ID_SIZE + name_len + 1 > 1024) {
        errno = ENAMETOOLONG;
        return -1;
    }
    // The zero fill supplies the version byte 0, the padding of the service id and the NUL after
    // the login name.
    std::vector<char> request(TREL_HEADER_SIZE + TREL_SERVICE_ID_SIZE + name_len + 1, '\0');
    // Counts the payload only, not the header. For the login name "root" it is 128 + 4 + 1 = 133,
    // sent as 00 00 00 85.
    const uint32_t length = uint32_t(TREL_SERVICE_ID_SIZE + name_len + 1);
    request[1] = TREL_MAJOR_REGISTER;
    request[2] = TREL_MINOR_REQ_ID;
    request[3] = 3;
    request[4] = char(length >> 24);
    request[5] = char(length >> 16);
    request[6] = char(length >> 8);
    request[7] = char(length);
    memcpy(&request[TREL_HEADER_SIZE], addr->service_id, strlen(addr->service_id));
    memcpy(&request[TREL_HEADER_SIZE + TREL_SERVICE_ID_SIZE], pw.pw_name, name_len);
    debug(1, "Sending information to exchange %s", addr->service_id);
    if (send_all(s->sock, request.data(), TREL_HEADER_SIZE) != 0 ||
        send_all(s->sock, request.data() + TREL_HEADER_SIZE, request.size() - TREL_HEADER_SIZE) != 0) {
        // After a partial send the stream cannot be used for a fresh request. Setting sock to -1
        // makes the next call create a new socket.
        close(s->sock);
        s->sock = -1;
        return -1;
    }
    // The state must be set first, because protocol_engine chooses its action by it. A successful
    // run takes two calls: PIPE_IS returns 0, then the endpoints end the loop with PE_DONE.
    s->state = PE_REGISTERED;
    while (protocol_engine(s, addr, alternates, nullptr, count) != -1) {
    }
    if (s->state == PE_DONE) {
        debug(1, "Server interacting with new exchange");
        return 0;
    }
    return -1;
}

// The IPv4 form of trelRegisterEx: it registers through a temporary storage-sized address and
// converts the results back. Unlike trelRegisterEx it refuses an empty service id.
trel_error_t trelRegister(trel_socket_t s, trel_inet_addr_t* addr, trel_inet_addr_t** alternates,
                          trel_timeout_t timeout)
{
    if (!is_v4_loopback_enabled())
        return -1;
    if (!s || !addr || !alternates || !addr->service_id[0]) {
        errno = EINVAL;
        return -1;
    }
    trel_inet_addr_storage_t a;
    memset(&a, 0, sizeof a);
    memcpy(&a.sock_addr, &addr->sock_addr, sizeof addr->sock_addr);
    memcpy(a.service_id, addr->service_id, strnlen(addr->service_id, TREL_SERVICE_ID_SIZE - 1));
    trel_inet_addr_storage_t* alts = nullptr;
    int count = 0;
    if (trelRegisterEx(s, &a, &alts, timeout, &count) != 0) {
        // The list may already have been allocated when registration failed; if not, freeing the
        // null pointer does nothing.
        free(alts);
        return -1;
    }
    // At least one entry is requested, because calloc may return null for zero entries and that
    // would look like running out of memory.
    auto* list = static_cast<trel_inet_addr_t*>(calloc(size_t(count > 0 ? count : 1), sizeof(trel_inet_addr_t)));
    if (!list) {
        free(alts);
        errno = ENOMEM;
        return -1;
    }
    memset(addr->service_id, 0, sizeof addr->service_id);
    memcpy(addr->service_id, a.service_id, strnlen(a.service_id, TREL_SERVICE_ID_SIZE - 1));
    memcpy(&addr->sock_addr, &a.sock_addr, sizeof addr->sock_addr);
    // next advances only for copied IPv4 entries, so they are packed at the front. One IPv4 and
    // two IPv6 alternates fill entry 0 and leave entries 1 and 2 zeroed.
    int next = 0;
    for (int i = 0; i < count; ++i)
        if (alts[i].sock_addr.ss_family == AF_INET)
            memcpy(&list[next++].sock_addr, &alts[i].sock_addr, sizeof(sockaddr_in));
    free(alts);
    *alternates = list;
    return 0;
}

// Waits for one CONNECT message and stores the descriptor that comes with it, which the caller
// then owns. It needs an earlier successful registration on the same handle, since that is what
// connected pipe_sock.
trel_error_t trelAccept(trel_socket_t s, int* new_socket)
{
    if (!s || !new_socket) {
        errno = EINVAL;
        return -1;
    }
    s->state = PE_WAIT_CONNECT;
    while (protocol_engine(s, nullptr, nullptr, new_socket, nullptr) != -1) {
    }
    if (s->state == PE_DONE)
        return 0;
    // Every failure of the exchange is reported as EINVAL, replacing whatever errno the failing
    // call had set.
    errno = EINVAL;
    return -1;
}

} // extern "C"
