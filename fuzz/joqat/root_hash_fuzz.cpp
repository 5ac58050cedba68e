// The root-hash readers on arbitrary input: the text form is accepted only
// as 40 hexadecimal digits and gives back those digits; the file form only
// as exactly 20 bytes, which it returns unchanged.
#include <ctype.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include <string>

#include "TrustTexts.h"

namespace {

void checkText(const std::string& text)
{
    unsigned char hash[kRootHashSize];
    bool accepted = parseRootHashText(text, hash);
    bool hexadecimal = text.size() == 40;
    for (char c : text)
        if (!isxdigit(static_cast<unsigned char>(c))) hexadecimal = false;
    if (accepted != hexadecimal) abort();
    if (!accepted) return;
    char again[41];
    for (unsigned i = 0; i < kRootHashSize; ++i) snprintf(again + 2 * i, 3, "%02x", hash[i]);
    if (strncasecmp(again, text.c_str(), 40) != 0) abort();
}

void checkFile(const uint8_t* data, size_t size)
{
    int fd = memfd_create("roothash", 0);
    if (fd < 0) return;
    if (write(fd, data, size) != static_cast<ssize_t>(size)) {
        close(fd);
        return;
    }
    std::string path = "/proc/self/fd/" + std::to_string(fd);
    unsigned char hash[kRootHashSize];
    int rc = readRootHashFile(path.c_str(), hash);
    close(fd);
    if (rc != (size == kRootHashSize ? 0 : 7128)) abort();
    if (rc == 0 && memcmp(hash, data, kRootHashSize) != 0) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    checkText(std::string(reinterpret_cast<const char*>(data), size));
    checkFile(data, size);
    return 0;
}
