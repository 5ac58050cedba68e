// Access of joqat to the configuration of the broker's LDAP plug-in: one
// section of the local configuration file of the command's library handle,
// below which lie the plug-in's domains, servers and schemas.
#pragma once

#include <list>
#include <string>

#include "zelkat_api.h"

// Every section name given to CLDAPRegistry is relative to this one.
extern const char LDAP_BASE_SECTION[];
extern const char PLUGIN_NAME_LDAP[];

class CLDAPRegistry {
public:
    // The value kinds of a configuration entry, numbered as ACE numbers them.
    enum VALUETYPE { STRING = 0, INTEGER = 1, BINARY = 2, INVALID = 3 };

    CLDAPRegistry();
    explicit CLDAPRegistry(const std::string& path);
    ~CLDAPRegistry();
    CLDAPRegistry(const CLDAPRegistry&) = delete;
    CLDAPRegistry& operator=(const CLDAPRegistry&) = delete;

    int initialize();
    int finalize();
    int setRegistryValue(const std::string& section, const std::string& name, const std::string& value,
                         VALUETYPE type);
    int setBinaryValue(const std::string& section, const std::string& name, const void* data, unsigned int length);
    int getRegistryValue(const std::string& section, const std::string& name, std::string& value, VALUETYPE type);
    // The data block is the library's; the caller releases it with zelkAtFree.
    int getBinaryValue(const std::string& section, const std::string& name, void** data, unsigned int* length);
    int getDomains(const std::string& section, std::list<std::string>& names);
    int removeSection(const std::string& parent, const std::string& name);
    void getProfileDir(std::string& dir);

private:
    int openKey(const std::string& section, int create, JOQRegKey* key);

    JOQRegHandle handle_;
    std::string path_;
    bool opened_;
};
