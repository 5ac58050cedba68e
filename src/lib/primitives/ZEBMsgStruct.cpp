/*
 * Wraps a text with its length and cuts one such text out of a byte stream. The frame reader
 * checks the length prefix, copies the text and passes the copy to from_nwbuffer, which accepts it
 * only if its measured length fits the frame.
 */
#include "ZEBMsgStruct.h"

#include "ByteOrder.h"
#include "LogSys.h"

#include <cstring>

namespace {
constexpr int32_t kNetSuccess = 0;
constexpr int32_t kNetErrInvalid = -8;
constexpr int32_t kNetErrBuflen = -24;
}  // namespace

ZEBMsgStruct::ZEBMsgStruct(char* text, bool by_ref) : _nwmessage(text), _nwmessage_length(0), _nwmessage_ref(by_ref)
{
    if (text == nullptr)
        zeblog::assertFailed("text != NULL", __FILE__, __LINE__);
    _nwmessage_length = static_cast<int32_t>(std::strlen(text));
}

ZEBMsgStruct::~ZEBMsgStruct()
{
    if (!_nwmessage_ref)
        delete[] _nwmessage;
}

int32_t ZEBMsgStruct::from_nwbuffer(ZEBMsgStruct*& msg, char* text, int32_t length)
{
    msg = new ZEBMsgStruct(text, false);
    if (static_cast<int64_t>(msg->getnwmessagesize()) + 4 == length)
        return ZEB_MSG_SOK;
    delete msg;
    msg = nullptr;
    return ZEB_MSG_EBUFLEN;
}

int32_t NetZEBMessageFromNetworkBuffer(ZEBMsgStruct** msg, const char* buffer, int32_t buflen, int32_t* offset)
{
    *msg = nullptr;
    if (buffer == nullptr || buflen < 4) {
        *offset = 0;
        return kNetErrInvalid;
    }
    uint32_t frameLen = getBE32(buffer);
    if (frameLen < 4 || frameLen > static_cast<uint32_t>(buflen)) {
        *offset = 0;
        return kNetErrBuflen;
    }
    int32_t len = static_cast<int32_t>(frameLen);
    char* copy = new char[static_cast<size_t>(len) + 1];
    int32_t n = 0;
    // The prefix counts itself: "{}" arrives with length 6 and 2 characters are copied. A NUL ends
    // the copy early, which makes the length check in from_nwbuffer fail.
    while (n < len - 4 && buffer[4 + n] != '\0') {
        copy[n] = buffer[4 + n];
        ++n;
    }
    copy[n] = '\0';
    ZEBMsgStruct* m = nullptr;
    // from_nwbuffer takes the copy over on failure too, so it must not be released here.
    if (ZEBMsgStruct::from_nwbuffer(m, copy, len) != ZEB_MSG_SOK)
        return kNetErrBuflen;
    *msg = m;
    *offset = len;
    return kNetSuccess;
}
