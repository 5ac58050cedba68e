// The receiving side of a hand-over: a freshly started process without an
// SSL object. It takes the serialised connection information on standard
// input and the connection as descriptor argv[1], sends argv[2] (each line
// in a write of its own) and prints what comes back up to and including the
// argv[3]-th newline (default 1).
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <string>

#include "zelkat_public_types.h"

extern "C" {
int zelkAtSecConnDeserializeConnInfo(const char*, int, void*, zelkat_conn_info_t**);
int zelkAtSecConnInfoSetSocket(zelkat_conn_info_t*, int);
int zelkAtSecConnWriteWithConnInfo(zelkat_conn_info_t*, const void*, int, void*, int*);
int zelkAtSecConnReadWithConnInfo(zelkat_conn_info_t*, void*, int, void*, int*);
int at_free(void*);
}

int main(int argc, char** argv)
{
    if (argc != 3 && argc != 4)
        return 2;
    const long lines = argc == 4 ? atol(argv[3]) : 1;
    alarm(20);
    std::string text;
    char buf[4096];
    ssize_t n;
    while ((n = read(0, buf, sizeof buf)) > 0)
        text.append(buf, size_t(n));
    zelkat_conn_info_t* info = nullptr;
    int rc = zelkAtSecConnDeserializeConnInfo(text.c_str(), int(text.size()) + 1, nullptr, &info);
    if (rc != 0) {
        fprintf(stderr, "deserialize: %d\n", rc);
        return 3;
    }
    if ((rc = zelkAtSecConnInfoSetSocket(info, atoi(argv[1]))) != 0)
        return 4;
    for (const char* line = argv[2]; *line;) {
        const char* nl = strchr(line, '\n');
        const int len = nl ? int(nl - line) + 1 : int(strlen(line));
        int w = 0;
        if ((rc = zelkAtSecConnWriteWithConnInfo(info, line, len, nullptr, &w)) != 0) {
            fprintf(stderr, "write: %d\n", rc);
            return 5;
        }
        line += len;
    }
    std::string got;
    std::string reply(32768, '\0');
    auto newlines = [&] { return long(std::count(got.begin(), got.end(), '\n')); };
    while (newlines() < lines) {
        int r = 0;
        if ((rc = zelkAtSecConnReadWithConnInfo(info, &reply[0], int(reply.size()), nullptr, &r)) != 0) {
            fprintf(stderr, "read: %d\n", rc);
            return 6;
        }
        got.append(reply.data(), size_t(r));
    }
    fwrite(got.data(), 1, got.size(), stdout);
    at_free(info);
    return 0;
}
