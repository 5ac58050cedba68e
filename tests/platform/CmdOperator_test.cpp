// The exact argument vectors that the command runner hands to the cluster
// commands and the product scripts, checked through recording stand-ins.
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "CmdOperator.h"
#include "LogCapture.h"
#include "PlatformLog.h"
#include "StandinRecords.h"
#include "TAQStrBuffer.h"
#include "TestSupport.h"
#include "VList.h"

using zebtest::ArgVector;
using zebtest::TempDir;

namespace {

// Names that a shell would split, expand, run or cut if the quoting had a hole; the last one is
// empty and must still arrive as a word.
const std::vector<std::string> kHostile = {
    "g1",        "two words", "it's",      "\"double\"", "$HOME",      "${PATH}",    "$(touch pwned)",
    "`touch pwned`", "a;touch pwned", "a && b", "a|b", "back\\slash", "trail\\",   "new\nline",
    "*",         "~",         "-dash",     "!bang",      "\\$escaped", "tab\there",  "#hash",
    "x>y",       "'single'",  "%s%d",      "",
};

bool g_tpc = false;
// Answers yes for DBG_TPC alone, and only while g_tpc is set, so a test can switch the tracing
// after the hook is in place.
bool tpcQuery(s32 tag) { return g_tpc && tag == zebplat::DBG_TPC; }

// TAQ_HOME and ZEB_HOME point at scratch trees holding the stand-ins; every
// call is recorded in the log directory.
class CommandRunner : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char* sub : {"/taq", "/taq/bin", "/zeb", "/zeb/bin", "/log"})
            ASSERT_EQ(0, ::mkdir((root.path() + sub).c_str(), 0755));
        for (const char* s : {"kvgrp", "kvrec"}) ASSERT_TRUE(zebtest::installStandin(s, root.path() + "/taq/bin"));
        for (const char* s : {"execTierCmd.pl", "CmdExec.pl"})
            ASSERT_TRUE(zebtest::installStandin(s, root.path() + "/zeb/bin"));
        ::setenv("TAQ_HOME", (root.path() + "/taq").c_str(), 1);
        ::setenv("ZEB_HOME", (root.path() + "/zeb").c_str(), 1);
        ::setenv("ZEB_STANDIN_LOG", log().c_str(), 1);
        // The hostile names run touch with a relative path. Working in the scratch root makes a
        // pwned file appear where the tests look for it.
        ASSERT_EQ(0, ::chdir(root.path().c_str()));
    }
    // Environment, log hooks and working directory belong to the process, so each is put back for
    // the next test. Leaving the scratch root matters because the fixture's root member is
    // destroyed after this method.
    void TearDown() override {
        ::unsetenv("TAQ_HOME");
        ::unsetenv("ZEB_HOME");
        ::unsetenv("ZEB_STANDIN_LOG");
        ::unsetenv("ZEB_STANDIN_SLEEP");
        zebplat::setLogHooks(zebplat::LogHooks{});
        g_tpc = false;
        (void)!::chdir("/");
    }
    std::string log() const { return root.path() + "/log"; }
    // The directory arrives as $0 and stands in quotes, while the star outside them still expands.
    void clearLog() { zebtest::runProgram({"/bin/sh", "-c", "rm -f \"$0\"/*", log()}); }

    // Dispatches one kvgrp operation and returns the recorded vector.
    ArgVector kvgrpCall(const char* operation, const std::string& group) {
        clearLog();
        // The true leaves the texts with the caller, so group has to outlive op.
        CmdOperator op("kvgrp", operation, group.c_str(), true);
        op.generate();
        // The markers in angle brackets can equal no expected vector, so a failed start or a wrong
        // number of calls shows up in the comparison itself.
        if (op.dispatch() != 1) return {"<not started>"};
        auto calls = zebtest::waitForStandinCalls(log(), "kvgrp");
        return calls.size() == 1 ? calls[0] : ArgVector{"<" + std::to_string(calls.size()) + " calls>"};
    }

    // Runs body inside a private mount namespace with the perl stand-in at
    // the interpreter's fixed path.
    int withPerl(const std::function<int()>& body) {
        return zebtest::runInPrivateMounts({"/opt"}, [&]() {
            if (zebtest::runProgram({"/bin/mkdir", "-p", "/opt/ZELKkolqh/bin"}) != 0) return 90;
            if (!zebtest::installStandin("perl", "/opt/ZELKkolqh/bin")) return 91;
            return body();
        });
    }

    // A name of len characters (at least 16) holding quotes, a dollar sign
    // and a semicolon, so that a cut can fall inside an escaped word.
    static std::string longName(size_t len) {
        // The prefix has 13 characters. A len below that would make the unsigned subtraction wrap,
        // so 16 leaves room for it and three letters A.
        std::string n = "it's \"q\" $x; ";
        return n + std::string(len - n.size(), 'A');
    }

    // One call of a command path with a name: 1 started, 0 refused.
    using Call = std::function<int(const std::string& name)>;
    // Checks the recorded argument vector of a started call.
    using Verify = std::function<void(const std::string& name, const ArgVector& got)>;

    // Each name length either runs the stand-in with its arguments whole or
    // starts nothing and returns 0. Searches the longest name that runs, so
    // that the lengths where a cut would drop the last word, end inside a
    // quoted word or lose the " &" are all tried; then checks that the
    // longest run still went to the background.
    void sweepToLimit(const std::string& standin, const Call& call, const Verify& verify) {
        // Each probe starts with an empty log, so the records belong to this length alone. An
        // accepted length must give one record with the right words, a refused one none at all,
        // and the result steers the search.
        auto runs = [&](size_t len) {
            clearLog();
            std::string name = longName(len);
            int r = call(name);
            if (r == 1) {
                auto calls = zebtest::waitForStandinCalls(log(), standin);
                EXPECT_EQ(1u, calls.size()) << "reported started, but the stand-in ran that often; name length " << len;
                if (calls.size() == 1) verify(name, calls[0]);
                return true;
            }
            EXPECT_EQ(0, r) << "name length " << len;
            // A refused command is never forked, so nothing can appear later.
            EXPECT_TRUE(zebtest::standinCalls(log(), standin).empty()) << "refused, yet ran; name length " << len;
            return false;
        };
        // Throughout the search lo is a length that runs and hi one that is refused. Halving the
        // distance of 5984 takes about 13 probes, the first at 3008, and ends with hi equal to lo
        // + 1.
        size_t lo = 16, hi = 6000;
        ASSERT_TRUE(runs(lo)) << "a short name must run";
        ASSERT_FALSE(runs(hi)) << "a name longer than any command text must be refused";
        while (hi - lo > 1) {
            size_t mid = (lo + hi) / 2;
            (runs(mid) ? lo : hi) = mid;
        }
        EXPECT_GT(lo, 3500u) << "names far below the limit were refused";
        // The search presumes one boundary; trying the next two lengths catches a refusal that
        // gives way again just past it.
        EXPECT_FALSE(runs(lo + 1));
        EXPECT_FALSE(runs(lo + 2));

        // The longest accepted text still carries its " &": the caller got
        // control back while the stand-in is still running.
        clearLog();
        ::setenv("ZEB_STANDIN_SLEEP", "120", 1);
        int started = call(longName(lo));
        ::unsetenv("ZEB_STANDIN_SLEEP");
        ASSERT_EQ(1, started);
        ASSERT_EQ(1u, zebtest::waitForStandinCalls(log(), standin).size());
        auto pids = zebtest::standinPids(log(), standin);
        ASSERT_EQ(1u, pids.size());
        // Signal 0 sends nothing and only asks whether the process exists; the real kill after it
        // keeps the sleeper from outliving the test.
        EXPECT_EQ(0, ::kill(pids[0], 0)) << "the command ran in the foreground";
        ::kill(pids[0], SIGKILL);
    }

    TempDir root{"cmdop"};
};

}  // namespace

TEST_F(CommandRunner, ServiceGroupForms) {
    const std::string path = root.path() + "/taq/bin/kvgrp";
    // -takeover is sent as -online with -force, and -switch gets -localclus besides -any. -list
    // and -bogus have no form of their own: kvgrp then runs with no argument, not even the group.
    struct {
        const char* operation;
        ArgVector want;
    } cases[] = {
        {"-online", {"kvgrp", "-online", "g1", "-any"}},
        {"-offline", {"kvgrp", "-offline", "g1", "-any"}},
        {"-clear", {"kvgrp", "-clear", "g1"}},
        {"-takeover", {"kvgrp", "-online", "-force", "g1", "-any"}},
        {"-switch", {"kvgrp", "-switch", "g1", "-any", "-localclus"}},
        // An unambiguous leading part selects the form; the text is passed as given.
        {"-onl", {"kvgrp", "-onl", "g1", "-any"}},
        {"-list", {"kvgrp"}},
        {"-bogus", {"kvgrp"}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.want, kvgrpCall(c.operation, "g1")) << c.operation;
    }
    CmdOperator op("kvgrp", "-takeover", "g1", true);
    op.generate();
    EXPECT_EQ(path, op.get_fq_cmd());
}

TEST_F(CommandRunner, HostileGroupNamesArriveAsOneWord) {
    for (const auto& name : kHostile) {
        EXPECT_EQ((ArgVector{"kvgrp", "-online", name, "-any"}), kvgrpCall("-online", name)) << "[" << name << "]";
        EXPECT_EQ((ArgVector{"kvgrp", "-switch", name, "-any", "-localclus"}), kvgrpCall("-switch", name));
    }
    // access must fail here: the file would exist if a shell had run one of the touch texts.
    EXPECT_NE(0, ::access((root.path() + "/pwned").c_str(), F_OK)) << "a group name was run as a command";
}

TEST_F(CommandRunner, LongGroupNameRunsWholeOrIsRefused) {
    struct {
        const char* operation;
        // The words expected on either side of the name. Text after the name is what a cut at the
        // end would lose first.
        std::vector<std::string> before, after;
    } forms[] = {
        {"-online", {"-online"}, {"-any"}},
        {"-switch", {"-switch"}, {"-any", "-localclus"}},
        {"-clear", {"-clear"}, {}},
    };
    for (const auto& f : forms) {
        SCOPED_TRACE(f.operation);
        // Capturing starts before the sweep, as the refusals to be found in g_lines happen during
        // it, and ends with each form.
        captureLogLines();
        sweepToLimit(
            "kvgrp",
            [&](const std::string& name) {
                CmdOperator op("kvgrp", f.operation, name.c_str(), true);
                op.generate();
                return (int)op.dispatch();
            },
            [&](const std::string& name, const ArgVector& got) {
                ArgVector want = {"kvgrp"};
                want.insert(want.end(), f.before.begin(), f.before.end());
                want.push_back(name);
                want.insert(want.end(), f.after.begin(), f.after.end());
                EXPECT_EQ(want, got) << "name length " << name.size();
            });
        bool logged = false;
        for (const auto& l : g_lines) logged = logged || l.text.find("Command not run") != std::string::npos;
        EXPECT_TRUE(logged) << "a refused command must be logged";
        releaseLogLines();
    }
}

TEST_F(CommandRunner, LongKvrecLogLineRunsWholeOrIsRefused) {
    sweepToLimit(
        "kvrec",
        [&](const std::string& name) {
            CmdOperator op("kvgrp", "-clear", name.c_str(), true);
            op.generate();
            return (int)op.log_to_kvrec(2);
        },
        [&](const std::string& name, const ArgVector& got) {
            // The record holds the command line as one word, with its inner quoting still in it. A
            // second operator built from the same name supplies that text, so the check covers two
            // layers of quoting.
            CmdOperator op("kvgrp", "-clear", name.c_str(), true);
            op.generate();
            std::string text = std::string(CmdOperator::log_msg) + op.get_fq_cmd() + " " + op.get_args();
            EXPECT_EQ((ArgVector{"kvrec", "-add", text, "-sev", "I"}), got) << "name length " << name.size();
        });
}

TEST_F(CommandRunner, LongCmdExecLineRunsWholeOrIsRefused) {
    sweepToLimit(
        "CmdExec.pl",
        [&](const std::string& name) {
            // CmdExec.pl is started through the interpreter at its fixed path, so the call needs
            // the private mounts; checking the records and running the handed-over line do not.
            return withPerl([&]() {
                CmdOperator op("kvgrp", "-online", name.c_str(), true);
                op.generate();
                return (int)op.dispatch_via_cmdexec("task 1;", 12, "clus $x");
            });
        },
        [&](const std::string& name, const ArgVector& got) {
            ASSERT_EQ(5u, got.size()) << "name length " << name.size();
            EXPECT_EQ("task 1;", got[1]);
            EXPECT_EQ("12", got[2]);
            EXPECT_EQ("clus $x", got[3]);
            // The handed-over line runs the cluster command with every word whole.
            ASSERT_EQ(0, zebtest::runProgram({"/bin/sh", "-c", got[4]}));
            // Only this run can have left a kvgrp record: the log was emptied for this length and
            // the first call started just CmdExec.pl.
            auto direct = zebtest::waitForStandinCalls(log(), "kvgrp");
            ASSERT_EQ(1u, direct.size());
            EXPECT_EQ((ArgVector{"kvgrp", "-online", name, "-any"}), direct[0]) << "name length " << name.size();
        });
}

TEST_F(CommandRunner, LongTierObjectNameRunsWholeOrIsRefused) {
    VList opts;
    opts.append("targetsys=-any", (s8)1);
    sweepToLimit(
        "execTierCmd.pl",
        [&](const std::string& name) {
            // TierOperation is given a bare pointer to this text, so it must live until
            // to_cmd_opts has run.
            std::string object = "c1:" + name;
            TierOperation t;
            t.tier_type = "TAQ";
            t.obj_name = object.c_str();
            t.obj_type = "group";
            t.action = "online";
            t.options = &opts;
            t.task_id = "t 9";
            t.subtask_id = 12;
            t.sync = true;
            return withPerl([&]() {
                CmdOperator op("kvgrp", "-online", "g", true);
                // exec_tier_cmd takes over the non-empty text of to_cmd_opts, so there is no
                // delete here.
                return (int)op.exec_tier_cmd(t.to_cmd_opts());
            });
        },
        [&](const std::string& name, const ArgVector& got) {
            ArgVector want = {"execTierCmd.pl", "--tier-type", "TAQ", "--object-name", "c1:" + name,
                              "--object-type", "group", "--action", "online", "--options", "targetsys=-any",
                              "--task-id", "t 9", "--subtask-id", "12", "--sync"};
            EXPECT_EQ(want, got) << "name length " << name.size();
        });
}

TEST_F(CommandRunner, HostileInstallDirectoryStaysOneWord) {
    std::string odd = root.path() + "/it's $x;";
    ASSERT_EQ(0, ::mkdir(odd.c_str(), 0755));
    ASSERT_EQ(0, ::mkdir((odd + "/bin").c_str(), 0755));
    ASSERT_TRUE(zebtest::installStandin("kvgrp", odd + "/bin"));
    ::setenv("TAQ_HOME", odd.c_str(), 1);
    EXPECT_EQ((ArgVector{"kvgrp", "-clear", "g"}), kvgrpCall("-clear", "g"));
}

// For a command other than kvgrp neither the operation nor the group is used: there is no argument
// text, yet dispatch still starts it.
TEST_F(CommandRunner, OtherCommandRunsBare) {
    CmdOperator op("kvrec", "-online", "g1", true);
    op.generate();
    EXPECT_EQ(root.path() + "/taq/bin/kvrec", op.get_fq_cmd());
    EXPECT_EQ(nullptr, op.get_args());
    EXPECT_EQ(1, op.dispatch());
    auto calls = zebtest::waitForStandinCalls(log(), "kvrec");
    ASSERT_EQ(1u, calls.size());
    EXPECT_EQ(ArgVector{"kvrec"}, calls[0]);
}

TEST_F(CommandRunner, DefaultPathWithoutTaqHome) {
    ::unsetenv("TAQ_HOME");
    CmdOperator* op = CmdOperator::create("kvgrp", "-clear", "g1", true);
    // No generate call comes first: create already returns an operator with its command built.
    EXPECT_STREQ("/opt/ZELKtaq/bin/kvgrp", op->get_fq_cmd());
    // remove also sets the caller's pointer to null, and the second call below shows that a null
    // pointer is accepted.
    CmdOperator::remove(op);
    EXPECT_EQ(nullptr, op);
    CmdOperator::remove(op);
}

TEST_F(CommandRunner, OwnedTextsAreReleased) {
    // With false the operator owns its three texts, so they come from new[] and are not freed
    // here.
    auto dup = [](const char* s) {
        char* t = new char[std::strlen(s) + 1];
        std::strcpy(t, s);
        return t;
    };
    CmdOperator* op = CmdOperator::create(dup("kvgrp"), dup("-clear"), dup("g1"), false);
    EXPECT_NE(nullptr, op->get_args());
    CmdOperator::remove(op);  // the sanitizer build reports a leak otherwise
}

TEST_F(CommandRunner, KvrecLogLine) {
    CmdOperator op("kvgrp", "-clear", "g'1", true);
    op.generate();
    EXPECT_EQ(1, op.log_to_kvrec(2));
    auto calls = zebtest::waitForStandinCalls(log(), "kvrec");
    ASSERT_EQ(1u, calls.size());
    std::string text = std::string(CmdOperator::log_msg) + op.get_fq_cmd() + " " + op.get_args();
    EXPECT_EQ((ArgVector{"kvrec", "-add", text, "-sev", "I"}), calls[0]);
    EXPECT_STREQ("Kestrove Quillon Services invoked the following command: ", CmdOperator::log_msg);
    EXPECT_STREQ("I", CmdOperator::sev2str(0));
    EXPECT_STREQ("I", CmdOperator::sev2str(4));
}

TEST_F(CommandRunner, CmdExecGetsFourWordsAndTheLineRunsAsIs) {
    for (const std::string& group : {std::string("g1"), std::string("g'1 $(touch pwned) \"x\"")}) {
        clearLog();
        int rc = withPerl([&]() {
            CmdOperator op("kvgrp", "-online", group.c_str(), true);
            op.generate();
            if (op.dispatch_via_cmdexec("task 1;", 7, "clus $x") != 1) return 1;
            // Waiting inside the body gets the background call recorded before the private mounts
            // are left. The codes tell a refused start, 1, from a missing or repeated record, 2.
            return zebtest::waitForStandinCalls(log(), "CmdExec.pl").size() == 1 ? 0 : 2;
        });
        ASSERT_EQ(0, rc);
        auto calls = zebtest::standinCalls(log(), "CmdExec.pl");
        ASSERT_EQ(1u, calls.size());
        ASSERT_EQ(5u, calls[0].size());
        EXPECT_EQ("task 1;", calls[0][1]);
        EXPECT_EQ("7", calls[0][2]);
        EXPECT_EQ("clus $x", calls[0][3]);
        // The fourth word is a command line the script can hand to a shell.
        EXPECT_EQ(0, zebtest::runProgram({"/bin/sh", "-c", calls[0][4]}));
        auto direct = zebtest::waitForStandinCalls(log(), "kvgrp");
        ASSERT_EQ(1u, direct.size());
        EXPECT_EQ((ArgVector{"kvgrp", "-online", group, "-any"}), direct[0]);
    }
    EXPECT_NE(0, ::access((root.path() + "/pwned").c_str(), F_OK));
}

// The launcher words are appended to the buffer, so run: stays in front; with ZEB_HOME unset a
// default directory is used.
TEST_F(CommandRunner, PerlLauncherWords) {
    TAQStrBuffer buf(16);
    buf << "run:";
    CmdOperator::get_perl_zeb_cmd(buf, "zeb_show_sla.pl");
    EXPECT_STREQ(("run:\"/opt/ZELKkolqh/bin/perl\" \"" + root.path() + "/zeb/bin/zeb_show_sla.pl\"").c_str(), buf.str());

    ::unsetenv("ZEB_HOME");
    TAQStrBuffer def(16);
    CmdOperator::get_perl_zeb_cmd(def, "x.pl");
    EXPECT_STREQ("\"/opt/ZELKkolqh/bin/perl\" \"/opt/ZELKzeb/bin/x.pl\"", def.str());

    // Each path stays one word whatever the home directory holds.
    ::setenv("ZEB_HOME", "/a \"b\" $c `d` \\e", 1);
    TAQStrBuffer odd(16);
    CmdOperator::get_perl_zeb_cmd(odd, "s.pl");
    std::string listed;
    // The shell itself splits the text and printf writes one word a line, so two lines mean two
    // words with the odd characters intact.
    ASSERT_EQ(0, zebtest::runProgram({"/bin/sh", "-c", std::string("printf '%s\\n' ") + odd.str()}, &listed));
    EXPECT_EQ("/opt/ZELKkolqh/bin/perl\n/a \"b\" $c `d` \\e/bin/s.pl\n", listed);
}

TEST_F(CommandRunner, TierCommandOptions) {
    VList opts;
    // The list entries are joined with commas, and vm_id and sg_id follow as vmid= and sgid=, so
    // the whole of it arrives as one --options word.
    opts.append("targetsys=-any", (s8)1);
    opts.append("a b;$c", (s8)1);
    TierOperation t;
    t.tier_type = "TAQ";
    t.obj_name = "c1:g'1";
    t.obj_type = "group";
    t.action = "online";
    t.source_cluster = "src \"c\"";
    t.options = &opts;
    t.attribute = "$(id)";
    t.vm_id = "v1";
    t.sg_id = "s1";
    t.task_id = "t 9";
    t.subtask_id = 12;
    t.sync = true;
    int rc = withPerl([&]() {
        CmdOperator op("kvgrp", "-online", "g", true);
        if (op.exec_tier_cmd(t.to_cmd_opts()) != 1) return 1;
        return zebtest::waitForStandinCalls(log(), "execTierCmd.pl").size() == 1 ? 0 : 2;
    });
    ASSERT_EQ(0, rc);
    auto calls = zebtest::standinCalls(log(), "execTierCmd.pl");
    ASSERT_EQ(1u, calls.size());
    ArgVector want = {"execTierCmd.pl", "--tier-type", "TAQ", "--object-name", "c1:g'1", "--object-type", "group",
                      "--action", "online", "--source-cluster", "src \"c\"", "--options",
                      "targetsys=-any,a b;$c,vmid=v1,sgid=s1", "--attribute", "$(id)", "--task-id", "t 9",
                      "--subtask-id", "12", "--sync"};
    EXPECT_EQ(want, calls[0]);
}

TEST_F(CommandRunner, TierOptionTexts) {
    TierOperation zero;
    const char* s = zero.to_cmd_opts();
    EXPECT_STREQ("", s);
    CmdOperator op("kvgrp", "-online", "g", true);
    EXPECT_EQ(0, op.exec_tier_cmd(s)) << "an empty text starts nothing";
    delete[] s;  // an empty text stays the caller's
    EXPECT_EQ(0, op.exec_tier_cmd(nullptr));

    // The trace hook makes --dbg appear. It is asked on each to_cmd_opts call: after g_tpc goes
    // back to false the text below has no --dbg, though the hook is still installed.
    zebplat::LogHooks h{};
    h.debugEnabled = tpcQuery;
    zebplat::setLogHooks(h);
    g_tpc = true;
    s = zero.to_cmd_opts();
    EXPECT_STREQ(" --dbg", s);
    delete[] s;

    TierOperation t;
    // A subtask_id of 0 leaves its option out, while the 3 set further down brings --subtask-id 3.
    t.subtask_id = 0;
    t.sync = true;
    t.task_id = "T";
    s = t.to_cmd_opts();
    EXPECT_STREQ(" --task-id \"T\" --sync --dbg", s);
    delete[] s;
    g_tpc = false;
    t.subtask_id = 3;
    s = t.to_cmd_opts();
    EXPECT_STREQ(" --task-id \"T\" --subtask-id 3 --sync", s);
    delete[] s;

    VList ab;
    ab.append("a", (s8)1);
    ab.append("b", (s8)1);
    struct {
        VList* list;
        const char* vm;
        const char* sg;
        const char* want;
    } cases[] = {
        {&ab, "v", nullptr, " --options \"a,b,vmid=v\""},
        {&ab, nullptr, "s", " --options \"a,b,sgid=s\""},
        {nullptr, "v", "s", " --options \"vmid=v,sgid=s\""},
        {nullptr, "v", "", " --options \"vmid=v\""},
        {nullptr, "", "s", " --options \"sgid=s\""},
        {nullptr, nullptr, nullptr, ""},
    };
    // In these rows an empty vm_id or sg_id counts like null, and commas stand only between parts
    // that are there: a,b with v gives a,b,vmid=v, and v alone gives vmid=v.
    for (const auto& c : cases) {
        TierOperation o;
        o.options = c.list;
        o.vm_id = c.vm;
        o.sg_id = c.sg;
        s = o.to_cmd_opts();
        EXPECT_STREQ(c.want, s);
        delete[] s;
    }
    VList noStrings;
    noStrings.append((s32)5);
    TierOperation o;
    o.options = &noStrings;
    o.vm_id = "v";
    s = o.to_cmd_opts();
    EXPECT_STREQ(" --options \",vmid=v\"", s);
    delete[] s;
}

TEST(ReadCmdOutput, TrailingLineEndsRemovedAndStatusReturned) {
    TAQStrBuffer out(16);
    EXPECT_EQ(0, CmdOperator::read_cmd_output("printf 'abc\\n\\n'", out));
    EXPECT_STREQ("abc", out.str());
    TAQStrBuffer second(16);
    // The result is a wait status with the exit code in its second byte: exit 4 gives 1024. Output
    // read before a failure is still delivered.
    s32 rc = CmdOperator::read_cmd_output("printf 'x\\r\\n'; exit 4", second);
    EXPECT_EQ(4 << 8, rc);
    EXPECT_STREQ("x", second.str());
    TAQStrBuffer none(16);
    // 127 is the shell's own code for a command it cannot find, so a missing script shows up as a
    // status and not as a failed start.
    EXPECT_EQ(127 << 8, CmdOperator::read_cmd_output("/nonexistent/zeb_show_sla.pl 2>/dev/null", none));
    EXPECT_STREQ("", none.str());
}
