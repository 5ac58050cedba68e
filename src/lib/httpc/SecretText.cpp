#include "SecretText.h"

#include <strings.h>

#include <cctype>
#include <cstring>
#include <string>

namespace zebhttpc {

namespace {

const char SECRET_NAME[] = "\"ChildActionPassword\"";
const size_t SECRET_LEN = sizeof SECRET_NAME - 1;

// Position just past the string that starts at the quote at p (or the end).
size_t string_end(const std::string& s, size_t p)
{
    for (size_t i = p + 1; i < s.size(); ++i) {
        if (s[i] == '\\')
            ++i;
        else if (s[i] == '"')
            return i + 1;
    }
    return s.size();
}

// Whether the member's name, in quotes, stands anywhere in text.
bool names_secret(const char* text)
{
    for (const char* q = std::strchr(text, '"'); q != nullptr; q = std::strchr(q + 1, '"'))
        if ((q[1] | 0x20) == 'c' && strncasecmp(q, SECRET_NAME, SECRET_LEN) == 0)
            return true;
    return false;
}

}  // namespace

char* without_secrets(const char* text)
{
    // Most texts never name the member: they come back as they are.
    if (text == nullptr || !names_secret(text)) {
        size_t n = text != nullptr ? std::strlen(text) : 0;
        char* copy = new char[n + 1];
        std::memcpy(copy, text != nullptr ? text : "", n + 1);
        return copy;
    }
    std::string s = text;
    std::string out;
    size_t i = 0;
    while (i < s.size()) {
        if (s[i] == '"' && s.size() - i >= SECRET_LEN && strncasecmp(s.c_str() + i, SECRET_NAME, SECRET_LEN) == 0) {
            size_t j = i + SECRET_LEN;
            while (j < s.size() && std::isspace((unsigned char)s[j]))
                ++j;
            if (j < s.size() && s[j] == ':') {
                ++j;
                while (j < s.size() && std::isspace((unsigned char)s[j]))
                    ++j;
                out.append(s, i, j - i);
                if (j < s.size() && s[j] == '"') {
                    out += "\"********\"";
                    i = string_end(s, j);
                } else {
                    // Not a text value: leave out whatever scalar stands there.
                    size_t k = j;
                    while (k < s.size() && s[k] != ',' && s[k] != '}' && s[k] != ']')
                        ++k;
                    out += "\"********\"";
                    i = k;
                }
                continue;
            }
            size_t end = string_end(s, i);
            out.append(s, i, end - i);
            i = end;
            continue;
        }
        if (s[i] == '"') {
            size_t end = string_end(s, i);
            out.append(s, i, end - i);
            i = end;
            continue;
        }
        out += s[i++];
    }
    char* copy = new char[out.size() + 1];
    std::memcpy(copy, out.c_str(), out.size() + 1);
    return copy;
}

}  // namespace zebhttpc
