// One directory server of the broker's LDAP plug-in: its URL, SSL use and
// trusted CA certificates, stored by server name.
#pragma once

#include <ostream>

#include <ace/SString.h>

#include "FileIO.h"

class CLDAPRegistry;

class CLDAPServer {
public:
    CLDAPServer();
    explicit CLDAPServer(const ACE_CString& url);
    CLDAPServer(const ACE_CString& url, bool sslEnabled, bool isDefault, const ACE_CString& caFile);
    virtual ~CLDAPServer();

    virtual ACE_CString getURL() const;
    virtual int setURL(const ACE_CString& url);
    virtual int readRegistry(CLDAPRegistry* registry, const ACE_CString& serverName);
    virtual int writeRegistry(CLDAPRegistry* registry);
    virtual void setIsDefault(bool flag);
    virtual bool getIsDefault() const;
    virtual ACE_CString getServerName() const;
    virtual int copyCert();

    // Only the scheme is examined: the URL is kept as text for the plug-in.
    static bool isValidLDAPURL(const ACE_CString& url);
    ACE_CString getCACertFilename() const;
    // Largest CA certificates file that is copied: what readFromFile takes.
    static const long kMaxCertFileSize = kMaxReadFileSize;
    static int get_file_contents(const char* path, char** data);
    static int write_cred_file(const char* path, const char* text);

    friend std::ostream& operator<<(std::ostream& out, const CLDAPServer& server);

private:
    ACE_CString url_;
    bool sslEnabled_;
    bool isDefault_;
    ACE_CString caFile_;
};
