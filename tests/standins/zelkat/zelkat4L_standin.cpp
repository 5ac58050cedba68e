// Stand-in for the entry library libzelkat4L_t.so: its only export,
// zelkatLibraryControl, opens libzelkat_t.so on "Load" and closes it on
// "Unload". It never links the client library and holds at most one
// reference to it.
//
// Test switches (read at every call):
//   ZELKAT_ENTRY_LOG=<file>        appends each command (and the outcome of an
//                                  "Unload") as one line
//   ZELKAT_ENTRY_FAIL=<status>     "Load" answers that status, no handle
//   ZELKAT_ENTRY_NO_HANDLE=1       "Load" answers 0 without a handle
//   ZELKAT_ENTRY_FAIL_WITH_HANDLE=<status>
//                                  "Load" stores the handle and answers status
#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#define ENTRY_EXPORT __attribute__((visibility("default")))

namespace {

void* held = nullptr;
std::string held_path;

void log_line(const std::string& line)
{
    const char* file = getenv("ZELKAT_ENTRY_LOG");
    if (!file)
        return;
    if (FILE* f = fopen(file, "a")) {
        fprintf(f, "%s\n", line.c_str());
        fclose(f);
    }
}

std::string own_directory()
{
    Dl_info info;
    if (!dladdr(reinterpret_cast<void*>(&own_directory), &info) || !info.dli_fname)
        return ".";
    std::string path = info.dli_fname;
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? "." : path.substr(0, slash);
}

// "Load", "Load|home" or "Load|home|libdir": the library directory, when given.
std::string library_directory(const char* command)
{
    const char* first = strchr(command, '|');
    const char* second = first ? strchr(first + 1, '|') : nullptr;
    if (second && second[1])
        return second + 1;
    return own_directory();
}

int load(const char* command, void** out)
{
    if (const char* fail = getenv("ZELKAT_ENTRY_FAIL"))
        return atoi(fail);
    if (getenv("ZELKAT_ENTRY_NO_HANDLE"))
        return 0;
    if (!held) {
        held_path = library_directory(command) + "/libzelkat_t.so";
        held = dlopen(held_path.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (!held) {
            log_line(std::string("dlopen failed: ") + dlerror());
            return 0x6016;
        }
    }
    *out = held;
    if (const char* fail = getenv("ZELKAT_ENTRY_FAIL_WITH_HANDLE"))
        return atoi(fail);
    return 0;
}

int unload(void* handle)
{
    if (!held || handle != held) {
        log_line("Unload refused");
        return -1;
    }
    dlclose(held);
    held = nullptr;
    void* still = dlopen(held_path.c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (still) {
        dlclose(still);
        log_line("Unload left it mapped");
        return -1;
    }
    log_line("Unload ok");
    return 0;
}

}  // namespace

extern "C" ENTRY_EXPORT int zelkatLibraryControl(const char* command, void* argument)
{
    if (!command)
        return 0x6002;
    if (strncmp(command, "Load", 4) == 0 && (command[4] == '\0' || command[4] == '|')) {
        log_line(command);
        return load(command, static_cast<void**>(argument));
    }
    if (strcmp(command, "Unload") == 0)
        return unload(argument);
    log_line(std::string("unknown ") + command);
    return 0x6002;
}
