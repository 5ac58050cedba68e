// Prints the request body zebsvc sends for "-state" of the named services,
// built by the same command layer from the host's configuration.
#include <cstdio>
#include <cstring>

#include "CommandLayer.h"
#include "VList.h"

int main(int argc, char** argv)
{
    initialization("zebsvc");
    zeb_cli_init();
    VList names;
    for (int i = 1; i < argc; ++i)
        names.append(argv[i], static_cast<s8>(1));
    char* text = get_operation_JSON(true, "-state", "QuillonService", &names, nullptr, nullptr, nullptr);
    if (text == nullptr) {
        std::fprintf(stderr, "securezebd_request: no request could be built\n");
        return 1;
    }
    std::fwrite(text, 1, std::strlen(text), stdout);
    delete[] text;
    return 0;
}
