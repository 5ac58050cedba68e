/*
 * Runs a JSON text through two lanes that share one scanner, one context stack and the previous
 * token. The quick lane keeps that state in locals and handles the usual tokens; parse drops to
 * the full scan and take_token when a token needs more. In both lanes a token must be allowed
 * after its predecessor and under the context on top before the stack changes and an event fires.
 * The lanes hand over between tokens, so they have to leave the stack in the same shape. The
 * scanner is not rewound by a parse, so a second pass over the text needs reset first.
 */
#include "JSONParser.h"

#include <cstring>

namespace {

// Token kinds 0..9 as bits; an integer token counts as numeric.
constexpr unsigned bit(int kind)
{
    return 1u << kind;
}

// For each successor kind, the precedent kinds it may follow.
const unsigned may_follow[10] = {
    /* start   */ 0,
    /* string  */ bit(ts_object_start) | bit(ts_array_start) | bit(ts_assignment) | bit(ts_separator),
    /* numeric */ bit(ts_array_start) | bit(ts_assignment) | bit(ts_separator),
    /* '{'     */ bit(ts_start) | bit(ts_array_start) | bit(ts_assignment) | bit(ts_separator),
    /* '}'     */ bit(ts_string) | bit(ts_numeric) | bit(ts_object_start) | bit(ts_object_end) | bit(ts_array_end)
                      | bit(ts_keyword),
    /* '['     */ bit(ts_start) | bit(ts_array_start) | bit(ts_assignment) | bit(ts_separator),
    /* ']'     */ bit(ts_string) | bit(ts_numeric) | bit(ts_object_end) | bit(ts_array_start) | bit(ts_array_end)
                      | bit(ts_keyword),
    /* ':'     */ bit(ts_string),
    /* ','     */ bit(ts_string) | bit(ts_numeric) | bit(ts_object_end) | bit(ts_array_end) | bit(ts_keyword),
    /* keyword */ bit(ts_array_start) | bit(ts_assignment) | bit(ts_separator),
};

// For each child context, the parent contexts it may stand under.
const unsigned allowed_parents[8] = {
    /* object     */ bit(pc_array) | bit(pc_attribute) | bit(pc_separator) | bit(pc_assignment),
    /* array      */ bit(pc_array) | bit(pc_attribute) | bit(pc_separator) | bit(pc_assignment),
    /* attribute  */ bit(pc_object) | bit(pc_separator),
    /* value      */ bit(pc_array) | bit(pc_attribute) | bit(pc_separator) | bit(pc_assignment),
    /* separator  */ bit(pc_value) | bit(pc_object_end) | bit(pc_array_end),
    /* assignment */ bit(pc_attribute),
    /* object_end */ bit(pc_object) | bit(pc_value) | bit(pc_object_end) | bit(pc_array_end),
    /* array_end  */ bit(pc_array) | bit(pc_value) | bit(pc_object_end) | bit(pc_array_end),
};

// ts_integer lies above ts_max, outside the rows of may_follow, so it has to be folded into
// ts_numeric before a table lookup.
int table_kind(token_state_t t)
{
    return t == ts_integer ? ts_numeric : t;
}

// An end context stays on the stack directly above the container it closes, until a separator or
// an outer end token drops the pair. Code that looks at the top therefore has to tell ends from
// open containers.
bool is_end(parser_context_type_t t)
{
    return t == pc_object_end || t == pc_array_end;
}

} // namespace

namespace {

inline bool follows(token_state_t prev, token_state_t cur)
{
    int p = table_kind(prev);
    int c = table_kind(cur);
    // Kinds such as ts_none and ts_incomplete are negative; without this test they would index
    // before the table and shift by a negative count.
    if (p < 0 || p >= ts_max || c < 0 || c >= ts_max)
        return false;
    // For a colon after a string, the ':' row holds bit(ts_string), so the result is true; after a
    // number the same row gives 0 and the pair is refused.
    return (may_follow[c] & bit(p)) != 0;
}

} // namespace

bool transition_exists(token_state_t prev, token_state_t cur)
{
    return follows(prev, cur);
}

// The caller owns the result and releases it with delete[].
char* copy_range(const char* start, const char* end)
{
    // An end more than one before start would make the length wrap to a huge size_t. An end
    // exactly one before start passes and gives length 0.
    if (start == nullptr || end == nullptr || end + 1 < start)
        return nullptr;
    // The end is inclusive: for "abc" with end at 'c' the length is 3 and the buffer takes 4 bytes
    // with its NUL.
    size_t len = static_cast<size_t>(end + 1 - start);
    char* text = new char[len + 1];
    std::memcpy(text, start, len);
    text[len] = '\0';
    return text;
}

// Works from strlen, not from the length argument, and drops the outer characters without looking
// whether they are quotes. A four-character "ab" with its quotes becomes the two characters ab.
char* strip_quotes_and_copy(const char* value, size_t /*length*/)
{
    if (value == nullptr)
        return nullptr;
    size_t len = std::strlen(value);
    // With fewer than two characters there is nothing between quotes. An end one before the start
    // makes copy_range return an allocated empty text, not null.
    if (len < 2)
        return copy_range(value, value - 1);
    return copy_range(value + 1, value + len - 2);
}

// The token must not be null, and the context keeps its address without copying it. A string is
// made pc_attribute here whatever its place; push_context turns it into a value where the parent
// calls for that.
ParserContext ParserContext::create(const token_string_t* token)
{
    // Context made by each token kind, indexed by kind + 2 (ts_incomplete is -2).
    static const parser_context_type_t by_kind[] = {
        pc_unspecified, pc_unspecified, pc_unspecified, // incomplete, none, start
        pc_attribute,                                   // string
        pc_value,                                       // numeric
        pc_object, pc_object_end, pc_array, pc_array_end, pc_assignment, pc_separator,
        pc_value,                                       // keyword
        pc_unspecified,                                 // max
        pc_value,                                       // integer
    };
    ParserContext ctx;
    ctx.token = token;
    ctx.start = token->start;
    // The shift by 2 makes the negative kinds valid indexes: ts_incomplete lands on 0 and ts_start
    // on 2. A kind past the array leaves the context pc_unspecified, which push_context refuses.
    int index = token->type + 2;
    if (index >= 0 && index < static_cast<int>(sizeof by_kind / sizeof by_kind[0]))
        ctx.type = by_kind[index];
    return ctx;
}

// Answers from the immediate parent alone. Whether an end token matches the container it closes
// needs a look further down the stack, which innermost_container_is does.
bool ParserContext::is_nestable_context(parser_context_type_t parent, parser_context_type_t child)
{
    if (parent < 0 || parent >= pc_max || child < 0 || child >= pc_max)
        return false;
    return (allowed_parents[child] & bit(parent)) != 0;
}

// Contexts without a wording, such as the end contexts, give null, so a caller that prints the
// result has to test it.
const char* ParserContext::parser_context_to_string(parser_context_type_t type)
{
    switch (type) {
    case pc_object: return "object";
    case pc_array: return "array";
    case pc_attribute: return "attribute definition";
    case pc_value: return "attribute value";
    default: return nullptr;
    }
}

ParserContextStack::ParserContextStack(const char* in, ParseEventHandler* handler)
    : parse_event_handler(handler), input(in)
{
}

// Lowers the count and leaves the slot's content in place. An empty stack is left as it is.
void ParserContextStack::pop()
{
    if (size > 0)
        --size;
}

// The pointer goes into the fixed array, so a later push at the same depth overwrites what it
// shows. Callers here copy the type before they pop.
ParserContext* ParserContextStack::top()
{
    return size > 0 ? &ctxt_stack[size - 1] : nullptr;
}

// The nearest object or array that is not followed by its own end context.
bool ParserContextStack::innermost_container_is(parser_context_type_t type) const
{
    size_t i = size;
    while (i > 0) {
        parser_context_type_t t = ctxt_stack[i - 1].type;
        if (is_end(t)) {
            // Skips the end together with its container. After [{} the stack is array, object,
            // object_end; i goes from 3 to 1 and the answer is the array, so a further } is
            // refused.
            i = i >= 2 ? i - 2 : 0;
            continue;
        }
        if (t == pc_object || t == pc_array)
            return t == type;
        // Attributes and values lie between the top and their container and are stepped over one
        // at a time.
        --i;
    }
    return false;
}

// The token is passed by reference and can be a local of the parsing loop, so a handler that wants
// it after the event has to copy it.
void ParserContextStack::fire(void (ParseEventHandler::*event)(const char*, const token_string_t&),
                              const ParserContext& pctx)
{
    if (parse_event_handler != nullptr && pctx.token != nullptr)
        (parse_event_handler->*event)(input, *pctx.token);
}

// Runs after the nesting test, which lets a separator stand over a value or an end context, so
// top() is not null here. The separator itself is not pushed; it clears away the finished element
// or member.
__attribute__((always_inline)) inline void ParserContextStack::on_separator(const ParserContext& pctx)
{
    parser_context_type_t t = top()->type;
    if (t == pc_value) {
        pop();
        ParserContext* under = top();
        if (under == nullptr)
            return;
        if (under->type == pc_array) {
            fire(&ParseEventHandler::array_elem_separator, pctx);
        } else if (under->type == pc_attribute) {
            // In an object the name goes with its value: after {"a":1 the stack is object,
            // attribute, value, and the comma leaves just the object, ready for the next name.
            pop();
            fire(&ParseEventHandler::attribute_separator, pctx);
        }
        return;
    }
    // An end context: drop it with its container.
    pop();
    // For {"a":[1], the stack is object, attribute, array, array_end. These two pops uncover the
    // attribute, which is then popped as well.
    pop();
    ParserContext* under = top();
    if (under == nullptr)
        return;
    if (under->type == pc_attribute) {
        pop();
        fire(&ParseEventHandler::attribute_separator, pctx);
    } else if (under->type == pc_array) {
        fire(&ParseEventHandler::array_elem_separator, pctx);
    }
}

// Brings the stack back down to the object being closed, then puts the end context above it. The
// caller has already made sure that the innermost open container is an object.
void ParserContextStack::on_object_end(ParserContext& pctx)
{
    parser_context_type_t t = top()->type;
    if (t == pc_value) {
        // A last member with a plain value leaves two contexts over the object, the value and its
        // attribute.
        pop();
        pop();
    } else if (is_end(t)) {
        // A last member whose value is a container leaves three: the end context, its container
        // and the attribute. An empty object has itself on top and needs no pop.
        pop();
        pop();
        pop();
    }
    push_raw(pctx);
    // With just the object and its end left, nothing encloses it. Popping both empties the stack,
    // which parse needs to see for a complete document.
    bool top_level = size == 2;
    if (top_level) {
        pop();
        pop();
        closed_top_level = true;
    }
    // Like every other event, none for a context that names no token.
    if (parse_event_handler != nullptr && pctx.token != nullptr)
        parse_event_handler->object_end(input, *pctx.token, top_level);
}

// Elements lie directly on their array with no attribute between, so each case pops one context
// fewer than on_object_end.
void ParserContextStack::on_array_end(ParserContext& pctx)
{
    parser_context_type_t t = top()->type;
    if (t == pc_value) {
        pop();
    } else if (is_end(t)) {
        pop();
        pop();
    }
    fire(&ParseEventHandler::array_end, pctx);
    push_raw(pctx);
    if (size == 2) {
        pop();
        pop();
        closed_top_level = true;
    }
}

// Makes the nesting decision for one token and applies it. On false neither the stack has changed
// nor an event been fired, so the caller can still report the enclosing context from the top.
__attribute__((always_inline)) inline bool ParserContextStack::push_context(ParserContext& pctx)
{
    // Tested before the kind is looked at, so with 20 contexts open even a closing token or a
    // separator is refused. push_raw relies on this, as it writes its slot without a bound check.
    if (size >= max_size)
        return false;
    ParserContext* parent = top();
    // In {"a":"b"} the first string finds the object on top and stays an attribute, while the
    // second finds that attribute and becomes its value. The change is made in the caller's
    // context.
    if (pctx.type == pc_attribute && parent != nullptr && (parent->type == pc_attribute || parent->type == pc_array))
        pctx.type = pc_value;
    if (parent == nullptr) {
        // An empty stack takes an opening token and nothing else. This also stops the comma in a
        // text like {}, where the succession table would let it follow the brace.
        if (pctx.type != pc_object && pctx.type != pc_array)
            return false;
    } else if (!ParserContext::is_nestable_context(parent->type, pctx.type)) {
        // In ["a":1] the string was pushed as a value, and a colon needs an attribute below it. It
        // is refused here although a colon may follow a string.
        return false;
    }

    switch (pctx.type) {
    case pc_object:
        fire(&ParseEventHandler::object_start, pctx);
        push_raw(pctx);
        break;
    case pc_array:
        fire(&ParseEventHandler::array_start, pctx);
        push_raw(pctx);
        break;
    case pc_attribute:
        fire(&ParseEventHandler::new_attribute, pctx);
        push_raw(pctx);
        break;
    case pc_value:
        fire(&ParseEventHandler::new_value, pctx);
        push_raw(pctx);
        break;
    case pc_assignment:
        // The colon is checked but leaves no context, so the value that follows still finds its
        // attribute on top.
        break;
    case pc_separator:
        on_separator(pctx);
        break;
    case pc_object_end:
        // The nesting table lets either kind of end stand over a value or another end. This test
        // is what refuses [1} and the like.
        if (!innermost_container_is(pc_object))
            return false;
        on_object_end(pctx);
        break;
    case pc_array_end:
        if (!innermost_container_is(pc_array))
            return false;
        on_array_end(pctx);
        break;
    default:
        return false;
    }
    return true;
}

// ret_ctx is ignored. The type in pctx may come back changed from attribute to value.
bool ParserContextStack::push(ParserContext& pctx, ParserContext* /*ret_ctx*/)
{
    return push_context(pctx);
}

JSONParser::JSONParser(char* text) : scanner(new JSONTokenScanner(text)) {}

JSONParser::~JSONParser()
{
    // The scanner deletes the text with it, so the input pointer given to handlers is dead after
    // this.
    delete scanner;
}

// Neither handler is owned or deleted by the parser. parse copies the pointer when it starts, so a
// handler set from within an event takes effect at the next parse.
ParseEventHandler* JSONParser::set_event_handler(ParseEventHandler* evt_handler)
{
    ParseEventHandler* old = parse_event_handler;
    parse_event_handler = evt_handler;
    return old;
}

void JSONParser::reset()
{
    scanner->reset();
    complete = false;
}

namespace {

// Needs the scanner's state up to date, because the line number is read from it.
void fill_position_error(ParseError& pe, int code, const JSONTokenScanner& scanner, const token_string_t& prev,
                         const token_string_t& tok)
{
    const char* in = scanner.inputbuf();
    pe = ParseError(code, scanner.line_number(), 0);
    pe.set_start(in + tok.start);
    // Token ends are inclusive: a token from 4 to 7 has length 4.
    pe.set_length(tok.end - tok.start + 1);
    pe.set_previous_start(in + prev.start);
    pe.set_previous_length(prev.end - prev.start + 1);
    pe.set_token_state_transition(prev.type, tok.type);
}

} // namespace

// The context of the token (as ParserContext::create makes it), pushed with
// its kind known at compile time in each branch, so that the push's own
// tests on the kind fold away.
__attribute__((always_inline)) inline bool JSONParser::push_token(ParserContextStack& stack,
                                                                  const token_string_t& tok, token_state_t type)
{
    ParserContext ctx;
    ctx.token = &tok;
    ctx.start = tok.start;
    switch (type) {
    case ts_string:
        // Every string starts as an attribute; push_context knows the parent and decides whether
        // it is a value.
        ctx.type = pc_attribute;
        return stack.push_context(ctx);
    case ts_numeric:
    case ts_integer:
    case ts_keyword:
        ctx.type = pc_value;
        return stack.push_context(ctx);
    case ts_object_start:
        ctx.type = pc_object;
        return stack.push_context(ctx);
    case ts_object_end:
        ctx.type = pc_object_end;
        return stack.push_context(ctx);
    case ts_array_start:
        ctx.type = pc_array;
        return stack.push_context(ctx);
    case ts_array_end:
        ctx.type = pc_array_end;
        return stack.push_context(ctx);
    case ts_assignment:
        ctx.type = pc_assignment;
        return stack.push_context(ctx);
    case ts_separator:
        ctx.type = pc_separator;
        return stack.push_context(ctx);
    default:
        // The type is still pc_unspecified, which push_context refuses on an empty stack and on a
        // filled one.
        return stack.push_context(ctx);
    }
}

// Checks the token against the previous one and the open contexts; type is
// the token's kind, a constant where the caller knows it.
__attribute__((always_inline)) inline bool JSONParser::take_token(ParserContextStack& stack, ParseError& pe,
                                                                  token_string_t& prev, const token_string_t& tok,
                                                                  token_state_t type)
{
    if (!follows(prev.type, type)) {
        // Code 6 stands for a wrong order and code 7 for a wrong place: [1 2] fails here, since a
        // number may not follow a number, while [1} passes this test and fails at the push.
        fill_position_error(pe, 6, *scanner, prev, tok);
        return false;
    }
    if (!push_token(stack, tok, type)) {
        fill_position_error(pe, 7, *scanner, prev, tok);
        // The stack is empty when a token after the closed document is refused; then there is no
        // context to report.
        if (stack.top() != nullptr)
            pe.set_context(stack.top()->type);
        return false;
    }
    // Copied after both tests have passed, so an error record names the last accepted token as the
    // previous one.
    prev = tok;
    return true;
}

// The parser's loop over plain tokens. The scanner's position, the depth of
// the context stack and the previous token stay in locals (registers) for
// the whole run, where the events (calls the compiler cannot see through)
// would otherwise make them be stored and loaded again for every token.
// Each token is first tried against the common successions and nestings,
// which change the stack exactly as push_context does; anything else goes,
// with the state stored back, through take_token, which also makes every
// error record.
struct JSONParser::QuickRun {
    JSONParser& parser;
    ParserContextStack& stack;
    ParseError& pe;
    token_string_t& prev;
    JSONTokenScanner::ScanState& st;
    // Points at the stack's own array, so pushes here write straight into it and only the depth
    // has to be stored back.
    ParserContext* ctx;
    ParseEventHandler* handler;
    const char* input;
    size_t depth;
    int prev_kind;  // as in the succession table (an integer counts as numeric)
    token_state_t last_type;
    size_t last_start;
    size_t last_end;
    bool closed;

    // Has to run before code outside this struct looks at the scanner, the stack or prev; until
    // then their copies are behind the locals.
    __attribute__((always_inline)) void store() const
    {
        parser.scanner->set_scan_state(st);
        stack.size = depth;
        stack.closed_top_level = closed;
        prev.type = last_type;
        prev.start = last_start;
        prev.end = last_end;
    }

    // Takes back what take_token may have changed. The scan state is not among it, since
    // take_token only reads the scanner.
    __attribute__((always_inline)) void load()
    {
        depth = stack.size;
        closed = stack.closed_top_level;
        last_type = prev.type;
        last_start = prev.start;
        last_end = prev.end;
        // A kind outside the table follows nothing: such a token goes the full way.
        int k = table_kind(prev.type);
        // No row of may_follow has bit 31, so take_common refuses the token, and 31 is still a
        // valid shift for a 32-bit unsigned.
        prev_kind = k >= 0 && k < ts_max ? k : 31;
    }

    __attribute__((always_inline)) parser_context_type_t top() const
    {
        // The empty stack shows as pc_unspecified, which lets the opening tokens test it like
        // another parent.
        return depth > 0 ? ctx[depth - 1].type : pc_unspecified;
    }
    __attribute__((always_inline)) void pop()
    {
        if (depth > 0)
            --depth;
    }
    // Writes the type alone, as the rest of the code reads no other field of a stacked context.
    // The slot's remaining fields can be left over from an earlier push.
    __attribute__((always_inline)) void push(parser_context_type_t t) { ctx[depth++].type = t; }

    // As ParserContextStack::innermost_container_is.
    __attribute__((always_inline)) bool innermost_container_is(parser_context_type_t type) const
    {
        size_t i = depth;
        while (i > 0) {
            parser_context_type_t t = ctx[i - 1].type;
            if (is_end(t)) {
                i = i >= 2 ? i - 2 : 0;
                continue;
            }
            if (t == pc_object || t == pc_array)
                return t == type;
            --i;
        }
        return false;
    }

    // Returns false before it has popped, pushed or fired anything. The caller depends on this,
    // because it then offers the same token to take_token from the same state.
    template <token_state_t K>
    __attribute__((always_inline)) bool take_common(const token_string_t& tok)
    {
        if (depth >= ParserContextStack::MAX_CONTEXTS || (may_follow[table_kind(K)] & bit(prev_kind)) == 0)
            return false;
        parser_context_type_t t = top();
        switch (K) {
        case ts_object_start:
        case ts_array_start:
            // An empty stack is accepted here, but a second top-level object is already stopped by
            // the succession test, as '{' may not follow '}'.
            if (t != pc_unspecified && t != pc_array && t != pc_attribute)
                return false;
            if (handler != nullptr) {
                if (K == ts_object_start)
                    handler->object_start(input, tok);
                else
                    handler->array_start(input, tok);
            }
            push(K == ts_object_start ? pc_object : pc_array);
            return true;
        case ts_string:
            if (t == pc_object) {
                if (handler != nullptr)
                    handler->new_attribute(input, tok);
                push(pc_attribute);
                return true;
            }
            if (t != pc_attribute && t != pc_array)
                return false;
            if (handler != nullptr)
                handler->new_value(input, tok);
            push(pc_value);
            return true;
        case ts_numeric:
        case ts_integer:
        case ts_keyword:
            // In {"a":1, 2 the number may follow the comma, but the object is on top, so it goes
            // to take_token and ends as a nesting error.
            if (t != pc_attribute && t != pc_array)
                return false;
            if (handler != nullptr)
                handler->new_value(input, tok);
            push(pc_value);
            return true;
        case ts_assignment:
            return t == pc_attribute;
        case ts_separator: {
            if (t == pc_value) {
                pop();
            } else if (is_end(t)) {
                pop();
                pop();
            } else {
                return false;
            }
            parser_context_type_t under = top();
            if (under == pc_array) {
                if (handler != nullptr)
                    handler->array_elem_separator(input, tok);
            } else if (under == pc_attribute) {
                pop();
                if (handler != nullptr)
                    handler->attribute_separator(input, tok);
            }
            return true;
        }
        case ts_object_end: {
            if (t != pc_object && t != pc_value && !is_end(t))
                return false;
            if (!innermost_container_is(pc_object))
                return false;
            if (t == pc_value) {
                pop();
                pop();
            } else if (is_end(t)) {
                pop();
                pop();
                pop();
            }
            push(pc_object_end);
            bool top_level = depth == 2;
            if (top_level) {
                pop();
                pop();
                closed = true;
            }
            if (handler != nullptr)
                handler->object_end(input, tok, top_level);
            return true;
        }
        case ts_array_end:
            if (t != pc_array && t != pc_value && !is_end(t))
                return false;
            if (!innermost_container_is(pc_array))
                return false;
            if (t == pc_value) {
                pop();
            } else if (is_end(t)) {
                pop();
                pop();
            }
            if (handler != nullptr)
                handler->array_end(input, tok);
            push(pc_array_end);
            if (depth == 2) {
                pop();
                pop();
                closed = true;
            }
            return true;
        default:
            return false;
        }
    }

    // The colon after a member's name, with the blanks before it, taken at
    // once: it always comes, and takes no event. It is accepted where
    // take_common would accept it (after the name, under the attribute
    // context just pushed, with room on the stack); anything else is left
    // to the next round of the loop.
    __attribute__((always_inline)) void take_colon()
    {
        if (depth >= ParserContextStack::MAX_CONTEXTS)
            return;
        size_t p = st.pos;
        // The scan has no bound of its own and relies on the closing NUL not being classed as
        // blank.
        while (json_scan::class_of(st.in[p]) == json_scan::cc_blank)
            ++p;
        if (st.in[p] != ':' || p >= st.n)
            return;
        // The position is written once the colon is certain; on the returns above, the next round
        // reads the blanks again.
        st.pos = p + 1;
        st.last = ':';
        last_type = ts_assignment;
        last_start = last_end = p;
        prev_kind = ts_assignment;
    }

    // Likewise the comma after a value, with the blanks before it: taken
    // (with its event) where take_common takes it, which after the value
    // just pushed only the stack's bound could prevent.
    __attribute__((always_inline)) void take_comma()
    {
        if (depth >= ParserContextStack::MAX_CONTEXTS)
            return;
        size_t p = st.pos;
        while (json_scan::class_of(st.in[p]) == json_scan::cc_blank)
            ++p;
        if (st.in[p] != ',' || p >= st.n)
            return;
        // The scan state is moved past the comma first and put back if take_common refuses, so
        // that the next round meets the comma again.
        JSONTokenScanner::ScanState was = st;
        st.pos = p + 1;
        st.last = ',';
        token_string_t sep;
        sep.type = ts_separator;
        sep.start = sep.end = p;
        if (!take_common<ts_separator>(sep)) {
            st = was;
            return;
        }
        last_type = ts_separator;
        last_start = last_end = p;
        prev_kind = ts_separator;
    }

    template <typename Kind>
    __attribute__((always_inline)) int operator()(const token_string_t& tok, Kind)
    {
        // Read before the event: the handler has the token's address, so
        // after its call the token would be loaded again, and in one wide
        // load that waits for the two small stores that made it.
        size_t start = tok.start;
        size_t end = tok.end;
        if (__builtin_expect(take_common<Kind::value>(tok), 1)) {
            last_type = Kind::value;
            last_start = start;
            last_end = end;
            // Must be set before take_comma, whose succession test reads it to see that a value
            // came last.
            prev_kind = table_kind(Kind::value);
            if (Kind::value == ts_string || Kind::value == ts_integer || Kind::value == ts_keyword) {
                // These kinds have just pushed one context, so the index is valid. Its type tells
                // a member name, followed by a colon, from a value.
                parser_context_type_t t = ctx[depth - 1].type;
                if (t == pc_attribute)
                    take_colon();
                else if (t == pc_value)
                    take_comma();
            }
            return 1;
        }
        // take_common changed nothing, so take_token judges the token afresh and either accepts it
        // or fills the error. Without the load after it, a later store would write the old depth
        // and token over the new ones.
        store();
        bool ok = parser.take_token(stack, pe, prev, tok, Kind::value);
        load();
        return ok ? 1 : 0;
    }
};

int JSONParser::run_quick(ParserContextStack& stack, ParseError& pe, token_string_t& prev)
{
    JSONTokenScanner::ScanState st = scanner->scan_state();
    // The zeros and ts_start are fillers that load replaces before the first token. st is held by
    // reference, so the scanner call and the run move the same position.
    QuickRun run{*this, stack, pe, prev, st, stack.ctxt_stack, stack.parse_event_handler, stack.input,
                 0, 0, ts_start, 0, 0, false};
    run.load();
    for (;;) {
        int r = scanner->quick_token_in(st, run);
        if (r > 0)
            continue;
        // Without this the full scan would start again at the old position and repeat tokens whose
        // events have been fired.
        run.store();
        return r;
    }
}

bool JSONParser::parse(ParseError& pe)
{
    complete = false;
    pe = ParseError();
    ParserContextStack stack(scanner->inputbuf(), parse_event_handler);
    token_string_t prev;
    // ts_start appears in the rows of '{' and '[' alone, so the first token has to open a
    // container.
    prev.type = ts_start;
    for (;;) {
        // The quick lane begins between tokens; a string or number left open by an earlier call
        // has to be continued by the full scan.
        int quick = scanner->token_open() ? -1 : run_quick(stack, pe, prev);
        if (quick > 0)
            continue;
        // take_token has already filled pe when the quick lane fails.
        if (quick == 0)
            return false;
        token_string_t tok = scanner->get_next_token(nullptr, pe);
        if (pe)
            return false;
        if (tok.is_empty() || tok.type == ts_incomplete)
            break;
        if (!take_token(stack, pe, prev, tok, tok.type))
            return false;
    }
    // An empty text closes nothing, and {"a":1 leaves contexts on the stack. A text like {} "ab
    // closes its object but ends in an open string, which only token_open shows.
    complete = stack.top_level_closed() && stack.depth() == 0 && !scanner->token_open();
    return true;
}
