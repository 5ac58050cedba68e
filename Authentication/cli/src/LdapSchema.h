// The schema settings of one LDAP domain: where users and groups live in
// the directory, how they are named and tied together, how searches go, and
// the administrator account (its password stored only scrambled).
#pragma once

#include <ostream>

#include <ace/SString.h>

class CLDAPRegistry;

class CLDAPSchema {
public:
    CLDAPSchema();
    CLDAPSchema(const ACE_CString& userBaseDN, const ACE_CString& userObjClass, const ACE_CString& userAttr,
                const ACE_CString& userGIDAttr, const ACE_CString& groupBaseDN, const ACE_CString& groupObjClass,
                const ACE_CString& groupAttr, const ACE_CString& groupGIDAttr, const ACE_CString& groupGIDAttrType,
                const ACE_CString& authType, const ACE_CString& adminUser, const ACE_CString& adminUserPassword,
                const ACE_CString& searchScope);
    CLDAPSchema(const CLDAPSchema& other) = default;
    CLDAPSchema& operator=(const CLDAPSchema& other);
    ~CLDAPSchema();

    int readRegistry(CLDAPRegistry* registry);
    int readRegistry(CLDAPRegistry* registry, const ACE_CString& domain);
    int writeRegistry(CLDAPRegistry* registry, const ACE_CString& domain);

    friend std::ostream& operator<<(std::ostream& out, const CLDAPSchema& schema);

private:
    // Stored under the keys of the same names.
    ACE_CString UserAttr, UserGIDAttr, GroupAttr, GroupGIDAttr, PasswordAttr, UserObjClass, GroupObjClass,
        AuxUserObjClass, AuxGroupObjClass, UserBaseDN, GroupBaseDN, AuthType, AdminUser, AdminUserPassword,
        SearchScope, GroupGIDAttrType;
};
