// The LDAP domain list read from an arbitrary local configuration file and
// displayed: the library parses the file, joqat reads every domain, server
// and schema it names and prints them.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sstream>
#include <string>

#include "LdapDomains.h"
#include "LdapRegistry.h"

// The command's library handle.
zelkat_handle_t at_handle = nullptr;

namespace {

std::string configFile;

bool writeWhole(const std::string& path, const uint8_t* data, size_t size)
{
    FILE* f = fopen(path.c_str(), "wb");
    if (!f) return false;
    bool ok = fwrite(data, 1, size, f) == size;
    return fclose(f) == 0 && ok;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    char dir[] = "/tmp/joqatldapfuzz.XXXXXX";
    if (!mkdtemp(dir)) abort();
    std::string data = std::string(dir) + "/data";
    mkdir(data.c_str(), 0700);
    setenv("YUB_DATA_DIR", data.c_str(), 1);
    setenv("YUB_CATALOG_DIR", dir, 1);
    setenv("YUB_LHC_DIR", dir, 1);  // the library's local-host store, never the machine's
    // The display's labels go to standard output.
    if (!freopen("/dev/null", "w", stdout)) abort();
    if (zelkAtInit(nullptr, &at_handle) != 0) abort();
    char* file = nullptr;
    if (zelkAtGetLocalConfigFileName(at_handle, &file) != 0 || !file) abort();
    configFile = file;
    zelkAtFree(file);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (!writeWhole(configFile, data, size)) return 0;
    unlink((configFile + ".lkg").c_str());
    CLDAPRegistry registry;
    if (registry.initialize() == 0) {
        CLDAPDomains domains;
        if (domains.readRegistry(&registry) == 0) {
            std::ostringstream shown;
            shown << domains;
            for (const char* name : {"a", "corp", ""}) domains.getDomain(name);
        }
        std::list<std::string> names;
        registry.getDomains("ServerInfos", names);
        ACE_CString value;
        registry.getRegistryValue("AuthMechanisms\\Simple", "UserAttr", value, ACE_Configuration::INTEGER);
        registry.finalize();
    }
    return 0;
}
