// One directory server of the broker's LDAP plug-in: its URL, SSL use and
// trusted CA certificates, stored by server name.
#pragma once

#include <ostream>
#include <string>

#include "FileIO.h"

class CLDAPRegistry;

class CLDAPServer {
public:
    CLDAPServer();
    explicit CLDAPServer(const std::string& url);
    CLDAPServer(const std::string& url, bool sslEnabled, bool isDefault, const std::string& caFile);
    virtual ~CLDAPServer();

    virtual std::string getURL() const;
    virtual int setURL(const std::string& url);
    virtual int readRegistry(CLDAPRegistry* registry, const std::string& serverName);
    virtual int writeRegistry(CLDAPRegistry* registry);
    virtual void setIsDefault(bool flag);
    virtual bool getIsDefault() const;
    virtual std::string getServerName() const;
    virtual int copyCert();

    static bool isValidLDAPURL(const std::string& url);
    // A server name that may name a section and a file: host characters
    // only, and neither "." nor "..".
    static bool isValidServerName(const std::string& name);
    std::string getCACertFilename() const;
    // Largest CA certificates file that is copied: what readFromFile takes.
    static const long kMaxCertFileSize = kMaxReadFileSize;
    static int get_file_contents(const char* path, char** data);
    static int write_cred_file(const char* path, const char* text);

    friend std::ostream& operator<<(std::ostream& out, const CLDAPServer& server);

private:
    std::string url_;
    bool sslEnabled_;
    bool isDefault_;
    std::string caFile_;
};
