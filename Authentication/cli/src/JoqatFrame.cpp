/*
 * Runs one command from the raw arguments to the exit value. joqatMain cleans the arguments, opens
 * the shared at_handle and runs the init calls before it answers help or looks up a handler. A
 * failed library start is remembered and reported only once a real command is found, so help works
 * without a handle. Options are parsed into a command map that lives just for the handler's run.
 */
#include "JoqatFrame.h"

#include <locale.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "CliHelpers.h"
#include "CommandTable.h"
#include "Messages.h"
#include "OptionParser.h"

zelkat_handle_t at_handle = nullptr;

namespace {

const int kFirstUmi = 7001;
const int kLastUmi = 7255;

void chooseProgramName()
{
    const char* name = getenv("YUB_CLI_NAME");
    g_at_cli_name = (name && *name) ? name : "joqat";
    PROGRAM_NAME = g_at_cli_name;
}

// The ordinary table is searched first, so it wins over a hidden entry of the same name.
JoqHandler findCommand(const char* name, bool& found)
{
    auto it = joqAtCommands.find(name);
    if (it == joqAtCommands.end()) {
        it = joqAtHiddenCommands.find(name);
        if (it == joqAtHiddenCommands.end()) {
            found = false;
            return nullptr;
        }
    }
    found = true;
    return it->second;
}

// The usage of a help category; -1 when the word names none.
int categoryUsage(const char* word)
{
    auto it = joqAtCategory.find(word);
    if (it == joqAtCategory.end()) return -1;
    init_usage(it->second);
    usage(it->second);
    // Both values are non-negative, which tells joqatMain to stop; only the category for
    // everything counts as success.
    return it->second == kCategoryAll ? 0 : 1;
}

}  // namespace

int initAtHandle()
{
    setlocale(LC_ALL, "");
    if (zelkAtInitEx(nullptr, &at_handle, nullptr, 0, 0, 0) != 0) {
        // isBrokerInstalled and the terminate step test for null, so a failed start must leave it
        // so.
        at_handle = nullptr;
        PrintI18NSimpleStringUMIMessage(0xc000002f, 7115, "initAtHandle",
                                        "Failed To Initialize Authentication Library.", 1);
        return -1;
    }
    initI18n();
    return 0;
}

int isBrokerInstalled()
{
    if (!at_handle) return 0;
    int type = 0;
    zelkAtQueryBrokerType(at_handle, &type);
    return type != 0 ? 1 : 0;
}

int removeIgnoredOption(int argc, char** argv)
{
    int i = 0;
    while (i < argc) {
        if (strcmp(argv[i], "-j") != 0) {
            ++i;
            continue;
        }
        // "joqat -j x showcred" becomes "joqat showcred" with drop 2; in "-j -d" only "-j" goes. i
        // stays put after a removal, so a "-j" that moves into the gap is seen too.
        int drop = (i + 1 < argc && argv[i + 1][0] != '-') ? 2 : 1;
        for (int k = i; k + drop < argc; ++k) argv[k] = argv[k + drop];
        argc -= drop;
        argv[argc] = nullptr;
    }
    return argc;
}

int joqatMain(int argc, char** argv)
{
    chooseProgramName();
    argc = removeIgnoredOption(argc, argv);

    IS_BROKER = 0;
    bool libraryFailed = initAtHandle() != 0;
    if (!libraryFailed) IS_BROKER = isBrokerInstalled() ? 1 : 0;

    init_usage(kCategoryCommon);
    init();
    init_category();

    if (argc < 2) {
        usage(0);
        return 1;
    }
    if (strncmp(argv[1], "--help", 6) == 0) {
        usage(0);
        return 0;
    }
    if (strncmp(argv[1], "help", 4) == 0) {
        if (argc < 3) {
            usage(0);
            return 1;
        }
        int rc = categoryUsage(argv[2]);
        // A word that names no category falls through, and "help" itself is then looked up as a
        // command.
        if (rc >= 0) return rc;
    } else {
        int rc = categoryUsage(argv[1]);
        if (rc >= 0) return rc;
    }

    bool found = false;
    JoqHandler handler = findCommand(argv[1], found);
    if (!found || !handler) {
        usage(0);
        return 1;
    }
    if (libraryFailed) {
        PrintI18NSimpleStringMessage(0xc00000a2, "Error initialising the AT Library", 1);
        return 115;
    }
    if (populateCommandMap(argc, argv) != 0) {
        clearCommandMap();
        return -1;
    }
    // Must follow populateCommandMap, which reads the same argv.
    scrubPasswordArguments(argv[1], argc, argv);

    int rc = handler(argc, argv);
    clearCommandMap();

    if (at_handle && zelkAtTerminate(at_handle) != 0) {
        PrintI18NSimpleStringUMIMessage(0xc00000a3, 7116, "main", "Error terminating the AT Library", 1);
        return 116;
    }
    printf("\n");
    // Message numbers become values that fit a process status: 7153 gives 153 and 7002 gives 2.
    // Results outside the range, such as 0 or -1, pass unchanged.
    return (rc >= kFirstUmi && rc <= kLastUmi) ? rc - 7000 : rc;
}
