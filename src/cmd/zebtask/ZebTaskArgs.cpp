/*
 * Checks the command line of the task command and turns it into one call of an action function.
 * The scan sorts the words by the option table; then a trailing tag pair is cut off, and the
 * action word with the number of words left selects display() or one_task(). Those two check the
 * remaining words and refuse bad input before any request is sent. Word 0 is the program name and
 * word 1 the action, so the values start at word 2.
 */
#include "ZebTask.h"

#include "ArgValue.h"
#include "CommandFrame.h"
#include "VList.h"

// The program name in usage lines; set by main.
const char* cmdname = nullptr;

namespace {

// An entry with 0 is no action of its own but goes with one, or asks for help.
const CommandOption kOptions[] = {
    {ARG_DISPLAY, ZEBTASK_DISPLAY}, {ARG_PROGRESS, ZEBTASK_PROGRESS}, {ARG_DETAILS, ZEBTASK_DETAILS},
    {ARG_SUBTASKS, ZEBTASK_SUBTASKS}, {ARG_ZEB, 0}, {ARG_TAG, 0}, {ARG_JSON, 0}, {ARG_HELP, 0},
};

// -details is accepted by the parser but listed in neither usage table.
const UsageLine kFull[] = {
    {ZEBTASK_DISPLAY, " -display [<taskId>(s)] [-zeb <zeb>(s)] [-tag <tag>]\n"},
    {ZEBTASK_SUBTASKS, " -subtasks [<taskId>] [-tag <tag>]\n"},
    {ZEBTASK_PROGRESS, " -progress [<taskId>] [-tag <tag>]\n"},
    {0, " [-help]\n"},
};

const UsageLine kPerAction[] = {
    {ZEBTASK_DISPLAY, " -display [<taskId>(s)][-zeb <zeb>(s)] [-tag <tag>]\n"},
    {ZEBTASK_SUBTASKS, " -subtasks [<taskId>] [-tag <tag>]\n"},
    {ZEBTASK_PROGRESS, " -progress [<taskId>] [-tag <tag>]\n"},
    {0, " [-help]\n"},
};

// Built anew for each use, so that it picks up the program name once main has set it.
CommandSpec spec()
{
    return CommandSpec{cmdname != nullptr ? cmdname : "zebtask",
                       kOptions,
                       sizeof kOptions / sizeof kOptions[0],
                       kFull,
                       sizeof kFull / sizeof kFull[0],
                       kPerAction,
                       sizeof kPerAction / sizeof kPerAction[0]};
}

const char* const kBadValue = "Value '%s' for argument '%s' is not valid for '%s' option\n";

bool good_value(const CommandArgs& a, int p) { return a.is_value(p) && !is_blank(a.word[p]); }

// -display [<taskId>(s)] | -zeb <zeb>(s) | -tag <tag>; w without the tag pair.
s32 display(const CommandArgs& a, int w, char* tag)
{
    // The tag takes the place of the task ids, so only the program name and the action may be
    // left. "-display -tag t1" starts with 4 words and arrives here with w = 2.
    if (tag != nullptr) {
        if (w != 2)
            return a.refuse(30015, "Invalid arguments");
        VList names;
        names.append(tag, static_cast<s8>(1));
        return display_task(&names, ARG_TAG);
    }
    // With -zeb the names start at word 3, so at least 4 words are needed. An -zeb placed later is
    // met by the loop as a word that is not a value, and is refused.
    const bool zeb = a.counted(ARG_ZEB);
    if (zeb && w < 4)
        return a.refuse(30701, "Quillon Service name is not specified or is invalid");
    const int first = zeb ? 3 : 2;
    for (int p = first; p < w; ++p) {
        if (!a.is_value(p))
            return a.refuse(30015, "Invalid arguments");
        if (is_blank(a.word[p]))
            return a.refuse(30300, kBadValue, a.word[p], zeb ? "zeb" : "task", "-display");
    }
    VList names;
    for (int p = first; p < w; ++p)
        names.append(a.word[p], static_cast<s8>(1));
    // Without any names a null list is passed on, not an empty one.
    return display_task(w > first ? &names : nullptr, zeb ? ARG_ZEB : -1);
}

// -details, -subtasks and -progress: one task id, or the tag.
s32 one_task(const CommandArgs& a, int w, char* tag)
{
    // Without a tag the caller lets in only 3 words or more, so word 2 exists. With a tag there
    // may be no word 2, and the check is skipped.
    if (tag == nullptr && !good_value(a, 2)) {
        int action = a.counted(ARG_DETAILS) ? ARG_DETAILS : a.counted(ARG_SUBTASKS) ? ARG_SUBTASKS : ARG_PROGRESS;
        return a.refuse(30300, kBadValue, a.word[2], "task", argname(action));
    }
    if (a.at(ARG_DETAILS, 1)) {
        if (w == 4 && a.at(ARG_JSON, 3))
            return details_task(a.word[2], ARG_JSON);
        return a.refuse(30015, "Invalid arguments");
    }
    if (a.at(ARG_SUBTASKS, 1))
        return tag != nullptr ? subtasks_task(tag, ARG_TAG) : subtasks_task(a.word[2], -1);
    if (tag != nullptr)
        return progress_task(tag, ARG_TAG);
    // The only fourth word accepted is -json.
    if (w == 4) {
        if (!a.at(ARG_JSON, 3))
            return a.refuse(30015, "Invalid arguments");
        return progress_task(a.word[2], ARG_JSON);
    }
    return progress_task(a.word[2], -1);
}

}  // namespace

int usage()
{
    CommandSpec s = spec();
    return CommandArgs(s).usage();
}

int zebtask_cs_usage(int mode)
{
    CommandSpec s = spec();
    return CommandArgs(s).cs_usage(mode);
}

s32 zebtask_process_args(int argc, char** argv, const char*, int)
{
    CommandSpec s = spec();
    CommandArgs a(s);
    int result = 1;
    if (!a.scan(argc, argv, false, &result))
        return result;
    int w = a.w;
    char* tag = nullptr;
    if (a.counted(ARG_TAG)) {
        // The pair has to be the last two words. In "-progress -tag t1" w is 4, so -tag is
        // expected at 2 and its value at 3; w then drops to 2.
        if (!a.at(ARG_TAG, w - 2) || !good_value(a, w - 1))
            return a.refuse(30300, kBadValue, a.word[w - 1], "tag", argname(ARG_TAG));
        tag = a.word[w - 1];
        w -= 2;
    }
    if (a.at(ARG_DISPLAY, 1))
        return display(a, w, tag);
    // -details with 3 words is let through although it needs -json, so that one_task can first
    // report a bad task id.
    const bool details = a.at(ARG_DETAILS, 1) && (w == 3 || w == 4);
    const bool subtasks = a.at(ARG_SUBTASKS, 1) && (tag != nullptr || w == 3);
    const bool progress = a.at(ARG_PROGRESS, 1) && (tag != nullptr || w == 3 || w == 4);
    if (details || subtasks || progress)
        return one_task(a, w, tag);
    return a.refuse(30015, "Invalid arguments");
}
