// setmaxlogfilesize, setmaxlogfiles, setloglevel: the library's debug log of
// the profile; setbrokerlog: the debug level of the local broker.
#include <stdio.h>
#include <stdlib.h>

#include <string>

#include "BackupList.h"
#include "CommandTable.h"
#include "Handlers.h"
#include "JoqatFrame.h"
#include "Messages.h"
#include "OptionParser.h"

// A log attribute as the library reads it: type 0 a text, 1 and 2 a number.
struct zelkat_log_attr_s {
    char* name;
    int type;
    union {
        // The record borrows this pointer. fnsetloglevel points it into its own std::string, which
        // lives until the library call has returned.
        char* str;
        long num;
    } value;
};

namespace {

const int kInvalidArgument = 24578;

struct LogCommand {
    const char* synopsis;
    const char* parameters;
};

// The frame of the four commands: -1 when the command goes on, 1 after an
// option error (the usage is on standard error), else the result.
template <class TakeOptions>
int logFrame(const LogCommand& c, std::string& shortUsage, TakeOptions take)
{
    // Built before anything can fail, so the caller can print the short usage whatever this
    // returns.
    shortUsage = create_usage_string(c.synopsis);
    std::string longUsage = create_usage_string(std::string(c.synopsis) + c.parameters);
    try {
        // Help is looked for before options are taken; otherwise a bare help request would fail on
        // the missing required option.
        if (checkForHelp()) {
            printf("%s\n", longUsage.c_str());
            return 0;
        }
        take();
    } catch (const JoqCliException&) {
        return 1;
    }
    // Has to come after take(), or the command's own options would still count as unrecognized.
    if (allCommandsConsumed() != 0) {
        lclPrintI18NSimpleStringMessage(0xC0000001, "Unrecognized tokens found.", stderr);
        fprintf(stderr, "%s\n", shortUsage.c_str());
        return 7002;
    }
    // Lies below the other results (0, 1 and 7002), so once callers have dealt with 1 they can
    // treat rc >= 0 as final.
    return -1;
}

// Tries the long form with the optional call, and on a result of 1 falls back to the short form
// with the call for required options, whose exception logFrame turns into 1.
void takeRequired(const char* longForm, const char* shortForm, std::string& value)
{
    if (consumeOptionalCommandOption(longForm, value) == 1) consumeCommandOption(shortForm, value);
}

// A sign, a space or a decimal point fails the text, so "-5" and "1 0" are both refused.
bool allDigits(const std::string& text)
{
    for (char c : text)
        if (c < '0' || c > '9') return false;
    return true;
}

// The cast is needed because the field is a plain char*. The callers pass string literals, so the
// stored pointer stays valid.
zelkat_log_attr_t numberRecord(const char* name, int type, long value)
{
    zelkat_log_attr_t r;
    r.name = const_cast<char*>(name);
    r.type = type;
    r.value.num = value;
    return r;
}

int setLogAttribs(zelkat_log_attr_t* records, int count)
{
    return zelkAtSetLogAttribs(at_handle, records, count, nullptr);
}

}  // namespace

int fnsetmaxlogfilesize(int, char**)
{
    const LogCommand c = {"setmaxlogfilesize -s <file size in bytes>", "\nParameters\n-s,--size File size in bytes\n"};
    std::string usage, size;
    int rc = logFrame(c, usage, [&] { takeRequired("--size", "-s", size); });
    // Must be tested before rc >= 0, because 1 would pass that test too and the usage would not be
    // printed.
    if (rc == 1) {
        fprintf(stderr, "%s\n", usage.c_str());
        return -1;
    }
    if (rc >= 0) return rc;
    zelkat_log_attr_t record = numberRecord("MaxLogFileSize", 2, strtol(size.c_str(), nullptr, 10));
    rc = setLogAttribs(&record, 1);
    if (rc == 0)
        PrintI18NFormattedStringMessage(0x4000012A, "setmaxlogfilesize succeeded! ");
    else
        PrintI18NFormattedStringMessage(0x40000129, "setmaxlogfilesize failed!");
    return rc;
}

int fnsetmaxlogfiles(int, char**)
{
    const LogCommand c = {"setmaxlogfiles -n <Number of files(int)>", "\nParameters\n-n,--numfiles Number of files\n"};
    std::string usage, files;
    int rc = logFrame(c, usage, [&] { takeRequired("--numfiles", "-n", files); });
    if (rc == 1) {
        fprintf(stderr, "%s\n", usage.c_str());
        return -1;
    }
    if (rc >= 0) return rc;
    // atoi reports no error and would read "12x" as 12, so the text is checked before it is
    // converted.
    if (!allDigits(files)) {
        PrintI18NSimpleStringUMIMessage(0x4000012B, 7174, "setmaxlogfiles", "Invalid log number of files, valid is an int",
                                        1);
        fprintf(stderr, "%s\n", usage.c_str());
        return kInvalidArgument;
    }
    zelkat_log_attr_t record = numberRecord("MaxLogFiles", 2, atoi(files.c_str()));
    rc = setLogAttribs(&record, 1);
    if (rc == 0)
        PrintI18NFormattedStringMessage(0x4000012C, "setmaxlogfiles succeeded! ");
    else
        PrintI18NFormattedStringMessage(0x4000012B, "setmaxlogfiles failed!");
    return rc;
}

int fnsetloglevel(int, char**)
{
    const LogCommand c = {"setloglevel -l <0-4> [-f <Log File Name>]",
                          "\nParameters\n-l,--loglevel\n-f,--filename File Name\n"};
    std::string usage, level, file;
    int rc = logFrame(c, usage, [&] {
        takeRequired("--loglevel", "-l", level);
        // The file name is optional in both forms. When neither is given, file stays empty and the
        // level is sent alone.
        if (consumeOptionalCommandOption("--filename", file) == 1) consumeOptionalCommandOption("-f", file);
    });
    if (rc == 1) {
        fprintf(stderr, "%s\n", usage.c_str());
        return -1;
    }
    if (rc >= 0) return rc;
    const char* invalid = "Invalid log level, valid values are 0|1|2|3|4";
    // Refuses anything but a single digit: "10" fails on its length, "x" on its range. The digits
    // 5 to 9 pass here and are refused by the next test under another message id.
    if (level.size() != 1 || level[0] < '0' || level[0] > '9') {
        fprintf(stderr, "%s\n", usage.c_str());
        PrintI18NSimpleStringUMIMessage(0x40000167, 7174, "SetLogLevel", invalid, 1);
        return kInvalidArgument;
    }
    if (level[0] > '4') {
        fprintf(stderr, "%s", usage.c_str());
        PrintI18NSimpleStringUMIMessage(0x4000012D, 7174, "SetLogLevel", invalid, 1);
        return kInvalidArgument;
    }
    // The second record stays uninitialised unless a file name was given, so count must match the
    // records filled in.
    zelkat_log_attr_t records[2];
    records[0] = numberRecord("LogLevel", 1, level[0] - '0');
    int count = 1;
    if (!file.empty()) {
        records[1].name = const_cast<char*>("LogFileName");
        records[1].type = 0;
        // Points into the buffer of file, which must not be changed or destroyed before
        // setLogAttribs returns.
        records[1].value.str = &file[0];
        count = 2;
    }
    rc = setLogAttribs(records, count);
    printHeader("Setloglevel");
    if (rc == 0)
        PrintI18NFormattedStringMessage(0x40000166, "Setloglevel Succeeded");
    else
        PrintI18NFormattedStringMessage(0x40000167, "Setloglevel Failed");
    printFooter();
    return rc;
}

int fnsetbrokerlog(int, char**)
{
    const LogCommand c = {"setbrokerlog -l <0-4>", "\nParameters\n-l,--loglevel\n"};
    const char* invalid = "Invalid log level, valid values are 0|1|2|3|4";
    std::string usage, level;
    int rc = logFrame(c, usage, [&] { takeRequired("--loglevel", "-l", level); });
    // Worked out before rc is examined. After help or an option error level may be empty, which is
    // why the next test consults valid only when rc is negative.
    bool valid = level.size() == 1 && level[0] >= '0' && level[0] <= '4';
    if (rc == 1 || (rc < 0 && !valid)) {
        fprintf(stderr, "%s", usage.c_str());
        PrintI18NSimpleStringUMIMessage(0x40000171, 7174, "SetBrokerLog", invalid, 1);
        return kInvalidArgument;
    }
    if (rc >= 0) return rc;
    int n = level[0] - '0';
    // Levels 1 to 4 each set one bit: 1 gives 1, 2 gives 2, 3 gives 4, 4 gives 8. Level 0 is
    // handled apart because shifting by -1 is undefined.
    int mask = n == 0 ? 0 : 1 << (n - 1);
    rc = zelkAtSetBrokerDebugLevel(at_handle, mask);
    printHeader("SetBrokerLogLevel");
    // A result of 24649 gets a message of its own. In all three cases the library's code is
    // returned unchanged.
    if (rc == 0)
        PrintI18NFormattedStringMessage(0x40000170, "SetBrokerLog Succeeded.");
    else if (rc == 24649)
        PrintI18NFormattedStringMessage(0x40000171, "SetBrokerLog Failed : Not a Broker Configuration");
    else
        PrintI18NFormattedStringMessage(0x4000017F, "SetBrokerLog Failed.");
    printFooter();
    return rc;
}
