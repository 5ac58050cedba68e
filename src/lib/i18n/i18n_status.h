// Result codes of the message catalogue library.
#pragma once

enum {
    I18N_OK = 0,
    I18N_EARGS = 1,          // safe retrieval: the arguments do not fit the text; conversion: bad input
    I18N_ECONVERT = 2,       // the text cannot be converted to the system code set
    I18N_ENOTFOUND = 3,      // no catalogue, range or message for the identifier
    I18N_EREAD = 4,          // read error in a catalogue file; no handle for a retrieval
    I18N_ECONVERTER = 5,     // a converter cannot be opened
    I18N_EBADFILE = 6,       // map or catalogue file missing or malformed
    I18N_ENOROOTDIR = 7,     // root directory or its "messages" subdirectory missing
    I18N_ENOMEM = 8,
    I18N_ENOLANGDIR = 9,
    I18N_ETOOSMALL = 10,     // output buffer too small
    I18N_EWRONGLANG = 11,    // the map is for another language
    I18N_EEOF = 12,          // end of the map before an entry
    I18N_ENOROOT = 13,       // no root directory given
    I18N_ENOCODESET = 25,
    I18N_ESAMECODESET = 26
};
