#include "LogSys.h"

#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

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
    TAQSyslog(sev, "%s", buf);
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
