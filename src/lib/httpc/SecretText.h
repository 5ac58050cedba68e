// Request and reply texts as the debug lines may show them.
#pragma once

#include <cstddef>
#include <string>

namespace zebhttpc {

// New[] copy of a JSON text in which the value of every "ChildActionPassword"
// member (name compared without regard to case) is replaced by "********";
// a value cut off by the end of the text is replaced up to that end.
char* without_secrets(const char* text);
// The same text cut early: its first limit bytes (the whole text when it is
// shorter), for a caller that shows no more than that; the text is not
// scanned much beyond them.
char* without_secrets(const char* text, size_t limit);
// The same cut text into out (its earlier content replaced), for a caller
// that keeps one buffer for every text it shows.
void without_secrets(const char* text, size_t limit, std::string& out);

}  // namespace zebhttpc
