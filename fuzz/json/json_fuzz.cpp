// Drives the token scanner, the parser and the data extractor with arbitrary
// bytes. A document that parses completely is generated again; the
// generated text must parse completely and generate to the same text.
#include "JSONDataExtractor.h"
#include "JSONGenerator.h"
#include "JSONParser.h"
#include "NVList.h"
#include "TAQStrBuffer.h"
#include "VList.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

char* heap_text(const uint8_t* data, size_t size)
{
    char* text = new char[size + 1];
    std::memcpy(text, data, size);
    text[size] = '\0';
    return text;
}

// Every token up to the end or the first error; positions must stay inside the text.
void scan_all(const uint8_t* data, size_t size)
{
    JSONTokenScanner scanner(heap_text(data, size));
    size_t len = scanner.size();
    for (;;) {
        ParseError err;
        token_string_t t = scanner.get_next_token(nullptr, err);
        if (err || t.type == ts_incomplete)
            break;
        if (t.start > t.end || t.end >= len)
            std::abort();
    }
}

bool parse(const char* text, size_t size, VList** out, bool* complete)
{
    JSONParser parser(heap_text(reinterpret_cast<const uint8_t*>(text), size));
    JSONDataExtractor extractor;
    parser.set_event_handler(&extractor);
    ParseError pe;
    bool ok = parser.parse(pe);
    if (ok ? pe.code() != 0 : (pe.code() < 1 || pe.code() > 7))
        std::abort();
    *complete = ok && parser.input_complete();
    *out = ok ? extractor.extract_data() : nullptr;
    return ok;
}

// A top-level object comes back as a list holding it; a top-level array as
// the array itself.
std::string generate(VList* tree, bool top_array)
{
    TAQStrBuffer buf(256);
    bool ok = top_array ? JSONGenerator::convert(buf, tree, 0) : JSONGenerator::convert(buf, tree->head()->value(), 0);
    if (!ok)
        return std::string();
    return std::string(buf.str(), buf.size());
}

bool starts_array(const uint8_t* data, size_t size)
{
    for (size_t i = 0; i < size; ++i) {
        if (JSONTokenScanner::is_whitespace(static_cast<char>(data[i])))
            continue;
        return data[i] == '[';
    }
    return false;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    scan_all(data, size);

    VList* tree = nullptr;
    bool complete = false;
    parse(reinterpret_cast<const char*>(data), size, &tree, &complete);
    if (tree == nullptr)
        return 0;
    bool top_array = starts_array(data, size);
    if (!complete || (!top_array && (tree->count() != 1 || tree->head()->vtype() != VTYPE_NVLIST))) {
        delete tree;
        return 0;
    }
    std::string once = generate(tree, top_array);
    delete tree;
    if (once.empty())
        return 0;

    VList* again = nullptr;
    if (!parse(once.data(), once.size(), &again, &complete) || !complete || again == nullptr)
        std::abort();
    std::string twice = generate(again, top_array);
    delete again;
    if (twice != once)
        std::abort();
    return 0;
}
