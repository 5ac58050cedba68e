// Builds the value model from the parser's events: objects become NVLists
// (names compared without regard to case, the first of a repeated name
// kept), arrays VLists, strings texts exactly as written, integers s32
// (saturated), true/false s8, null an empty text; numbers with a fraction
// or an exponent are left out.
#pragma once

#include "JSONParser.h"
#include "zeb_types.h"

class NVList;
class VList;
class MemberIndex;

// A member name as a NUL-terminated text for the look-up and the copy; short
// names need no allocation.
class NameBuffer {
public:
    NameBuffer() = default;
    ~NameBuffer() { delete[] big; }
    NameBuffer(const NameBuffer&) = delete;
    NameBuffer& operator=(const NameBuffer&) = delete;
    const char* text(const char* chars, size_t len);

private:
    char small[128];
    char* big = nullptr;
    size_t big_size = 0;
};

struct obj_entry_t {
    NVList* object = nullptr;
    // Member name waiting for its value: its characters in the text being
    // parsed (between the quotes); the object copies the name when it takes
    // the value.
    const char* attr_name = nullptr;
    size_t attr_len = 0;
    bool name_taken = false;
    // Names of a large object, so that the check for a repeated name does not
    // walk the whole list for every member.
    MemberIndex* index = nullptr;
    // Two bits per member name (case folded): a name whose bits are not all
    // set is certainly new, and the list need not be searched for it.
    u64 name_bits = 0;
};

class JSONDataExtractor : public ParseEventHandler {
public:
    JSONDataExtractor();
    ~JSONDataExtractor() override;
    JSONDataExtractor(const JSONDataExtractor&) = delete;
    JSONDataExtractor& operator=(const JSONDataExtractor&) = delete;

    // The result, handed to the caller; none when no top-level object was
    // completed and no top-level array opened, or when the extraction failed
    // (a top-level array may hold objects only).
    VList* extract_data();
    void reset();

    void object_start(const char* input, const token_string_t& token) override;
    void object_end(const char* input, const token_string_t& token, bool top_level) override;
    void attribute_separator(const char* input, const token_string_t& token) override;
    void array_start(const char* input, const token_string_t& token) override;
    void array_end(const char* input, const token_string_t& token) override;
    void array_elem_separator(const char* input, const token_string_t& token) override;
    void new_attribute(const char* input, const token_string_t& token) override;
    void new_value(const char* input, const token_string_t& token) override;

    // Decimal text of an integer token as s32, saturated at the s32 bounds.
    static s32 saturated_s32(const char* first, const char* last);

private:
    // One open container. The parser allows at most 20 open contexts, so a
    // fixed stack suffices; a deeper sequence of events marks a failure.
    struct open_container {
        VList* array = nullptr;  // set for an array
        obj_entry_t entry;       // used for an object
    };
    static const int MAX_OPEN = 20;

    bool in_top_level_array() const;
    void refresh_current();
    static void drop_pending_name(obj_entry_t& entry);
    static void finish_entry(obj_entry_t& entry);
    void release_open_containers();

    NameBuffer name_buf;
    VList* obj_list = nullptr;
    obj_entry_t* current_objentry = nullptr;
    VList* current_array = nullptr;
    open_container obj_stack[MAX_OPEN];
    int depth = 0;
    bool ref = false;
    bool failed = false;
};
