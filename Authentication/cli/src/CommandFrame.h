// The frame shared by the broker, plug-in, session-cache, FIPS, setting,
// trust and validation commands: help, option errors, leftover options,
// and the two ways an option with a long and a short form is read.
#pragma once

#include <stdint.h>

#include <string>

#include "CommandTable.h"
#include "Messages.h"
#include "OptionParser.h"

namespace joqcmd {

// Help, option errors and leftover options in the standard way; -1 when
// the handler goes on, else its result. take() reads the options.
template <class TakeOptions>
int standardFrame(const char* label, const std::string& shortUsage, const std::string& longUsage, int leftoverCode,
                  TakeOptions take)
{
    std::string usageText = create_usage_string(shortUsage);
    try {
        if (checkForHelp()) {
            printUsageLine(label, create_usage_string(longUsage));
            return 0;
        }
        take();
    } catch (const JoqCliException& e) {
        PrintUMIString(7005, label, e.getMessage().c_str(), 1);
        printUsageLine(label, usageText);
        return 7001;
    }
    if (allCommandsConsumed() != 0) {
        printUnrecognizedTokens(label, usageText);
        return leftoverCode;
    }
    return -1;
}

// A required option: the first form when given, else the second, whose
// absence is the error.
inline void takeRequired(const char* first, const char* second, std::string& value)
{
    if (consumeOptionalCommandOption(first, value) == 1) consumeCommandOption(second, value);
}

// An optional option; true when one of the forms was given.
inline bool takeOptional(const char* first, const char* second, std::string& value)
{
    if (consumeOptionalCommandOption(first, value) == 0) return true;
    return second && consumeOptionalCommandOption(second, value) == 0;
}

// A flag with two forms; true when given. A value after it throws.
inline bool takeFlag(const char* first, const char* second)
{
    int flag = -1;
    consumeBoolCommandOption(first, flag);
    if (flag != 0 && second) consumeBoolCommandOption(second, flag);
    return flag == 0;
}

// The same, where a flag given a value still counts as set.
inline bool takeFlagLeniently(const char* first, const char* second)
{
    try {
        return takeFlag(first, second);
    } catch (const JoqCliException&) {
        return true;
    }
}

// A help request where an option error only means the flag was given.
inline bool helpLeniently()
{
    try {
        return checkForHelp();
    } catch (const JoqCliException&) {
        return true;
    }
}

// A labelled value: the label and a tab, the value, a line end.
inline void labelLine(uint32_t id, const char* label, const std::string& value)
{
    PrintI18NFormattedStringMessage(id, label);
    printf("%s\n", value.c_str());
}

inline void errorLine(uint32_t id, int umi, const char* function, const char* text)
{
    PrintI18NSimpleStringUMIMessage(id, umi, function, text, 1);
}

inline const char* orEmpty(const char* text)
{
    return text ? text : "";
}

}  // namespace joqcmd
