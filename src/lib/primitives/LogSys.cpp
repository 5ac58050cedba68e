#include "LogSys.h"

#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "TAQAssert.h"
#include "TAQIdentity.h"
#include "TAQUtils.h"

namespace zeblog {

namespace {

char* copyText(const char* s)
{
    size_t n = std::strlen(s) + 1;
    char* t = new char[n];
    std::memcpy(t, s, n);
    return t;
}

}  // namespace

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
    return copyText((n != nullptr && *n) ? n : "localhost");
}

char* localSystemName()
{
    return TAQUtils::get_system();
}

char* systemInfo()
{
    char buf[1024] = {0};
    TAQGetSysInfo(buf, sizeof buf);
    return copyText(buf);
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
