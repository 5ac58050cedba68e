// The INI configuration store: named sections of key = value statements,
// kept in memory in byte order of their names and written back whole.
#pragma once

#include <ctime>

#include "tul_map.h"
#include "tul_vector.h"

// Result codes of the store's operations.
enum {
    PARSE_OK = 0,
    PARSE_NOT_FOUND = 2,       // section or key missing
    PARSE_BAD_FILE = 6,        // the file cannot be parsed; also text that could not be read back
    PARSE_CANNOT_OPEN = 7,     // the file exists but cannot be opened or read
    PARSE_CANNOT_CREATE = 8,   // the temporary file cannot be created or written
    PARSE_RENAME_FAILED = -1,  // the temporary file could not replace the file
};

// The caller's own lock, taken around every operation before the parser lock.
struct parse_lock {
    void (*lock)();
    void (*unlock)();
};

struct parser {
    tul_map* sections;   // name -> propertyset_t* of string values; owns both
    parse_lock* lock;    // may be null
    char* curr_section;  // during a parse, the section statements go to
    char* filename;
    time_t mtime;  // of the file when this store last read or wrote it
    int (*get)(parser* p, const char* section, const char* key, char** value);
    int (*put)(parser* p, const char* section, const char* key, const char* value);
    int (*enum_keys)(parser* p, const char* section, tul_vector** keys);
    int (*enum_sections)(parser* p, tul_vector** sections);
    int (*delete_key)(parser* p, const char* section, const char* key);
    int (*delete_section)(parser* p, const char* section);
    void (*close)(parser* p);
};

// Creates the process-wide parser lock once.
void conf_parse_init();
int parse_open(const char* filename, parse_lock* lock, parser** out);

int parse_get(parser* p, const char* section, const char* key, char** value);
int parse_put(parser* p, const char* section, const char* key, const char* value);
int parse_enum_keys(parser* p, const char* section, tul_vector** keys);
int parse_enum_sections(parser* p, tul_vector** sections);
int parse_delete_key(parser* p, const char* section, const char* key);
int parse_delete_section(parser* p, const char* section);
void parse_close(parser* p);
