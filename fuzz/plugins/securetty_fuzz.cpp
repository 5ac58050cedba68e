// The securetty reader over arbitrary file contents: the terminal it names
// is a non-empty text without surrounding white space, never "console", and
// it is the same text when read again from a file holding only that name.
#include <ctype.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <openssl/bio.h>

#include "at_memory.h"
#include "authpam.h"

namespace {

char* read_tty(const void* data, size_t size)
{
    BIO* bio = BIO_new_mem_buf(data, int(size));
    if (!bio)
        abort();
    char* tty = nullptr;
    if (at_pam_read_securetty(bio, &tty) != 0)
        abort();
    BIO_free(bio);
    return tty;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > (1u << 20))
        return 0;
    char* tty = read_tty(data, size);
    if (!tty)
        return 0;
    size_t n = strlen(tty);
    if (n == 0 || n > 126 || strcmp(tty, "console") == 0 || tty[0] == '#' ||
        isspace(static_cast<unsigned char>(tty[0])) || isspace(static_cast<unsigned char>(tty[n - 1])))
        abort();
    char* again = read_tty(tty, n);
    if (!again || strcmp(again, tty) != 0)
        abort();
    at_free(again);
    at_free(tty);
    return 0;
}
