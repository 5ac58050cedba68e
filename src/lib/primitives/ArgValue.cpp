/*
 * Maps command-line argument names to numbers and back through one table, whose index is the
 * argument's number. Names may be shortened as long as they stay unambiguous.
 */
#include "ArgValue.h"

#include <cstring>

// Keep a name ahead of longer names that begin with it, since argvalue stops at an exact match.
// With too few entries the rest would be null pointers, which strncmp cannot take.
const char* const arguments[ARG_ERROR] = {
    "-ack", "-add", "-addr", "-addtags", "-alive", "-all", "-any", "-assoc", "-authority", "-category",
    "-clear", "-cluster-reachability-query", "-cluster-reachability-response", "-controller-hb",
    "-controller-notification", "-controller-notification-response", "-controller-query",
    "-controller-response", "-configurator", "-dbg",
    "-deltags", "-dep", "-details", "-disable", "-display", "-donot-redirect", "-donot-use-vip", "-dump",
    "-enable", "-encoding",
    "-execute-child-action", "-flush", "-force", "-foreground", "-globalclus", "-globalsgstate",
    "-globalsgstate-ack", "-grpdep", "-grpstate", "-gui",
    "-help", "-ignore", "-ignore-shared", "-info", "-install", "-integer", "-ipaddrs", "-json", "-keylist",
    "-lang",
    "-list", "-listapp", "-msgid", "-noprompt", "-notify-config-update", "-offline", "-oname", "-online",
    "-otype", "-parameters",
    "-path", "-ping", "-port", "-progress", "-propagate", "-reject-subtasks", "-request-snapshot",
    "-request-state-update", "-run-as-service", "-scalar",
    "-send", "-sev", "-showplan", "-showsla", "-snapshot", "-snapshot-ack", "-start", "-state", "-stop",
    "-string",
    "-subtasks", "-switch", "-tag", "-tail", "-takeover", "-trace", "-uninstall", "-update",
    "-update-subtasks", "-value",
    "-zeb", "-vector", "-verify", "-version", "-vminfo", "-vmstate", "-wait",
};

const char* argname(int arg)
{
    if (arg < 0 || arg >= ARG_ERROR)
        return "unknown argument";
    return arguments[arg];
}

argvalue_t argvalue(const char* arg)
{
    if (arg == nullptr)
        return ARG_ERROR;
    size_t len = std::strlen(arg);
    int matches = 0;
    int last = ARG_ERROR;
    // "-he" fits only "-help" and is accepted; "-ad" fits "-add", "-addr" and "-addtags" and gives
    // ARG_ERROR. "-add" ends the loop at its own entry with one match.
    for (int i = 0; i < ARG_ERROR; ++i) {
        if (std::strncmp(arguments[i], arg, len) != 0)
            continue;
        ++matches;
        last = i;
        if (arguments[i][len] == '\0')
            break;
    }
    return matches == 1 ? static_cast<argvalue_t>(last) : ARG_ERROR;
}

// An empty text counts as blank, null does not; tabs are not blanks here.
int is_blank(const char* arg)
{
    if (arg == nullptr)
        return 0;
    for (; *arg != '\0'; ++arg) {
        if (*arg != ' ')
            return 0;
    }
    return 1;
}
