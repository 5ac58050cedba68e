// Feeds arbitrary bytes to the key = value configuration reader.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>

#include "NVList.h"
#include "TAQUtils.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    int fd = ::memfd_create("zeb-conf", 0);
    if (fd < 0) return 0;
    size_t off = 0;
    while (off < size) {
        ssize_t w = ::write(fd, data + off, size - off);
        if (w <= 0) break;
        off += (size_t)w;
    }
    char path[64];
    std::snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
    NVList* list = TAQUtils::load_conf_file(path);
    if (list) {
        // Every entry has a non-empty key without surrounding blanks and a
        // value without "#" or line ends.
        for (NVElem* e = list->head(); e; e = e->next()) {
            const char* k = e->name();
            const char* v = e->getstr();
            size_t kl = std::strlen(k);
            if (kl == 0 || k[0] == ' ' || k[kl - 1] == ' ' || std::strchr(k, '=')) __builtin_trap();
            if (!v || std::strpbrk(v, "#\r\n")) __builtin_trap();
        }
        delete list;
    }
    ::close(fd);
    return 0;
}
