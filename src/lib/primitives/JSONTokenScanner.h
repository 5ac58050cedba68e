// Token scanner of the JSON dialect spoken between the business-services
// programs: string contents keep their escape sequences, "\u" is refused,
// integers are told apart from other numbers, and a raw line break inside a
// string is an error.
#pragma once

#include <cstddef>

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

    static bool is_whitespace(char c);
    static bool is_escape_suffix(char c);
    static bool is_meta_numeric(char c);

private:
    bool fail(ParseError& err, int code, char c) const;
    bool end_number(token_string_t& tok, ParseError& err, char c);
    bool scan_keyword(token_string_t& tok, ParseError& err, char c);
    bool quick_token(token_string_t& tok);
    bool quick_string(token_string_t& tok, size_t start);
    bool quick_number(token_string_t& tok, size_t start);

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
