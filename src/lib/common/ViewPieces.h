// A view of the whole configuration can take longer to write than one pass
// of the daemon's loop may last. It is written in pieces instead: request
// intake asks for the next piece once the connection has taken the one
// before, and serves the other requests in between. The pieces together are
// the text the view makes in one go.
#pragma once
#include <cstddef>

class JSONWriter;
class ZEBOperation;

class ViewPieces {
public:
    virtual ~ViewPieces() {}
    // Writes the next piece; false once the view is complete.
    virtual bool write_next(JSONWriter& out) = 0;

    // The next piece as a new[] text; more tells whether others follow.
    // None when the view could not be made.
    char* next_piece(bool& more);
    // The whole view as one new[] text, or none.
    char* whole();

    // What a piece holds at most, about: it ends after this many bytes or
    // after this many listed objects, whichever comes first.
    static const size_t PIECE_BYTES = 64 * 1024;
    static const size_t PIECE_OBJECTS = 1024;
};

// The answer of a view to op: its first piece, the rest left with op when
// request intake takes pieces, else the whole text. Takes the view over.
char* answer_in_pieces(ZEBOperation* op, ViewPieces* view);
