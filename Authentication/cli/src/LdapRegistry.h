// Access of joqat to the configuration of the broker's LDAP plug-in: one
// section of the local configuration file of the command's library handle,
// below which lie the plug-in's domains, servers and schemas.
#pragma once

#include <list>
#include <string>

#include <ace/Configuration.h>
#include <ace/SString.h>

#include "zelkat_api.h"

// Every section name given to CLDAPRegistry is relative to this one.
extern const char LDAP_BASE_SECTION[];
extern const char PLUGIN_NAME_LDAP[];

class CLDAPRegistry {
public:
    CLDAPRegistry();
    explicit CLDAPRegistry(const ACE_CString& path);
    ~CLDAPRegistry();
    CLDAPRegistry(const CLDAPRegistry&) = delete;
    CLDAPRegistry& operator=(const CLDAPRegistry&) = delete;

    int initialize();
    int finalize();
    // STRING and INTEGER values; integers are read back as the flags "1" and "0".
    int setRegistryValue(const ACE_CString& section, const ACE_CString& name, const ACE_CString& value,
                         ACE_Configuration::VALUETYPE type);
    int setBinaryValue(const ACE_CString& section, const ACE_CString& name, const void* data, unsigned int length);
    int getRegistryValue(const ACE_CString& section, const ACE_CString& name, ACE_CString& value,
                         ACE_Configuration::VALUETYPE type);
    // The data block is the library's; the caller releases it with zelkAtFree.
    int getBinaryValue(const ACE_CString& section, const ACE_CString& name, void** data, unsigned int* length);
    int getDomains(const ACE_CString& section, std::list<std::string>& names);
    int removeSection(const ACE_CString& parent, const ACE_CString& name);
    void getProfileDir(ACE_CString& dir);

private:
    int openKey(const ACE_CString& section, int create, JOQRegKey* key);

    JOQRegHandle handle_;
    ACE_CString path_;
    bool opened_;
};
