// The actions of zebsvc other than start and stop: what each sends, what it
// does with the reply, what it prints and which result it gives.
#include "ZebSvc.h"

#include <cstring>
#include <string>

#include "CommandFrame.h"
#include "CommandLayer.h"
#include "HTTPTransport.h"
#include "JSONGenerator.h"
#include "Log.h"
#include "NVList.h"
#include "PrintFormatter.h"
#include "TAQErrorMsg.h"
#include "TAQStrBuffer.h"
#include "VList.h"
#include "ZEBMsgStruct.h"

namespace {

const char* const kService = "QuillonService";

// A list holding the one option, or none.
struct OptionList {
    // A null option leaves the list empty, and get() then gives null.
    explicit OptionList(const char* option)
    {
        if (option != nullptr)
            list.append(option, static_cast<s8>(1));
    }
    // Null instead of an empty list, so that command_exchange is handed no option list when there
    // is no option. The pointer leads into this object, which therefore has to outlive the
    // exchange.
    VList* get() { return list.count() > 0 ? &list : nullptr; }
    VList list;
};

struct OneName {
    explicit OneName(const char* name) { list.append(name, static_cast<s8>(1)); }
    VList list;
};

// Prints the reply's object list as a table; the reply's "ExitCode".
int print_table(NVList* reply, const char* collection, const char* name_key, const char* nested_key)
{
    // A reply that was received but could not be read as a list counts as a failure. Callers rely
    // on this and guard only their own merging steps against null.
    if (reply == nullptr)
        return 1;
    PrintFormatter pf(reply, collection, "ErrorMessages", name_key);
    pf.display_object(nested_key);
    return get_exit_code(reply);
}

// The reply text as data, whatever it says: 0.
int print_raw_reply(const CommandReply& r)
{
    PrintFormatter::dump_message_str(command_reply_text(r));
    return 0;
}

// Converts the reply as it stands at the call, so anything that has to appear in the JSON must be
// merged in before. A null reply still gives "{}", which a JSON reader can parse.
void print_json(NVList* reply)
{
    TAQStrBuffer buffer(256, TAQStrBuffer::NO_LIMIT);
    if (reply != nullptr)
        JSONGenerator::convert(buffer, reply, 0);
    else
        buffer << "{}";
    command_print_data(30307, buffer.str(), buffer.size());
}

// Accepts null, so the head of an empty list can be passed straight in. The type is checked before
// the value is taken, and an element of another type counts as absent.
NVList* as_object(VElem* e) { return e != nullptr && e->vtype() == VTYPE_NVLIST ? e->getnvlist() : nullptr; }

// A null object, a missing member and a member that is not a string all give null, so callers need
// just one test.
const char* text_member(NVList* obj, const char* name)
{
    NVElem* e = obj != nullptr ? obj->inquire(name, false) : nullptr;
    return e != nullptr && e->vtype() == VTYPE_STR ? e->getstr() : nullptr;
}

// Same rule as text_member, for lists: null for a null object, a missing member or another type.
VList* list_member(NVList* obj, const char* name)
{
    NVElem* e = obj != nullptr ? obj->inquire(name, false) : nullptr;
    return e != nullptr && e->vtype() == VTYPE_VLIST ? e->getvlist() : nullptr;
}

// The seconds of a start-up time text ("120 sec"): its first token, 0 when
// that is not wholly a decimal number.
unsigned long long startup_seconds(const char* text)
{
    // strspn and strcspn take this as a set of characters (space, s, e, c), not as a word. For
    // "120 sec" the token starts at "1" and ends before the space, so n is 3 and v goes 1, 12,
    // 120. "120sec" gives 120 as well.
    const char* seps = " sec";
    const char* p = text + std::strspn(text, seps);
    size_t n = std::strcspn(p, seps);
    if (n == 0)
        return 0;
    unsigned long long v = 0;
    for (size_t i = 0; i < n; ++i) {
        if (p[i] < '0' || p[i] > '9')
            return 0;
        // v is at most 0xFFFFFFFF before each step, so v * 10 + 9 stays far below the 64-bit limit
        // however many digits follow.
        v = v * 10 + static_cast<unsigned>(p[i] - '0');
        if (v > 0xFFFFFFFFull)
            v = 0xFFFFFFFFull;  // a single group never counts more than this
    }
    return v;
}

// Whether recovery point r replaces the effective one.
bool replaces(const char* effective, const char* r)
{
    // The first recovery point found is taken whatever it says, even "N/A", and an "N/A" held so
    // far gives way to the next one. A real value is not displaced by a later "N/A".
    if (effective == nullptr || std::strcmp(effective, "N/A") == 0)
        return true;
    return std::strlen(effective) <= std::strlen(r) && std::strcmp(effective, r) < 0 && std::strcmp(r, "N/A") != 0;
}

void append_message(VList* errors, const TAQErrorMsg& m)
{
    if (NVList* attrs = m.attribute_list())
        errors->append(attrs, static_cast<s8>(0));
}

}  // namespace

// Asks the daemon, then completes r.list in place before printing it. The controllers' values are
// fetched before the states are interpreted, so that the interpretation works on the merged list.
int display_svc(VList* arg_list, const char* oper_option)
{
    zeb_cli_init();
    OptionList opts(oper_option);
    CommandReply r;
    if (command_exchange("-display", kService, arg_list, opts.get(), nullptr, nullptr, r) != COMMAND_REPLIED)
        return 1;
    if (r.list == nullptr)
        return 1;
    fetch_ctrl_attr_values(r.list, kService, "QuillonServices", "Name", nullptr);
    interpret_zeb_states(r.list);
    PrintFormatter pf(r.list, "QuillonServices", "ErrorMessages", "Name");
    pf.display_attribute_values(true, "Attribute", "Value");
    return get_exit_code(r.list);
}

// Goes through the same fetch and interpret steps as display_svc, in the same order, but prints a
// table with one key column. The null check covers just those two steps, since print_table turns a
// null list into 1.
int state_svc(VList* arg_list)
{
    zeb_cli_init();
    CommandReply r;
    if (command_exchange("-state", kService, arg_list, nullptr, nullptr, nullptr, r) != COMMAND_REPLIED)
        return 1;
    if (r.list != nullptr) {
        fetch_ctrl_attr_values(r.list, kService, "QuillonServices", "Name", nullptr);
        interpret_zeb_states(r.list);
    }
    return print_table(r.list, "QuillonServices", "Name", nullptr);
}

// Prints the daemon's reply without asking the controllers. "Dependencies" is the nested key that
// print_table passes on to display_object.
int grpdep_svc(VList* arg_list)
{
    zeb_cli_init();
    CommandReply r;
    if (command_exchange("-grpdep", kService, arg_list, nullptr, nullptr, nullptr, r) != COMMAND_REPLIED)
        return 1;
    return print_table(r.list, "QuillonServices", "Name", "Dependencies");
}

int grpstate_svc(VList* arg_list, const char* oper_option)
{
    zeb_cli_init();
    OptionList opts(oper_option);
    CommandReply r;
    if (command_exchange("-grpstate", kService, arg_list, opts.get(), nullptr, nullptr, r) != COMMAND_REPLIED)
        return 1;
    if (r.list != nullptr) {
        // The option goes to the controllers' fetch as well as to the daemon's request, so both
        // are asked with the same one. The service group and VM states are interpreted only after
        // that merge.
        fetch_ctrl_attr_values(r.list, "ServiceGroup", "ServiceGroups", "Name", opts.get());
        interpret_sg_states(r.list);
        interpret_vm_states(r.list);
    }
    return print_table(r.list, "ServiceGroups", "Name", nullptr);
}

int vminfo_svc(VList* arg_list, const char* oper_option)
{
    zeb_cli_init();
    OptionList opts(oper_option);
    CommandReply r;
    if (command_exchange("-vminfo", kService, arg_list, opts.get(), nullptr, nullptr, r) != COMMAND_REPLIED)
        return 1;
    return print_table(r.list, "QuillonServices", "Name", nullptr);
}

int zebsvc_showplan(const char* svc_name, const char* oper_option, const char* oper_type)
{
    zeb_cli_init();
    OneName name(svc_name);
    CommandReply r;
    if (command_exchange(oper_type, kService, &name.list, nullptr, nullptr, nullptr, r) != COMMAND_REPLIED)
        return 1;
    // With -json the reply text is printed exactly as it arrived, and the function returns before
    // redirect_to_controller. The JSON form thus holds the daemon's own answer alone, while the
    // table below also shows what the controllers give.
    if (oper_option != nullptr && std::strcmp(oper_option, "-json") == 0) {
        const char* text = command_reply_text(r);
        command_print_data(30307, text, std::strlen(text));
        return get_exit_code(r.list);
    }
    if (r.list != nullptr)
        redirect_to_controller(r.list, oper_type, kService, "ServiceGroups", true);
    return print_table(r.list, "ServiceGroups", "Name", nullptr);
}

int zebsvc_showsla(const char* svc_name, const char* oper_option, const char*)
{
    zeb_cli_init();
    OneName name(svc_name);
    CommandReply r;
    if (command_exchange("-globalclus", kService, &name.list, nullptr, nullptr, nullptr, r) != COMMAND_REPLIED)
        return 1;
    if (r.list != nullptr) {
        // The order matters: the effective values are worked out over the "ServiceGroups" in
        // r.list, so the global cluster's answer has to be merged first. Both steps come before
        // the choice of output, so JSON and table show the same data.
        redirect_to_global_cluster(r.list, "-showsla", "ServiceGroup", "ServiceGroups");
        svc_get_effective_sla(svc_name, r.list);
    }
    if (oper_option != nullptr && std::strcmp(oper_option, "-json") == 0) {
        print_json(r.list);
    } else if (r.list != nullptr) {
        PrintFormatter pf(r.list, "ServiceGroups", "ErrorMessages", nullptr);
        pf.add_filler_columns("SLAINFO");
        pf.display_object("SLAINFO");
    }
    // Neither the groups' exit codes nor an unreadable reply make the SLA
    // listing fail.
    return 0;
}

// The entry for callers that may not have set up the command environment yet. On the way through
// zebsvc_showsla, zeb_cli_init has already run and is called a second time.
void svc_get_effective_sla(const char* zeb_name, NVList* response_list)
{
    zeb_cli_init();
    add_effective_sla_messages(zeb_name, response_list);
}

// Makes one pass over the service groups, keeping one recovery point by the rule in replaces() and
// adding up the start-up times, then appends up to two messages to the reply. Groups with "120
// sec" and "60 sec" give 180 secs.
void add_effective_sla_messages(const char* zeb_name, NVList* response_list)
{
    VList* groups = list_member(response_list, "ServiceGroups");
    if (groups == nullptr)
        return;
    const char* recovery = nullptr;
    unsigned long long startup = 0;
    for (VElem* g = groups->head(); g != nullptr; g = g->next()) {
        VList* sla = list_member(as_object(g), "SLAINFO");
        // Only the first SLAINFO entry of a group counts. A group without one is skipped and adds
        // nothing to either result.
        NVList* first = sla != nullptr ? as_object(sla->head()) : nullptr;
        if (first == nullptr)
            continue;
        const char* r = text_member(first, "AppRecoveryPoint");
        if (r != nullptr && replaces(recovery, r))
            recovery = r;
        if (const char* t = text_member(first, "StartupTime"))
            startup += startup_seconds(t);
    }
    // The messages join the reply's existing "ErrorMessages" list. None is created here, so a
    // reply without that list stays unchanged.
    VList* errors = list_member(response_list, "ErrorMessages");
    if (errors == nullptr)
        return;
    // A null pointer must not reach the %s of the messages below.
    const char* service = zeb_name != nullptr ? zeb_name : "";
    // Null here means that no group had a recovery point text. If "N/A" was all that was found, it
    // is still reported.
    if (recovery != nullptr) {
        TAQErrorMsg m;
        m.format_success_msg(25, 30310, "Effective Recovery Point for the quillon service %s = %s", service, recovery);
        append_message(errors, m);
    }
    // A sum of 0 gives no message, whether the times were missing, unreadable or really zero.
    if (startup != 0) {
        // The whole unsigned sum: a large one never shows as negative.
        TAQErrorMsg m;
        m.format_success_msg(25, 30309, "Effective Service StartUpTime for the quillon service %s = %llu secs",
                             service, startup);
        append_message(errors, m);
    }
}

// The action word comes from the caller in oper_type. No collection name goes to the formatter,
// because only the reply's messages are printed.
int flush_svc(const char* svc_name, const char*, const char* oper_type)
{
    zeb_cli_init();
    OneName name(svc_name);
    CommandReply r;
    if (command_exchange(oper_type, kService, &name.list, nullptr, nullptr, nullptr, r) != COMMAND_REPLIED)
        return 1;
    if (r.list == nullptr)
        return 1;
    PrintFormatter pf(r.list, nullptr, "ErrorMessages", nullptr);
    pf.print_errors();
    return get_exit_code(r.list);
}

// The request goes to the object type "ObjectCache" instead of the service type. Once a reply has
// come the result is 0, whatever its text says.
int dump_svc(VList* arg_list, const char*)
{
    zeb_cli_init();
    CommandReply r;
    if (command_exchange("-dump", "ObjectCache", arg_list, nullptr, nullptr, nullptr, r) != COMMAND_REPLIED)
        return 1;
    return print_raw_reply(r);
}

int send_svc(const char* json_input, const char* ipaddr)
{
    // The caller's JSON goes out as it is, without command_exchange, so the message for a missing
    // reply has to be written here.
    CommandReply r;
    r.msg = do_command_local(json_input, ipaddr);
    if (r.msg == nullptr) {
        command_message(_unified_logerr_function__, SEV_ERR, 30302, "Cannot connect to ZEB daemon");
        return 1;
    }
    return print_raw_reply(r);
}

int check_conn(const char* ipaddr)
{
    // The returned text serves only as proof of a connection. The result is taken from it before
    // it is freed, and delete[] on null does nothing.
    char* found = do_check_connect(ipaddr);
    int rc = found != nullptr ? 0 : 1;
    delete[] found;
    return rc;
}
