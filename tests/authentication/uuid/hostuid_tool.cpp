// Drives the shared library from a separate process for the tests:
//   hostuid_tool new <count>     prints "<rc> <text>" for each fresh UUID
//   hostuid_tool create <force>  prints "<rc> <text of the handed-out record>"
//   hostuid_tool get             prints "<rc> <text>"
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "hostuid.h"

namespace {

int printText(int rc, char* text) {
    std::printf("%d %s\n", rc, text ? text : "-");
    uuid_free(nullptr, text);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return 2;
    void* handle = nullptr;
    uuid_initialize(nullptr, 0, &handle);
    if (std::strcmp(argv[1], "new") == 0 && argc == 3) {
        long count = std::strtol(argv[2], nullptr, 10);
        for (long i = 0; i < count; ++i) {
            char* text = nullptr;
            int length = 0;
            int rc = get_os_uuid_str_new(handle, &text, &length);
            printText(rc, text);
        }
    } else if (std::strcmp(argv[1], "create") == 0 && argc == 3) {
        os_uuid_t* record = nullptr;
        int rc = create_os_uuid(handle, &record, std::atoi(argv[2]));
        char* text = nullptr;
        int length = 0;
        if (record) os_uuid_to_string(handle, record, &text, &length);
        uuid_free(handle, record);
        printText(rc, text);
    } else if (std::strcmp(argv[1], "get") == 0) {
        char* text = nullptr;
        int length = 0;
        int rc = get_os_uuid_str(handle, &text, &length);
        printText(rc, text);
    } else {
        return 2;
    }
    uuid_terminate(handle);
    return 0;
}
