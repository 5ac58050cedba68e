// Snapshots come from outside: every member of every element kind, given a
// value of each JSON type, must leave the daemon running and its typed
// accessors usable.
#include <string>
#include <vector>

#include "BizFixture.h"

using namespace biztest;

namespace {

using SnapshotReadersTest = BizTest;

// The position of a value matters: the group test below numbers its groups by it and looks for two
// of them by name. New values belong at the end only if those names are worked out again.
const std::vector<std::string> kValues = {"7", "\"text\"", "[\"a\", 1]", "{\"k\" : 1}", "true", "null", "[]", "\"\""};

// The element with member replaced by value (other members as given).
std::string element(const std::vector<std::pair<std::string, std::string>>& members, const std::string& member,
                    const std::string& value)
{
    std::string out = "{";
    for (const auto& m : members) {
        // The text starts as one brace, so a longer one already holds a member and needs a comma.
        if (out.size() > 1)
            out += ", ";
        out += "\"" + m.first + "\" : " + (m.first == member ? value : m.second);
    }
    return out + "}";
}

// Reads back everything the accessors offer, so a wrongly typed stored value
// would hit its assertion here.
void touch(Cluster* c)
{
    // Null is an expected outcome, since an element with an unusable value may be refused.
    if (c == nullptr)
        return;
    (void)c->name();
    (void)c->get_uuid();
    (void)c->get_tcp_port();
    (void)c->get_cluster_type();
    (void)c->get_first_ip();
    (void)c->get_state();
    // The returned array is the caller's to free, as are the dump texts.
    delete[] c->get_all_host_ipaddrs();
    (void)c->get_first_host_ip();
    (void)c->get_vm();
    VList dump;
    c->get_hosts_dump(dump);
    delete[] c->get_dump_JSON();
}

// As for clusters: null is accepted, and the typed getters are called for their side effect of
// checking the stored values, not for their results.
void touch(ServiceGroup* g)
{
    if (g == nullptr)
        return;
    (void)g->get_state();
    (void)g->is_vm_start();
    (void)g->is_vm_stop();
    (void)g->get_global_flag();
    (void)g->get_child_action_user();
    (void)g->get_child_action_pwd();
    (void)g->is_child_action_script_configured("x");
    (void)g->get_remote_cluster_name();
    delete[] g->get_dump_JSON();
}

}  // namespace

TEST_F(SnapshotReadersTest, ClustersAndHostsSurviveEveryType)
{
    const std::vector<std::pair<std::string, std::string>> cluster_members = {
        {"ClusterUUID", "\"u1\""}, {"Name", "\"east\""}, {"TcpPort", "14141"}, {"ClusterType", "\"TAQ\""},
        {"ClusterAddresses", "[\"10.0.0.1\"]"}};
    const std::vector<std::pair<std::string, std::string>> host_members = {
        {"ClusterUUID", "\"u1\""}, {"NodeName", "\"n1\""}, {"IPAddresses", "[\"10.0.0.2\"]"},
        {"HostID", "\"h1\""},      {"VirtualMachineID", "\"vm1\""}, {"Name", "\"reach\""}};
    // One member is replaced at a time while the others stay good, which makes 5 x 8 cluster
    // elements and then 6 x 8 host elements. A failure can thus be put down to one member and one
    // value.
    for (const auto& m : cluster_members)
        for (const std::string& v : kValues) {
            Parsed p = parse_object(element(cluster_members, m.first, v));
            ASSERT_NE(nullptr, p.object()) << m.first << " " << v;
            bool exists = false;
            touch(Cluster::create_from_json_data(p.object(), exists));
        }
    for (const auto& m : host_members)
        for (const std::string& v : kValues) {
            Parsed p = parse_object(element(host_members, m.first, v));
            bool exists = false;
            touch(Cluster::create_hosts_from_json_data(p.object(), exists));
        }
    // The clusters touched in the first loop did not yet have the hosts read in the second, so
    // each one is read back once more with its hosts.
    for (VElem* v = Cluster::get_clusters()->head(); v != nullptr; v = v->next())
        touch(static_cast<Cluster*>(v->getobject()));
    // Proves that wrong types were really met and logged, and that the test did not pass by
    // reading nothing.
    EXPECT_GT(zebdouble::log_count(40991), 0u);
}

TEST_F(SnapshotReadersTest, ServiceGroupsAndDependenciesSurviveEveryType)
{
    cluster("u1", "east");
    cluster("u2", "west");
    QuillonService* s = service("S");
    const std::vector<std::pair<std::string, std::string>> group_members = {
        {"GroupName", "\"g\""},         {"ClusterName", "\"west\""},     {"State", "4"},
        {"NewFault", "0"},              {"VMStart", "\"true\""},         {"VMStop", "\"false\""},
        {"ID", "\"id\""},               {"GlobalFlag", "1"},             {"Sgscope", "1"},
        {"Lstate", "4"},                {"RemoteClusterName", "\"r\""},  {"RemoteClusterState", "1"},
        {"RemoteClusterSgState", "4"},  {"GlobalGroupAuthority", "1"},   {"ChildAction", "[\"ChildRecoveryAction\"]"},
        {"ChildActionUser", "\"u\""},   {"ChildActionUserDomain", "\"d\""}, {"ChildActionPassword", "\"pw\""},
        {"ChildRecoveryScript", "\"/r\""}, {"ChildFaultScript", "\"/f\""}};
    int n = 0;
    for (const auto& m : group_members)
        for (const std::string& v : kValues) {
            auto members = group_members;
            // Every element gets its own name, g0, g1 and so on, because a group that is already
            // known would not take its state from the snapshot again. While GroupName itself is
            // being varied, element() replaces this name by the value under test.
            members[0].second = "\"g" + std::to_string(n++) + "\"";
            Parsed p = parse_object(element(members, m.first, v));
            bool exists = false;
            ServiceGroup* g = ServiceGroup::create_from_json_data(p.object(), exists);
            touch(g);
            if (g != nullptr)
                s->add_service_group(g);
        }
    // Eight values each for GroupName and ClusterName use up the numbers 0 to 15. So g16 is the
    // element with State 7 and g17 the one with State "text"; both have good names and exist.
    // Reordering the members or values moves these numbers.
    ASSERT_NE(nullptr, ServiceGroup::find("west:g16"));
    const std::vector<std::pair<std::string, std::string>> dep_members = {
        {"ParentSG", "\"west:g16\""}, {"ChildSG", "\"west:g17\""}, {"FaultPolicy", "\"firm\""}};
    // Here a broken fault policy still yields a dependency, and one that has a policy to return.
    for (const auto& m : dep_members)
        for (const std::string& v : kValues) {
            Parsed p = parse_object(element(dep_members, m.first, v));
            bool exists = false;
            Dependency* d = Dependency::create_from_json_data(p.object(), exists, true);
            if (d != nullptr) {
                EXPECT_NE(nullptr, d->get_fault_policy()) << m.first << " " << v;
                delete[] d->get_dump_JSON();
            }
        }
    // The elements that succeed all name the same pair, g16 and g17, so they meet one dependency,
    // and the broken parent or child names add none.
    EXPECT_EQ(1, Dependency::get_dependencies()->count());
    EXPECT_GT(zebdouble::log_count(40991), 0u);
}
