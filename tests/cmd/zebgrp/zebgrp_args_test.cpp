// zebgrp's command line: the names each action gets, and the refusals. The
// actions are recorded here instead of contacting a daemon.
#include "ArgsFixture.h"
#include "VList.h"
#include "ZebGrp.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

namespace {

// What the last action call left behind. record() only appends to g_names, so the names must be
// cleared between runs or a later comparison would also see the earlier ones.
std::string g_action;
std::vector<std::string> g_names;
bool g_has_list = false;

// Walks the list from head() through next() and copies each string, so the tests can compare names
// after the list is gone. A null list is legal and leaves g_names empty.
int record(const char* action, VList* names)
{
    g_action = action;
    g_has_list = names != nullptr;
    for (VElem* e = names != nullptr ? names->head() : nullptr; e != nullptr; e = e->next())
        g_names.push_back(e->getstr());
    // Refusals give 1, so 2 can only reach the caller by being passed through from the action.
    return 2;
}

}  // namespace

// These two stay outside the unnamed namespace because the argument parser must be able to link to
// them.
int dep_grp(VList* l) { return record("dep", l); }
int state_grp(VList* l) { return record("state", l); }

namespace {

class ZebgrpArgsTest : public cmdtest::ArgsTest {
protected:
    ZebgrpArgsTest() : ArgsTest("zebgrp", zebgrp_process_args) {}
    void reset() override
    {
        g_action.clear();
        g_names.clear();
        g_has_list = false;
    }
};

TEST_F(ZebgrpArgsTest, NamesAndResultUnchanged)
{
    EXPECT_EQ(2, run({"-state"}));
    EXPECT_EQ("state", g_action);
    EXPECT_FALSE(g_has_list) << "no names: every group";
    // The leading % lets a name begin with a dash without being taken for an option, and it is
    // removed: %-c2:g2 arrives as -c2:g2.
    EXPECT_EQ(2, run({"-state", "c1:g1", "%-c2:g2"}));
    EXPECT_EQ((std::vector<std::string>{"c1:g1", "-c2:g2"}), g_names);
    EXPECT_EQ(2, run({"-dep", "c1:g1", "c1:g2"}));
    EXPECT_EQ("dep", g_action);
    EXPECT_EQ((std::vector<std::string>{"c1:g1", "c1:g2"}), g_names);
    EXPECT_EQ("", e);
}

TEST_F(ZebgrpArgsTest, Refusals)
{
    const std::string invalid = "TAQ WARNING R-16-25-30015 Invalid arguments\n";
    const std::string noname = "TAQ WARNING R-16-25-30400 Cluster:Service_Group name is not specified or is invalid\n";
    // Which message wins depends on position: -dep followed directly by -state has no name yet,
    // while -dep c1:g1 -state has one and is refused for the second option.
    struct Case {
        std::vector<std::string> args;
        std::string err;
    } const cases[] = {
        {{"c1:g1"}, invalid},
        {{"c1:g1", "-dep"}, invalid},
        {{"-dep"}, noname},
        {{"-dep", "-state"}, noname},
        {{"-dep", "c1:g1", "-state"}, invalid},
        {{"-state", "c1:g1", "-dep"}, invalid},
        {{"-dep", ""}, "TAQ WARNING R-16-25-30300 Value '' for argument 'service group' is not valid for '-dep' option\n\n"},
        {{"-state", "-x"}, "TAQ WARNING R-16-25-30528 Unknown option: -x\n"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(1, run(c.args)) << c.args[0];
        EXPECT_EQ(c.err, e) << c.args[0];
        // An empty g_action proves the refusal came before any action was called.
        EXPECT_EQ("", g_action) << c.args[0];
    }
}

}  // namespace
