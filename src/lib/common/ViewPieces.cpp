#include "ViewPieces.h"

#include "JSONGenerator.h"
#include "TAQStrBuffer.h"
#include "ZEBOperation.h"

namespace {

// The buffer starts without room: the writer stages what it writes, and its
// first flush sizes the room. A one-service answer of a few hundred bytes
// then takes a block of about its size, not a large one that the allocator
// marks whole when it hands it out and again when it takes it back.
const size_t FIRST_BYTES = 0;

// The text of a buffer written without failure; an empty one when nothing was
// written.
char* text_of(TAQStrBuffer& buffer)
{
    if (buffer.str() != nullptr)
        return buffer.detach();
    char* empty = new char[1];
    empty[0] = '\0';
    return empty;
}

}  // namespace

char* ViewPieces::next_piece(bool& more)
{
    TAQStrBuffer buffer(FIRST_BYTES, TAQStrBuffer::NO_LIMIT);
    bool failed;
    {
        JSONWriter out(buffer);
        more = write_next(out);
        out.flush();
        failed = out.failed();
    }
    if (failed) {
        more = false;
        return nullptr;
    }
    return text_of(buffer);
}

char* ViewPieces::whole()
{
    TAQStrBuffer buffer(FIRST_BYTES, TAQStrBuffer::NO_LIMIT);
    bool failed;
    {
        JSONWriter out(buffer);
        while (write_next(out) && !out.failed()) {
        }
        out.flush();
        failed = out.failed();
    }
    return failed ? nullptr : text_of(buffer);
}

char* answer_in_pieces(ZEBOperation* op, ViewPieces* view)
{
    if (op == nullptr || !op->takes_reply_pieces()) {
        char* text = view->whole();
        delete view;
        return text;
    }
    bool more = false;
    char* first = view->next_piece(more);
    if (first != nullptr && more)
        op->leave_reply_pieces(view);
    else
        delete view;
    return first;
}
