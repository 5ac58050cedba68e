// zebsvc's command line: which action runs with which names, option, tag and
// question setting, and which lines are refused with which message. The
// actions are recorded here instead of contacting a daemon.
#include "ArgsFixture.h"
#include "VList.h"
#include "ZebSvc.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

namespace {

// What the last recorded action received. The defaults stand for things not passed: "(none)" keeps
// a null option or tag apart from an empty string, and -1 shows that start_stop_svc was not
// reached, since a start or stop without flags passes 0.
struct Call {
    std::string action;
    std::vector<std::string> names;
    bool has_list = false;
    std::string option = "(none)";
    int noprompt_and_ignore = -1;
    std::string tag = "(none)";
};
Call g_call;
// Returned by the recording actions in place of a real outcome, so that a test can see whether an
// action's status comes back out of the command line code.
int g_result = 0;

// Copies what it gets into g_call, so nothing there depends on the caller's list afterwards. Names
// are appended, not replaced, so g_call has to be reset between runs. A null list and a list
// without elements both leave names empty and differ in has_list.
int record(const char* action, VList* names, const char* option)
{
    g_call.action = action;
    g_call.has_list = names != nullptr;
    for (VElem* e = names != nullptr ? names->head() : nullptr; e != nullptr; e = e->next())
        g_call.names.push_back(e->getstr());
    if (option != nullptr)
        g_call.option = option;
    return g_result;
}

// Puts the single name into a local list, so that these actions are compared in the same way as
// those that take a list; has_list is therefore true for them.
int record_one(const char* action, const char* name, const char* option)
{
    VList l;
    l.append(name, static_cast<s8>(1));
    return record(action, &l, option);
}

}  // namespace

// The recording actions stand outside the unnamed namespace because zebsvc_process_args reaches
// them from another translation unit; with internal linkage its calls would not resolve to them.
int display_svc(VList* l, const char* o) { return record("display", l, o); }
int state_svc(VList* l) { return record("state", l, nullptr); }
int grpdep_svc(VList* l) { return record("grpdep", l, nullptr); }
int grpstate_svc(VList* l, const char* o) { return record("grpstate", l, o); }
int vminfo_svc(VList* l, const char* o) { return record("vminfo", l, o); }
// The action is recorded under the word passed as t, so it appears as -showplan with its dash,
// whereas the list actions use fixed words without one.
int zebsvc_showplan(const char* n, const char* o, const char* t) { return record_one(t, n, o); }
int zebsvc_showsla(const char* n, const char* o, const char* t) { return record_one(t, n, o); }
int flush_svc(const char* n, const char* o, const char* t) { return record_one(t, n, o); }
int dump_svc(VList* l, const char* o) { return record("dump", l, o); }
// The text is recorded as the name and the address as the option. Without -addr the expected
// option is the loopback address; with -addr check_conn is expected instead, and the text is not
// recorded.
int send_svc(const char* text, const char* addr) { return record_one("send", text, addr); }
int check_conn(const char* addr) { return record_one("check_conn", addr, nullptr); }
int start_stop_svc(const char* n, const char* o, const char* t, int ni, char* tag)
{
    // ni joins two flags, 1 for -noprompt and 2 for -ignore, so both together arrive as 3. It can
    // be stored before record_one, which leaves this field alone.
    g_call.noprompt_and_ignore = ni;
    if (tag != nullptr)
        g_call.tag = tag;
    return record_one(t, n, o);
}
void svc_get_effective_sla(const char*, NVList*) {}

namespace {

class ZebsvcArgsTest : public cmdtest::ArgsTest {
protected:
    ZebsvcArgsTest() : ArgsTest("zebsvc", zebsvc_process_args) {}
    void SetUp() override
    {
        // The two globals outlive the test object, so they are put back here; otherwise names and
        // results of an earlier test would show up in the next one.
        ArgsTest::SetUp();
        g_call = Call();
        g_result = 0;
    }
};

TEST_F(ZebsvcArgsTest, ActionsGetTheirNamesOptionsAndTag)
{
    using V = std::vector<std::string>;
    // One command line and the whole of what must be recorded for it. For {"-state", "a", "%-x"}
    // the names are a and -x: the leading % is dropped and lets a value begin with a dash. For
    // {"-showsla", "s", "-js"} the shortened option arrives written out as -json.
    struct Case {
        V args;
        std::string action;
        V names;
        bool has_list;
        std::string option;
        int ni;
        std::string tag;
    } const cases[] = {
        {{"-display"}, "display", {}, false, "(none)", -1, "(none)"},
        {{"-display", "-all", "a", "b"}, "display", {"a", "b"}, true, "-all", -1, "(none)"},
        {{"-display", "-all"}, "display", {}, false, "-all", -1, "(none)"},
        {{"-state", "a", "%-x"}, "state", {"a", "-x"}, true, "(none)", -1, "(none)"},
        {{"-grpdep", "a"}, "grpdep", {"a"}, true, "(none)", -1, "(none)"},
        {{"-grpstate", "a"}, "grpstate", {"a"}, true, "(none)", -1, "(none)"},
        {{"-grpstate", "-vmstate", "a"}, "grpstate", {"a"}, true, "-vmstate", -1, "(none)"},
        {{"-vminfo", "-details", "a", "b"}, "vminfo", {"a", "b"}, true, "-details", -1, "(none)"},
        {{"-vminfo"}, "vminfo", {}, false, "(none)", -1, "(none)"},
        {{"-showplan", "s"}, "-showplan", {"s"}, true, "(none)", -1, "(none)"},
        {{"-showplan", "s", "-json"}, "-showplan", {"s"}, true, "-json", -1, "(none)"},
        {{"-showsla", "s", "-js"}, "-showsla", {"s"}, true, "-json", -1, "(none)"},
        {{"-flush", "s"}, "-flush", {"s"}, true, "(none)", -1, "(none)"},
        {{"-dump"}, "dump", {}, false, "(none)", -1, "(none)"},
        {{"-dump", "s"}, "dump", {"s"}, true, "(none)", -1, "(none)"},
        {{"-send", "{x}"}, "send", {"{x}"}, true, "127.0.0.1", -1, "(none)"},
        {{"-send", "{x}", "-addr", "192.0.2.1 "}, "check_conn", {"192.0.2.1 "}, true, "(none)", -1, "(none)"},
        {{"-start", "s"}, "-start", {"s"}, true, "(none)", 0, "(none)"},
        {{"-start", "-propagate", "s"}, "-start", {"s"}, true, "-propagate", 0, "(none)"},
        {{"-start", "-noprompt", "-propagate", "s"}, "-start", {"s"}, true, "-propagate", 1, "(none)"},
        {{"-start", "-ignore", "s", "-tag", "t1"}, "-start", {"s"}, true, "(none)", 2, "t1"},
        {{"-start", "-ignore", "-noprompt", "s"}, "-start", {"s"}, true, "(none)", 3, "(none)"},
        {{"-stop", "-force", "s"}, "-stop", {"s"}, true, "-force", 0, "(none)"},
        {{"-stop", "s", "-tag", "t1"}, "-stop", {"s"}, true, "(none)", 0, "t1"},
        {{"-stop", "-noprompt", "x", "y", "s"}, "-stop", {"s"}, true, "(none)", 1, "(none)"},
        {{"-stop", "-noprompt", "-ignore-shared", "s"}, "-stop", {"s"}, true, "(none)", 1, "(none)"},
    };
    for (const Case& c : cases) {
        g_call = Call();
        // 5 is neither the 0 of success nor the 1 of a refused line, so getting it back shows that
        // the action's own result is returned.
        g_result = 5;
        EXPECT_EQ(5, run(c.args)) << c.args[0] << " " << e;
        EXPECT_EQ(c.action, g_call.action) << c.args[0];
        EXPECT_EQ(c.names, g_call.names) << c.args[0];
        EXPECT_EQ(c.has_list, g_call.has_list) << c.args[0];
        EXPECT_EQ(c.option, g_call.option) << c.args[0];
        EXPECT_EQ(c.ni, g_call.noprompt_and_ignore) << c.args[0];
        EXPECT_EQ(c.tag, g_call.tag) << c.args[0];
        EXPECT_EQ("", e) << c.args[0];
    }
}

TEST_F(ZebsvcArgsTest, RefusedLines)
{
    const std::string invalid = "TAQ WARNING R-16-25-30015 Invalid arguments\n";
    // err is compared whole, line ends included: the messages about a Value end in two newlines,
    // the others in one.
    struct Case {
        std::vector<std::string> args;
        std::string err;
    } const cases[] = {
        {{"-display", "a", "-all"}, invalid},
        {{"-display", "a", " "}, "TAQ WARNING R-16-25-30300 Value ' ' for argument 'zeb' is not valid for '-display' option\n\n"},
        {{"-grpstate", "a", "b"}, invalid},
        {{"-grpstate", "a", "-vmstate"}, invalid},
        {{"-start", "-force", "s"}, invalid},
        {{"-stop", "-ignore-shared", "-noprompt", "s"}, invalid},
        {{"-start", "s", "-tag"}, "TAQ WARNING R-16-25-30300 Value '-tag' for argument 'tag' is not valid for '-tag' option\n\n"},
        {{"-start", "s", "-tag", " "}, "TAQ WARNING R-16-25-30300 Value ' ' for argument 'tag' is not valid for '-tag' option\n\n"},
        {{"-start", "-tag", "t", "s"}, "TAQ WARNING R-16-25-30300 Value 's' for argument 'tag' is not valid for '-tag' option\n\n"},
        {{"-start", "-noprompt"}, "TAQ WARNING R-16-25-30300 Value '-noprompt' for argument 'zeb' is not valid for '-start' option\n\n"},
        {{"-start", "a", "b", "c", "d", "e", "f"}, invalid},
        {{"-showplan", "s", "x"}, invalid},
        {{"-showplan", "-json"}, "TAQ WARNING R-16-25-30300 Value '-json' for argument 'zeb' is not valid for '-showplan' option\n\n"},
        {{"-flush", " "}, "TAQ WARNING R-16-25-30300 Value ' ' for argument 'zeb' is not valid for '-flush' option\n\n"},
        {{"-flush", "a", "b"}, invalid},
        {{"-dump", "a", "b"}, invalid},
        {{"-dump", "-all"}, invalid},
        {{"-dump", ""}, "TAQ WARNING R-16-25-30300 Value '' for argument 'zeb' is not valid for '-dump' option\n\n"},
        {{"a", "-state"}, invalid},
        {{"-json"}, invalid},
        {{"-sev"}, "TAQ WARNING R-16-25-30528 Unknown option: -sev\n"},
        {{"-show"}, "TAQ WARNING R-16-25-30528 Unknown option: -show\n"},
        {{"\x80"}, "TAQ WARNING R-16-25-30305 Cannot complete the task because one or more arguments are invalid. "
                   "Enter valid English arguments.\n"},
    };
    for (const Case& c : cases) {
        g_call = Call();
        EXPECT_EQ(1, run(c.args)) << c.args[0];
        EXPECT_EQ(c.err, e) << c.args[0];
        // With g_call reset before the run, an empty action means that no recording function was
        // reached.
        EXPECT_EQ("", g_call.action) << c.args[0] << " ran " << g_call.action;
        // Position 0 means that the output begins with the usage heading; which usage lines follow
        // is not checked here.
        EXPECT_EQ(0u, o.find("TAQ INFO R-16-25-30001 Usage:\n")) << c.args[0];
    }
    // -send in neither form: 1 and nothing said.
    EXPECT_EQ(1, run({"-send", "x", "y"}));
    EXPECT_EQ("", o + e);
    EXPECT_EQ("", g_call.action);
    // The unknown word is cut to 255 characters.
    run({"-" + std::string(300, 'q')});
    // The word has 301 characters with its dash; cut to 255 it keeps the dash and 254 of the q.
    EXPECT_EQ("TAQ WARNING R-16-25-30528 Unknown option: -" + std::string(254, 'q') + "\n", e);
}

TEST_F(ZebsvcArgsTest, WordLimit)
{
    std::vector<std::string> args{"-state"};
    args.resize(1024, "svc");  // 1025 words with the program name
    g_result = 0;
    EXPECT_EQ(0, run(args));
    // 1025 words less the program name and -state leave 1023 names, the most that one line can
    // carry.
    EXPECT_EQ(1023u, g_call.names.size());
    args.push_back("svc");
    // Without this reset the action of the accepted run would still be recorded, and the check for
    // an empty action would fail although nothing ran.
    g_call = Call();
    EXPECT_EQ(1, run(args));
    EXPECT_EQ("TAQ WARNING R-16-25-30304 Argument count limit exceeded\n", e);
    EXPECT_EQ("", g_call.action);
    EXPECT_NE(std::string::npos, o.find("\tzebsvc -flush <zeb>\n\tzebsvc [-help]\n")) << "the full usage: " << o;
}

TEST_F(ZebsvcArgsTest, PerActionUsage)
{
    // Calls the usage function directly with several actions joined by |. The lines follow the
    // function's own order, not that of the operands, and ZEBSVC_DUMP adds none.
    EXPECT_EQ(1, zebsvc_cs_usage(ZEBSVC_VMINFO | ZEBSVC_DISPLAY | ZEBSVC_DUMP | ZEBSVC_FLUSH));
    // The text may still sit in the stream's buffer; without the flush it would be missing from
    // the file read next.
    std::fflush(outf);
    EXPECT_EQ("TAQ INFO R-16-25-30001 Usage:\n\tzebsvc -display [<zeb>(s)]\n\tzebsvc -vminfo [<zeb(s)>]\n"
              "\tzebsvc -flush <zeb>\n\tzebsvc [-help]\n",
              zebtest::readFile(dir->file("out")));
}

}  // namespace
