// The tokenizer of the broker's name-value replies:
//   <  name = "value"  ...  >
// Blanks between tokens are skipped; a name runs up to the next "=" with
// its inner and trailing blanks; inside a quoted value "" stands for ".
// Each token gets a buffer of its own span, not of the whole reply.
#include <limits.h>
#include <string.h>

#include "at_error.h"
#include "at_memory.h"
#include "at_protocol_cmd.h"
#include "at_protocol_status.h"

namespace {

// The span of the quoted value opening at text[start] (the quote): the
// position after its closing quote, or the end of the text.
size_t quoted_end(const char* text, size_t start, size_t len)
{
    size_t i = start + 1;
    while (i < len) {
        if (text[i] == '"') {
            if (i + 1 < len && text[i + 1] == '"') {
                i += 2;
                continue;
            }
            return i + 1;
        }
        ++i;
    }
    return len;
}

char* new_token(size_t size)
{
    char* token = static_cast<char*>(at_calloc(size + 1, nullptr));
    if (!token)
        at_error_put(AT_ERRLIB_PROTOCOL, AT_PROTO_F_GET_TOKEN, AT_PROTO_E_NO_MEMORY, "at_client_protocol", __LINE__,
                     "Unable to alloc token_str");
    return token;
}

int quoted_value(const char* text, size_t start, size_t len, int* position, char** token)
{
    size_t end = quoted_end(text, start, len);
    char* out = new_token(end - start);
    *token = out;
    if (!out)
        return AT_TOKEN_NONE;
    for (size_t i = start + 1; i < end; ++i) {
        if (text[i] != '"') {
            *out++ = text[i];
        } else if (i + 1 < end && text[i + 1] == '"') {
            *out++ = '"';
            ++i;
        } else {
            break;   // the closing quote
        }
    }
    *position = int(end);
    return AT_TOKEN_VALUE;
}

int name(const char* text, size_t start, size_t len, int* position, char** token)
{
    const char* eq = static_cast<const char*>(memchr(text + start, '=', len - start));
    size_t end = eq ? size_t(eq - text) : len;
    char* out = new_token(end - start);
    *token = out;
    if (!out)
        return AT_TOKEN_NONE;
    memcpy(out, text + start, end - start);
    *position = int(end);   // stays on the "="
    return AT_TOKEN_NAME;
}

int single(const char* token_text, int kind, size_t next, int* position, char** token)
{
    char* out = new_token(strlen(token_text));
    *token = out;
    if (!out)
        return AT_TOKEN_NONE;
    strcpy(out, token_text);
    *position = int(next);
    return kind;
}

} // namespace

extern "C" {

int get_token(const char* text, int* position, char** token)
{
    if (!text || !position || !token)
        return AT_TOKEN_NONE;
    size_t len = strnlen(text, size_t(INT_MAX));
    if (*position < 0 || size_t(*position) > len) {
        *token = nullptr;
        return AT_TOKEN_NONE;
    }
    size_t i = size_t(*position);
    while (i < len && text[i] == ' ')
        ++i;
    if (i == len)
        return single("", AT_TOKEN_NONE, len, position, token);
    switch (text[i]) {
    case '"':
        return quoted_value(text, i, len, position, token);
    case '<':
        return single("<", AT_TOKEN_OPEN, i + 1, position, token);
    case '>':
        return single(">", AT_TOKEN_CLOSE, i + 1, position, token);
    case '=':
        return single("", AT_TOKEN_EQUAL, i + 1, position, token);
    default:
        return name(text, i, len, position, token);
    }
}

int at_protocol_decimal_reply(const char* payload)
{
    if (!payload)
        return 0;
    const char* p = payload;
    while (*p == ' ' || (*p >= '\t' && *p <= '\r'))
        ++p;
    bool negative = false;
    if (*p == '+' || *p == '-')
        negative = *p++ == '-';
    long long value = 0;
    for (; *p >= '0' && *p <= '9'; ++p) {
        value = value * 10 + (*p - '0');
        if (value > INT_MAX)
            value = INT_MAX + 1LL;   // saturate; stays bounded
    }
    if (negative)
        return value > INT_MAX ? INT_MIN : int(-value);
    return value > INT_MAX ? INT_MAX : int(value);
}

} // extern "C"
