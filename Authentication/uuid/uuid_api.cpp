// Exported functions of the host UUID library that need no file or generator.
#include <cstdlib>
#include <cstring>

#include "hostuid.h"
#include "uuid_debug.h"
#include "uuid_text.h"

static_assert(sizeof(os_uuid_t) == 16, "os_uuid_t is a 16-byte record");

extern "C" {

// Takes nothing from its arguments and leaves the handle output unwritten. The first line still
// goes by the debug level set before this call, the last one by the level just read from the
// environment.
int uuid_initialize(uuid_attribute_t*, int, void**) {
    hostuid::debug_line(1, "uuid_initialize(): Entered.\n");
    hostuid::init_debug();
    hostuid::debug_line(1, "uuid_initialize(): Done.\n");
    return 0;
}

int uuid_terminate(void*) { return 0; }

// The block must come from malloc or calloc, as the text made by os_uuid_to_string does; null is
// accepted and does nothing.
int uuid_free(void*, void* block) {
    std::free(block);
    return 0;
}

int os_uuid_to_string(void*, const os_uuid_t* uuid, char** text, int* length) {
    hostuid::debug_line(1, "os_uuid_to_string: Entered.\n");
    char* buffer = static_cast<char*>(std::calloc(hostuid::kUuidTextBufferSize, 1));
    if (!buffer) {
        hostuid::debug_line(0, "\tos_uuid_to_string: error in malloc.\n");
        return 3;
    }
    hostuid::format_uuid(*uuid, buffer);
    *text = buffer;
    *length = hostuid::kUuidTextLength;
    return 0;
}

int create_host_uuid(void) { return 0; }

int get_host_uuid_str(void) { return 0; }

}  // extern "C"
