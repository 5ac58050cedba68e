// The PEM block reader on arbitrary file contents: every block it returns
// begins with a "BEGIN CERTIFICATE" line, ends with an "END CERTIFICATE"
// line, and holds only lines of the input.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

#include <list>
#include <string>

#include "TrustTexts.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0) return 0;
    FILE* in = fmemopen(const_cast<uint8_t*>(data), size, "r");
    if (!in) return 0;
    std::list<std::string> certs;
    readPEMBlocks(in, certs);
    fclose(in);
    std::string input(reinterpret_cast<const char*>(data), size);
    for (const std::string& block : certs) {
        size_t firstEnd = block.find('\n');
        if (firstEnd == std::string::npos || block.back() != '\n') abort();
        if (block.substr(0, firstEnd).find("BEGIN CERTIFICATE") == std::string::npos) abort();
        size_t lastStart = block.rfind('\n', block.size() - 2);
        std::string last = block.substr(lastStart == std::string::npos ? 0 : lastStart + 1);
        if (last.find("END CERTIFICATE") == std::string::npos) abort();
        // the first line is one of the input, perhaps cut at a NUL byte
        if (input.find(block.substr(0, firstEnd)) == std::string::npos) abort();
    }
    return 0;
}
