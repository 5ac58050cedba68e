// The schema settings of one LDAP domain: where users and groups live in
// the directory, how they are named and tied together, how searches go, and
// the administrator account (its password stored only scrambled).
#pragma once

#include <ostream>
#include <string>

class CLDAPRegistry;

class CLDAPSchema {
public:
    CLDAPSchema();
    CLDAPSchema(const std::string& userBaseDN, const std::string& userObjClass, const std::string& userAttr,
                const std::string& userGIDAttr, const std::string& groupBaseDN, const std::string& groupObjClass,
                const std::string& groupAttr, const std::string& groupGIDAttr, const std::string& groupGIDAttrType,
                const std::string& authType, const std::string& adminUser, const std::string& adminUserPassword,
                const std::string& searchScope);
    CLDAPSchema(const CLDAPSchema& other) = default;
    CLDAPSchema& operator=(const CLDAPSchema& other);
    ~CLDAPSchema();

    int readRegistry(CLDAPRegistry* registry);
    int readRegistry(CLDAPRegistry* registry, const std::string& domain);
    int writeRegistry(CLDAPRegistry* registry, const std::string& domain);

    friend std::ostream& operator<<(std::ostream& out, const CLDAPSchema& schema);

private:
    // Stored under the keys of the same names.
    std::string UserAttr, UserGIDAttr, GroupAttr, GroupGIDAttr, PasswordAttr, UserObjClass, GroupObjClass,
        AuxUserObjClass, AuxGroupObjClass, UserBaseDN, GroupBaseDN, AuthType, AdminUser, AdminUserPassword,
        SearchScope, GroupGIDAttrType;
};
