// Token scanner of the JSON dialect spoken between the business-services
// programs: string contents keep their escape sequences, "\u" is refused,
// integers are told apart from other numbers, and a raw line break inside a
// string is an error.
#pragma once

#include <cstddef>
#include <cstring>
#include <type_traits>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

enum token_state_t {
    ts_incomplete = -2,
    ts_none = -1,
    ts_start = 0,
    ts_string = 1,
    ts_numeric = 2,
    ts_object_start = 3,
    ts_object_end = 4,
    ts_array_start = 5,
    ts_array_end = 6,
    ts_assignment = 7,
    ts_separator = 8,
    ts_keyword = 9,
    ts_max = 10,
    ts_integer = 11
};

const char* token_state_to_string(token_state_t state);

struct token_string_t {
    token_state_t type = ts_incomplete;
    size_t start = 0;
    size_t end = 0;

    bool is_empty() const
    {
        return start == 0 && end == 0 && (type == ts_incomplete || type == ts_none);
    }
};

struct token_state_transition_t {
    token_state_t precedent = ts_none;
    token_state_t successor = ts_none;
};

// Declared here so that an error record can name the parser context it
// failed in; the values are those of the parser's context stack.
enum parser_context_type_t {
    pc_unspecified = -1,
    pc_object = 0,
    pc_array = 1,
    pc_attribute = 2,
    pc_value = 3,
    pc_separator = 4,
    pc_assignment = 5,
    pc_object_end = 6,
    pc_array_end = 7,
    pc_max = 8
};

// First error of a scan or parse. Codes: 1 bad escape, 2 misplaced character,
// 3 backslash outside a string, 4 leading zero, 5 line break in a string,
// 6 token not allowed after the previous one, 7 context not allowed here.
class ParseError {
public:
    ParseError() = default;
    ParseError(int code, size_t line, size_t column) : _parse_error_code(code), _line(line), _column(column) {}

    int code() const { return _parse_error_code; }
    size_t line() const { return _line; }
    size_t column() const { return _column; }
    char current_char() const { return _current_char; }
    char previous_char() const { return _previous_char; }
    const char* start() const { return _start; }
    size_t length() const { return _length; }
    const char* previous_start() const { return _prev_start; }
    size_t previous_length() const { return _prev_length; }
    token_state_transition_t token_state_transition() const { return transition; }
    parser_context_type_t get_context() const { return context; }

    void set_code(int code) { _parse_error_code = code; }
    void set_line(size_t line) { _line = line; }
    void set_column(size_t column) { _column = column; }
    void set_current_char(char c) { _current_char = c; }
    void set_previous_char(char c) { _previous_char = c; }
    void set_start(const char* p) { _start = p; }
    void set_length(size_t n) { _length = n; }
    void set_previous_start(const char* p) { _prev_start = p; }
    void set_previous_length(size_t n) { _prev_length = n; }
    void set_token_state_transition(token_state_t precedent, token_state_t successor)
    {
        transition.precedent = precedent;
        transition.successor = successor;
    }
    void set_context(parser_context_type_t ctx) { context = ctx; }

    // Non-null exactly when an error is recorded, so the record reads as a condition.
    operator const void*() const { return _parse_error_code != 0 ? this : nullptr; }

private:
    int _parse_error_code = 0;
    size_t _line = 0;
    size_t _column = 0;
    char _current_char = 0;
    char _previous_char = 0;
    const char* _start = nullptr;
    size_t _length = 0;
    const char* _prev_start = nullptr;
    size_t _prev_length = 0;
    token_state_transition_t transition;
    parser_context_type_t context = pc_unspecified;
};

class JSONTokenScanner {
public:
    // Takes ownership of a NUL-terminated heap text made with new[].
    explicit JSONTokenScanner(char* text);
    ~JSONTokenScanner();
    JSONTokenScanner(const JSONTokenScanner&) = delete;
    JSONTokenScanner& operator=(const JSONTokenScanner&) = delete;

    token_string_t get_next_token(const token_string_t* incomplete_token, ParseError& parse_err);
    void reset();

    char lookahead() const;
    size_t line_number() const { return line_num; }
    size_t column_number() const { return current_pos - line_start; }
    const char* inputbuf() const { return input; }
    size_t size() const { return input_size; }
    // True while a string or number is open, i.e. the text ended inside a token.
    bool token_open() const { return current_toktype != ts_none; }

    // The next token when it is a plain one (with the white space before it
    // consumed); false leaves the rest to get_next_token, which then scans
    // from the same place with the same state.
    inline bool quick_token(token_string_t& tok);
    // The same scan, handing the token to sink(token, kind), kind being a
    // std::integral_constant of the token's kind: each branch of the
    // caller's handling is then made for one kind, and the kind is told
    // apart once. Returns sink's result, or -1 when the next token is not a
    // plain one.
    template <typename Sink>
    inline int quick_token_to(Sink&& sink);

    // The scanner's position, for a caller that runs the quick scan over
    // many tokens in a loop of its own: the state then stays in registers
    // and is stored back once, before anything else looks at the scanner.
    struct ScanState {
        const char* in;  // the text and its length, read only
        size_t n;
        size_t pos;
        size_t line;
        size_t line_start;
        char last;
    };
    ScanState scan_state() const { return ScanState{input, input_size, current_pos, line_num, line_start, last_char}; }
    void set_scan_state(const ScanState& st)
    {
        current_pos = st.pos;
        line_num = st.line;
        line_start = st.line_start;
        last_char = st.last;
    }
    // quick_token_to on the given state instead of the scanner's own.
    template <typename Sink>
    inline int quick_token_in(ScanState& st, Sink&& sink);

    static bool is_whitespace(char c);
    static bool is_escape_suffix(char c);
    static bool is_meta_numeric(char c);

private:
    bool fail(ParseError& err, int code, char c) const;
    bool end_number(token_string_t& tok, ParseError& err, char c);
    bool scan_keyword(token_string_t& tok, ParseError& err, char c);
    // End of a plain string or integer token starting at start, or 0 when
    // the token needs the full scan.
    static inline size_t quick_string(const char* in, size_t n, size_t start);
    static inline size_t quick_number(const char* in, size_t n, size_t start);

    char* input = nullptr;
    size_t input_size = 0;
    size_t current_pos = 0;
    size_t line_num = 1;
    // Position of the last line break; the column is the distance from it.
    size_t line_start = 0;
    token_state_t current_toktype = ts_none;
    bool escape_seq = false;
    char last_char = 0;
    char num_parse_state = 0;
};

// The quick scan of well-formed tokens, inline so that the parser's loop
// takes a token without a call.
namespace json_scan {

inline bool is_digit(char c)
{
    return c >= '0' && c <= '9';
}

// Characters that interrupt a run of plain string content.
struct StringStops {
    bool stop[256] = {};
    constexpr StringStops() : stop()
    {
        stop[static_cast<unsigned char>('"')] = true;
        stop[static_cast<unsigned char>('\\')] = true;
        stop[static_cast<unsigned char>('\n')] = true;
        stop[static_cast<unsigned char>('\f')] = true;
    }
};
inline constexpr StringStops string_stops;

inline bool ends_string_run(char c)
{
    return string_stops.stop[static_cast<unsigned char>(c)];
}

// Position of the first character at or after p that interrupts a run of
// plain string content, or n. Sixteen bytes at a time while they lie inside
// the text.
inline size_t end_of_string_run(const char* text, size_t p, size_t n)
{
#if defined(__SSE2__)
    const __m128i quote = _mm_set1_epi8('"');
    const __m128i backslash = _mm_set1_epi8('\\');
    const __m128i lf = _mm_set1_epi8('\n');
    const __m128i ff = _mm_set1_epi8('\f');
    while (n - p >= 16) {
        __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text + p));
        __m128i hit = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)),
                                   _mm_or_si128(_mm_cmpeq_epi8(v, lf), _mm_cmpeq_epi8(v, ff)));
        int mask = _mm_movemask_epi8(hit);
        if (mask != 0)
            return p + static_cast<size_t>(__builtin_ctz(static_cast<unsigned>(mask)));
        p += 16;
    }
#endif
    while (p < n && !ends_string_run(text[p]))
        ++p;
    return p;
}

// Character classes for the quick scan of a token's first character.
enum char_class_t : unsigned char {
    cc_other = 0,
    cc_blank,   // blank, tab, carriage return
    cc_break,   // line feed, form feed
    cc_punct,   // { } [ ] : ,
    cc_quote,
    cc_number,  // - and digits
    cc_keyword  // n t f
};

struct CharClasses {
    unsigned char of[256] = {};
    constexpr CharClasses() : of()
    {
        of[static_cast<unsigned char>(' ')] = cc_blank;
        of[static_cast<unsigned char>('\t')] = cc_blank;
        of[static_cast<unsigned char>('\r')] = cc_blank;
        of[static_cast<unsigned char>('\n')] = cc_break;
        of[static_cast<unsigned char>('\f')] = cc_break;
        of[static_cast<unsigned char>('{')] = cc_punct;
        of[static_cast<unsigned char>('}')] = cc_punct;
        of[static_cast<unsigned char>('[')] = cc_punct;
        of[static_cast<unsigned char>(']')] = cc_punct;
        of[static_cast<unsigned char>(':')] = cc_punct;
        of[static_cast<unsigned char>(',')] = cc_punct;
        of[static_cast<unsigned char>('"')] = cc_quote;
        of[static_cast<unsigned char>('-')] = cc_number;
        for (char c = '0'; c <= '9'; ++c)
            of[static_cast<unsigned char>(c)] = cc_number;
        of[static_cast<unsigned char>('n')] = cc_keyword;
        of[static_cast<unsigned char>('t')] = cc_keyword;
        of[static_cast<unsigned char>('f')] = cc_keyword;
    }
};
inline constexpr CharClasses char_classes;

inline char_class_t class_of(char c)
{
    return static_cast<char_class_t>(char_classes.of[static_cast<unsigned char>(c)]);
}

} // namespace json_scan

// A string token that closes without anything the full scan would stop on
// (a bad escape, a line break, the end of the text): the closing quote's
// position.
inline size_t JSONTokenScanner::quick_string(const char* in, size_t n, size_t start)
{
    size_t p = start + 1;
    for (;;) {
        p = json_scan::end_of_string_run(in, p, n);
        if (p >= n)
            return 0;
        char c = in[p];
        if (c == '"')
            return p;
        if (c == '\\') {
            if (p + 1 >= n || !is_escape_suffix(in[p + 1]))
                return 0;
            p += 2;
        } else if (c == '\f' && in[p - 1] != '\r') {
            ++p;
        } else {
            return 0;
        }
    }
}

// An integer followed by white space, punctuation or a quote: the position
// after its last digit. Fractions, exponents, leading zeros and anything
// unusual take the full scan.
inline size_t JSONTokenScanner::quick_number(const char* in, size_t n, size_t start)
{
    size_t p = start;
    if (in[p] == '-')
        ++p;
    if (p >= n || !json_scan::is_digit(in[p]))
        return 0;
    if (in[p] == '0' && (json_scan::is_digit(in[p + 1]) || in[p + 1] == '-' || in[p + 1] == '+'))
        return 0;
    while (p < n && json_scan::is_digit(in[p]))
        ++p;
    if (p >= n)
        return 0;
    json_scan::char_class_t next = json_scan::class_of(in[p]);
    if (next != json_scan::cc_blank && next != json_scan::cc_break && next != json_scan::cc_punct && next != json_scan::cc_quote)
        return 0;
    return p;
}

// The tokens of a well-formed text, with the white space before them.
// Anything else is left to the character-by-character scan, from the
// token's first character, so that errors and positions come out the same.
namespace json_scan {

template <token_state_t K>
using kind = std::integral_constant<token_state_t, K>;

} // namespace json_scan

template <typename Sink>
__attribute__((always_inline)) inline int JSONTokenScanner::quick_token_in(ScanState& st, Sink&& sink)
{
    using json_scan::kind;
    // The text from the state: the sink's calls may not change it, but the
    // compiler cannot know that of the scanner's fields.
    const char* in = st.in;
    size_t n = st.n;
    size_t pos = st.pos;
    if (pos >= n)
        return -1;
    char last = st.last;
    char c = in[pos];
    json_scan::char_class_t k = json_scan::class_of(c);
    // The text ends in a NUL (its length is where the first one stands),
    // which is no white space: the run stops there without a bound test.
    while (k == json_scan::cc_blank || k == json_scan::cc_break) {
        if (k == json_scan::cc_break && (c == '\n' || last == '\r')) {
            ++st.line;
            st.line_start = pos;
        }
        last = c;
        c = in[++pos];
        k = json_scan::class_of(c);
    }
    st.pos = pos;
    st.last = last;
    if (pos >= n)
        return -1;
    token_string_t tok;
    switch (k) {
    case json_scan::cc_punct:
        tok.start = tok.end = pos;
        st.last = c;
        st.pos = pos + 1;
        switch (c) {
        case '{':
            tok.type = ts_object_start;
            return sink(tok, kind<ts_object_start>());
        case '}':
            tok.type = ts_object_end;
            return sink(tok, kind<ts_object_end>());
        case '[':
            tok.type = ts_array_start;
            return sink(tok, kind<ts_array_start>());
        case ']':
            tok.type = ts_array_end;
            return sink(tok, kind<ts_array_end>());
        case ':':
            tok.type = ts_assignment;
            return sink(tok, kind<ts_assignment>());
        default:
            tok.type = ts_separator;
            return sink(tok, kind<ts_separator>());
        }
    case json_scan::cc_quote: {
        size_t end = last == '\\' ? 0 : quick_string(in, n, pos);
        if (end == 0)
            return -1;
        tok.start = pos;
        tok.end = end;
        tok.type = ts_string;
        st.last = '"';
        st.pos = end + 1;
        return sink(tok, kind<ts_string>());
    }
    case json_scan::cc_number: {
        size_t end = quick_number(in, n, pos);
        if (end == 0)
            return -1;
        tok.start = pos;
        tok.end = end - 1;
        tok.type = ts_integer;
        st.last = in[end - 1];
        st.pos = end;
        return sink(tok, kind<ts_integer>());
    }
    case json_scan::cc_keyword: {
        // Four letters compared as one word, the fifth of "false" apart.
        const char* word = c == 'n' ? "null" : c == 't' ? "true" : "fals";
        size_t len = c == 'f' ? 5 : 4;
        unsigned have, want;
        if (n - pos < len)
            return -1;
        std::memcpy(&have, in + pos, 4);
        std::memcpy(&want, word, 4);
        if (have != want || (c == 'f' && in[pos + 4] != 'e'))
            return -1;
        tok.start = pos;
        tok.end = pos + len - 1;
        tok.type = ts_keyword;
        st.pos = pos + len;
        return sink(tok, kind<ts_keyword>());
    }
    default:
        return -1;
    }
}

template <typename Sink>
__attribute__((always_inline)) inline int JSONTokenScanner::quick_token_to(Sink&& sink)
{
    ScanState st = scan_state();
    // Stored back before the sink sees the token, as the sink may look at
    // the scanner (an error record takes its line).
    auto stored = [this, &st, &sink](const token_string_t& tok, auto k) {
        set_scan_state(st);
        return sink(tok, k);
    };
    int r = quick_token_in(st, stored);
    if (r < 0)
        set_scan_state(st);
    return r;
}

__attribute__((always_inline)) inline bool JSONTokenScanner::quick_token(token_string_t& tok)
{
    return quick_token_to([&tok](const token_string_t& t, auto) {
               tok = t;
               return 1;
           }) > 0;
}
