/*
 * Reads and writes typed values, lists and deletes sections in the local configuration file,
 * always below the plug-in's base section. initialize opens the file and keeps the handle that the
 * other methods share; finalize closes it. Each access opens a key through openKey, does its one
 * operation and closes the key again, so no key outlives a call. getProfileDir stands apart: it
 * opens another file with a handle of its own and needs no initialize.
 */
#include "LdapRegistry.h"

#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include "JoqatFrame.h"
#include "Messages.h"

const char LDAP_BASE_SECTION[] = "Security\\Authentication\\Authentication Broker\\AtPlugins\\ldap";
const char PLUGIN_NAME_LDAP[] = "ldap";

namespace {

// Passed as the parent key, so that the section path given with it is taken from the top of the
// file.
const JOQRegKey kRootKey = reinterpret_cast<JOQRegKey>(-1);

}  // namespace

CLDAPRegistry::CLDAPRegistry() : handle_(nullptr), opened_(false) {}

CLDAPRegistry::CLDAPRegistry(const ACE_CString& path) : handle_(nullptr), path_(path), opened_(false) {}

// Closing is finalize's business, as the commands call it on their own paths.
CLDAPRegistry::~CLDAPRegistry() = default;

int CLDAPRegistry::initialize()
{
    // A repeated call keeps the open handle instead of replacing it and losing the first one.
    if (opened_) return 0;
    char* file = nullptr;
    if (zelkAtGetLocalConfigFileName(at_handle, &file) != 0 || !file) {
        if (file) zelkAtFree(file);
        PrintI18NFormattedStringMessage(0xc000006c, "Unable to retrieve local configuration filename.");
        return 7151;
    }
    // Checked before opening, so that a file the user may not both read and write gets its own
    // message and 7151 rather than a library code.
    if (access(file, R_OK | W_OK) != 0) {
        zelkAtFree(file);
        PrintI18NFormattedStringMessage(0xc000006c, "Cannot access the configuartion file.");
        return 7151;
    }
    int rc = _JOQRegOpen(file, 2, &handle_);
    // Set only on success, so finalize never closes a handle that was not opened.
    if (rc == 0) opened_ = true;
    zelkAtFree(file);
    return rc;
}

int CLDAPRegistry::finalize()
{
    if (!opened_) return 0;
    // The state is reset before closing: even if the close fails, a second finalize returns 0 and
    // doesn't touch the old handle.
    opened_ = false;
    JOQRegHandle h = handle_;
    handle_ = nullptr;
    return _JOQRegClose(h);
}

int CLDAPRegistry::openKey(const ACE_CString& section, int create, JOQRegKey* key)
{
    // The section "ServerInfos\dir1" becomes the base section, a backslash and that text. Writers
    // pass 1 for create, readers and removeSection pass 0. On success the caller must close the
    // key.
    ACE_CString full = ACE_CString(LDAP_BASE_SECTION) + "\\" + section;
    return _JOQRegOpenKey(handle_, kRootKey, full.c_str(), create, key);
}

int CLDAPRegistry::setRegistryValue(const ACE_CString& section, const ACE_CString& name, const ACE_CString& value,
                                    ACE_Configuration::VALUETYPE type)
{
    JOQRegKey key = nullptr;
    int rc = openKey(section, 1, &key);
    if (rc != 0) return rc;
    if (type == ACE_Configuration::STRING)
        rc = _JOQRegSetStringValue(handle_, key, name.c_str(), value.c_str());
    else if (type == ACE_Configuration::INTEGER)
        rc = _JOQRegSetIntegerValue(handle_, key, name.c_str(), atoi(value.c_str()));
    else
        rc = -1;
    // The result of closing is dropped, so the caller gets the result of the set itself.
    _JOQRegCloseKey(handle_, key);
    return rc;
}

int CLDAPRegistry::setBinaryValue(const ACE_CString& section, const ACE_CString& name, const void* data,
                                  unsigned int length)
{
    JOQRegKey key = nullptr;
    int rc = openKey(section, 1, &key);
    if (rc != 0) return rc;
    rc = _JOQRegSetBinaryValue(handle_, key, name.c_str(), data, static_cast<int>(length));
    _JOQRegCloseKey(handle_, key);
    return rc;
}

int CLDAPRegistry::getRegistryValue(const ACE_CString& section, const ACE_CString& name, ACE_CString& value,
                                    ACE_Configuration::VALUETYPE type)
{
    JOQRegKey key = nullptr;
    int rc = openKey(section, 0, &key);
    if (rc != 0) return rc;
    if (type == ACE_Configuration::STRING) {
        char* text = nullptr;
        rc = _JOQRegGetStringValue(handle_, key, name.c_str(), &text);
        // Assigned only on success: after a failed read the caller's value keeps its former text.
        // A null text counts as an empty value.
        if (rc == 0) value = text ? text : "";
        if (text) zelkAtFree(text);
    } else if (type == ACE_Configuration::INTEGER) {
        int number = 0;
        rc = _JOQRegGetIntegerValue(handle_, key, name.c_str(), &number);
        // Integers of the plug-in's configuration are flags.
        if (rc == 0) value = number == 1 ? "1" : "0";
    }
    _JOQRegCloseKey(handle_, key);
    return rc;
}

int CLDAPRegistry::getBinaryValue(const ACE_CString& section, const ACE_CString& name, void** data,
                                  unsigned int* length)
{
    JOQRegKey key = nullptr;
    int rc = openKey(section, 0, &key);
    if (rc != 0) return rc;
    int n = 0;
    rc = _JOQRegGetBinaryValue(handle_, key, name.c_str(), data, &n);
    // The length is set only on success, so callers should start it at 0.
    if (rc == 0 && length) *length = static_cast<unsigned int>(n);
    _JOQRegCloseKey(handle_, key);
    return rc;
}

int CLDAPRegistry::getDomains(const ACE_CString& section, std::list<std::string>& names)
{
    JOQRegKey key = nullptr;
    int rc = openKey(section, 0, &key);
    if (rc != 0) return rc;
    // Sections are numbered from 0, and the first index that yields an error or no name ends the
    // list.
    for (int n = 0;; ++n) {
        char* name = nullptr;
        if (_JOQRegEnumerateSections(handle_, key, n, &name) != 0 || !name) {
            if (name) zelkAtFree(name);
            break;
        }
        // The list takes its own std::string copy, which is why the library's buffer can be
        // released at once.
        names.push_back(name);
        zelkAtFree(name);
    }
    return _JOQRegCloseKey(handle_, key);
}

int CLDAPRegistry::removeSection(const ACE_CString& parent, const ACE_CString& name)
{
    JOQRegKey key = nullptr;
    int rc = openKey(parent, 0, &key);
    if (rc != 0) return rc;
    rc = _JOQRegDeleteKey(handle_, key, name.c_str(), 1);
    _JOQRegCloseKey(handle_, key);
    return rc;
}

void CLDAPRegistry::getProfileDir(ACE_CString& dir)
{
    JOQRegHandle reg = nullptr;
    if (_JOQRegOpen("/etc/tul/joq/ZELKat.conf", 0, &reg) != 0) {
        printf("Error[R-18-9000]: Error in reading registry, Catalog can not be read.\n");
        printf("CLI will display default messages. \n");
        return;
    }
    JOQRegKey key = nullptr;
    if (_JOQRegOpenKey(reg, kRootKey, "Security\\Authentication\\Credential Manager\\Profiles\\SYSTEM", 0, &key) != 0) {
        printf("Error[R-18-9000]: Error in reading registry, Catalog can not be read. \n");
        printf("CLI will display default messages. \n");
        _JOQRegClose(reg);
        return;
    }
    char* value = nullptr;
    if (_JOQRegGetStringValue(reg, key, "ProfileDir", &value) != 0 || !value) {
        printf("Error[R-18-9000]: Error in reading registry, Catalog can not be read.\n");
        printf("CLI will display default messages.\n");
    } else {
        dir = value;
    }
    // Reached by success and by a failed value read alike, so the text, key and handle are
    // released on both. On every failure dir keeps what the caller put in it.
    if (value) zelkAtFree(value);
    _JOQRegCloseKey(reg, key);
    _JOQRegClose(reg);
}
