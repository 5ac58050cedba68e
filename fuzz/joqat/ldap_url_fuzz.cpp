// The LDAP URL check and the server name taken from the URL: only the
// scheme decides, and the name stops before the first ":" after "//".
#include <stdint.h>
#include <stdlib.h>

#include <string>

#include "LdapServer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::string text(reinterpret_cast<const char*>(data), size);
    ACE_CString url(text.data(), text.size());
    bool valid = CLDAPServer::isValidLDAPURL(url);
    if (valid != (text.compare(0, 7, "ldap://") == 0 || text.compare(0, 8, "ldaps://") == 0)) abort();
    CLDAPServer server(url);
    ACE_CString name = server.getServerName();
    if (valid && name.find(':') != ACE_CString::npos) abort();
    if (server.setURL(url) != (valid ? 0 : -1)) abort();
    if (server.getURL() != url) abort();
    return 0;
}
