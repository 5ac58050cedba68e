// One command exchange over a socket pair with a scripted peer: the bytes
// of the request, and the status each request gives for each reply.
#include <gtest/gtest.h>

#include <errno.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>

#include <openssl/err.h>

#include "at_memory.h"
#include "at_msg_transport.h"
#include "at_protocol_exchange.h"

namespace {

// The handle is the descriptor number itself cast to a pointer. Descriptor 0 would become a null
// handle, which at_protocol_send_cmd refuses.
int fdOf(zelkat_connhandle_t c)
{
    return int(reinterpret_cast<intptr_t>(c));
}
int sockRead(zelkat_connhandle_t c, void* b, int n)
{
    return int(recv(fdOf(c), b, size_t(n), 0));
}
// MSG_NOSIGNAL turns a write to a closed peer into an error return; otherwise SIGPIPE would end
// the whole test program.
int sockWrite(zelkat_connhandle_t c, const void* b, int n)
{
    return int(send(fdOf(c), b, size_t(n), MSG_NOSIGNAL));
}
// The clock stands still, so the time it reports never advances during an exchange.
long sockNow()
{
    return 0;
}
const at_conn_io_t kIo = {sockRead, sockWrite, sockNow, nullptr, nullptr};

// The string is built with an explicit size because a header can contain zero bytes, at which a
// plain C string would end.
std::string header(int type, int size)
{
    unsigned char h[AT_MSG_HEADER_SIZE];
    at_msg_encode_header(type, size, 0, h);
    return std::string(reinterpret_cast<char*>(h), sizeof h);
}

// A stream socket may deliver the request in pieces, so this reads until n bytes are in. On close
// or error it returns the shorter part, which then fails the comparison with the expected request.
std::string readN(int fd, size_t n)
{
    std::string got(n, '\0');
    size_t done = 0;
    while (done < n) {
        ssize_t r = recv(fd, &got[done], n - done, 0);
        if (r <= 0)
            break;
        done += size_t(r);
    }
    got.resize(done);
    return got;
}

struct Exchange {
    int rc;
    std::string reply;
    std::string sent;
};

// The peer reads the request and answers with reply bytes (none: it closes).
Exchange run(int request, const std::string& text, const std::string* answer)
{
    int sv[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    std::string sent;
    // The peer needs its own thread because at_protocol_send_cmd does not return until it has a
    // reply or the connection ends. The captured locals stay valid because the thread is joined
    // before run returns.
    std::thread peer([&] {
        sent = readN(sv[1], AT_MSG_HEADER_SIZE + text.size());
        if (answer)
            send(sv[1], answer->data(), answer->size(), 0);
        // Closing after the answer makes a cut or absent reply appear as end of stream, so the
        // reading side does not wait forever.
        close(sv[1]);
    });
    at_msg_transport_t* t = get_at_msg_transport();
    at_msg_transport_set_io(t, &kIo);
    at_protocol_cmd_t cmd{nullptr, const_cast<char*>(text.c_str())};
    at_string_t reply{nullptr, 0};
    // A known text put in beforehand shows whether a failing exchange wrote to the reply.
    at_strinit(&reply, "untouched");
    int rc = at_protocol_send_cmd(t, reinterpret_cast<zelkat_connhandle_t>(intptr_t(sv[0])), request, &cmd, &reply);
    // The join comes before sent is read, as the peer thread writes that string.
    peer.join();
    close(sv[0]);
    at_msg_transport_delete(t);
    Exchange e{rc, at_str(&reply) ? at_str(&reply) : "", sent};
    at_strfini(&reply);
    ERR_clear_error();
    return e;
}

TEST(Exchange, TheRequestGoesOutAsOnePacket)
{
    std::string text = "<command=\"ValidatePrpl\" username=\"alice\" domain=\"dom\">";
    std::string answer = header(18, 5) + "pairs";
    Exchange e = run(17, text, &answer);
    EXPECT_EQ(e.rc, 0);
    EXPECT_EQ(e.reply, "pairs");
    EXPECT_EQ(e.sent, header(17, int(text.size())) + text);
}

TEST(Exchange, RepliesByRequest)
{
    struct Case {
        int request;
        int replyType;
        std::string payload;
        int rc;
        std::string reply;
    };
    // Requests 17 and 19 each want their own reply type. Request 30 takes its status from the
    // number at the start of the payload, whatever the reply type in these rows, and still hands
    // back the whole text: " 12x" gives 12. Requests 40 to 43 return the payload without reading
    // it as a status.
    const Case cases[] = {
        {17, 18, "<x=\"1\">", 0, "<x=\"1\">"},
        {17, 9, "", 0x603b, "untouched"},
        {19, 20, "g", 0, "g"},
        {19, 18, "g", 0x603b, "untouched"},
        {21, 21, "snap-0001", 0, "snap-0001"},
        {21, 9, "", 0x6064, "untouched"},
        {21, 8, "x", 0x603a, "untouched"},
        {30, 32, "0", 0, "0"},
        {30, 32, "7", 7, "7"},
        {30, 1, " 12x", 12, " 12x"},
        {30, 9, "abc", 0, "abc"},
        {30, 32, "", 0, ""},
        {40, 32, "<command=\"PullBrokerAttrs\">", 0, "<command=\"PullBrokerAttrs\">"},
        {40, 8, "", 0x6064, "untouched"},
        {41, 32, "", 0, ""},
        {42, 9, "", 0x6064, "untouched"},
        {43, 32, "d", 0, "d"},
        {43, 33, "d", 0x6064, "untouched"},
        {25, 25, "123", 0x6002, "untouched"},   // not a command request
    };
    for (const Case& c : cases) {
        std::string answer = header(c.replyType, int(c.payload.size())) + c.payload;
        Exchange e = run(c.request, "<command=\"x\">", &answer);
        EXPECT_EQ(e.rc, c.rc) << c.request << "/" << c.replyType;
        EXPECT_EQ(e.reply, c.reply) << c.request << "/" << c.replyType;
    }
}

TEST(Exchange, NoReplyIsAnInvalidResponse)
{
    for (int request : {17, 21, 30, 40}) {
        Exchange e = run(request, "<command=\"x\">", nullptr);
        EXPECT_EQ(e.rc, 0x6064) << request;
        EXPECT_EQ(e.reply, "untouched");
    }
    // The length is given because the bytes start with zeros; without it the string would be empty
    // and the case would only repeat the one above.
    std::string broken("\x00\x00\x00\x01\xba\xad", 6);   // a cut header
    EXPECT_EQ(run(17, "<c>", &broken).rc, 0x6064);
}

// The first call passes a handle that is not null, so the missing transport alone causes the
// refusal; the second call reverses this.
TEST(Exchange, MissingTransportOrSession)
{
    at_protocol_cmd_t cmd{nullptr, const_cast<char*>("<c>")};
    at_string_t reply{nullptr, 0};
    EXPECT_EQ(at_protocol_send_cmd(nullptr, reinterpret_cast<zelkat_connhandle_t>(1), 17, &cmd, &reply), 0x6002);
    at_msg_transport_t* t = get_at_msg_transport();
    EXPECT_EQ(at_protocol_send_cmd(t, nullptr, 17, &cmd, &reply), 0x6002);
    at_msg_transport_delete(t);
    ERR_clear_error();
}

} // namespace
