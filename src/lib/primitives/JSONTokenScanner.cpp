/*
 * Cuts a JSON text into tokens whose start and end are inclusive offsets into it. get_next_token
 * tries the quick scan when no token is open and otherwise walks the characters as a state
 * machine. The open kind, the number's parts, a pending escape and the last character are kept in
 * fields, so a token cut off by the end of the text stays visible as open after the call. An error
 * goes into the caller's ParseError, which has to be tested before the returned token is used.
 */
#include "JSONTokenScanner.h"

#include <cstring>


using namespace json_scan;

namespace {

// Bits of num_parse_state.
const char NUM_MINUS = 1;
// Either this bit or NUM_EXP makes the finished number ts_numeric, not ts_integer. The bits add
// up: -1.5 ends with NUM_MINUS | NUM_POINT, which is 3.
const char NUM_POINT = 2;
const char NUM_EXP = 4;
const char NUM_EXP_SIGN = 8;

} // namespace

// Gives null for kinds without a wording, such as ts_none and ts_incomplete.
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

// The text is taken over, not copied, and ends at its first NUL. A null text counts as empty.
JSONTokenScanner::JSONTokenScanner(char* text) : input(text), input_size(text != nullptr ? std::strlen(text) : 0) {}

JSONTokenScanner::~JSONTokenScanner()
{
    delete[] input;
}

// Clears the open-token state along with the position; a string left open would otherwise make the
// start of the text read as string content.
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
    // At the last character this reads the closing NUL, which is still inside the buffer.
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

// Returns false so that callers can return its result directly. It takes the column from
// current_pos, so it has to be called before the offending character is passed.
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
    // A number may not stop at a sign, point or exponent letter, which refuses "-", "1." and "1e".
    // This needs last_char to be the number's own last character.
    if (is_meta_numeric(last_char))
        return fail(err, 2, c);
    // For "12," starting at 0, c is at 2 and the end becomes 1. The position stays on the comma,
    // which the next call returns as its own token.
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
    // The caller's switch passes only n, t or f, so the last branch means f.
    const char* word = c == 'n' ? "null" : c == 't' ? "true" : "false";
    size_t len = std::strlen(word);
    // The text is NUL-terminated, so a keyword cut off by its end mismatches at the NUL.
    if (std::strncmp(input + current_pos, word, len) != 0)
        return fail(err, 2, c);
    tok.start = current_pos;
    // "true" at 10 gives an end of 13 and a next position of 14.
    tok.end = current_pos + len - 1;
    tok.type = ts_keyword;
    current_pos += len;
    return true;
}

// At the end of the text the token comes back without a kind set here and without an error.
token_string_t JSONTokenScanner::get_next_token(const token_string_t* incomplete_token, ParseError& parse_err)
{
    token_string_t tok;
    // The fields remember which kind is open but not where it began, so the start has to come from
    // the caller's token.
    if (incomplete_token != nullptr)
        tok = *incomplete_token;
    else if (current_toktype == ts_none && quick_token(tok))
        return tok;
    while (current_pos < input_size) {
        char c = input[current_pos];

        if (current_toktype == ts_string) {
            if (escape_seq) {
                // The character after a backslash is consumed here, which keeps an escaped quote
                // from ending the string.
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
                    // The stop character gets a turn of its own, with last_char already set to the
                    // one before it.
                    continue;
                }
                if (c == '"') {
                    // Both quotes belong to the token: "ab" at 0 has start 0 and end 3.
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
                    // A raw line break may not stand in a string. The length set below counts the
                    // break itself.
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
            // A quote, blank or structural character ends an open number but is not consumed; the
            // call returns and the next one starts at that character.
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
                // c has to move along, since last_char is set from it after the switch.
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
                // Inside a number a sign is taken after an exponent letter, as in 1e-5, so 1-2 is
                // refused. Outside, a minus opens a number and a plus is an error.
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
            // The point needs a digit right before it and no earlier point or exponent: 1.5
            // passes, while -.5 and 1.5.2 fail.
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
            // Looks at a zero that opens the number or directly follows its minus: for -01 at 5
            // the zero is at 6, start + 1. Zeros further on, as in 100, are swallowed by the digit
            // run below.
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
                // Clears the bits of an earlier number. A number opened by a minus does not come
                // through here and keeps its NUM_MINUS.
                num_parse_state = 0;
            }
            // The rest of a run of digits.
            size_t p = current_pos + 1;
            while (p < input_size && is_digit(input[p]))
                ++p;
            // The tests in end_number and for a point rely on this being the run's last digit. The
            // position is already past the run, so the shared step after the switch is skipped.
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
    // An open string or number keeps its kind in current_toktype, which is how a text cut inside a
    // token differs from one that ended between tokens.
    return tok;
}
