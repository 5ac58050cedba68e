// What the daemon's loop does with many services: the heartbeat steps of a
// pass and a peer's sign of life look no service up when nothing is due or
// waiting, and the full state view, written straight from the services, is
// byte for byte the listing the generator makes of the view's name-value list.
#include <string>
#include <vector>

#include "BizFixture.h"
#include "JSONGenerator.h"
#include "Log.h"
#include "TAQErrorMsg.h"
#include "TAQStrBuffer.h"
#include "ViewPieces.h"

using namespace biztest;

namespace {

class PassWorkTest : public BizTest {
protected:
    void SetUp() override
    {
        BizTest::SetUp();
        east = cluster("u-east", "east");  // local
        west = cluster("u-west", "west");
    }

    // The local cluster's single node in a virtual machine.
    void local_cluster_in_a_machine()
    {
        bool exists = false;
        VirtualMachine::create("vm-e", "vm-e", "kvm", "host", nullptr, exists);
        Parsed h = parse_object("{\"ClusterUUID\":\"u-east\",\"NodeName\":\"n-e\",\"HostID\":\"h-e\","
                                "\"VirtualMachineID\":\"vm-e\"}");
        Cluster::create_hosts_from_json_data(h.object(), exists);
    }

    size_t alive_posts()
    {
        size_t n = 0;
        for (const auto& p : zebdouble::rec().posts)
            n += p.text.find("\"OperationType\" : \"-alive\"") != std::string::npos ? 1 : 0;
        return n;
    }

    Cluster* east = nullptr;
    Cluster* west = nullptr;
};

}  // namespace

TEST_F(PassWorkTest, HeartbeatStepsLookUpNoServiceUntilAHeartbeatIsDue)
{
    local_cluster_in_a_machine();
    const int services = 300;
    for (int i = 0; i < services; i++) {
        std::string n = std::to_string(i);
        group(east, ("g" + n).c_str(), service(("S" + n).c_str(), i % 2 ? "west" : "east"));
    }
    u32 now = TAQGetElapsedTime(1);
    Cluster::set_last_hb_sent_time(now);
    Cluster::set_last_check_time(now);
    const u64 before = QuillonService::lookups();
    for (int pass = 0; pass < 20; pass++) {
        Cluster::check_hb_status();
        Cluster::heartbeat_with_controllers();
    }
    EXPECT_EQ(before, QuillonService::lookups()) << "passes before a heartbeat is due looked services up";
    EXPECT_EQ(0u, alive_posts());

    Cluster::set_last_hb_sent_time(now - 31);
    Cluster::heartbeat_with_controllers();
    EXPECT_EQ(1u, alive_posts());
    EXPECT_EQ(before, QuillonService::lookups()) << "the local services are walked as the cluster keeps them";
}

// Every peer operation is a sign of life that may start waiting tasks; with
// no task in progress anywhere, none can start and no service is looked up.
// With tasks in progress, only their services are tried, and only those with
// a group in the peer's cluster: the peer's hundreds of other services are
// neither walked nor looked up.
TEST_F(PassWorkTest, SignOfLifeTriesOnlyTheServicesWithATaskInProgress)
{
    for (int i = 0; i < 300; i++) {
        std::string n = std::to_string(i);
        group(west, ("w" + n).c_str(), service(("S" + n).c_str(), "east"));
    }
    group(east, "e0", service("E0", "east"));
    u64 before = QuillonService::lookups();
    EXPECT_FALSE(west->try_initiate_inprogress_tasks());
    EXPECT_EQ(before, QuillonService::lookups());

    // Waiting for west and north: west's sign of life takes west off, and
    // the task still waits for north.
    auto waiting_task = [](const char* service_name) {
        QuillonService* s = QuillonService::find(service_name);
        Task* t = Task::create("QuillonService", service_name, "Start", nullptr, 0);
        EXPECT_TRUE(s->add_task(t));
        t->set_state(TASK_PRECHECKS);
        t->add_pending_cluster("west", true);
        t->add_pending_cluster("north", true);
        return t;
    };
    auto waits_for = [](Task* t, const char* cluster_name) {
        NVList* pending = t->get_pending_cluster_list();
        return pending != nullptr && pending->inquire(cluster_name, false) != nullptr;
    };
    Task* t7 = waiting_task("S7");
    Task* t8 = waiting_task("S8");
    Task* te = waiting_task("E0");  // no group in west
    before = QuillonService::lookups();
    EXPECT_FALSE(west->try_initiate_inprogress_tasks());
    EXPECT_EQ(before, QuillonService::lookups()) << "the peer's services were looked up";
    EXPECT_FALSE(waits_for(t7, "west"));
    EXPECT_FALSE(waits_for(t8, "west"));
    EXPECT_TRUE(waits_for(t7, "north"));
    EXPECT_TRUE(waits_for(te, "west")) << "a service without a group in west was tried";

    QuillonService* s7 = QuillonService::find("S7");
    QuillonService* s8 = QuillonService::find("S8");
    s7->task_end(t7);
    QuillonService::remove(s8);
    t8 = nullptr;
    QuillonService* e0 = QuillonService::find("E0");
    e0->task_end(te);
    EXPECT_FALSE(QuillonService::any_task_in_progress()) << "the tasks ended with their task and their service";
    before = QuillonService::lookups();
    EXPECT_FALSE(west->try_initiate_inprogress_tasks());
    EXPECT_EQ(before, QuillonService::lookups());
}

namespace {

// The "-state" (or with display, the "-display") listing as its name-value
// list makes it, generated whole.
std::string generated_view(const std::vector<std::string>* names, bool display = false, bool all = false)
{
    NVList reply(false, false);
    VList* entries = new VList();
    VList* errors = new VList();
    reply.append("QuillonServices", entries, 0, nullptr, false);
    reply.append("ErrorMessages", errors, 0, nullptr, false);
    std::vector<QuillonService*> listed;
    auto add_error = [&](s32 id, const char* fmt, const char* arg) {
        TAQErrorMsg msg;
        msg.format_err_msg(LOG_CATEGORY, id, fmt, arg);
        errors->append(msg.attribute_list(), (s8)0);
    };
    if (names == nullptr || names->empty()) {
        VList* all = QuillonService::get_quillon_services();
        for (VElem* v = all->head(); v != nullptr; v = v->next())
            listed.push_back(static_cast<QuillonService*>(v->getobject()));
        if (listed.empty())
            add_error(40241, "No Quillon Services are configured", nullptr);
    } else {
        for (const std::string& n : *names) {
            QuillonService* s = QuillonService::find(n.c_str());
            if (s != nullptr)
                listed.push_back(s);
            else
                add_error(40242, "Quillon Service %s does not exist", n.c_str());
        }
    }
    for (QuillonService* s : listed) {
        if (display) {
            NVList* attrs = s->get_display_attribs(all);
            if (attrs != nullptr)
                entries->append(attrs, (s8)0);
            continue;
        }
        NVList* rec = new NVList(false, false);
        rec->append("Name", const_cast<char*>(s->name()), 1, nullptr, false);
        rec->append("AvailabilityStatus", (s32)s->get_state(), nullptr, false);
        entries->append(rec, (s8)0);
    }
    VList* attrs = new VList();
    attrs->append(const_cast<char*>("AvailabilityStatus"), (s8)1);
    reply.append("ControllerAttributes", attrs, 0, nullptr, false);
    VList* controllers = new VList();
    reply.append("ControllerClusters", controllers, 0, nullptr, false);
    VList svclist;
    for (QuillonService* s : listed) {
        NVList* rec = new NVList(false, false);
        rec->append("Name", const_cast<char*>(s->name()), 1, nullptr, false);
        svclist.append(rec, (s8)0);
    }
    QuillonService::add_controller_details(*controllers, svclist);
    reply.append("ExitCode", entries->count() == 0 ? 1 : 0, nullptr, false);
    TAQStrBuffer buffer(256, TAQStrBuffer::NO_LIMIT);
    EXPECT_TRUE(JSONGenerator::convert(buffer, &reply, 0));
    return buffer.str() != nullptr ? buffer.str() : "";
}

std::string view(const std::vector<std::string>* names, bool display = false, bool all = false)
{
    NVList list(false, false), options(false, false);
    if (names != nullptr)
        for (const std::string& n : *names)
            list.append(n.c_str(), (s32)0, nullptr, false);
    NVList* listed = names != nullptr ? &list : nullptr;
    if (!display)
        return take_text(QuillonService::get_state_JSON(listed));
    if (all)
        options.append("-all", (s32)0, nullptr, false);
    return take_text(QuillonService::get_display_JSON(listed, &options));
}

}  // namespace

TEST_F(PassWorkTest, StateAndDisplayViewsAreTheGeneratedListings)
{
    for (bool all : {false, true}) {
        EXPECT_EQ(generated_view(nullptr), view(nullptr)) << "no service at all";
        EXPECT_EQ(generated_view(nullptr, true, all), view(nullptr, true, all)) << "no service at all";
    }

    bool exists = false;
    Parsed vip = parse_object("{\"ClusterUUID\":\"u-vip\",\"Name\":\"vip\",\"ClusterAddresses\":[\"198.51.100.9\"]}");
    ASSERT_NE(nullptr, Cluster::create_from_json_data(vip.object(), exists));
    Cluster* bare = cluster("u-bare", "bare");  // no address known
    west->set_lastworking_ipaddr("192.0.2.7");
    const char* controllers[] = {"west", "east", "vip", "bare", nullptr, "west", "vip"};
    const s32 states[] = {1, 2, 4, 33, 64, 0, -1, 2147483647, -2147483647 - 1};
    Cluster* hosts[] = {east, west, bare};
    for (int i = 0; i < 500; i++) {
        std::string name = i % 7 == 3 ? "esc\\\"aped" + std::to_string(i) : "svc" + std::to_string(i);
        QuillonService* s = service(name.c_str(), controllers[i % 7]);
        s->set_state(states[i % 9]);
        for (int j = 0; j < i % 4; j++)
            group(hosts[(i + j) % 3], ("g" + std::to_string(i) + "_" + std::to_string(j)).c_str(), s);
        if (i % 5 == 0)
            s->set_description(bo_strdup(("about \\\"" + name + "\\\"").c_str()));
        if (i % 11 == 0)
            s->set_id(std::to_string(i).c_str());
        if (i % 13 == 0)
            zebdouble::set_controller_list(s, {"west", "east"});
        if (i % 17 == 0)
            set_s32_attribute(s, "DisableControllerResiliency", 1);
    }
    const std::vector<std::string> named = {"svc10", "nosuch", "esc\\\"aped3", "svc10", "SVC11", "", "other"};
    const std::vector<std::string> none = {};
    for (const std::vector<std::string>* names : {(const std::vector<std::string>*)nullptr, &named, &none}) {
        const char* what = names == nullptr ? "every service" : names->empty() ? "an empty name list" : "named";
        EXPECT_EQ(generated_view(names), view(names)) << what;
        for (bool all : {false, true})
            EXPECT_EQ(generated_view(names, true, all), view(names, true, all)) << what << (all ? " -all" : "");
    }
}

// The views' text as a client reads it, written out: the layout the
// generator gives a name-value list, a remote controller with the names of
// its services in list order, the local controller left out.
TEST_F(PassWorkTest, StateAndLinkViewsAreWrittenOut)
{
    west->set_lastworking_ipaddr("192.0.2.7");
    QuillonService* shop = service("shop", "west");
    QuillonService* mail = service("mail", "east");
    QuillonService* site = service("site", "west");
    ServiceGroup* web = group(east, "web", shop);
    ServiceGroup* db = group(west, "db", shop);
    group(east, "mx", mail);
    link(web, db);
    shop->set_state(64);
    mail->set_state(1);
    site->set_state(4);
    const std::vector<std::string> some = {"site", "nosuch", "shop"};
    EXPECT_EQ("{\"QuillonServices\" : [{\"Name\" : \"shop\",\n\"AvailabilityStatus\" : 64}, "
              "{\"Name\" : \"mail\",\n\"AvailabilityStatus\" : 1}, "
              "{\"Name\" : \"site\",\n\"AvailabilityStatus\" : 4}],\n"
              "\"ErrorMessages\" : [],\n"
              "\"ControllerAttributes\" : [\"AvailabilityStatus\"],\n"
              "\"ControllerClusters\" : [{\"Name\" : \"west\",\n\"ClusterAddresses\" : [\"192.0.2.7\"],\n"
              "\"ObjectNames\" : [\"shop\", \"site\"]}],\n"
              "\"ExitCode\" : 0}",
              view(nullptr));
    EXPECT_EQ("{\"QuillonServices\" : [{\"Name\" : \"site\",\n\"AvailabilityStatus\" : 4}, "
              "{\"Name\" : \"shop\",\n\"AvailabilityStatus\" : 64}],\n"
              "\"ErrorMessages\" : [{\"Severity\" : 1,\n\"Message\" : \"Quillon Service nosuch does not exist\",\n"
              "\"Errno\" : 0,\n\"MessageId\" : 40242,\n\"CategoryId\" : 25,\n\"Arguments\" : [\"nosuch\"]}],\n"
              "\"ControllerAttributes\" : [\"AvailabilityStatus\"],\n"
              "\"ControllerClusters\" : [{\"Name\" : \"west\",\n\"ClusterAddresses\" : [\"192.0.2.7\"],\n"
              "\"ObjectNames\" : [\"site\", \"shop\"]}],\n"
              "\"ExitCode\" : 0}",
              view(&some));
    EXPECT_EQ("{\"QuillonServices\" : [{\"Name\" : \"shop\",\n\"Dependencies\" : [{\"Name\" : \"east:web>west:db\",\n"
              "\"ParentSG\" : \"east:web\",\n\"ChildSG\" : \"west:db\",\n\"FaultPolicy\" : \"firm\"}]}],\n"
              "\"ErrorMessages\" : [],\n\"ExitCode\" : 0}",
              take_text(QuillonService::get_dependency_JSON(nullptr)));
}

// A view of more services than one piece holds, written piece by piece as
// request intake writes it: the pieces make the text of the view in one go,
// and a service removed meanwhile is passed over when its turn comes.
TEST_F(PassWorkTest, ViewsInPiecesAreTheWholeViews)
{
    const int services = 2 * (int)ViewPieces::PIECE_OBJECTS + 300;
    const char* controllers[] = {"west", "east", "north"};
    std::vector<ServiceGroup*> groups;
    for (int i = 0; i < services; i++) {
        std::string n = std::to_string(i);
        QuillonService* s = service(("svc" + n).c_str(), controllers[i % 3]);
        groups.push_back(group(i % 2 ? west : east, ("g" + n).c_str(), s));
        groups.push_back(group(east, ("h" + n).c_str(), s));
        if (i % 3 == 0)
            link(groups[groups.size() - 2], groups.back());
    }
    NVList options(false, false);
    auto in_pieces = [](ViewPieces* v, size_t& pieces) {
        std::string text;
        pieces = 0;
        for (bool more = true; more;) {
            char* piece = v->next_piece(more);
            EXPECT_NE(nullptr, piece);
            text += take_text(piece);
            pieces++;
        }
        delete v;
        return text;
    };
    size_t pieces = 0;
    EXPECT_EQ(take_text(QuillonService::get_state_JSON(nullptr)),
              in_pieces(QuillonService::state_view(nullptr), pieces));
    EXPECT_EQ(3u, pieces);
    EXPECT_EQ(take_text(QuillonService::get_display_JSON(nullptr, &options)),
              in_pieces(QuillonService::display_view(nullptr, &options), pieces));
    EXPECT_GE(pieces, 3u);
    const std::string links = take_text(QuillonService::get_dependency_JSON(nullptr));
    EXPECT_NE(std::string::npos, links.find("\"Name\" : \"svc2301\",\n\"Dependencies\" : [")) << links.substr(0, 300);
    EXPECT_EQ(links, in_pieces(QuillonService::dependency_view(nullptr), pieces));
    EXPECT_EQ(3u, pieces);

    // Removed after the first piece: left out of the rest and of the
    // controllers' names.
    ViewPieces* v = QuillonService::state_view(nullptr);
    bool more = false;
    std::string text = take_text(v->next_piece(more));
    ASSERT_TRUE(more);
    QuillonService* gone = QuillonService::find("svc2000");
    QuillonService::remove(gone);
    while (more)
        text += take_text(v->next_piece(more));
    delete v;
    EXPECT_EQ(take_text(QuillonService::get_state_JSON(nullptr)), text);
    EXPECT_EQ(std::string::npos, text.find("\"svc2000\""));
}

// A service's links are those between two of its groups, the pairs in the
// order of its group list, the earlier group's link to the later first.
// They are found through the groups' own links: a service of many groups
// makes no look-up by link name, and links to groups of no member, or of
// members of other services, are not listed.
TEST_F(PassWorkTest, ServiceLinksAreFoundWithoutLookUpsByName)
{
    QuillonService* s = service("S");
    QuillonService* other = service("T");
    std::vector<ServiceGroup*> g;
    for (int i = 0; i < 6; i++)
        g.push_back(group(east, ("g" + std::to_string(i)).c_str(), s));
    ServiceGroup* outside = group(west, "x", other);
    link(g[3], g[1]);
    link(g[0], g[5]);
    link(g[2], g[0]);
    link(g[1], g[4]);
    link(g[0], outside);
    link(outside, g[3]);
    const u64 before = Dependency::lookups();
    VList* links = s->get_dependencies();
    EXPECT_EQ(before, Dependency::lookups());
    std::vector<std::string> names;
    for (VElem* v = links != nullptr ? links->head() : nullptr; v != nullptr; v = v->next())
        names.push_back(static_cast<Dependency*>(v->getobject())->name());
    delete links;
    EXPECT_EQ((std::vector<std::string>{"east:g2>east:g0", "east:g0>east:g5", "east:g3>east:g1", "east:g1>east:g4"}),
              names);

    // Many groups, linked in a chain: still none.
    QuillonService* big = service("big");
    ServiceGroup* prev = nullptr;
    for (int i = 0; i < 200; i++) {
        ServiceGroup* next = group(west, ("c" + std::to_string(i)).c_str(), big);
        if (prev != nullptr)
            link(prev, next);
        prev = next;
    }
    const u64 chain = Dependency::lookups();
    links = big->get_dependencies();
    EXPECT_EQ(chain, Dependency::lookups()) << "the links of 200 groups were looked up by name";
    EXPECT_EQ(199, links != nullptr ? links->count() : 0);
    delete links;
}
