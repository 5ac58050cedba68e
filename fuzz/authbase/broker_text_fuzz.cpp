// Texts that reach the foundation from outside: broker hosts
// ("host!port!service"), base64 and scrambled values read from files, and
// word lists compared as sets.
#include <stddef.h>
#include <stdint.h>
#include <string.h>
#include <string>

#include <openssl/err.h>

#include "at_crypt.h"
#include "at_memory.h"
#include "at_records.h"
#include "at_string.h"
#include "at_utils.h"
#include "atloader_debug.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::string text(reinterpret_cast<const char*>(data), size);
    const char* cstr = text.c_str();   // stops at the first NUL like the callers' texts

    // The loader's debug switch: YUB_LOG, or the level and file variables.
    atloader::DebugChoice debug = atloader::choose_debug(cstr, nullptr, nullptr);
    if (debug.file && (debug.level == 0 || debug.file < cstr || debug.file > cstr + strlen(cstr)))
        __builtin_trap();   // a file only with a level, and always inside the text
    debug = atloader::choose_debug(nullptr, cstr, cstr);
    if (debug.level != atloader::parse_debug_level(cstr) || (debug.file && debug.file != cstr))
        __builtin_trap();

    at_string_t host{nullptr, 0}, name{nullptr, 0}, service{nullptr, 0};
    at_strinit(&host, cstr);
    int port = 0;
    if (parse_brokerinfo_host(&host, &name, &service, &port) == 0 && name.data == nullptr)
        __builtin_trap();   // success always yields a host name
    at_strfini(&name);
    at_strfini(&service);

    char* out = nullptr;
    int len = 0;
    if (b64_decode(text.data(), int(size), &out, &len) == 0 && (len < 0 || size_t(len) > size))
        __builtin_trap();
    at_free(out);

    static const char seed[] = "fuzzing seed long enough for the key";
    out = nullptr;
    if (size > 0 && decryptWithSeed(nullptr, text.data(), int(size), &out, &len, seed, sizeof seed - 1, int(size & 1)) == 0 &&
        out[len] != '\0')
        __builtin_trap();
    at_free(out);

    // Split the input at the first newline into two word lists.
    size_t nl = text.find('\n');
    at_string_t a{nullptr, 0}, b{nullptr, 0}, diff{nullptr, 0};
    at_strinit(&a, text.substr(0, nl).c_str());
    at_strinit(&b, nl == std::string::npos ? "" : text.substr(nl + 1).c_str());
    at_strset_substract(&a, &b, &diff);
    if (diff.data && diff.length > a.length)
        __builtin_trap();
    at_strfini(&a);
    at_strfini(&b);
    at_strfini(&diff);
    at_strfini(&host);
    ERR_clear_error();
    return 0;
}
