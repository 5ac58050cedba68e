// The reply tokenizer on any text, and the command builders with it: a
// value put into a command comes back unchanged from the tokenizer, and a
// refused command (over 2047 characters) leaves nothing built.
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <string>

#include <openssl/err.h>

#include "at_memory.h"
#include "at_protocol_cmd.h"

namespace {

void tokenizeAll(const char* text)
{
    size_t len = strlen(text);
    int pos = 0;
    for (size_t guard = 0; guard <= len + 1; ++guard) {
        char* tok = nullptr;
        int before = pos;
        int kind = get_token(text, &pos, &tok);
        if (kind < AT_TOKEN_NONE || kind > AT_TOKEN_VALUE || pos < before || size_t(pos) > len)
            __builtin_trap();
        if (tok && strlen(tok) > size_t(pos - before))
            __builtin_trap();   // a token is never longer than what it consumed
        at_free(tok);
        if (kind == AT_TOKEN_NONE)
            return;
    }
    __builtin_trap();   // every token consumes at least one character
}

// The value of the third pair (password) of an Authenticate command.
std::string passwordOf(const char* command)
{
    int pos = 0;
    std::string value;
    for (int i = 0; i < 10; ++i) {
        char* tok = nullptr;
        get_token(command, &pos, &tok);
        if (i == 9)
            value = tok ? tok : "";
        at_free(tok);
    }
    return value;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::string text(reinterpret_cast<const char*>(data), size);
    text = text.c_str();   // up to the first NUL, as a reply text is read
    tokenizeAll(text.c_str());

    zelkat_userinfo_t u{{const_cast<char*>("unixpwd"), const_cast<char*>("dom")}, const_cast<char*>("u"),
                        const_cast<char*>(text.c_str())};
    at_protocol_cmd_t* cmd = nullptr;
    int rc = fill_auth_cmd(&u, &cmd);
    size_t quotes = 0;
    for (char c : text)
        quotes += c == '"';
    bool fits = 58 + 1 + 3 + text.size() + quotes <= 2047;
    if ((rc == 0) != fits || (rc != 0 && cmd))
        __builtin_trap();
    if (cmd) {
        if (strlen(cmd->command) > 2047 || passwordOf(cmd->command) != text)
            __builtin_trap();
        at_protocol_cmd_free(cmd);
    }
    ERR_clear_error();
    return 0;
}
