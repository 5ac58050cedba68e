// The credential store and security level settings of the caller's
// credential manager: showcredstore, setcredstore, showsecuritylevel,
// setsecuritylevel.
#include <stdio.h>
#include <string.h>

#include <string>

#include "CommandTable.h"
#include "Handlers.h"
#include "JoqatFrame.h"
#include "Messages.h"
#include "OptionParser.h"

#include "credmgr_types.h"

namespace {

// The index is the level number exchanged with the library: 0 is low, 1 medium, 2 high. levelOf
// returns it and fnshowsecuritylevel indexes with it, so the order must stay.
const char* const kLevels[3] = {"low", "medium", "high"};

// Help, option errors and leftover options of every command here; -1 when
// the handler goes on, else its result.
template <class TakeOptions>
int handlerFrame(const char* name, const std::string& shortUsage, const std::string& longUsage, TakeOptions take)
{
    // Results of 0 (help shown), 7001 (option error) and 7002 (leftover options) end the command,
    // which is why callers return on rc >= 0. Only -1 lets them go on.
    std::string usageText = create_usage_string(shortUsage);
    try {
        if (checkForHelp()) {
            printUsageLine(name, create_usage_string(longUsage));
            return 0;
        }
        // Runs inside the try so that an option exception thrown by the callback ends as 7001, and
        // before the leftover check, because an option counts as leftover until it has been
        // consumed.
        take();
    } catch (const JoqCliException& e) {
        PrintUMIString(7005, name, e.getMessage().c_str(), 1);
        printUsageLine(name, usageText);
        return 7001;
    }
    if (allCommandsConsumed() != 0) {
        printUnrecognizedTokens(name, usageText);
        return 7002;
    }
    return -1;
}

// The second spelling is looked up only when the first look-up returns 1. If both are given, the
// second is never consumed and the command ends with 7002.
void takeRequired(const char* first, const char* second, std::string& value)
{
    if (consumeOptionalCommandOption(first, value) == 1) consumeCommandOption(second, value);
}

// The text may be longer than the keyword but not shorter: "filesystem" passes for "file", "fil"
// does not. levelOf works the other way round.
bool startsWith(const std::string& text, const char* keyword)
{
    return text.compare(0, strlen(keyword), keyword) == 0;
}

// The level a leading part of a keyword names; -1 when none.
int levelOf(const std::string& value)
{
    // An abbreviation is enough: "med" gives 1, while "mediumx" is longer than the keyword and
    // gives -1. The empty value is excluded first, since a comparison over zero characters would
    // match "low".
    for (int i = 0; i < 3; ++i)
        if (!value.empty() && value.size() <= strlen(kLevels[i]) && strncmp(kLevels[i], value.c_str(), value.size()) == 0)
            return i;
    return -1;
}

}  // namespace

int fnshowcredstore(int, char**)
{
    const char* name = "showcredstore";
    int rc = handlerFrame(name, name, name, [] {});
    if (rc >= 0) return rc;
    zelkat_store_details_t* details = nullptr;
    if (zelkAtGetStoreDetails(at_handle, &details) != 0 || !details) {
        // The library may have set the pointer even though the call failed, so it is released
        // here; the guard below takes over only after this check.
        if (details) zelkAtFree(details);
        PrintI18NSimpleStringUMIMessage(0xc000000e, 7003, name, "Could not get store details.", 1);
        return 7003;
    }
    AtAllocPtr<zelkat_store_details_t> guard(details);
    printHeader(name);
    PrintI18NFormattedStringMessage(0xc0000042, "Store Type:");
    printf("%d\n", details->store_type);
    // The file part of the union is read for store type 0 only.
    if (details->store_type == 0) {
        PrintI18NFormattedStringMessage(0xc0000043, "Store Directory:");
        const char* dir = details->u.file.details.utf8_dir_name;
        printf("%s\n", dir ? dir : "");
    }
    printFooter();
    return 0;
}

int fnsetcredstore(int, char**)
{
    const char* name = "setcredstore";
    const char* synopsis = "setcredstore -t <file|memory|registry> -s <file if file type> [-e]";
    std::string longUsage = std::string(synopsis) +
                            "\nParameters\n-t,--storetype StoreType\n-s,--storefile StoreFileName\n"
                            "-e,--enableobfuscation Obfuscate";
    std::string type, file;
    int obfuscate = -1;
    int rc = handlerFrame(name, synopsis, longUsage, [&] {
        takeRequired("--storetype", "-t", type);
        // The store file is asked for only with a file type. Given with another type, it stays
        // unconsumed and handlerFrame ends with 7002.
        if (startsWith(type, "file")) takeRequired("--storefile", "-s", file);
        int flag = -1;
        consumeBoolCommandOption("-e", flag);
        // A flag already set to 0 by the short spelling skips the long one.
        if (flag != 0) consumeBoolCommandOption("--enableobfuscation", flag);
        obfuscate = flag;
    });
    if (rc >= 0) return rc;

    int storeType;
    // The type is judged after handlerFrame has returned, so leftover options are reported before
    // a wrong type.
    if (startsWith(type, "file"))
        storeType = 0;
    else if (startsWith(type, "memory"))
        storeType = 1;
    else if (startsWith(type, "registry"))
        storeType = 2;
    else {
        PrintI18NSimpleStringUMIMessage(0xc000000f, 7012, name, "StoreType can be One of Only file|memory|registry.",
                                        1);
        return 7012;
    }
    if (storeType != 0) file.clear();

    zelkat_store_details_t details;
    memset(&details, 0, sizeof details);
    details.store_type = storeType;
    // The record takes a writable char pointer, so it points into this copy, which has to live
    // until the set call returns. For memory and registry it is an empty string, not NULL.
    std::string dir = file;
    details.u.file.details.utf8_dir_name = &dir[0];
    details.u.file.details.reserved = nullptr;
    details.obfuscated = obfuscate == 0 ? 0 : -1;
    if (zelkAtSetStoreDetails(at_handle, &details) != 0) {
        PrintI18NSimpleStringUMIMessage(0xc0000010, 7013, name, "Error Setting Credential Store details.", 1);
        return 7013;
    }
    printHeader(name);
    PrintI18NFormattedStringMessage(0xc0000043, "Store Directory:");
    printf("%s\n", file.c_str());
    printFooter();
    return 0;
}

int fnshowsecuritylevel(int, char**)
{
    const char* name = "showsecuritylevel";
    int rc = handlerFrame(name, name, name, [] {});
    if (rc >= 0) return rc;
    int level = -1;
    if (zelkAtGetSecurityLevel(at_handle, &level) != 0) {
        PrintI18NSimpleStringUMIMessage(0xc000001c, 7023, name, "Error Getting Security Level.", 1);
        return 7023;
    }
    printHeader(name);
    PrintI18NFormattedStringMessage(0xc0000047, "Security Level:");
    // The range check protects the index into kLevels; for a level outside 0 to 2 only the label
    // is printed.
    if (level >= 0 && level <= 2) printf("%s\n", kLevels[level]);
    printFooter();
    return 0;
}

int fnsetsecuritylevel(int, char**)
{
    const char* name = "setsecuritylevel";
    const char* synopsis = "setsecuritylevel -l <low|medium|high>";
    std::string longUsage = std::string(synopsis) + "\nParameters\n-l,--level SecurityLevel";
    std::string value;
    int rc = handlerFrame(name, synopsis, longUsage, [&] { takeRequired("--level", "-l", value); });
    if (rc >= 0) return rc;
    int level = levelOf(value);
    if (level < 0) {
        PrintI18NSimpleStringUMIMessage(0xc00000b5, 7124, name,
                                        "Invalid security level, valid values are low|medium|high", 1);
        return 7124;
    }
    if (zelkAtSetSecurityLevel(at_handle, level) != 0) {
        PrintI18NSimpleStringUMIMessage(0xc0000013, 7021, name, "Error Setting Security Level.", 1);
        return 7021;
    }
    printHeader(name);
    PrintI18NFormattedStringMessage(0xc0000047, "Security Level:");
    // Echoes the word as typed, so "med" is shown as "med" although level 1 was set.
    printf("%s\n", value.c_str());
    printFooter();
    return 0;
}
