#include "JSONTokenScanner.h"

#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace {

// Bits of num_parse_state.
const char NUM_MINUS = 1;
const char NUM_POINT = 2;
const char NUM_EXP = 4;
const char NUM_EXP_SIGN = 8;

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
constexpr StringStops string_stops;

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
constexpr CharClasses char_classes;

inline char_class_t class_of(char c)
{
    return static_cast<char_class_t>(char_classes.of[static_cast<unsigned char>(c)]);
}

inline token_state_t punct_kind(char c)
{
    switch (c) {
    case '{': return ts_object_start;
    case '}': return ts_object_end;
    case '[': return ts_array_start;
    case ']': return ts_array_end;
    case ':': return ts_assignment;
    default: return ts_separator;
    }
}

} // namespace

const char* token_state_to_string(token_state_t state)
{
    switch (state) {
    case ts_start: return "start";
    case ts_string: return "string value";
    case ts_numeric: return "numeric value";
    case ts_object_start: return "left braces";
    case ts_object_end: return "right braces";
    case ts_array_start: return "left bracket";
    case ts_array_end: return "right bracket";
    case ts_assignment: return "colon";
    case ts_separator: return "comma";
    case ts_keyword: return "keyword";
    case ts_integer: return "integer";
    default: return nullptr;
    }
}

JSONTokenScanner::JSONTokenScanner(char* text) : input(text), input_size(text != nullptr ? std::strlen(text) : 0) {}

JSONTokenScanner::~JSONTokenScanner()
{
    delete[] input;
}

void JSONTokenScanner::reset()
{
    current_pos = 0;
    line_num = 1;
    line_start = 0;
    current_toktype = ts_none;
    escape_seq = false;
    last_char = 0;
    num_parse_state = 0;
}

char JSONTokenScanner::lookahead() const
{
    return current_pos < input_size ? input[current_pos + 1] : '\0';
}

bool JSONTokenScanner::is_whitespace(char c)
{
    return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' ';
}

bool JSONTokenScanner::is_escape_suffix(char c)
{
    switch (c) {
    case '"': case '/': case '\\': case 'b': case 'f': case 'n': case 'r': case 't':
        return true;
    default:
        return false;
    }
}

bool JSONTokenScanner::is_meta_numeric(char c)
{
    return c == '+' || c == '-' || c == '.' || c == 'E' || c == 'e';
}

bool JSONTokenScanner::fail(ParseError& err, int code, char c) const
{
    err = ParseError(code, line_num, current_pos - line_start);
    if (code != 4) {
        err.set_current_char(c);
        err.set_previous_char(last_char);
    }
    return false;
}

// Ends the open number at c without consuming c; false on an error.
bool JSONTokenScanner::end_number(token_string_t& tok, ParseError& err, char c)
{
    if (is_meta_numeric(last_char))
        return fail(err, 2, c);
    tok.end = current_pos - 1;
    tok.type = (num_parse_state & (NUM_POINT | NUM_EXP)) ? ts_numeric : ts_integer;
    num_parse_state = 0;
    current_toktype = ts_none;
    return true;
}

bool JSONTokenScanner::scan_keyword(token_string_t& tok, ParseError& err, char c)
{
    // An open number is dropped without a trace.
    num_parse_state = 0;
    current_toktype = ts_none;
    const char* word = c == 'n' ? "null" : c == 't' ? "true" : "false";
    size_t len = std::strlen(word);
    // The text is NUL-terminated, so a keyword cut off by its end mismatches at the NUL.
    if (std::strncmp(input + current_pos, word, len) != 0)
        return fail(err, 2, c);
    tok.start = current_pos;
    tok.end = current_pos + len - 1;
    tok.type = ts_keyword;
    current_pos += len;
    return true;
}

// A string token that closes without anything the full scan would stop on
// (a bad escape, a line break, the end of the text).
inline bool JSONTokenScanner::quick_string(token_string_t& tok, size_t start)
{
    const char* in = input;
    size_t n = input_size;
    size_t p = start + 1;
    for (;;) {
        p = end_of_string_run(in, p, n);
        if (p >= n)
            return false;
        char c = in[p];
        if (c == '"')
            break;
        if (c == '\\') {
            if (p + 1 >= n || !is_escape_suffix(in[p + 1]))
                return false;
            p += 2;
        } else if (c == '\f' && in[p - 1] != '\r') {
            ++p;
        } else {
            return false;
        }
    }
    tok.start = start;
    tok.end = p;
    tok.type = ts_string;
    last_char = '"';
    current_pos = p + 1;
    return true;
}

// An integer followed by white space, punctuation or a quote. Fractions,
// exponents, leading zeros and anything unusual take the full scan.
inline bool JSONTokenScanner::quick_number(token_string_t& tok, size_t start)
{
    const char* in = input;
    size_t n = input_size;
    size_t p = start;
    if (in[p] == '-')
        ++p;
    if (p >= n || !is_digit(in[p]))
        return false;
    if (in[p] == '0' && (is_digit(in[p + 1]) || in[p + 1] == '-' || in[p + 1] == '+'))
        return false;
    while (p < n && is_digit(in[p]))
        ++p;
    if (p >= n)
        return false;
    char_class_t next = class_of(in[p]);
    if (next != cc_blank && next != cc_break && next != cc_punct && next != cc_quote)
        return false;
    tok.start = start;
    tok.end = p - 1;
    tok.type = ts_integer;
    last_char = in[p - 1];
    current_pos = p;
    return true;
}

// The tokens of a well-formed text, with the white space before them.
// Anything else is left to the character-by-character scan, from the
// token's first character, so that errors and positions come out the same.
inline bool JSONTokenScanner::quick_token(token_string_t& tok)
{
    const char* in = input;
    size_t n = input_size;
    size_t pos = current_pos;
    char last = last_char;
    char c = 0;
    char_class_t k = cc_other;
    for (; pos < n; ++pos) {
        c = in[pos];
        k = class_of(c);
        if (k == cc_break) {
            if (c == '\n' || last == '\r') {
                ++line_num;
                line_start = pos;
            }
        } else if (k != cc_blank) {
            break;
        }
        last = c;
    }
    current_pos = pos;
    last_char = last;
    if (pos >= n)
        return false;
    switch (k) {
    case cc_punct:
        tok.start = tok.end = pos;
        tok.type = punct_kind(c);
        last_char = c;
        current_pos = pos + 1;
        return true;
    case cc_quote:
        return last != '\\' && quick_string(tok, pos);
    case cc_number:
        return quick_number(tok, pos);
    case cc_keyword: {
        const char* word = c == 'n' ? "null" : c == 't' ? "true" : "false";
        size_t len = c == 'f' ? 5 : 4;
        if (n - pos < len || std::memcmp(in + pos, word, len) != 0)
            return false;
        tok.start = pos;
        tok.end = pos + len - 1;
        tok.type = ts_keyword;
        current_pos = pos + len;
        return true;
    }
    default:
        return false;
    }
}

token_string_t JSONTokenScanner::get_next_token(const token_string_t* incomplete_token, ParseError& parse_err)
{
    token_string_t tok;
    if (incomplete_token != nullptr)
        tok = *incomplete_token;
    else if (current_toktype == ts_none && quick_token(tok))
        return tok;
    while (current_pos < input_size) {
        char c = input[current_pos];

        if (current_toktype == ts_string) {
            if (escape_seq) {
                escape_seq = false;
                if (!is_escape_suffix(c)) {
                    fail(parse_err, 1, c);
                    return tok;
                }
            } else {
                // Plain string characters in one run.
                // The text ends in a NUL, which is not a stop: bound the run by the size.
                size_t p = end_of_string_run(input, current_pos, input_size);
                if (p != current_pos) {
                    last_char = input[p - 1];
                    current_pos = p;
                    continue;
                }
                if (c == '"') {
                    tok.end = current_pos;
                    tok.type = ts_string;
                    current_toktype = ts_none;
                    last_char = c;
                    ++current_pos;
                    return tok;
                }
                if (c == '\\') {
                    escape_seq = true;
                } else if (c == '\n' || (c == '\f' && last_char == '\r')) {
                    fail(parse_err, 5, c);
                    parse_err.set_start(input + tok.start);
                    parse_err.set_length(current_pos - tok.start + 1);
                    return tok;
                }
            }
            last_char = c;
            ++current_pos;
            continue;
        }

        bool in_number = current_toktype == ts_numeric;
        switch (c) {
        case '"':
            if (in_number) {
                end_number(tok, parse_err, c);
                return tok;
            }
            if (last_char == '\\' && current_pos > 0) {
                fail(parse_err, 3, c);
                return tok;
            }
            tok.start = current_pos;
            current_toktype = ts_string;
            break;
        case '\t': case '\n': case '\f': case '\r': case ' ':
            if (in_number) {
                end_number(tok, parse_err, c);
                return tok;
            }
            if (c == '\n' || (c == '\f' && last_char == '\r')) {
                ++line_num;
                line_start = current_pos;
            }
            // Blanks and tabs that follow need no further checks.
            while (current_pos + 1 < input_size && (input[current_pos + 1] == ' ' || input[current_pos + 1] == '\t')) {
                ++current_pos;
                c = input[current_pos];
            }
            break;
        case '{': case '}': case '[': case ']': case ':': case ',':
            if (in_number) {
                end_number(tok, parse_err, c);
                return tok;
            }
            tok.start = tok.end = current_pos;
            tok.type = c == '{' ? ts_object_start : c == '}' ? ts_object_end : c == '[' ? ts_array_start
                     : c == ']' ? ts_array_end : c == ':' ? ts_assignment : ts_separator;
            last_char = c;
            ++current_pos;
            return tok;
        case '-': case '+':
            if (in_number) {
                if ((num_parse_state & NUM_EXP) && !(num_parse_state & NUM_EXP_SIGN)) {
                    num_parse_state |= NUM_EXP_SIGN;
                } else {
                    fail(parse_err, 2, c);
                    return tok;
                }
            } else if (c == '-') {
                tok.start = current_pos;
                current_toktype = ts_numeric;
                num_parse_state = NUM_MINUS;
            } else {
                fail(parse_err, 2, c);
                return tok;
            }
            break;
        case '.':
            if (!in_number || (num_parse_state & (NUM_EXP | NUM_POINT)) || !is_digit(last_char)) {
                fail(parse_err, 2, c);
                return tok;
            }
            num_parse_state |= NUM_POINT;
            break;
        case 'e': case 'E':
            if (in_number) {
                if (num_parse_state & NUM_EXP) {
                    fail(parse_err, 2, c);
                    return tok;
                }
                num_parse_state |= NUM_EXP;
            }
            break;
        case '\\':
            fail(parse_err, 3, c);
            return tok;
        case '0': case '1': case '2': case '3': case '4':
        case '5': case '6': case '7': case '8': case '9': {
            bool leading_zero = c == '0' && (!in_number || ((num_parse_state & NUM_MINUS) && current_pos == tok.start + 1));
            if (leading_zero) {
                char next = lookahead();
                if (is_digit(next) || next == '-' || next == '+') {
                    fail(parse_err, 4, c);
                    return tok;
                }
            }
            if (!in_number) {
                tok.start = current_pos;
                current_toktype = ts_numeric;
                num_parse_state = 0;
            }
            // The rest of a run of digits.
            size_t p = current_pos + 1;
            while (p < input_size && is_digit(input[p]))
                ++p;
            last_char = input[p - 1];
            current_pos = p;
            continue;
        }
        case 'n': case 't': case 'f':
            scan_keyword(tok, parse_err, c);
            return tok;
        default:
            fail(parse_err, 2, c);
            return tok;
        }
        last_char = c;
        ++current_pos;
    }
    return tok;
}
