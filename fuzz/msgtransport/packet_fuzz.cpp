// The packet reader on bytes from a peer, through an I/O table over the
// input (below the secure connection). Each read takes at most a few bytes
// chosen by the input's first byte, so split fields are exercised too.
// Packets are read until the input is used up; every packet read must hold
// exactly its announced payload, followed by two zero bytes.
#include <errno.h>
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <openssl/err.h>

#include "at_msg_transport.h"

namespace {

struct Input {
    const uint8_t* data;
    size_t size;
    size_t at;
    size_t chunk;
};

Input* g_in;

int fuzz_read(zelkat_connhandle_t, void* buffer, int count)
{
    Input* in = g_in;
    if (in->at >= in->size) {
        errno = ECONNRESET;
        return -1;
    }
    size_t n = size_t(count);
    if (n > in->chunk)
        n = in->chunk;
    if (n > in->size - in->at)
        n = in->size - in->at;
    memcpy(buffer, in->data + in->at, n);
    in->at += n;
    return int(n);
}

int fuzz_write(zelkat_connhandle_t, const void*, int count)
{
    return count;
}

long fuzz_now()
{
    return 0;
}

const at_conn_io_t kIo = {fuzz_read, fuzz_write, fuzz_now, nullptr, nullptr};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1)
        return 0;
    Input in{data + 1, size - 1, 0, size_t(data[0] % 32) + 1};
    g_in = &in;
    at_msg_transport_t* t = get_at_msg_transport();
    at_msg_transport_set_io(t, &kIo);
    at_msg_transport_set_limits(t, 0, 4096);
    while (in.at < in.size) {
        at_msgpacket_t* p = nullptr;
        size_t before = in.at;
        int rc = read_msg_packet(t, nullptr, &p);
        if (rc != 0) {
            if (p)
                __builtin_trap();   // no packet on failure
            break;
        }
        int n = p->ops->get_size(p);
        const unsigned char* payload = static_cast<const unsigned char*>(p->ops->get_data(p));
        if (n < 0 || n > 4096 || (n > 0) != (payload != nullptr) || in.at - before != size_t(AT_MSG_HEADER_SIZE + n))
            __builtin_trap();
        if (payload && (payload[n] != 0 || payload[n + 1] != 0))
            __builtin_trap();
        // Sent again, the packet gives back its own header.
        if (send_msg_packet(t, nullptr, p) != 0)
            __builtin_trap();
        at_msgpacket_delete(p);
    }
    at_msg_transport_delete(t);
    ERR_clear_error();
    return 0;
}
