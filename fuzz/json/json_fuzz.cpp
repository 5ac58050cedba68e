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

std::string generate(VList* tree)
{
    TAQStrBuffer buf(256);
    if (!JSONGenerator::convert(buf, tree->head()->value(), 0))
        return std::string();
    return std::string(buf.str(), buf.size());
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
    if (!complete || tree->count() != 1 || tree->head()->vtype() != VTYPE_NVLIST) {
        delete tree;
        return 0;
    }
    std::string once = generate(tree);
    delete tree;
    if (once.empty())
        return 0;

    VList* again = nullptr;
    if (!parse(once.data(), once.size(), &again, &complete) || !complete || again == nullptr)
        std::abort();
    std::string twice = generate(again);
    delete again;
    if (twice != once)
        std::abort();
    return 0;
}
