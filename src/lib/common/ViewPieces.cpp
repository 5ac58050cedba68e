#include "ViewPieces.h"

#include "JSONGenerator.h"
#include "TAQStrBuffer.h"
#include "ZEBOperation.h"

namespace {

// Most views are small: a piece's whole room taken at once would be a large
// block, fresh pages to fault in, for every one-service answer.
const size_t FIRST_BYTES = 4096;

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
    return buffer.detach();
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
    return failed ? nullptr : buffer.detach();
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
