// A JSON text with its length, as one request or reply body travels between
// the programs; plus the length framing for byte streams.
#pragma once

#include <cstdint>

#include "Memory.h"

enum {
    ZEB_MSG_SOK = 0,
    ZEB_MSG_EFAIL = 1,
    ZEB_MSG_EEXISTS = 2,
    ZEB_MSG_EBADID = 3,
    ZEB_MSG_EINVAL = 4,
    ZEB_MSG_EBADOP = 5,
    ZEB_MSG_ENOMEM = 6,
    ZEB_MSG_EMSG = 7,
    ZEB_MSG_EBUFLEN = 8
};

class ZEBMsgStruct {
public:
    ZEB_MEM_CLASS_OPERATORS(MEM_ZEBMSGSTRUCT)

    // Wraps text (not null); owned (released with delete[]) unless by_ref.
    ZEBMsgStruct(char* text, bool by_ref);
    ~ZEBMsgStruct();
    ZEBMsgStruct(const ZEBMsgStruct&) = delete;
    ZEBMsgStruct& operator=(const ZEBMsgStruct&) = delete;

    char* getnwmessage() const { return _nwmessage; }
    int32_t getnwmessagesize() const { return _nwmessage_length; }

    // Wraps an owned text whose frame length was length; ZEB_MSG_EBUFLEN (and
    // the text released, msg nullptr) when the text is not length - 4 long.
    static int32_t from_nwbuffer(ZEBMsgStruct*& msg, char* text, int32_t length);

private:
    char* _nwmessage;
    int32_t _nwmessage_length;
    bool _nwmessage_ref;
};

// Reads one frame (u32 big-endian total length including itself, then the
// text) from buffer; on success *msg is the new object and *offset the bytes
// consumed. Results: 0, -8 (fewer than 4 bytes), -24 (bad length or a NUL in
// the text).
int32_t NetZEBMessageFromNetworkBuffer(ZEBMsgStruct** msg, const char* buffer, int32_t buflen, int32_t* offset);
