/*
 * Wraps the system and platform calls the log depends on: syslog output, directory checks, time
 * formatting and names of host and process. Apart from the time text cached per thread, the
 * functions keep no state of their own. Several return memory that the caller must release.
 */
#include "LogSys.h"

#include <cctype>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>

#include "PlatformStr.h"
#include "TAQAssert.h"
#include "TAQIdentity.h"
#include "TAQUtils.h"

namespace zeblog {

void syslogText(int32_t sev, const char* fmt, ...)
{
    char buf[4095];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    // The finished text goes through "%s", so percent signs in it are not read as a format again.
    TAQSyslog(sev, "%s", buf);
}

bool isDirectory(const char* path)
{
    struct stat st;
    return stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

bool ensureDirectory(const char* path)
{
    // EEXIST is followed by a second check, since the existing name may belong to a plain file.
    return isDirectory(path) || ((mkdir(path, 0755) == 0 || errno == EEXIST) && isDirectory(path));
}

const char* localTimeText(time_t t)
{
    static thread_local time_t last = static_cast<time_t>(-1);
    static thread_local char text[32];
    if (t != last) {
        struct tm tmv;
        localtime_r(&t, &tmv);
        strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S ", &tmv);
        last = t;
    }
    return text;
}

char* nodeName()
{
    char buf[256];
    char* n = TAQGetSystemName(buf, sizeof buf);
    return zebplat::newText((n != nullptr && *n) ? n : "localhost");
}

char* localSystemName()
{
    return TAQUtils::get_system();
}

char* systemInfo()
{
    char buf[1024] = {0};
    TAQGetSysInfo(buf, sizeof buf);
    return zebplat::newText(buf);
}

char* processName()
{
    return TAQGetProcName();
}

void assertFailed(const char* expr, const char* file, unsigned line)
{
    TAQAssert(const_cast<char*>(expr), const_cast<char*>(file), line, nullptr);
}

}  // namespace zeblog
