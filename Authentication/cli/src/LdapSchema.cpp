/*
 * Holds a domain's schema settings, moves them between memory and the registry and prints them.
 * Reading fills the text fields from the domain's section, or the plug-in's when no domain is
 * given, and checks that a password is stored without keeping it. Writing stores the same fields
 * under the domain and the password in scrambled form. The password in memory therefore comes only
 * from the constructor or from a copy, and it is wiped on assignment and destruction.
 */
#include "LdapSchema.h"

#include <stdio.h>

#include "CliHelpers.h"
#include "LdapRegistry.h"
#include "Messages.h"
#include "zelkat_api.h"

namespace {

// An empty domain selects the plug-in's own section, AuthMechanisms\Simple; "corp" gives
// DomainInfos\ldap\corp\AuthMechanisms\Simple.
ACE_CString sectionOf(const ACE_CString& domain)
{
    return domain.empty() ? ACE_CString("AuthMechanisms\\Simple")
                          : "DomainInfos\\ldap\\" + domain + "\\AuthMechanisms\\Simple";
}

// The password's bytes cleared before the text lets its buffer go.
void wipeText(ACE_CString& text)
{
    for (ACE_CString::size_type i = 0; i < text.length(); ++i) text[i] = '\0';
    text.clear();
}

}  // namespace

CLDAPSchema::CLDAPSchema() = default;

// All parameters have the same type, so swapped arguments compile without complaint; their order
// also differs from that of the members. PasswordAttr, AuxUserObjClass and AuxGroupObjClass have
// no parameter and start empty.
CLDAPSchema::CLDAPSchema(const ACE_CString& userBaseDN, const ACE_CString& userObjClass, const ACE_CString& userAttr,
                         const ACE_CString& userGIDAttr, const ACE_CString& groupBaseDN,
                         const ACE_CString& groupObjClass, const ACE_CString& groupAttr,
                         const ACE_CString& groupGIDAttr, const ACE_CString& groupGIDAttrType,
                         const ACE_CString& authType, const ACE_CString& adminUser,
                         const ACE_CString& adminUserPassword, const ACE_CString& searchScope)
    : UserAttr(userAttr),
      UserGIDAttr(userGIDAttr),
      GroupAttr(groupAttr),
      GroupGIDAttr(groupGIDAttr),
      UserObjClass(userObjClass),
      GroupObjClass(groupObjClass),
      UserBaseDN(userBaseDN),
      GroupBaseDN(groupBaseDN),
      AuthType(authType),
      AdminUser(adminUser),
      AdminUserPassword(adminUserPassword),
      SearchScope(searchScope),
      GroupGIDAttrType(groupGIDAttrType)
{
}

CLDAPSchema& CLDAPSchema::operator=(const CLDAPSchema& other)
{
    // Without this test, assigning an object to itself would wipe the password before copying it.
    if (this == &other) return *this;
    // The old password is cleared first, since plain assignment may release or only partly
    // overwrite its buffer. The fields below are copied by hand, so a new member must be added
    // here too.
    wipeText(AdminUserPassword);
    UserAttr = other.UserAttr;
    UserGIDAttr = other.UserGIDAttr;
    GroupAttr = other.GroupAttr;
    GroupGIDAttr = other.GroupGIDAttr;
    PasswordAttr = other.PasswordAttr;
    UserObjClass = other.UserObjClass;
    GroupObjClass = other.GroupObjClass;
    AuxUserObjClass = other.AuxUserObjClass;
    AuxGroupObjClass = other.AuxGroupObjClass;
    UserBaseDN = other.UserBaseDN;
    GroupBaseDN = other.GroupBaseDN;
    AuthType = other.AuthType;
    AdminUser = other.AdminUser;
    AdminUserPassword = other.AdminUserPassword;
    SearchScope = other.SearchScope;
    GroupGIDAttrType = other.GroupGIDAttrType;
    return *this;
}

CLDAPSchema::~CLDAPSchema()
{
    wipeText(AdminUserPassword);
}

int CLDAPSchema::readRegistry(CLDAPRegistry* registry)
{
    return readRegistry(registry, "");
}

// Returns 0 only if every field in the table could be read and, unless the AuthType is flat, a
// password entry exists. CLDAPDomain::readRegistry relies on a nonzero result to fall back to the
// plug-in's schema.
int CLDAPSchema::readRegistry(CLDAPRegistry* registry, const ACE_CString& domain)
{
    ACE_CString section = sectionOf(domain);
    // Each key is paired with the member it fills, directly in place. When one is absent the loop
    // stops: members before it already hold new values, those after it keep their old ones.
    std::pair<const char*, ACE_CString*> fields[] = {
        {"UserAttr", &UserAttr},       {"UserGIDAttr", &UserGIDAttr},
        {"GroupAttr", &GroupAttr},     {"GroupGIDAttr", &GroupGIDAttr},
        {"PasswordAttr", &PasswordAttr}, {"UserObjClass", &UserObjClass},
        {"GroupObjClass", &GroupObjClass}, {"AuxUserObjClass", &AuxUserObjClass},
        {"AuxGroupObjClass", &AuxGroupObjClass}, {"UserBaseDN", &UserBaseDN},
        {"GroupBaseDN", &GroupBaseDN}, {"AuthType", &AuthType},
        {"AdminUser", &AdminUser},     {"SearchScope", &SearchScope},
    };
    bool complete = true;
    for (auto& f : fields) {
        if (registry->getRegistryValue(section, f.first, *f.second, ACE_Configuration::STRING) != 0) {
            complete = false;
            break;
        }
    }
    // Sections written before this value existed still read.
    registry->getRegistryValue(section, "GroupGIDAttrType", GroupGIDAttrType, ACE_Configuration::STRING);
    if (!complete) return 1;
    // A match anywhere in the text counts. Such a schema needs no administrator password, so none
    // is looked for and any held in memory is wiped.
    if (AuthType.find("FLAT") != ACE_CString::npos) {
        wipeText(AdminUserPassword);
        return 0;
    }
    // Only whether a password is stored matters; it is never read back.
    void* data = nullptr;
    unsigned int length = 0;
    int rc = registry->getBinaryValue(section, "AdminUserPassword", &data, &length);
    if (data) {
        // The library's block holds the stored password bytes, so it is cleared before it is
        // released.
        wipeBuffer(data, length);
        zelkAtFree(data);
    }
    if (rc == 0) return 0;
    ACE_CString text;
    // Second try, as a string: writeRegistry stores an empty password that way, and a schema
    // without one must still read as complete. The text is wiped unused.
    rc = registry->getRegistryValue(section, "AdminUserPassword", text, ACE_Configuration::STRING);
    wipeText(text);
    return rc;
}

int CLDAPSchema::writeRegistry(CLDAPRegistry* registry, const ACE_CString& domain)
{
    // The domain must not be empty here, as there is no turn to the plug-in's section;
    // CLDAPDomain::writeRegistry refuses nameless domains beforehand.
    ACE_CString section = "DomainInfos\\ldap\\" + domain + "\\AuthMechanisms\\Simple";
    const std::pair<const char*, const ACE_CString*> fields[] = {
        {"UserAttr", &UserAttr},         {"UserGIDAttr", &UserGIDAttr},
        {"GroupAttr", &GroupAttr},       {"GroupGIDAttr", &GroupGIDAttr},
        {"PasswordAttr", &PasswordAttr}, {"UserObjClass", &UserObjClass},
        {"GroupObjClass", &GroupObjClass}, {"AuxUserObjClass", &AuxUserObjClass},
        {"AuxGroupObjClass", &AuxGroupObjClass}, {"UserBaseDN", &UserBaseDN},
        {"GroupBaseDN", &GroupBaseDN},   {"AuthType", &AuthType},
        {"AdminUser", &AdminUser},       {"SearchScope", &SearchScope},
        {"GroupGIDAttrType", &GroupGIDAttrType},
    };
    // The first failure ends the write, and values already set stay in the registry.
    for (const auto& f : fields)
        if (registry->setRegistryValue(section, f.first, *f.second, ACE_Configuration::STRING) != 0) return 1;
    if (AdminUserPassword.empty())
        return registry->setRegistryValue(section, "AdminUserPassword", "", ACE_Configuration::STRING);
    char* bytes = nullptr;
    int count = 0;
    // The password goes through the library's conversion, and the result is stored as a binary
    // value with its explicit count, not as text. The buffer belongs to this method and is
    // released on both outcomes.
    int rc = zelkAtObInCtx(AdminUserPassword.c_str(), static_cast<int>(AdminUserPassword.length()), &bytes, &count);
    if (rc != 0) {
        if (bytes) zelkAtFree(bytes);
        return rc;
    }
    rc = registry->setBinaryValue(section, "AdminUserPassword", bytes, static_cast<unsigned int>(count));
    zelkAtFree(bytes);
    return rc;
}

std::ostream& operator<<(std::ostream& out, const CLDAPSchema& s)
{
    struct Line {
        unsigned id;
        const char* label;
        const char* before;
        const ACE_CString* value;
    };
    // A fixed run of stars shows that a password is held without giving away its length; an empty
    // one prints as nothing.
    static const ACE_CString stars = "**********";
    static const ACE_CString none;
    const Line lines[] = {
        {0x400000de, "User Base DN :", "\t", &s.UserBaseDN},
        {0x400000df, "User Object Class :", "", &s.UserObjClass},
        {0x400000e0, "User Attribute :", "", &s.UserAttr},
        {0x400000e1, "User GID Attribute :", "", &s.UserGIDAttr},
        {0x400000e2, "Group Base DN :", "\t", &s.GroupBaseDN},
        {0x400000e3, "Group Object Class :", "", &s.GroupObjClass},
        {0x400000e4, "Group Attribute :", "", &s.GroupAttr},
        {0x400000e5, "Group GID Attribute :", "", &s.GroupGIDAttr},
        {0x40000173, "Group GID Attribute Type:", "", &s.GroupGIDAttrType},
        {0x4000010f, "Auth Type :", "", &s.AuthType},
        {0x40000110, "Admin User :", "", &s.AdminUser},
        {0x40000111, "Admin User Password :", "", s.AdminUserPassword.empty() ? &none : &stars},
        {0x40000112, "Search Scope :", "", &s.SearchScope},
    };
    // Labels go out through the message function by number, with the English text passed along;
    // only the values pass through the given stream.
    for (const Line& l : lines) {
        PrintI18NFormattedStringMessage(l.id, l.label);
        out << l.before << *l.value << "\n";
    }
    return out;
}
