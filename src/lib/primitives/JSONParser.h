// Checks the token sequence of a JSON text against the allowed successions
// and a stack of at most 20 open contexts, and reports the structure as
// events to a ParseEventHandler.
#pragma once

#include "JSONTokenScanner.h"

#include <cstddef>

class ParseEventHandler {
public:
    virtual ~ParseEventHandler() = default;
    virtual void object_start(const char* input, const token_string_t& token) = 0;
    virtual void object_end(const char* input, const token_string_t& token, bool top_level) = 0;
    virtual void attribute_separator(const char* input, const token_string_t& token) = 0;
    virtual void array_start(const char* input, const token_string_t& token) = 0;
    virtual void array_end(const char* input, const token_string_t& token) = 0;
    virtual void array_elem_separator(const char* input, const token_string_t& token) = 0;
    virtual void new_attribute(const char* input, const token_string_t& token) = 0;
    virtual void new_value(const char* input, const token_string_t& token) = 0;
};

struct ParserContext {
    parser_context_type_t type = pc_unspecified;
    size_t start = 0;
    size_t end = 0;
    ParserContext* prev = nullptr;
    ParserContext* next = nullptr;
    const token_string_t* token = nullptr;

    static ParserContext create(const token_string_t* token);
    static bool is_nestable_context(parser_context_type_t parent, parser_context_type_t child);
    static const char* parser_context_to_string(parser_context_type_t type);
};

class ParserContextStack {
public:
    static const size_t MAX_CONTEXTS = 20;

    ParserContextStack(const char* input, ParseEventHandler* handler);

    bool push(ParserContext& pctx, ParserContext* ret_ctx = nullptr);
    void pop();
    ParserContext* top();
    size_t depth() const { return size; }
    // True once a top-level object or array has been closed.
    bool top_level_closed() const { return closed_top_level; }

private:
    friend class JSONParser;
    // push() in a form the parser's loop inlines, once per token kind.
    inline bool push_context(ParserContext& pctx);
    bool innermost_container_is(parser_context_type_t type) const;
    void fire(void (ParseEventHandler::*event)(const char*, const token_string_t&), const ParserContext& pctx);
    void on_separator(const ParserContext& pctx);
    void on_object_end(ParserContext& pctx);
    void on_array_end(ParserContext& pctx);
    // Field by field: the context was just built in small stores, and a
    // copy in wide loads would wait for them to retire.
    // The context keeps its token's address, which is looked at only while
    // that token is taken (the token itself is a local of the parser's loop).
#if defined(__GNUC__) && !defined(__clang__) && __GNUC__ >= 12
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdangling-pointer"
#endif
    __attribute__((always_inline)) void push_raw(const ParserContext& pctx)
    {
        ParserContext& slot = ctxt_stack[size++];
        slot.type = pctx.type;
        slot.start = pctx.start;
        slot.end = pctx.end;
        slot.prev = pctx.prev;
        slot.next = pctx.next;
        slot.token = pctx.token;
    }
#if defined(__GNUC__) && !defined(__clang__) && __GNUC__ >= 12
#pragma GCC diagnostic pop
#endif

    ParserContext ctxt_stack[MAX_CONTEXTS];
    size_t size = 0;
    size_t max_size = MAX_CONTEXTS;
    ParseEventHandler* parse_event_handler;
    const char* input;
    bool closed_top_level = false;
};

bool transition_exists(token_state_t prev, token_state_t cur);

// New text (new[]) with the characters from start to end inclusive; none
// when either is null, the empty text when end is one before start.
char* copy_range(const char* start, const char* end);
// New text (new[]) of value without its first and last character.
char* strip_quotes_and_copy(const char* value, size_t length);

class JSONParser {
public:
    // Takes ownership of a NUL-terminated heap text made with new[].
    explicit JSONParser(char* text);
    ~JSONParser();
    JSONParser(const JSONParser&) = delete;
    JSONParser& operator=(const JSONParser&) = delete;

    ParseEventHandler* set_event_handler(ParseEventHandler* evt_handler);
    void reset();
    // True when the text was consumed without error; pe holds the first error.
    // The end of the text ends the parse, also inside an unfinished document.
    bool parse(ParseError& pe);
    // True after a successful parse whose text held one whole top-level object
    // or array and ended outside any token: readers that act on a document
    // use this to refuse a text that was cut off.
    bool input_complete() const { return complete; }

private:
    struct QuickRun;
    // Takes plain tokens until one needs the full scan (-1) or fails (0).
    int run_quick(ParserContextStack& stack, ParseError& pe, token_string_t& prev);
    static bool push_token(ParserContextStack& stack, const token_string_t& tok, token_state_t type);
    bool take_token(ParserContextStack& stack, ParseError& pe, token_string_t& prev, const token_string_t& tok,
                    token_state_t type);

    JSONTokenScanner* scanner;
    ParseEventHandler* parse_event_handler = nullptr;
    bool complete = false;
};
