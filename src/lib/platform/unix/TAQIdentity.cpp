/*
 * Reports the machine, the process and the user. uname and gethostname name the machine,
 * /proc/<pid>/status the process, and the password database the user and the home directory.
 * Results go into a caller's buffer within its size, or come back as new texts that the caller
 * releases with delete[]. The user lookups share realUser, which leaves its strings in a work
 * buffer on its caller's stack, so newText must take them before that function returns.
 */
#include "TAQIdentity.h"

#include <pwd.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "PlatformStr.h"

using zebplat::boundedCopy;
using zebplat::newText;

char* TAQGetSystemName(char* buf, u32 size) {
    if (!buf) {
        // The passed size says nothing about the new buffer, so it is replaced as well.
        buf = new char[TAQ_MAX_TEXT];
        size = TAQ_MAX_TEXT;
    }
    struct utsname u;
    boundedCopy(buf, ::uname(&u) == 0 ? u.nodename : "localhost", size);
    return buf;
}

void TAQGetSysInfo(char* out, u32 size) {
    if (!out || size == 0) return;
    char node[TAQ_MAX_TEXT];
    TAQGetSystemName(node, sizeof node);
    struct utsname u;
    std::string text;
    if (::uname(&u) != 0) {
        text = "?,?,?";
    } else {
        text = std::string("Linux") + ":" + node + "," + u.version + "," + u.release + "," + u.machine;
    }
    boundedCopy(out, text.c_str(), size);
}

void TAQGetSystemInfo(char* out, u32 size) {
    if (!out || size == 0) return;
    struct utsname u;
    if (::uname(&u) != 0)
        std::snprintf(out, size, "m: ?, sys: ?, r: ?");
    else
        std::snprintf(out, size, "m: %s, sys: %s, r: %s", u.machine, u.sysname, u.release);
}

char* TAQGetDomainName() {
    char name[256] = {};
    if (::gethostname(name, 255) != 0) return nullptr;
    // POSIX leaves open whether a cut host name is terminated, so the end is set here.
    name[254] = '\0';
    return name[0] ? newText(name) : nullptr;
}

char* TAQGetProcName() {
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/status", (int)::getpid());
    FILE* f = std::fopen(path, "r");
    if (!f) return nullptr;
    char line[512];
    char* result = nullptr;
    while (std::fgets(line, sizeof line, f)) {
        if (std::strncmp(line, "Name:", 5) != 0) continue;
        char* p = line + 5;
        while (*p == ' ' || *p == '\t') ++p;
        // A line "Name:\tbash\n" thus gives "bash": the tab is skipped above and the newline cut
        // here.
        p[std::strcspn(p, "\n")] = '\0';
        result = newText(p);
        break;
    }
    std::fclose(f);
    return result;
}

s32 TAQIsUserRoot() { return (s32)::getuid(); }

namespace {

// Looks up the real user in the password database.
bool realUser(struct passwd* pw, char* work, size_t worklen) {
    struct passwd* res = nullptr;
    // getpwuid_r also returns 0 when the user has no entry; only res tells the two apart.
    return ::getpwuid_r(::getuid(), pw, work, worklen, &res) == 0 && res != nullptr;
}

}  // namespace

char* TAQGetUserLoginName() {
    struct passwd pw;
    char work[TAQ_MAX_TEXT];
    return realUser(&pw, work, sizeof work) ? newText(pw.pw_name) : nullptr;
}

char* TAQGetPlatformUser() { return TAQGetUserLoginName(); }

s32 get_user_homedir(char** dir) {
    if (!dir) return -1;
    struct passwd pw;
    char work[TAQ_MAX_TEXT];
    if (!realUser(&pw, work, sizeof work) || !pw.pw_dir) return -1;
    *dir = newText(pw.pw_dir);
    return 0;
}

s32 get_passfile(char** path) {
    if (!path) return -1;
    char* home = nullptr;
    if (get_user_homedir(&home) != 0) return -1;
    // A home of "/root" gives "/root/.taqoneprofile".
    std::string p = std::string(home) + "/" + ".taqoneprofile";
    delete[] home;
    *path = newText(p.c_str());
    return 0;
}

s32 TAQTtyName(s32 fd, char* buf, size_t len) {
    if (!::isatty(fd)) return -1;
    char name[256];
    if (::ttyname_r(fd, name, sizeof name) != 0) return -1;
    // Without a buffer the call only checks that fd is a terminal with a name.
    if (buf && len > 0) boundedCopy(buf, name, len);
    return 0;
}
