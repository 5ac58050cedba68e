// The value tree of a JSON text, as the readers build it from their heap copy.
#pragma once

#include <string>

#include "HeapText.h"
#include "JSONDataExtractor.h"
#include "JSONParser.h"
#include "VList.h"

// The parsed top-level list; none when the text does not parse whole.
inline VList* parse(const std::string& text)
{
    JSONParser p(heap_copy(text));
    JSONDataExtractor x;
    p.set_event_handler(&x);
    ParseError pe;
    if (!p.parse(pe) || !p.input_complete())
        return nullptr;
    return x.extract_data();
}
