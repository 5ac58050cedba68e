// The authentication plug-ins of a broker host: the expiry periods common
// to all plug-ins and those of each plug-in, its domains and attributes.
#include <ctype.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "CommandFrame.h"
#include "Handlers.h"
#include "JoqatFrame.h"

using namespace joqcmd;

namespace {

// Shows and changes the plug-ins that a broker host has installed. A typical command reads its
// options through a frame, loads the plug-in list into a PluginInfos, walks it reading the
// attributes of one plug-in after another, and prints or writes back the one whose name fits. The
// library's blocks are held by owning objects, and the plug-in pointers are borrowed from the
// list, so the list must outlive their use. How a name is compared differs between commands:
// exactly, as the beginning of the installed name, or the other way round. Frames return -1 to let
// the command go on.
const int kNotSupported = 24577;
const char kStars[] = "*************************************";

// The installed plug-ins as the library handed them out, released whole.
class PluginInfos {
public:
    ~PluginInfos()
    {
        // Nothing is released after a failed or empty load, when the pointer is still null or the
        // count is 0.
        if (infos_ && count_ > 0) zelkAtFreePluginInfos(&infos_, count_);
    }
    // Meant to be called once per object: a second call would overwrite the pointer to the first
    // list, which is released only in the destructor.
    int load() { return zelkAtGetPluginInfos(at_handle, &infos_, &count_); }
    // Gives 0 while there is no list, so the loops over count() never index a null pointer.
    int count() const { return infos_ ? count_ : 0; }
    // The index is not checked and must lie below count(). The returned pointer belongs to the
    // list and ends with it.
    zelkat_plugininfo_t* operator[](int i) const { return infos_[i]; }

private:
    zelkat_plugininfo_t** infos_ = nullptr;
    int count_ = 0;
};

// One plug-in found by getPluginHandle, with its attributes.
struct FoundPlugin {
    // Members are destroyed in reverse order, so the attributes go before the list. The info
    // pointer is borrowed from infos and is valid only as long as this object lives.
    PluginInfos infos;
    zelkat_plugininfo_t* info = nullptr;
    AtAllocPtr<zelkat_plugin_attribs_t> attribs;
};

// The plug-in named exactly (by name, or by library file when byName is 0):
// 0; 7140 for a caller who is not the superuser, 7084 or 7085 when the
// plug-ins cannot be read (after the error line); -1, silently, when none
// matches.
int getPluginHandle(const std::string& name, FoundPlugin& found, int byName)
{
    if (!issu()) {
        errorLine(0xC00000CD, 7140, "getPluginHandle", "Only administrators could run this command");
        printf("\n");
        return 7140;
    }
    if (found.infos.load() != 0) {
        errorLine(0xC0000026, 7084, "getPluginHandle", "Error Getting All Installed Plugins.");
        return 7084;
    }
    for (int i = 0; i < found.infos.count(); ++i) {
        zelkat_plugin_attribs_t* attribs = nullptr;
        int rc = zelkAtGetPluginAttribs(found.infos[i], &attribs);
        // The block is handed over before the result is tested, so it is owned on the error return
        // as well. After a match it is the matching plug-in's block that stays in found.
        found.attribs.reset(attribs);
        // One plug-in whose attributes cannot be read ends the whole search, even if the wanted
        // one comes later in the list.
        if (rc != 0 || !attribs) {
            errorLine(0xC0000027, 7085, "getPluginHandle", "Failed To Get Plugin Attributes.");
            return 7085;
        }
        const char* key = byName ? attribs->plugin_name : attribs->library_file;
        // The whole name must match, including case, and a plug-in without a name is passed over.
        if (key && name == key) {
            found.info = found.infos[i];
            return 0;
        }
    }
    // Drops the attributes of the last plug-in looked at, so that a caller cannot mistake them for
    // a match.
    found.attribs.reset(nullptr);
    return -1;
}

struct FoundPluginEx {
    PluginInfos infos;
    // Here the position in the list is kept instead of a pointer; it stays -1 until a plug-in
    // matches.
    int index = -1;
    AtAllocPtr<zelkat_plugin_attribs_ex_t> attribs;
};

// The same over the attribute lists, without the superuser test; 7162
// after "Unsupported Plugin : " when no plug-in matches.
int getPluginHandleEx(const std::string& name, FoundPluginEx& found, int byName)
{
    if (found.infos.load() != 0) {
        errorLine(0xC0000026, 7084, "getPluginHandleEx", "Error Getting All Installed Plugins.");
        return 7084;
    }
    for (int i = 0; i < found.infos.count(); ++i) {
        zelkat_plugin_attribs_ex_t* attribs = nullptr;
        int rc = zelkAtGetPluginAttribsEx(found.infos[i], &attribs);
        found.attribs.reset(attribs);
        if (rc != 0 || !attribs) {
            errorLine(0xC0000027, 7085, "getPluginHandleEx", "Failed To Get Plugin Attributes.");
            return 7085;
        }
        const char* key = byName ? attribs->plugin_name : attribs->library_file;
        if (key && name == key) {
            found.index = i;
            return 0;
        }
    }
    found.attribs.reset(nullptr);
    // In contrast to getPluginHandle, a name that is not found is reported here, so the caller's
    // own error line comes second.
    PrintI18NFormattedStringMessage(0xC000010C, "Unsupported Plugin : ");
    printf("%s\n", name.c_str());
    return 7162;
}

void printDomainList(const zelkat_domaininfo_t* domains, int count)
{
    // A star line goes before each domain and one more after the last: two domains give three star
    // lines, and an empty list gives one.
    for (int i = 0; i < count; ++i) {
        printf("%s\n", kStars);
        labelLine(0xC0000032, "Domain Name:", orEmpty(domains[i].domainname));
        labelLine(0xC0000033, "Domain Type:", orEmpty(domains[i].domaintype));
    }
    printf("%s\n", kStars);
}

struct AttributeLabel {
    const char* prefix;
    uint32_t id;
    const char* label;
};

// Printing goes by this table, and an attribute whose name begins with none of the prefixes is not
// shown. No prefix is the beginning of another, so the order of the rows does not affect which
// label is chosen.
const AttributeLabel kAttributeLabels[] = {
    {"CRED_EXPIRY_POLICY", 0xC0000063, "Default Credential Expiry:"},
    {"USER_CRED_EXPIRY_POLICY", 0xC0000064, "User Credential Expiry:"},
    {"SERVICE_CRED_EXPIRY_POLOCY", 0xC0000065, "Service Credential Expiry:"},
    {"WEB_CRED_EXPIRY_POLICY", 0xC000010D, "Web Credential Expiry:"},
    {"IS_ENABLED", 0xC0000059, "Enabled Flag:"},
    {"PLUGIN_CASE_SENSITIVE", 0xC0000128, "Is case sensitive:"},
    {"MAX_USERNAME_LENGTH", 0xC0000127, "Max UserLength:"},
    {"DO_NOT_LOAD", 0xC000010E, "Do Not Load:"},
};

std::string period(const int* value)
{
    // A null pointer means that no period is set and prints as 0, the same as a period of 0. The
    // value is shown as unsigned, so a stored -1 would appear as 4294967295.
    return std::to_string(value ? static_cast<unsigned>(*value) : 0u);
}

// Digits and white space only.
bool isPeriodText(const std::string& text)
{
    // The casts are needed because isdigit and isspace are undefined for negative char values. A
    // sign is refused, so "-5" fails while " 30 " passes. An empty text passes too, as there is no
    // character to refuse.
    for (char c : text)
        if (!isdigit(static_cast<unsigned char>(c)) && !isspace(static_cast<unsigned char>(c))) return false;
    return true;
}

}  // namespace

int printPluginAttribs(const zelkat_plugin_attribs_ex_t* attribs)
{
    labelLine(0xC0000062, "Plugin name:", orEmpty(attribs->plugin_name));
    for (int i = 0; i < attribs->nattribs; ++i) {
        // Attributes without a name are skipped, since strncmp must not be given null; a missing
        // value is printed as empty text.
        const zelkat_plugin_attrib_t& a = attribs->attribs[i];
        if (!a.name) continue;
        for (const AttributeLabel& l : kAttributeLabels)
            if (strncmp(a.name, l.prefix, strlen(l.prefix)) == 0) {
                labelLine(l.id, l.label, orEmpty(a.value));
                break;
            }
    }
    labelLine(0xC0000066, "Found Domain(s)", std::to_string(attribs->ndomains));
    printDomainList(attribs->domains, attribs->ndomains);
    return 0;
}

int printExpiryInfo(const zelkat_plugin_attribs_t* attribs)
{
    // The four periods are pointers in the attribute struct, and period() turns an unset one into
    // 0.
    labelLine(0xC0000063, "Default Credential Expiry:", period(attribs->expiry_interval));
    labelLine(0xC0000064, "User Credential Expiry:", period(attribs->user_expiry_interval));
    labelLine(0xC0000065, "Service Credential Expiry:", period(attribs->service_expiry_interval));
    labelLine(0xC0000095, "Web Credential Expiry", period(attribs->web_expiry_interval));
    return 0;
}

int printDomains(const zelkat_plugin_attribs_t* attribs)
{
    printDomainList(attribs->domains, attribs->ndomains);
    return 0;
}

int fnshowglobalplugininfo(int, char**)
{
    const char* name = "showglobalplugininfo";
    // The superuser test comes before the options are read, so even the help text is shown only to
    // an administrator.
    if (!issu()) {
        errorLine(0xC00000CD, 7140, name, "Only administrators could run this command");
        printf("\n");
        return 7140;
    }
    // The command has no options, so the callback is empty and the bare name serves as both usage
    // texts.
    int rc = standardFrame(name, name, name, 7002, [] {});
    if (rc >= 0) return rc;
    AtAllocPtr<zelkat_plugins_attribs_t> common;
    // A call that succeeds but delivers no block is treated as a failure, because the lines below
    // read through the pointer.
    if (zelkAtGetPluginsAttribs(at_handle, &common) != 0 || !common.get()) {
        errorLine(0xC0000027, 7085, name, "Failed To Get Plugin Attributes.");
        return 7085;
    }
    printHeader(name);
    labelLine(0xC0000063, "Default Credential Expiry:", period(common->expiry_interval));
    labelLine(0xC0000064, "User Credential Expiry:", period(common->user_expiry_interval));
    labelLine(0xC0000065, "Service Credential Expiry:", period(common->service_expiry_interval));
    labelLine(0xC0000095, "Web Credential Expiry:", period(common->web_expiry_interval));
    printFooter();
    return 0;
}

int fnshowdomain(int, char**)
{
    const char* name = "showdomains";
    if (!issu()) {
        errorLine(0xC00000CD, 7140, name, "Only administrators could run this command");
        printf("\n");
        return 7140;
    }
    std::string plugin;
    int rc = standardFrame(name, "showdomains -p <plugin name>",
                           "showdomains -p <plugin name>\nParameters\n-p,--pluginname Plugin Name", 7002,
                           [&] { takeRequired("--pluginname", "-p", plugin); });
    if (rc >= 0) return rc;

    // This name is not looked up among the plug-ins. Its domains come straight from the library as
    // one array, and only their names are printed, without types.
    if (plugin == "localhost") {
        AtAllocPtr<zelkat_domaininfo_t> domains;
        int count = 0;
        if (zelkAtGetDomainInfos(at_handle, nullptr, &domains, &count) != 0) {
            errorLine(0x4000017E, 7094, name, "Error Getting localhost Domains.");
            return 7094;
        }
        printHeader(name);
        PrintI18NFormattedStringMessage(0xC000009A, "Domain(s) Found :");
        for (int i = 0; i < count; ++i) printf("%s\n", orEmpty(domains.get()[i].domainname));
        printFooter();
        return 0;
    }
    PluginInfos infos;
    if (infos.load() != 0) {
        errorLine(0xC0000026, 7091, name, "Error Getting All Installed Plugins.");
        return 7091;
    }
    // An empty list is reported separately here, so the message at the end means that plug-ins
    // exist but none fits the name.
    if (infos.count() == 0) {
        errorLine(0xC0000099, 7084, name, "Plugin Not Found");
        return 7084;
    }
    for (int i = 0; i < infos.count(); ++i) {
        AtAllocPtr<zelkat_plugin_attribs_t> attribs;
        if (zelkAtGetPluginAttribs(infos[i], &attribs) != 0 || !attribs.get()) {
            errorLine(0xC0000027, 7092, name, "Failed To Get Plugin Attributes.");
            return 7092;
        }
        // The given text only has to begin the installed name, and the first plug-in that fits
        // wins: "ld" finds "ldap", but "ldap2" does not.
        if (!attribs->plugin_name || strncmp(attribs->plugin_name, plugin.c_str(), plugin.size()) != 0) continue;
        printHeader(name);
        labelLine(0xC000009A, "Domain(s) Found :", std::to_string(attribs->ndomains));
        printDomains(attribs.get());
        printFooter();
        return 0;
    }
    PrintUMIString(7093, name, "Domains Not Found For Specified Plugin", 1);
    return -1;
}

int fnshowplugininfo(int, char**)
{
    const char* name = "showplugininfo";
    std::string plugin;
    int rc = standardFrame(name, "showplugininfo -p <name of the plugin>",
                           "showplugininfo -p <name of the plugin>\nParameters\n-p,--pluginname Plugin Name", 7002,
                           [&] { takeRequired("--pluginname", "-p", plugin); });
    if (rc >= 0) return rc;
    FoundPluginEx found;
    // This lookup does not test for the superuser. Whatever the reason for its failure, the
    // command itself ends with 7084.
    if (getPluginHandleEx(plugin, found, 1) != 0) {
        errorLine(0xC000002B, 7084, name, "Failed To Get Plugin Handle.");
        return 7084;
    }
    printHeader(name);
    printPluginAttribs(found.attribs.get());
    printFooter();
    return 0;
}

int fnshowexpiryintervals(int, char**)
{
    const char* name = "showexpiryintervals";
    std::string plugin;
    int rc = standardFrame(name, "showexpiryintervals -p <plugin name>",
                           "showexpiryintervals -p <plugin name>\nParameters\n-p,--pluginname Plugin Name", 7002,
                           [&] { takeRequired("--pluginname", "-p", plugin); });
    if (rc >= 0) return rc;
    FoundPlugin found;
    // getPluginHandle stays silent when no plug-in matches, so the line below is then the only
    // message the user gets.
    if (getPluginHandle(plugin, found, 1) != 0) {
        errorLine(0xC000002B, 7084, name, "Failed To Get Plugin Handle.");
        return 7084;
    }
    printHeader(name);
    printExpiryInfo(found.attribs.get());
    printFooter();
    return 0;
}

int fnsetexpiryintervals(int, char**)
{
    const char* name = "setexpiryintervals";
    const std::string synopsis =
        "setexpiryintervals -p <plugin name> -t <default,user,service,webcredential> -e <expiry period>";
    std::string plugin, type, periodText;
    int rc = standardFrame(name, synopsis,
                           synopsis + "\nParameters\n-p,--pluginname Plugin Name\n-t,--prpltype Principal Type\n"
                                      "-e,--credexpiry Credential Expiry",
                           7002, [&] {
                               takeRequired("--pluginname", "-p", plugin);
                               takeRequired("--prpltype", "-t", type);
                               takeRequired("--credexpiry", "-e", periodText);
                           });
    if (rc >= 0) return rc;
    FoundPlugin found;
    // The lookup also brings the plug-in's present attributes, which are needed below: one period
    // is replaced and the rest is written back as read.
    if (getPluginHandle(plugin, found, 1) != 0) {
        errorLine(0xC000002B, 7084, name, "Failed To Get Plugin Handle.");
        return 7084;
    }
    // atoi stops at the first character that is not part of a number, so its result alone cannot
    // show bad input. For "-5" it gives -5, refused by the sign test; for "12abc" it gives 12,
    // which isPeriodText then refuses.
    int value = atoi(periodText.c_str());
    if (value < 0) {
        errorLine(0xC0000028, 7058, name, "Failed To Set Plugin Attributes.");
        return 7058;
    }
    if (!isPeriodText(periodText)) {
        errorLine(0xC00000AC, 7058, name, "Invalid expiry period format, numeric input expected");
        return 7058;
    }
    zelkat_plugin_attribs_t* a = found.attribs.get();
    // Picks the pointer field to redirect, hence the double pointer. The type must match in full,
    // unlike in fnsetglobalplugininfo, where a beginning is enough.
    int** target = type == "user"            ? &a->user_expiry_interval
                   : type == "service"       ? &a->service_expiry_interval
                   : type == "default"       ? &a->expiry_interval
                   : type == "webcredential" ? &a->web_expiry_interval
                                             : nullptr;
    if (!target) {
        errorLine(0xC000002C, 7099, name, "Invalid Principal type, valid ones are <user | service | default>.");
        return 7099;
    }
    *target = &value;
    // The struct now holds the address of the local value and not a copy, so this call has to be
    // made while value is still in scope.
    rc = zelkAtSetPluginAttribs(found.info, a);
    if (rc != 0) {
        errorLine(0xC0000028, 7088, name, "Failed To Set Plugin Attributes.");
        return 7088;
    }
    printHeader(name);
    labelLine(0xC000006A, "Changed Expiry Policy For:", plugin);
    printFooter();
    return 0;
}

int fnupdateplugin(int, char**)
{
    const char* name = "updateplugin";
    const std::string synopsis = "updateplugin -p <plugin name> -a <attribute name> -v <attribute value> -t {int|string}";
    const std::string longUsage = synopsis +
                                  "\nParameters\n-p,--pluginname Plugin Name\n-a,--attrib_name Attribute Name\n"
                                  "-v,--value Attribute Value\n-t,--type Attribute Type {int or string}\n";
    std::string value, type, plugin, attribute;
    std::string usageText = create_usage_string(synopsis);
    // This command does its own framing because the order of its checks differs from that of the
    // shared frame.
    try {
        if (checkForHelp()) {
            printUsageLine(name, create_usage_string(longUsage));
            return 0;
        }
        // The type is judged before any other option error or leftover.
        std::string pending;
        // A missing value is only remembered here, so that a wrong type is reported first. The
        // stored message is thrown again once the type has passed.
        try {
            takeRequired("--value", "-v", value);
        } catch (const JoqCliException& e) {
            pending = e.getMessage();
        }
        // A result of 0 means that the option was found, and the short spelling is tried only if
        // the long one was absent.
        bool typed = consumeOptionalCommandOption("--type", type) == 0 || consumeOptionalCommandOption("-t", type) == 0;
        if (typed && type != "int" && type != "string") {
            errorLine(0xC0000001, 7002, name, "Invalid Attribute Type.");
            return 7001;
        }
        if (!pending.empty()) throw JoqCliException(pending);
        // Neither spelling was found at this point, so the required form is called to raise the
        // usual error for a missing option.
        if (!typed) consumeCommandOption("-t", type);
        takeRequired("--pluginname", "-p", plugin);
        takeRequired("--attribute", "-a", attribute);
    } catch (const JoqCliException& e) {
        PrintUMIString(7005, name, e.getMessage().c_str(), 1);
        printUsageLine(name, usageText);
        return 7001;
    }
    if (allCommandsConsumed() != 0) {
        printUnrecognizedTokens(name, usageText);
        return 7002;
    }
    FoundPlugin found;
    if (getPluginHandle(plugin, found, 1) != 0) {
        PrintI18NSimpleStringMessage(0xC000002B, "Failed To Get Plugin Handle.", 1);
        PrintUMIString(7084, name, "Failed To Get Plugin Handle.", 1);
        return 7084;
    }
    // The struct points into the two strings, which must stay unchanged until the library call
    // returns. The last field is 1 for an int and 0 for a string.
    zelkat_plugin_attrib_t attrib = {&attribute[0], &value[0], type == "int" ? 1 : 0};
    if (zelkAtSetPluginAttrib(at_handle, found.info, &attrib) != 0) {
        PrintUMIString(7088, name, "Failed To Set Plugin Attributes.", 1);
        return 7088;
    }
    printHeader(name);
    PrintI18NFormattedStringMessage(0x40000105, "Successfully updated the plugin.");
    printFooter();
    return 0;
}

// ---- handlers named by no command ------------------------------------------

namespace {

// Help, option errors and leftovers of the four plain handlers; -1 goes on.
// With goOn, leftover options are reported and the handler continues.
template <class TakeOptions>
int plainFrame(const std::string& synopsis, const std::string& longUsage, bool goOn, TakeOptions take)
{
    // Texts go out through printf without a message number, unlike in the frames of the other
    // commands.
    std::string usageText = create_usage_string(synopsis);
    try {
        if (checkForHelp()) {
            printf("%s\n", create_usage_string(longUsage).c_str());
            return 0;
        }
        take();
    } catch (const JoqCliException& e) {
        printf("%s\n%s\n", e.getMessage().c_str(), usageText.c_str());
        // A separate code for option errors, because -1 already means go on. Callers have to
        // translate -2 before they test for zero or more, or the error would pass as permission to
        // continue.
        return -2;
    }
    if (allCommandsConsumed() != 0) {
        PrintI18NSimpleStringMessage(0xC0000001, "Unrecognized tokens found.", 1);
        printf("%s\n", usageText.c_str());
        // With goOn set, the leftovers and the usage have been printed by now and the command
        // still runs.
        if (!goOn) return 7002;
    }
    return -1;
}

void notSupportedLine(int rc)
{
    // Adds an explanation for this one library result and prints nothing for any other, so callers
    // can pass whatever code they got.
    if (rc == kNotSupported) printf("The CLI is not supported currently\n");
}

// enableplugin and disableplugin: the first plug-in whose own name begins
// the given name gets the flag.
int switchPlugin(const char* label, int enabled, int listFailure)
{
    std::string plugin;
    const std::string synopsis = std::string(label) + " -p <plugin name>";
    int rc = plainFrame(synopsis, synopsis + "\nParameters\n-p,--pluginname Plugin Name", true,
                        [&] { takeRequired("--pluginname", "-p", plugin); });
    // Option errors leave as -1. This test must come first, since the next one lets negative codes
    // through as go on.
    if (rc == -2) return -1;
    if (rc >= 0) return rc;
    PluginInfos infos;
    if (infos.load() != 0) {
        PrintI18NSimpleStringMessage(0xC0000026, "Error Getting All Installed Plugins.", 1);
        return listFailure;
    }
    for (int i = 0; i < infos.count(); ++i) {
        AtAllocPtr<zelkat_plugin_attribs_t> attribs;
        // A plug-in that cannot be read or has no name is skipped, so it does not keep a later one
        // from being switched.
        if (zelkAtGetPluginAttribs(infos[i], &attribs) != 0 || !attribs.get() || !attribs->plugin_name) continue;
        // The comparison runs over the length of the installed name: an installed "ldap" fits the
        // given "ldap2", but a given "ld" does not fit it. fnshowdomain and fndeleteplugin compare
        // the other way round.
        if (plugin.compare(0, strlen(attribs->plugin_name), attribs->plugin_name) != 0) continue;
        // Only the flag is changed; the other attributes go back to the library as they were just
        // read.
        attribs->enabled = enabled;
        rc = zelkAtSetPluginAttribs(infos[i], attribs.get());
        if (rc != 0) {
            printf("%s%s %d\n", enabled ? "Failed To Enable Plugin : " : "Failed To Disable Plugin : ", plugin.c_str(),
                   rc);
            return -1;
        }
        printHeader(label);
        printf("%s%s\n", enabled ? "Enabled Plugin " : "Disabled Plugin ", plugin.c_str());
        printFooter();
        return 0;
    }
    // A name that fits no plug-in is reported but still counts as success.
    printf("Plugin %s not found\n", plugin.c_str());
    return 0;
}

}  // namespace

int fnsetglobalplugininfo(int, char**)
{
    const char* name = "setglobalplugininfo";
    const std::string synopsis = "setglobalplugininfo -p <default,user,service> -e <expiry period>";
    std::string type, periodText;
    int rc = standardFrame(name, synopsis,
                           synopsis + "\nParameters\n-p,--prpltype Principal Type\n-e,--credexpiry Credential Expiry",
                           7002, [&] {
                               takeRequired("--prpltype", "-p", type);
                               takeRequired("--credexpiry", "-e", periodText);
                           });
    if (rc >= 0) return rc;
    // The format is tested before the conversion, and as a minus sign is refused here, no separate
    // test for negative values follows.
    if (!isPeriodText(periodText)) {
        errorLine(0xC00000AC, 7058, name, "Invalid expiry period format, numeric input expected");
        return 7058;
    }
    int value = atoi(periodText.c_str());
    zelkat_plugins_attribs_t common;
    // Clearing the struct leaves the other period pointers null, so the call carries just the one
    // period that was chosen.
    memset(&common, 0, sizeof common);
    // The type may be shortened: "u" selects the user period and "serv" the service period.
    // Everything else, including "default" and a longer word such as "users", falls through to the
    // default period.
    if (!type.empty() && strncmp("user", type.c_str(), type.size()) == 0)
        common.user_expiry_interval = &value;
    else if (!type.empty() && strncmp("service", type.c_str(), type.size()) == 0)
        common.service_expiry_interval = &value;
    else
        common.expiry_interval = &value;
    rc = zelkAtSetPluginsAttribs(at_handle, &common);
    if (rc != 0) {
        errorLine(0xC0000028, 7088, name, "Failed To Set Plugin Attributes.");
        notSupportedLine(rc);
        return 7088;
    }
    PrintI18NSimpleStringMessage(0xC0000096, "Changed Global Plugin Attributes", 1);
    return 0;
}

int fnaddplugin(int, char**)
{
    const std::string synopsis =
        "addplugin -f <plugin lib fqfn> -p <plugin name> -d <name:type> -t <default,user,service> [-e]>";
    std::string file, plugin, domain, type;
    bool enabled = false;
    // Leftover options end this command with 7002, since goOn is false here.
    int rc = plainFrame(synopsis,
                        synopsis + "\nParameters\n-f,--pluginfile Plugin File Name\n-p,--pluginname Plugin Name\n"
                                   "-d,--domain DomainType:DomainName\n-t,--prpltype Principal Type\n-e,--enabled "
                                   "Enabled",
                        false, [&] {
                            takeRequired("--pluginfile", "-f", file);
                            takeRequired("--pluginname", "-p", plugin);
                            takeRequired("--domain", "-d", domain);
                            takeRequired("--prpltype", "-t", type);
                            enabled = takeFlag("-e", "--enabled");
                        });
    if (rc == -2) return -1;
    if (rc >= 0) return rc;
    // Zeroed memory leaves each field that is not set below null or 0 when the library reads the
    // struct.
    auto* attribs = static_cast<zelkat_plugin_attribs_t*>(calloc(1, sizeof(zelkat_plugin_attribs_t)));
    if (!attribs) {
        printf("malloc function call failed\n");
        return -1;
    }
    // Borrowed from the local string, which outlives the call. The free() further down therefore
    // releases the struct alone and must not touch this text.
    attribs->library_file = &file[0];
    attribs->enabled = enabled ? 1 : 0;
    zelkat_plugininfo_t* info = nullptr;
    rc = zelkAtAddPluginInfo(at_handle, attribs, &info);
    free(attribs);
    if (rc != 0) {
        PrintI18NSimpleStringMessage(0xC0000029, "Failed To Add Plugin.", 1);
        notSupportedLine(rc);
        return -1;
    }
    return 0;
}

int fndeleteplugin(int, char**)
{
    const std::string synopsis = "deleteplugin -p <plugin name>";
    std::string plugin;
    // With goOn set, an unknown extra option is reported, but the plug-in is still removed.
    int rc = plainFrame(synopsis, synopsis + "\nParameters\n-p,--pluginname Plugin Name", true,
                        [&] { takeRequired("--pluginname", "-p", plugin); });
    if (rc == -2) return -1;
    if (rc >= 0) return rc;
    PluginInfos infos;
    if (infos.load() != 0) {
        PrintI18NSimpleStringMessage(0xC0000026, "Error Getting All Installed Plugins.", 1);
        return 7091;
    }
    for (int i = 0; i < infos.count(); ++i) {
        AtAllocPtr<zelkat_plugin_attribs_t> attribs;
        // Here an unreadable plug-in stops the search with 7092, whereas switchPlugin passes over
        // it.
        if (zelkAtGetPluginAttribs(infos[i], &attribs) != 0 || !attribs.get()) {
            errorLine(0xC0000027, 7092, "deleteplugin", "Failed To Get Plugin Attributes.");
            return 7092;
        }
        // As in fnshowdomain, the given text only has to begin the installed name, so a short text
        // removes the first plug-in that fits. The full name is needed to pick one among similar
        // names.
        if (!attribs->plugin_name || strncmp(attribs->plugin_name, plugin.c_str(), plugin.size()) != 0) continue;
        // The entry is named to the library by the pointer from the loaded list, so infos must
        // still be alive here.
        rc = zelkAtRemovePluginInfo(at_handle, infos[i]);
        if (rc != 0) {
            PrintI18NSimpleStringMessage(0xC000002A, "Failed To Remove Plugin.", 1);
            notSupportedLine(rc);
        }
        return 0;
    }
    return 0;
}

int fnenableplugin(int, char**)
{
    // The last argument is the code returned when the plug-in list cannot be read: -1 here, 7091
    // for the opposite command.
    return switchPlugin("enableplugin", 1, -1);
}

int fndisableplugin(int, char**)
{
    return switchPlugin("disableplugin", 0, 7091);
}
