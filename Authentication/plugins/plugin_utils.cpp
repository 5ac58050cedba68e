/*
 * Turns a request packet of the form <name="value" ...> into command, user, password and domain
 * strings, and supplies small helpers that the plug-ins share. parse_input_stream drives
 * get_token, which reads one token at a position the caller keeps, so no state lives between calls
 * except that position. Names and values are copied into fresh blocks, and a recognised value is
 * moved, not copied, to its output. Strings are overwritten before release, since any of them may
 * hold a password.
 */
#include "plugin_utils.h"

#include <string.h>

#include <openssl/crypto.h>

#include "at_error.h"
#include "at_memory.h"
#include "at_plugin.h"
#include "at_status.h"

extern "C" int zelkAtLogMessage(void* handle, int level, const char* format, ...);

namespace {

// A token's bytes, not NUL-ended; the packet is never written.
struct Input {
    const char* data;
    int size;
};

// A missing packet, missing operations or a size of zero or less all become an empty input, which
// get_token reports as AT_TOKEN_END.
Input input_of(at_msgpacket_t* packet)
{
    if (!packet || !packet->ops || !packet->ops->get_size || !packet->ops->get_data)
        return {nullptr, 0};
    int size = packet->ops->get_size(packet);
    const char* data = static_cast<const char*>(packet->ops->get_data(packet));
    if (!data || size <= 0)
        return {nullptr, 0};
    return {data, size};
}

// Replaces text with a copy of the given bytes, doubled quotes made single
// when unquote is set. The new block is sized once so no partial copy of a
// password is left behind by a reallocation.
bool take_text(at_string_t* text, const char* from, int length, bool unquote)
{
    at_plugin_strwipe(text);
    // Unquoting only shrinks the text, so length + 1 is enough in each case: the four bytes a""b
    // become the three bytes a"b plus the NUL.
    char* block = static_cast<char*>(at_alloc(size_t(length) + 1));
    if (!block)
        return false;
    int n = 0;
    for (int i = 0; i < length; ++i) {
        block[n++] = from[i];
        if (unquote && from[i] == '"')
            ++i;   // the second quote of a doubled pair
    }
    block[n] = '\0';
    text->data = block;
    text->length = unsigned(n);
    return true;
}

// End of a quoted value that opens at start: the index of its closing
// quote, or -1 when the input ends first.
int closing_quote(Input in, int start)
{
    for (int i = start + 1; i < in.size; ++i) {
        if (in.data[i] != '"')
            continue;
        // Two quotes in a row are one literal quote and do not end the value. In "a""b" opened at
        // 0, the pair at 2 and 3 is skipped and 5 is returned.
        if (i + 1 < in.size && in.data[i + 1] == '"') {
            ++i;
            continue;
        }
        return i;
    }
    return -1;
}

int protocol_error(const char* text)
{
    at_error_put(AT_ERRLIB_PLUGIN_COMMON, 0, ZELKAT_ERR_INVALIDARG, "plugin_utils", __LINE__, text);
    return ZELKAT_ERR_INVALIDARG;
}

struct Keyword {
    const char* word;
    size_t length;
};

// Looked up in this order; the first keyword the name begins with wins.
const Keyword kKeywords[] = {{"command", 7}, {"username", 8}, {"password", 8}, {"domain", 6}};

// Only the beginning of the name is compared, so "username " with a space before the equals sign
// still matches. The index returned also selects the entry of outputs in parse_input_stream, so
// both tables must keep the same order.
int keyword_index(const at_string_t* name)
{
    for (int i = 0; i < 4; ++i)
        if (name->length >= kKeywords[i].length && at_strncasecmp(name->data, kKeywords[i].word, kKeywords[i].length) == 0)
            return i;
    return -1;
}

// Moves the value into the output, wiping what the output held.
void store_value(at_string_t* out, at_string_t* value)
{
    at_plugin_strwipe(out);
    // An empty value still clears the output, so for a repeated keyword the last one counts, even
    // when empty.
    if (value->length == 0) {
        at_plugin_strwipe(value);
        return;
    }
    *out = *value;
    // The output now owns the block; without this reset the next wipe of value would destroy it.
    value->data = nullptr;
    value->length = 0;
}

} // namespace

extern "C" {

void at_plugin_strwipe(at_string_t* s)
{
    if (!s)
        return;
    // OPENSSL_cleanse is not optimised away, as a plain memset just before a release can be.
    if (s->data)
        OPENSSL_cleanse(s->data, s->length);
    at_strfini(s);
}

int at_plugin_is_plain_text(const at_string_t* s)
{
    if (!s || !s->data)
        return 1;
    return memchr(s->data, '\0', s->length) == nullptr;
}

// Later code reads these texts as NUL-ended strings, so a password of "ab", a zero byte and "c"
// would be checked as "ab" alone. Such input is refused before any check.
int at_plugin_refuse_zero_bytes(const authenticate_t* auth, const at_string_t* password)
{
    if (at_plugin_is_plain_text(&auth->user) && at_plugin_is_plain_text(password))
        return AT_OK;
    zelkAtLogMessage(auth->owner, 1, "User name or password holds a zero byte");
    return AT_E_AUTH_FAILED;
}

// In <username="bob"> the calls return open, name, equals, value and close, leaving *pos at 1, 9,
// 10, 15 and 16. The text is replaced only for names and values. AT_TOKEN_END also covers an
// unclosed quote, a name without an equals sign and a failed allocation.
at_token_kind_t get_token(at_msgpacket_t* packet, int* pos, at_string_t* text)
{
    Input in = input_of(packet);
    int i = *pos;
    while (i < in.size && in.data[i] == ' ')
        ++i;
    if (i >= in.size) {
        *pos = in.size;
        return AT_TOKEN_END;
    }
    char c = in.data[i];
    if (c == '<' || c == '>' || c == '=') {
        *pos = i + 1;
        return c == '<' ? AT_TOKEN_OPEN : c == '>' ? AT_TOKEN_CLOSE : AT_TOKEN_EQUALS;
    }
    if (c == '"') {
        int end = closing_quote(in, i);
        if (end < 0) {
            *pos = in.size;
            return AT_TOKEN_END;
        }
        if (!take_text(text, in.data + i + 1, end - i - 1, true))
            return AT_TOKEN_END;
        *pos = end + 1;
        return AT_TOKEN_VALUE;
    }
    // Any other byte, a tab or a line end too, starts a name.
    const char* eq = static_cast<const char*>(memchr(in.data + i, '=', size_t(in.size - i)));
    if (!eq) {
        *pos = in.size;
        return AT_TOKEN_END;
    }
    // The name is everything up to the equals sign, inner spaces and angle brackets included. *pos
    // stays on that sign, so the next call returns it as its own token.
    int end = int(eq - in.data);
    if (!take_text(text, in.data + i, end - i, false))
        return AT_TOKEN_END;
    *pos = end;
    return AT_TOKEN_NAME;
}

// Outputs whose keyword does not occur keep what they held, and bytes after the closing bracket
// are not read. After an error, values stored earlier remain in the outputs, so the caller must
// wipe them in either case.
int parse_input_stream(at_msgpacket_t* packet, at_string_t* command, at_string_t* user, at_string_t* password,
                       at_string_t* domain)
{
    at_string_t* outputs[4] = {command, user, password, domain};
    at_string_t name = {nullptr, 0};
    at_string_t value = {nullptr, 0};
    int pos = 0;
    int rc = AT_OK;
    if (get_token(packet, &pos, &name) != AT_TOKEN_OPEN) {
        at_plugin_strwipe(&name);
        return protocol_error("protocol error:command should start with <");
    }
    for (;;) {
        at_token_kind_t kind = get_token(packet, &pos, &name);
        if (kind == AT_TOKEN_CLOSE)
            break;
        if (kind != AT_TOKEN_NAME) {
            rc = protocol_error("Protocol error: Expecting name in name value pairs but found something else");
            break;
        }
        if (get_token(packet, &pos, &value) != AT_TOKEN_EQUALS) {
            rc = protocol_error("Protocol error: Expecting = but found something else");
            break;
        }
        if (get_token(packet, &pos, &value) != AT_TOKEN_VALUE) {
            rc = protocol_error("Protocol error: Expecting value in name value pairs but found something else");
            break;
        }
        // Unknown names and NULL outputs are skipped without error; the unused value is wiped when
        // the next one is read or at the end.
        int k = keyword_index(&name);
        if (k >= 0 && outputs[k])
            store_value(outputs[k], &value);
    }
    at_plugin_strwipe(&name);
    at_plugin_strwipe(&value);
    return rc;
}

authenticate_t* at_plugin_new_object(void* owner, const at_auth_methods_t* methods, const char* name)
{
    authenticate_t* auth = static_cast<authenticate_t*>(at_calloc(sizeof(authenticate_t), nullptr));
    if (!auth)
        return nullptr;
    // The three pointers are stored as they are, so methods and name must outlive the object; the
    // plug-ins pass constants.
    auth->owner = owner;
    auth->methods = methods;
    auth->name = name;
    return auth;
}

zelkat_lock_t* at_plugin_new_thread_lock(void)
{
    zelkat_lock_args_t args = {};
    args.kind = ZELKAT_LOCK_THREAD_KIND;
    return lock_new(&args);
}

} // extern "C"
