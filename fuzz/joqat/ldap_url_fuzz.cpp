// The LDAP URL check, the server name taken from the URL and its check:
// a name that passes names one section and one file, nothing above them.
#include <stdint.h>
#include <stdlib.h>

#include <string>

#include "LdapServer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::string url(reinterpret_cast<const char*>(data), size);
    bool valid = CLDAPServer::isValidLDAPURL(url);
    if (valid != (url.compare(0, 7, "ldap://") == 0 || url.compare(0, 8, "ldaps://") == 0)) abort();
    CLDAPServer server(url);
    std::string name = server.getServerName();
    if (valid && name.find(':') != std::string::npos) abort();
    if (CLDAPServer::isValidServerName(name)) {
        if (name.empty() || name == "." || name == ".." || name.find_first_of("/\\\0", 0, 3) != std::string::npos)
            abort();
    }
    if (server.setURL(url) != (valid ? 0 : -1)) abort();
    return 0;
}
