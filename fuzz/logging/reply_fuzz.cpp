/*
 * Checks two directions of message handling. The raw bytes are read as a run of network frames
 * until one is refused or the input ends, and the same bytes, as text, become arguments of an
 * error message whose JSON reply must parse completely.
 */
#include "JSONDataExtractor.h"
#include "JSONParser.h"
#include "TAQErrorMsg.h"
#include "VList.h"
#include "ZEBMsgStruct.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

void readFrames(const uint8_t* data, size_t size)
{
    const char* p = reinterpret_cast<const char*>(data);
    int32_t left = static_cast<int32_t>(size > 65536 ? 65536 : size);
    while (left > 0) {
        ZEBMsgStruct* m = nullptr;
        int32_t off = 0;
        if (NetZEBMessageFromNetworkBuffer(&m, p, left, &off) != 0)
            break;
        // The offset counts the 4-byte prefix as well as the message, so a message size of 10 must
        // give 14. At least 4 bytes are consumed each time, which guarantees that the loop ends.
        if (m == nullptr || off < 4 || off > left || m->getnwmessagesize() + 4 != off)
            abort();
        delete m;
        p += off;
        left -= off;
    }
}

void replyParses(const uint8_t* data, size_t size)
{
    // Two texts without NUL bytes: the message argument and a second one.
    std::string all(reinterpret_cast<const char*>(data), size);
    // The texts are passed as C strings for %s, where a NUL would cut them short.
    for (char& c : all)
        if (c == '\0')
            c = ' ';
    size_t cut = all.size() / 2;
    std::string a = all.substr(0, cut), b = all.substr(cut);
    TAQErrorMsg msg;
    msg.format_err_msg_with_errno(2, 25, 1, "Cannot use %s: %s", a.c_str(), b.c_str());
    char* reply = msg.to_response_JSON(true);
    JSONParser parser(reply);  // takes the text
    JSONDataExtractor extractor;
    parser.set_event_handler(&extractor);
    ParseError pe;
    // Quotes, backslashes and control characters from the input end up inside the reply, so this
    // fails if they are not escaped properly.
    if (!parser.parse(pe) || !parser.input_complete())
        abort();
    VList* list = extractor.extract_data();
    // The extractor returns the reply's single top-level object wrapped in a list, hence a count
    // of one.
    if (list == nullptr || list->count() != 1)
        abort();
    delete list;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    readFrames(data, size);
    replyParses(data, size);
    return 0;
}
