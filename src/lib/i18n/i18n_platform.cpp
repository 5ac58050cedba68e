/*
 * Removes files and formats the local time, reporting failures through return codes.
 */
#include "i18n_platform.h"

#include <errno.h>
#include <stdio.h>
#include <time.h>

int i18n_delete_file(const char* name, int* errp)
{
    if (name == NULL || remove(name) == 0)
        return 0;
    if (errp != NULL)
        *errp = errno;
    return -1;
}

int i18n_gettime(char* buf, size_t size)
{
    if (buf == NULL || size == 0)
        return -1;
    buf[0] = '\0';
    time_t now = time(NULL);
    struct tm tm;
    if (now == (time_t)-1 || localtime_r(&now, &tm) == NULL)
        return -1;
    // After a zero return the buffer contents are unspecified, so it is emptied; the function
    // still returns 0.
    if (strftime(buf, size, "%Y/%m/%d %T ", &tm) == 0)
        buf[0] = '\0';  // too small for the whole stamp
    return 0;
}
