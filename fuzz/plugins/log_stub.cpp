// The library's log entry points, which the plug-in code imports; fuzzing
// writes no log.
extern "C" int zelkAtLogMessage(void*, int, const char*, ...)
{
    return 0;
}

extern "C" int yublog_msg(int, const char*, ...)
{
    return 0;
}
