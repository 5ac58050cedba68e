#include "SecretText.h"

#include <strings.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstring>
#include <string>

namespace zebhttpc {

namespace {

const char SECRET_NAME[] = "\"ChildActionPassword\"";
const size_t SECRET_LEN = sizeof SECRET_NAME - 1;

// Position just past the string that starts at the quote at p (or the end).
// A quote ends it unless an odd run of backslashes stands right before it.
size_t string_end(const char* s, size_t n, size_t p)
{
    for (size_t i = p + 1; i < n;) {
        const char* quote = static_cast<const char*>(std::memchr(s + i, '"', n - i));
        if (quote == nullptr)
            return n;
        size_t q = (size_t)(quote - s);
        size_t run = 0;
        while (q - run > p + 1 && s[q - run - 1] == '\\')
            ++run;
        if (run % 2 == 0)
            return q + 1;
        i = q + 1;
    }
    return n;
}

}  // namespace

// Only a secret's value is replaced; the text around it is copied in long
// pieces: a daemon's reply can be megabytes long and is shown with every
// request.
char* without_secrets(const char* text) { return without_secrets(text, SIZE_MAX); }

char* without_secrets(const char* text, size_t limit)
{
    std::string out;
    without_secrets(text, limit, out);
    char* copy = new char[out.size() + 1];
    std::memcpy(copy, out.c_str(), out.size() + 1);
    return copy;
}

void without_secrets(const char* text, size_t limit, std::string& out)
{
    const char* s = text != nullptr ? text : "";
    const size_t n = std::strlen(s);
    out.clear();
    size_t from = 0;  // the text before it is in out
    size_t i = 0;
    size_t end = n;  // where the copy ends
    while (i < n) {
        // Everything before i is final: no replacement spans it.
        if (out.size() + (i - from) >= limit) {
            end = i;
            break;
        }
        const char* quote = static_cast<const char*>(std::memchr(s + i, '"', n - i));
        if (quote == nullptr)
            break;
        i = (size_t)(quote - s);
        if (n - i >= SECRET_LEN && (s[i + 1] | 0x20) == 'c' && strncasecmp(s + i, SECRET_NAME, SECRET_LEN) == 0) {
            size_t j = i + SECRET_LEN;
            while (j < n && std::isspace((unsigned char)s[j]))
                ++j;
            if (j < n && s[j] == ':') {
                ++j;
                while (j < n && std::isspace((unsigned char)s[j]))
                    ++j;
                out.append(s + from, j - from);
                out += "\"********\"";
                if (j < n && s[j] == '"') {
                    i = string_end(s, n, j);
                } else {
                    // Not a text value: leave out whatever scalar stands there.
                    while (j < n && s[j] != ',' && s[j] != '}' && s[j] != ']')
                        ++j;
                    i = j;
                }
                from = i;
                continue;
            }
        }
        // A long text is not scanned past what is shown of it.
        size_t room = limit - out.size();
        i = string_end(s, room < n - from ? from + room : n, i);
    }
    if (out.size() > limit)
        out.resize(limit);
    out.append(s + from, std::min(end - from, limit - out.size()));
}

}  // namespace zebhttpc
