// Scanner and parser of the INI store's file format.
//
//   file:      nothing | section file
//   section:   header | header statements
//   header:    "[" WORD "]"
//   statement: WORD "=" WORD ";"
//
// A WORD is a run of characters other than zero, newline, space, apostrophe,
// double quote, ";", "[" and "]" ("=" alone is the "=" token), or a double
// quote, text without double quote or newline, and a closing double quote.
// Newlines separate tokens; any other character outside a token is skipped.
#pragma once

#include <cstddef>

enum {
    CONF_END = 0,
    CONF_WORD = 258,
    // ";", "=", "[" and "]" are their own character codes
};

// The longest token the scanner accepts; a longer one ends the process.
const size_t CONF_TOKEN_MAX = 8191;

struct conf_scanner {
    const char* p;
    const char* end;
};

struct conf_token {
    int kind;
    const char* text;  // a WORD's text (without quotes), not terminated
    size_t len;
};

// What the parser does with what it has read. Each returns null to go on,
// or the reason to stop.
struct conf_actions {
    void* ctx;
    const char* (*section)(void* ctx, const char* name, size_t len);
    const char* (*statement)(void* ctx, const char* key, size_t klen, const char* value, size_t vlen);
};

void conf_scan_begin(conf_scanner* sc, const char* text, size_t len);
// Next token; ends the process with status 2 on a token over CONF_TOKEN_MAX.
int conflex(conf_scanner* sc, conf_token* tok);
// 0 when the whole text parsed, 1 otherwise.
int confparse(conf_scanner* sc, const conf_actions* actions);
// Receives the reason a parse stopped; nothing is reported.
void conferror(const char* message);
