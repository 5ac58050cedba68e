// zebtask's command line: which action runs with which task, names and
// request option, and which lines are refused with which message. The
// actions are recorded here instead of contacting a daemon.
#include "ArgValue.h"
#include "ArgsFixture.h"
#include "VList.h"
#include "ZebTask.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

namespace {

// Runs zebtask's argument parser with the four task actions replaced by functions that record
// their call. Each replacement passes its arguments to record(), which fills the global g_call and
// returns a fixed 7. A test runs a command line through the fixture, then compares g_call, the
// return code and the captured output with its table. Because names are appended, g_call has to be
// cleared by reset() between runs.
struct Call {
    std::string action;
    std::vector<std::string> names;
    // Keeps a null list apart from an empty one: a bare "-display" must pass null, which names
    // alone could not show.
    bool has_list = false;
    // Stays "(none)" when the action gets a negative option code, meaning no request option was
    // chosen.
    std::string option = "(none)";
};
Call g_call;

s32 record(const char* action, VList* names, int option)
{
    g_call.action = action;
    g_call.has_list = names != nullptr;
    for (VElem* e = names != nullptr ? names->head() : nullptr; e != nullptr; e = e->next())
        g_call.names.push_back(e->getstr());
    // The code is turned back into its option text, so the tables can say "-tag" instead of a
    // number.
    if (option >= 0)
        g_call.option = argname(option);
    // Neither the 0 of the help text nor the 1 of a refused line, so seeing 7 from run() shows
    // that the action's own result was passed on.
    return 7;
}

s32 record_one(const char* action, const char* task, int option)
{
    // The list lives only for this call, which is enough because record() copies the names into
    // strings.
    VList l;
    l.append(task, static_cast<s8>(1));
    return record(action, &l, option);
}

}  // namespace

// These four stand outside the unnamed namespace because the argument parser calls them by their
// declared names; internal linkage would hide them from it.
s32 display_task(VList* names, int option) { return record("display", names, option); }
s32 subtasks_task(const char* task, int option) { return record_one("subtasks", task, option); }
s32 progress_task(const char* task, int option) { return record_one("progress", task, option); }
s32 details_task(const char* task, int option) { return record_one("details", task, option); }

namespace {

class ZebtaskArgsTest : public cmdtest::ArgsTest {
protected:
    ZebtaskArgsTest() : ArgsTest("zebtask", zebtask_process_args) {}
    // Replaces the whole record, so an action or option from an earlier line cannot make a later
    // case pass.
    void reset() override
    {
        g_call = Call();
    }
};

TEST_F(ZebtaskArgsTest, ActionsGetTheirTaskNamesAndOption)
{
    using V = std::vector<std::string>;
    // A leading "%" lets a name begin with a dash: "%-t1" arrives as "-t1". An action may be
    // shortened, as "-sub" shows. For -subtasks a tag replaces the task id given before it, so "t1
    // -tag rel" passes only "rel", whereas -details keeps its task and ignores the tag.
    struct Case {
        V args;
        std::string action;
        V names;
        bool has_list;
        std::string option;
    } const cases[] = {
        {{"-display"}, "display", {}, false, "(none)"},
        {{"-display", "t1", "t2"}, "display", {"t1", "t2"}, true, "(none)"},
        {{"-display", "%-t1"}, "display", {"-t1"}, true, "(none)"},
        {{"-display", "-zeb", "a", "b"}, "display", {"a", "b"}, true, "-zeb"},
        {{"-display", "-tag", "rel"}, "display", {"rel"}, true, "-tag"},
        {{"-subtasks", "t1"}, "subtasks", {"t1"}, true, "(none)"},
        {{"-subtasks", "t1", "-tag", "rel"}, "subtasks", {"rel"}, true, "-tag"},
        {{"-subtasks", "-tag", "rel"}, "subtasks", {"rel"}, true, "-tag"},
        {{"-progress", "t1"}, "progress", {"t1"}, true, "(none)"},
        {{"-progress", "t1", "-json"}, "progress", {"t1"}, true, "-json"},
        {{"-progress", "-tag", "rel"}, "progress", {"rel"}, true, "-tag"},
        {{"-details", "t1", "-json"}, "details", {"t1"}, true, "-json"},
        {{"-details", "t1", "-json", "-tag", "rel"}, "details", {"t1"}, true, "-json"},
        {{"-sub", "t1"}, "subtasks", {"t1"}, true, "(none)"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(7, run(c.args)) << c.args[0] << " " << e;
        EXPECT_EQ(c.action, g_call.action) << c.args[0];
        EXPECT_EQ(c.names, g_call.names) << c.args[0];
        EXPECT_EQ(c.has_list, g_call.has_list) << c.args[0];
        EXPECT_EQ(c.option, g_call.option) << c.args[0];
        EXPECT_EQ("", e) << c.args[0];
    }
}

TEST_F(ZebtaskArgsTest, RefusedLines)
{
    const std::string invalid = "TAQ WARNING R-16-25-30015 Invalid arguments\n";
    // bad("b", "tag", "-tag") yields "Value 'b' for argument 'tag' is not valid for '-tag'
    // option". This message ends in two newlines, the others in one, and the comparison is exact.
    auto bad = [](const std::string& v, const std::string& arg, const std::string& opt) {
        return "TAQ WARNING R-16-25-30300 Value '" + v + "' for argument '" + arg + "' is not valid for '" + opt +
               "' option\n\n";
    };
    // When a value is missing, the option itself is reported as the bad value, as in "-display
    // -tag". A single blank is refused as a name. "-d" begins both -display and -details and is
    // refused as unknown rather than resolved to either.
    struct Case {
        std::vector<std::string> args;
        std::string err;
    } const cases[] = {
        {{"-display", "-tag"}, bad("-tag", "tag", "-tag")},
        {{"-display", "-tag", " "}, bad(" ", "tag", "-tag")},
        {{"-display", "-tag", "a", "b"}, bad("b", "tag", "-tag")},
        {{"-display", "t1", "-tag", "rel"}, invalid},
        {{"-display", "-zeb"}, "TAQ WARNING R-16-25-30701 Quillon Service name is not specified or is invalid\n"},
        {{"-display", "-zeb", " "}, bad(" ", "zeb", "-display")},
        {{"-display", " "}, bad(" ", "task", "-display")},
        {{"-display", "a", "-zeb", "b"}, invalid},
        {{"-subtasks"}, invalid},
        {{"-subtasks", " "}, bad(" ", "task", "-subtasks")},
        {{"-subtasks", "a", "b"}, invalid},
        {{"-progress"}, invalid},
        {{"-progress", "a", "b"}, invalid},
        {{"-progress", "-json", "a"}, bad("-json", "task", "-progress")},
        {{"-details", "a"}, invalid},
        {{"-details", "a", "b"}, invalid},
        {{"-details", "-json"}, bad("-json", "task", "-details")},
        {{"-details", " ", "-json"}, bad(" ", "task", "-details")},
        {{"a", "-display"}, invalid},
        {{"-json"}, invalid},
        {{"-d", "a"}, "TAQ WARNING R-16-25-30528 Unknown option: -d\n"},
        {{"-state"}, "TAQ WARNING R-16-25-30528 Unknown option: -state\n"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(1, run(c.args)) << c.args[0];
        EXPECT_EQ(c.err, e) << c.args[0] << " " << c.args.size();
        // A refused line must stop before any action: the name stays empty only if none of the
        // four functions ran.
        EXPECT_EQ("", g_call.action) << c.args[0] << " ran " << g_call.action;
        EXPECT_EQ(0u, o.find("TAQ INFO R-16-25-30001 Usage:\n")) << c.args[0];
    }
}

TEST_F(ZebtaskArgsTest, UsageTexts)
{
    // -details has no usage line of its own, so only the help line follows the heading.
    EXPECT_EQ(1, zebtask_cs_usage(ZEBTASK_DETAILS));
    // The text may still be in the stream's buffer, and the file is read back by name, so it has
    // to be flushed first.
    std::fflush(outf);
    EXPECT_EQ("TAQ INFO R-16-25-30001 Usage:\n\tzebtask [-help]\n", zebtest::readFile(dir->file("out")));
    EXPECT_EQ(0, run({"-help"}));
    EXPECT_EQ("TAQ INFO R-16-25-30001 Usage:\n"
              "\tzebtask -display [<taskId>(s)] [-zeb <zeb>(s)] [-tag <tag>]\n"
              "\tzebtask -subtasks [<taskId>] [-tag <tag>]\n"
              "\tzebtask -progress [<taskId>] [-tag <tag>]\n"
              "\tzebtask [-help]\n",
              o);
    // With two actions on one line the usage covers just those two. Its -display line has no blank
    // before "[-zeb", unlike the one in the full text, and both spellings are compared exactly.
    EXPECT_EQ(1, run({"-progress", "-display"}));
    EXPECT_EQ("TAQ INFO R-16-25-30001 Usage:\n"
              "\tzebtask -display [<taskId>(s)][-zeb <zeb>(s)] [-tag <tag>]\n"
              "\tzebtask -progress [<taskId>] [-tag <tag>]\n"
              "\tzebtask [-help]\n",
              o);
}

}  // namespace
