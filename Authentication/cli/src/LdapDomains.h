// The LDAP domains of the broker's LDAP plug-in: each joins a name, its
// directory server entry and its schema; the list is read in one pass and
// only domains built in this run are written.
#pragma once

#include <list>
#include <ostream>

#include <ace/SString.h>

#include "LdapSchema.h"
#include "LdapServer.h"

class CLDAPRegistry;

class CLDAPDomain {
public:
    CLDAPDomain();
    explicit CLDAPDomain(const ACE_CString& name);
    CLDAPDomain(const ACE_CString& name, const CLDAPServer& server, const CLDAPSchema& schema);
    CLDAPDomain(const CLDAPDomain& other) = default;
    ~CLDAPDomain();

    int readRegistry(CLDAPRegistry* registry);
    int writeRegistry(CLDAPRegistry* registry);
    int remove(CLDAPRegistry* registry);
    const ACE_CString& getName() const { return name_; }

    friend std::ostream& operator<<(std::ostream& out, const CLDAPDomain& domain);

private:
    CLDAPServer server_;
    CLDAPSchema schema_;
    ACE_CString name_;
    int writePending_;
};

class CLDAPDomains {
public:
    CLDAPDomains();
    ~CLDAPDomains();

    int getSize() const;
    CLDAPDomain* getDomain(const ACE_CString& name);
    int addDomain(const CLDAPDomain& domain);
    int removeDomain(const ACE_CString& name);
    int readRegistry(CLDAPRegistry* registry);
    int writeRegistry(CLDAPRegistry* registry);

    friend std::ostream& operator<<(std::ostream& out, const CLDAPDomains& domains);

private:
    std::list<CLDAPDomain> domains_;
};
