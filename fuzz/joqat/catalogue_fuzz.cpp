// The catalogue reader on arbitrary file contents, and the formatter on
// every text it finds with arguments taken from the input.
#include <stdint.h>
#include <stdlib.h>

#include <string>

#include "tuli18n.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::string content(reinterpret_cast<const char*>(data), size);
    const uint32_t ids[] = {0xc0000001, 0xc00000ad, 0x40000135, static_cast<uint32_t>(size)};
    for (uint32_t id : ids) {
        std::string text;
        if (!tuli18nFindInText(content, id, text)) continue;
        std::wstring format;
        for (unsigned char c : text) format.push_back(static_cast<wchar_t>(c));
        const wchar_t* args[2] = {L"first", nullptr};
        wchar_t* out = MsgFormatMessageArgs(format.c_str(), args, 2);
        free(out);
    }
    std::wstring whole;
    for (size_t i = 0; i < size && i < 4096; ++i) whole.push_back(static_cast<wchar_t>(data[i]));
    const wchar_t* args[1] = {L"x"};
    free(MsgFormatMessageArgs(whole.c_str(), args, 1));
    return 0;
}
