// What the caller trusts and where trusted certificates are looked for:
// showalltrustedcreds, showrootbroker, showsystemtrustdir,
// setsystemtrustdir.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "CommandFrame.h"
#include "CredentialDisplay.h"
#include "FileIO.h"
#include "Handlers.h"
#include "JoqatFrame.h"

using namespace joqcmd;

int fnshowalltrustedcreds(int, char**)
{
    // A result of 0 or more is a finished exit code to return; only a negative one lets the
    // command go on. This command has no options of its own, hence the empty callback.
    const char* name = "showalltrustedcreds";
    int rc = standardFrame(name, name, name, 7002, [] {});
    if (rc >= 0) return rc;
    printHeader(name);
    AtAllocPtr<zelkat_credential_t> trusted;
    int count = 0;
    if (zelkAtGetTrustedRootCredentials(at_handle, &trusted, &count) != 0) {
        errorLine(0xc00000a5, 7028, name, "Failed to obtain Trusted Root Credentials");
        printf("\n");
        return 7028;
    }
    // With a count of 0 the loop is skipped and the output is just the header and the footer, with
    // a result of 0.
    for (int i = 0; i < count; ++i) {
        // Declared inside the loop, so each credential gets a holder of its own for its details.
        AtAllocPtr<zelkat_credential_details_t> details;
        // A credential that cannot be read ends the whole listing: those before it are already
        // printed, the rest are not tried and no footer follows.
        if (zelkAtExtractInfo(at_handle, trusted.get()[i], &details) != 0) {
            errorLine(0xc0000004, 7016, name, "Failed to extract credential information");
            return 7016;
        }
        printCredentials(details.get(), trusted.get()[i]);
    }
    printFooter();
    return 0;
}

int fnshowrootbroker(int, char**)
{
    const char* name = "showrootbroker";
    bool whole = false;
    // The callback fills whole while standardFrame runs, so the flag may be read only after the
    // call has returned a negative value.
    int rc = standardFrame(name, "showrootbroker [-n|--cname]",
                           "showrootbroker [-n|--cname]\nParameters\n-n|-cname Print Root Broker Name\n", 7002,
                           [&] { whole = takeFlag("--cname", "-n"); });
    if (rc >= 0) return rc;
    printHeader(name);
    AtAllocPtr<char*> names;
    int count = 0;
    if (zelkAtGetRootBroker(at_handle, &names, &count) != 0) {
        errorLine(0xc00000a5, 7001, name, "Failed to obtain Root broker");
        printf("\n");
        return 7157;
    }
    printf("Root Brokers: \n\n");
    for (int i = 0; i < count; ++i) {
        // strchr needs a real string, so the entry goes through orEmpty before it is searched.
        const char* entry = orEmpty(names.get()[i]);
        const char* at = strchr(entry, '@');
        // By default only the part after the first "@" is shown: "root@example" prints "example".
        // With --cname, or for an entry without "@", the whole entry is printed.
        printf("%s\n", whole || !at ? entry : at + 1);
    }
    printf("\n");
    printFooter();
    return 0;
}

int fnshowsystemtrustdir(int, char**)
{
    const char* name = "showsystemtrustdir";
    int rc = standardFrame(name, name, name, 7002, [] {});
    if (rc >= 0) return rc;
    int inUse = 0;
    if (zelkAtGetIsUsingSystemDefaultTrustDir(at_handle, &inUse) != 0) {
        errorLine(0xc0000019, 7033, name, "Failed To Determine If System Trust Directory is Being Used Currently");
        return 7034;
    }
    AtAllocPtr<char> dir;
    if (zelkAtGetSystemDefaultTrustDir(at_handle, &dir) != 0) {
        errorLine(0xc000001e, 7035, name, "Error Getting System Trust Directory.");
        return 7035;
    }
    // The header waits until both queries have succeeded, so a failed query prints its error line
    // alone.
    printHeader(name);
    if (dir.get()) labelLine(0xc0000081, "System Trust Directory: ", dir.get());
    // Both a directory and the flag are needed here. With inUse at 1 but no directory returned,
    // the report is "not in use" and the path line above is left out.
    if (dir.get() && inUse)
        PrintI18NFormattedStringMessage(0x40000161, "System Trust Directory is in use");
    else
        PrintI18NFormattedStringMessage(0xc000001a, "System Trust Directory is not in use");
    printFooter();
    return 0;
}

int fnsetsystemtrustdir(int, char**)
{
    const char* name = "setsystemtrustdir";
    const std::string usageText = create_usage_string("setsystemtrustdir {[-u {on|off} ] [-t <directory>]}");
    const std::string longUsage = create_usage_string(
        "setsystemtrustdir {[-u {on|off} ] [-t <directory>]}\nParameters\n-u,--usetrustdir {on|off}\n-t,--trustdir "
        "DirectoryName");
    std::string dir, use;
    // 2 stands for "option not given"; it is also the starting value, and the checks below treat
    // every other value as given.
    int dirGiven = 2;
    bool useGiven = false;
    try {
        // Help is looked for before an option is taken, so it wins over missing or bad values.
        if (checkForHelp()) {
            printf("%s\n", longUsage.c_str());
            return 0;
        }
        dirGiven = consumeOptCmdOptValue("--trustdir", dir);
        // The short form is tried only when the long one was absent, so it cannot overwrite a
        // directory already taken.
        if (dirGiven == 2) dirGiven = consumeOptCmdOptValue("-t", dir);
        useGiven = takeOptional("--usetrustdir", "-u", use);
    } catch (const JoqCliException& e) {
        printf("%s\n%s\n", e.getMessage().c_str(), usageText.c_str());
        return 7001;
    }
    // At least one option must be present, and the value is compared exactly: "on" and "off" pass,
    // "ON" does not.
    if ((dirGiven == 2 && !useGiven) || (useGiven && use != "on" && use != "off")) {
        printf("%s\n", usageText.c_str());
        return 7001;
    }
    // This has to come after the options are taken, since whatever is left then is unknown. It
    // also comes before the first setting call, so a bad command line changes nothing.
    if (allCommandsConsumed() != 0) {
        errorLine(0xc0000001, 7002, name, "Unrecognized tokens found.");
        printUsageLine(name, usageText);
        return 7002;
    }
    // The flag is applied first, and a failure returns at once, so the directory is not touched in
    // that case.
    if (useGiven && zelkAtSetIsUsingSystemDefaultTrustDir(at_handle, use == "on" ? 1 : 0) != 0) {
        errorLine(0xc0000163, 7034, name, "Failed to set system trust directory usage flag");
        return 7034;
    }
    if (dirGiven != 2) {
        char* absolute = get_absolute_path(dir.c_str());
        // A path that cannot be made absolute becomes -1 and is reported just like a refused
        // setting. The path is released on both ways, as free accepts null.
        int rc = absolute ? zelkAtSetSystemDefaultTrustDir(at_handle, absolute) : -1;
        free(absolute);
        if (rc != 0) {
            errorLine(0xc000001b, 7034, name, "Cannot Set System Trust Directory");
            return 7034;
        }
    }
    printHeader(name);
    // Each success line is tied to its own option, so a setting that was not asked for is not
    // reported.
    if (useGiven) labelLine(0x40000162, "Successfully set system trust directory usage flag.", "");
    if (dirGiven != 2) labelLine(0x40000164, "Successfully set system trust directory path.", "");
    printFooter();
    return 0;
}
