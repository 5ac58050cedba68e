// The configuration file format, read and written in one place.
//
//   header  [Path\Of\Section]                  components joined by "\"
//   string  "Name"="text"                      no escaping; text runs to the
//                                              last double quote of the line
//   dword   "Name"=dword:0000001e              eight lower-case hex digits
//   binary  "Name"=hex:01,ff,10                two lower-case hex digits a byte
//
// Every line ends with a line feed. The writer emits each child of the root
// depth-first: its header, its values in order, then its children; every
// section gets a header, the root none. Any line that starts with neither
// "[" nor a double quote is ignored by the reader.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>

#include "atconfig_tree.h"

namespace atconfig_format {

// Applies the lines of a file image to the tree below root, stamping every
// section and value it names with stamp. Lines may be of any length.
// Returns 0, or 0x6002 for a header path that starts with a backslash or
// goes past the tree's depth or path bounds, or a value line without a
// current section (the load then fails), or 0x6003.
int read(atconfig_section_t* root, const char* data, size_t len, uint64_t stamp);

// Appends the file image of the tree below root.
void write(const atconfig_section_t* root, std::string* out);

}  // namespace atconfig_format
