// snapshotgen [-clusters N] [-groups N] [-services N] [-no-dependencies] [-o file]
// Writes a business configuration of that size (default 50 clusters,
// 100,000 groups, 10,000 services) to the file or to standard output.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "SnapshotGen.h"

namespace {

int usage()
{
    std::fprintf(stderr,
                 "usage: snapshotgen [-clusters N] [-groups N] [-services N] [-no-dependencies] [-o file]\n");
    return 2;
}

bool number(const char* text, int& out)
{
    char* end = nullptr;
    long v = std::strtol(text, &end, 10);
    if (end == text || *end != '\0' || v < 1 || v > 10000000)
        return false;
    out = static_cast<int>(v);
    return true;
}

}  // namespace

int main(int argc, char** argv)
{
    SnapshotShape shape;
    const char* path = nullptr;
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        bool has_value = i + 1 < argc;
        if (a == "-clusters" && has_value && number(argv[i + 1], shape.clusters))
            i++;
        else if (a == "-groups" && has_value && number(argv[i + 1], shape.groups))
            i++;
        else if (a == "-services" && has_value && number(argv[i + 1], shape.services))
            i++;
        else if (a == "-o" && has_value)
            path = argv[++i];
        else if (a == "-no-dependencies")
            shape.dependencies = false;
        else
            return usage();
    }
    std::string text = make_snapshot(shape);
    FILE* out = path != nullptr ? std::fopen(path, "w") : stdout;
    if (out == nullptr) {
        std::perror(path);
        return 1;
    }
    bool ok = std::fwrite(text.data(), 1, text.size(), out) == text.size();
    ok = (path != nullptr ? std::fclose(out) : std::fflush(out)) == 0 && ok;
    if (!ok) {
        std::fprintf(stderr, "snapshotgen: write failed\n");
        return 1;
    }
    return 0;
}
