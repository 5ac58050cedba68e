// addldapdomain, removeldapdomain, listldapdomains: the LDAP domains of the
// broker's LDAP plug-in in the local configuration, for the superuser only.
#include <stdio.h>
#include <string.h>

#include <initializer_list>
#include <iostream>
#include <string>

#include "CliHelpers.h"
#include "CommandTable.h"
#include "Handlers.h"
#include "JoqatFrame.h"
#include "LdapDomains.h"
#include "LdapRegistry.h"
#include "Messages.h"
#include "OptionParser.h"

namespace {

// The Usage texts go with option errors; the Help texts add the parameter list and are printed by
// commonBeginning.
const char kAddUsage[] =
    "addldapdomain -d <domain name> -s <server URL> -u <user base DN> -g <group base DN> [-f <trusted CA file "
    "name>] [-t <rfc2307 | msad>] | [-c <user object class> -a <user attribute> -q <user GID attribute> -x <group "
    "object class> -y <group attribute> -z <group GID attribute> ] [-k <DN | UID> ] [-b <FLAT | BOB | FLAT "
    "SKIPNESTED | BOB SKIPNESTED>] [-m <admin user DN>] [-w <admin user password>] [-p <SUB | ONE | BASE>]";
const char kAddHelp[] =
    "addldapdomain -d <domain name> -s <server URL> -u <user base DN> -g <group base DN> [-f <trusted CA file "
    "name>] [-t <rfc2307 | msad>] | [-c <user object class> -a <user attribute> -q <user GID attribute> -x <group "
    "object class> -y <group attribute> -z <group GID attribute>] [-k <DN | UID> ] [-b <FLAT | BOB | FLAT "
    "SKIPNESTED | BOB SKIPNESTED>] [-m <admin user DN>] [-w <admin user password>] [-p <SUB | ONE | "
    "BASE>]\nParameters\n-d,--domain DomainType:DomainName\n-s,--server_url Server URL\n-u,--user_base_dn User "
    "Base DN\n-g,--group_base_dn Group Base DN\n-f,--server_trusted_ca_file Trusted CA file Name\n-t,--schema_type "
    "Schema Type\n-c,--user_object_class User Object Class\n-a,--user_attribute User Attribute\n-q,--user_gid_"
    "attribute User Group Id Attribute\n-x,--group_object_class Group Object Class\n-y,--group_attribute Group "
    "Attribute\n-z,--group_gid_attribute Group GID Attribute\n-k,--group_gid_attribute_type Group GID Attribute "
    "Type; <DN | UID>\n-b,--auth_type Authentication Type and if search within groups is recursive\n-m,--admin_"
    "user Admin User DN\n-w,--admin_user_password Admin User Password\n-p,--search_scope Search Scope; SUB, ONE, "
    "or BASE";
const char kRemoveUsage[] = "removeldapdomain -d <domain to be removed>";
const char kRemoveHelp[] = "removeldapdomain -d <domain to be removed>\nParameters\n-d,--domain DomainName";

// The first spelling is tried as if optional, and only a result of 1 moves on to the second with
// the mandatory call. Callers keep this inside a try for JoqCliException. When both spellings are
// given, the second is not taken here and is left for the allCommandsConsumed check.
void takeRequired(const char* first, const char* second, std::string& value)
{
    if (consumeOptionalCommandOption(first, value) == 1) consumeCommandOption(second, value);
}

// Callers put a default such as "FLAT" or "SUB" into value beforehand and rely on it staying there
// when neither spelling is present.
void takeOptional(const char* first, const char* second, std::string& value)
{
    if (consumeOptionalCommandOption(first, value) == 1) consumeOptionalCommandOption(second, value);
}

// The comparison is exact and case-sensitive: "SUB" matches, "sub" does not.
bool oneOf(const std::string& value, std::initializer_list<const char*> words)
{
    for (const char* w : words)
        if (value == w) return true;
    return false;
}

// The first steps of the three commands: the superuser test and help.
// True when the command ends there, with its result.
bool commonBeginning(const char* function, int umi, const char* command, const std::string& helpText, int& result)
{
    // Tested before help, so other users get the refusal even when they ask for help. The result
    // -1 lies outside the message number range and is not reduced by joqatMain.
    if (!issu()) {
        PrintI18NSimpleStringUMIMessage(0xc00000cd, 7140, function, "Only administrators could run this command", 1);
        result = -1;
        return true;
    }
    try {
        if (checkForHelp()) {
            PrintUMIString(umi, command, helpText.c_str(), 3);
            result = 0;
            return true;
        }
    } catch (const JoqCliException& e) {
        // When the help test itself throws, the full help is still printed, but the command ends
        // with umi instead of 0.
        PrintUMIString(7005, command, e.getMessage().c_str(), 1);
        PrintUMIString(umi, command, helpText.c_str(), 1);
        result = umi;
        return true;
    }
    return false;
}

// The plug-in's domain list, read from an opened configuration; 0 or 7151
// after the message.
int openDomains(CLDAPRegistry& registry, CLDAPDomains& domains)
{
    // The domains are read through the registry, so it has to be initialized first; the || skips
    // the read when that fails. Either failure gives the same message and result.
    if (registry.initialize() != 0 || domains.readRegistry(&registry) != 0) {
        PrintI18NFormattedStringMessage(0xc000006c, "Unable to get local config file name.");
        return 7151;
    }
    return 0;
}

// An empty string means the option was not given; there are no separate flags. The object is
// passed by reference throughout, so the password is not duplicated with it, and the destructor
// wipes it on whichever return the command takes.
struct AddOptions {
    std::string domain, url, userBaseDN, groupBaseDN, authType, adminUser, password, scope, caFile, schemaType;
    std::string userObjClass, userAttr, userGIDAttr, groupObjClass, groupAttr, groupGIDAttr, groupGIDAttrType;

    ~AddOptions() { wipeString(password); }

    // Values of a named schema type; false for an unknown type.
    bool applySchemaType()
    {
        // A named schema fills in the six attribute and class names that must otherwise be typed
        // one by one; the match is case-sensitive.
        if (schemaType == "rfc2307") {
            userAttr = "uid";
            userGIDAttr = "gidNumber";
            groupAttr = "cn";
            groupGIDAttr = "memberUID";
            userObjClass = "posixAccount";
            groupObjClass = "posixGroup";
            return true;
        }
        if (schemaType == "msad") {
            // Depends on authType, so takeAddOptions has to read -b before it applies the schema.
            userAttr = authType == "BOB" ? "sAMAccountName" : "cn";
            userGIDAttr = "memberOf";
            groupAttr = "cn";
            groupGIDAttr = "cn";
            userObjClass = "user";
            groupObjClass = "group";
            return true;
        }
        return false;
    }
};

// The options of addldapdomain in their order; 0, or the result after the
// message.
int takeAddOptions(AddOptions& o, const std::string& usageText)
{
    // Each take removes its option from the command map, and what remains at the end is
    // unrecognized. The order matters where one value decides what is asked next: the URL decides
    // on the CA file, the schema type on the attributes.
    const char* name = "addldapdomain";
    try {
        takeRequired("--domainname", "-d", o.domain);
        takeRequired("--server_url", "-s", o.url);
        takeRequired("--user_base_dn", "-u", o.userBaseDN);
        takeRequired("--group_base_dn", "-g", o.groupBaseDN);
        o.authType = "FLAT";
        takeOptional("--auth_type", "-b", o.authType);
        takeOptional("-m", "--admin_user", o.adminUser);
        takeOptional("-w", "--admin_user_password", o.password);
        o.scope = "SUB";
        takeOptional("-p", "--search_scope", o.scope);
        if (o.url.compare(0, 8, "ldaps://") == 0) takeRequired("--server_trusted_ca_file", "-f", o.caFile);
        takeOptional("-t", "--schema_type", o.schemaType);
        // The attribute options are taken only without a schema type. "-t rfc2307 -c person"
        // therefore leaves -c in the map, and the command ends at the leftover check with 7002.
        if (o.schemaType.empty()) {
            takeRequired("--user_object_class", "-c", o.userObjClass);
            takeRequired("--user_attribute", "-a", o.userAttr);
            takeRequired("--user_gid_attribute", "-q", o.userGIDAttr);
            takeRequired("--group_object_class", "-x", o.groupObjClass);
            takeRequired("--group_attribute", "-y", o.groupAttr);
            takeRequired("--group_gid_attribute", "-z", o.groupGIDAttr);
            takeOptional("--group_gid_attribute_type", "-k", o.groupGIDAttrType);
        } else if (!o.applySchemaType()) {
            PrintI18NSimpleStringUMIMessage(0xc00000e9, 7154, name, "Invalid schema type. Must be rfc2307 or msad.",
                                            1);
            return 7153;
        }
    } catch (const JoqCliException& e) {
        PrintUMIString(7005, name, e.getMessage().c_str(), 1);
        PrintUMIString(7153, name, usageText.c_str(), 1);
        return 7153;
    }
    // Valid only after all the takes above, since an option not yet taken would count as
    // unrecognized.
    if (allCommandsConsumed() != 0) {
        PrintI18NSimpleStringUMIMessage(0xc0000001, 7002, name, "Unrecognized tokens found.", 1);
        PrintUMIString(7153, name, usageText.c_str(), 1);
        return 7002;
    }
    return 0;
}

// The checks of the values before the configuration is opened.
int checkAddValues(const AddOptions& o)
{
    if (!CLDAPServer::isValidLDAPURL(o.url.c_str())) {
        PrintI18NFormattedStringMessage(
            0x400000ef, "Invalid LDAP server URL. LDAP server URL must starts with either ldap:// or ldaps://.");
        return 7151;
    }
    // The whole string is compared: "FLAT SKIPNESTED" passes, "SKIPNESTED" alone does not. The
    // default "FLAT" set in takeAddOptions passes as well.
    if (!oneOf(o.authType, {"BOB", "FLAT", "BOB SKIPNESTED", "FLAT SKIPNESTED"})) {
        PrintI18NFormattedStringMessage(0x40000113, "Invalid authentication type. Acceptable values are BOB or FLAT.");
        return 7151;
    }
    if (!oneOf(o.scope, {"SUB", "BASE", "ONE"})) {
        PrintI18NFormattedStringMessage(0x40000114, "Invalid search scope. Acceptable values are SUB, BASE, or ONE.");
        return 7151;
    }
    // Empty means the option was not given and is accepted; it goes on to the schema as an empty
    // string.
    if (!o.groupGIDAttrType.empty() && !oneOf(o.groupGIDAttrType, {"DN", "UID"})) {
        PrintI18NFormattedStringMessage(0xc0000172,
                                        "Invalid value of GroupGIDAttrType. Acceptable values are DN or UID.");
        return 7151;
    }
    return 0;
}

// The administrator's password typed at the terminal; false when none.
bool promptPassword(AddOptions& o)
{
    PrintI18NFormattedStringMessage(0xc00000a7, "Enter password for ");
    printf("%s: ", o.adminUser.c_str());
    // The prompt ends without a newline, so it could sit in the stdout buffer while the program
    // already waits for input.
    fflush(stdout);
    char* typed = readPassword("");
    bool ok = typed && *typed;
    // The assignment copies the text, so the typed buffer can be wiped and released below while
    // o.password lives on until AddOptions wipes it. An empty entry is refused, yet its buffer is
    // still released.
    if (ok) o.password = typed;
    if (typed) {
        wipeBuffer(typed, strlen(typed));
        delete[] typed;
    }
    if (!ok) PrintI18NFormattedStringMessage(0xc0000160, "Invalid password.");
    return ok;
}

// The steps run from cheap to lasting: a duplicate name is refused before a password is asked for,
// and the certificate is copied before the list is written, so a failed copy leaves the stored
// domains as they were. The caller finalizes the registry whatever the result.
int addDomain(CLDAPRegistry& registry, CLDAPDomains& domains, AddOptions& o)
{
    int rc = openDomains(registry, domains);
    if (rc != 0) return rc;
    if (domains.getDomain(o.domain.c_str())) {
        PrintI18NSimpleStringUMIMessage(0xc00000ec, 7155, "addldapdomain", "Given LDAP domain already exist.", 1);
        return 7153;
    }
    // Asks only when an admin user was named without a password; with no admin user the command
    // goes on without a prompt.
    if (!o.adminUser.empty() && o.password.empty() && !promptPassword(o)) return 7151;
    // The arguments are nearly all plain strings told apart by position alone, so the compiler
    // will not notice two that are swapped. The lent password also requires o.password to stay
    // unchanged during this call.
    CLDAPSchema schema(o.userBaseDN.c_str(), o.userObjClass.c_str(), o.userAttr.c_str(), o.userGIDAttr.c_str(),
                       o.groupBaseDN.c_str(), o.groupObjClass.c_str(), o.groupAttr.c_str(), o.groupGIDAttr.c_str(),
                       o.groupGIDAttrType.c_str(), o.authType.c_str(), o.adminUser.c_str(),
                       // lent, not copied: the schema's own copy is wiped with it
                       ACE_CString(o.password.c_str(), o.password.size(), nullptr, false), o.scope.c_str());
    CLDAPServer server(o.url.c_str(), !o.caFile.empty(), false, o.caFile.c_str());
    if (!o.caFile.empty()) {
        rc = server.copyCert();
        if (rc != 0) {
            PrintI18NFormattedStringMessage(0x4000016d, "Unable to copy the certificate.");
            return rc;
        }
    }
    // This call is not given the registry; the new domain is stored by writeRegistry, which gets
    // the whole list.
    domains.addDomain(CLDAPDomain(o.domain.c_str(), server, schema));
    if (domains.writeRegistry(&registry) != 0) {
        PrintI18NFormattedStringMessage(0xc00000ea, "Unable to add LDAP domain.");
        return 7153;
    }
    PrintI18NFormattedStringMessage(0xc00000eb, "Successfully added LDAP domain.");
    // Done only after the domain is stored. If it fails, the domain stays in the configuration and
    // the success message has already been printed, but the command returns this call's error.
    rc = zelkAtSetAuthSequence(at_handle, PLUGIN_NAME_LDAP);
    if (rc != 0) PrintI18NFormattedStringMessage(0x4000015f, "Unable to add 'ldap' from Authentication Plugin Sequence.");
    return rc;
}

}  // namespace

int fnaddldapdomain(int, char**)
{
    CLDAPRegistry registry;
    CLDAPDomains domains;
    std::string usageText = create_usage_string(kAddUsage);
    int rc = 0;
    if (commonBeginning("fnaddldapdomains", 7153, "addldapdomain", create_usage_string(kAddHelp), rc)) return rc;
    AddOptions o;
    rc = takeAddOptions(o, usageText);
    if (rc != 0) return rc;
    rc = checkAddValues(o);
    if (rc != 0) return rc;
    rc = addDomain(registry, domains, o);
    // Reached after success and failure of addDomain alike. The returns above come before
    // openDomains, so the registry has not been initialized there.
    registry.finalize();
    return rc;
}

int fnremoveldapdomain(int, char**)
{
    const char* name = "removeldapdomain";
    CLDAPRegistry registry;
    CLDAPDomains domains;
    std::string usageText = create_usage_string(kRemoveUsage);
    int rc = 0;
    if (commonBeginning("fnremoveldapdomains", 7152, name, create_usage_string(kRemoveHelp), rc)) return rc;
    std::string domain;
    try {
        takeRequired("--domainname", "-d", domain);
    } catch (const JoqCliException& e) {
        PrintUMIString(7005, name, e.getMessage().c_str(), 1);
        PrintUMIString(7152, name, usageText.c_str(), 1);
        return 7152;
    }
    // Any token besides the domain option stops the command before the configuration is opened.
    if (allCommandsConsumed() != 0) {
        PrintI18NSimpleStringUMIMessage(0xc0000001, 7002, name, "Unrecognized tokens found.", 1);
        PrintUMIString(7152, name, usageText.c_str(), 1);
        return 7002;
    }
    rc = openDomains(registry, domains);
    if (rc != 0) {
        // Needed here as well, because initialize may have succeeded and only the reading of the
        // domains failed.
        registry.finalize();
        return rc;
    }
    // A null result means the name is not in the list; the command then ends with 7152 and changes
    // nothing.
    CLDAPDomain* found = domains.getDomain(domain.c_str());
    if (!found) {
        PrintI18NFormattedStringMessage(0xc00000e8, "Given LDAP domain does not exist.");
        rc = 7152;
    } else if (found->remove(&registry) != 0) {
        PrintI18NFormattedStringMessage(0xc00000e6, "Unable to remove LDAP domain.");
        rc = 7152;
    } else {
        PrintI18NFormattedStringMessage(0xc00000e7, "Successfully removed LDAP domain.");
        // The list still holds the removed domain: at most one means it was the last.
        if (domains.getSize() <= 1) {
            // With two domains before the removal getSize gives 2 and the plug-in stays in the
            // sequence; with one it gives 1 and the plug-in is taken out. A failure here becomes
            // the command's result although the domain is already gone.
            rc = zelkAtDeleteAuthSequence(at_handle, PLUGIN_NAME_LDAP);
            if (rc != 0)
                PrintI18NFormattedStringMessage(0x4000015e,
                                                "Unable to remove 'ldap' from Authentication Plugin Sequence.");
        }
    }
    registry.finalize();
    return rc;
}

int fnlistldapdomains(int, char**)
{
    const char* name = "listldapdomains";
    CLDAPRegistry registry;
    CLDAPDomains domains;
    // The command has no options of its own, so its bare name serves as both usage and help text.
    std::string usageText = create_usage_string(name);
    int rc = 0;
    if (commonBeginning("fnlistldapdomains", 7161, name, usageText, rc)) return rc;
    if (allCommandsConsumed() != 0) {
        PrintI18NSimpleStringUMIMessage(0xc0000001, 7002, name, "Unrecognized tokens found.", 1);
        PrintUMIString(7001, name, usageText.c_str(), 3);
        return 7002;
    }
    rc = openDomains(registry, domains);
    if (rc == 0) {
        // The heading waits until the domains have been read, so a failure prints only its
        // message. An empty list is no error: it shows a count of 0 and returns 0.
        printHeader(name);
        PrintI18NFormattedStringMessage(0xc0000044, "Found:");
        printf("%d\n\n", domains.getSize());
        std::cout << domains;
        // printf and std::cout write to the same output; flushing here keeps the list ahead of the
        // footer.
        std::cout.flush();
        printFooter();
    }
    registry.finalize();
    return rc;
}
