// Stands in for the library's trace log while the logging component is not
// part of the build; the foundation only needs somewhere to send its lines.
#include <stdarg.h>

extern "C" __attribute__((weak)) int yublog_msg(int, const char*, ...)
{
    return 0;
}
