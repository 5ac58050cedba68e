// The FIPS mode of the profile: setfipsmode and showfipsmode. The stored
// mode takes effect when a library handle is next started.
#include <stdio.h>

#include <openssl/err.h>
#include <openssl/provider.h>

#include <string>

#include "CommandFrame.h"
#include "Handlers.h"
#include "JoqatFrame.h"

using namespace joqcmd;

namespace {

// Whether the FIPS provider loads; tried in a context of its own so the
// process's default context stays as it is.
bool fipsProviderLoads()
{
    OSSL_LIB_CTX* context = OSSL_LIB_CTX_new();
    if (!context) return false;
    OSSL_PROVIDER* fips = OSSL_PROVIDER_load(context, "fips");
    bool loaded = fips != nullptr;
    if (fips) OSSL_PROVIDER_unload(fips);
    OSSL_LIB_CTX_free(context);
    ERR_clear_error();
    return loaded;
}

}  // namespace

int fnsetfipsmode(int, char**)
{
    const char* name = "setfipsmode";
    const std::string usageText = create_usage_string("setfipsmode [-e | -d ]");
    const std::string detailed = create_usage_string(
        "setfipsmode [-e | -d]\nParameters\n-e,--enable enable the FIPS MODE flag\n-d,--disable disable the FIPS "
        "MODE flag");
    bool enable = false, disable = false;
    try {
        if (checkForHelp()) {
            printUsageLine(name, detailed);
            return 0;
        }
        enable = takeFlag("-e", "--enable");
        if (!enable) disable = takeFlag("-d", "--disable");
    } catch (const JoqCliException&) {
        printUsageLine(name, detailed);
        return 0;
    }
    if (allCommandsConsumed() != 0 || (!enable && !disable)) {
        printUnrecognizedTokens(name, usageText);
        return 7002;
    }
    // A profile switched to a mode the library cannot start in would make
    // every later start fail.
    int rc = enable && !fipsProviderLoads() ? -1 : zelkAtSetFipsMode(at_handle, enable ? 1 : 0);
    if (rc != 0) {
        errorLine(0xC000017B, 7179, name, "Failed to set the fipsmode flag.");
        return 7179;
    }
    printHeader(name);
    labelLine(0x4000017D, "FIPS MODE is set to:", enable ? "On" : "Off");
    printFooter();
    return rc;
}

int fnshowfipsmode(int, char**)
{
    const char* name = "showfipsmode";
    int rc = standardFrame(name, name, name, 7002, [] {});
    if (rc >= 0) return rc;
    int mode = 2;
    if (zelkAtGetFipsMode(at_handle, &mode) != 0) {
        errorLine(0xC000017A, 7178, name, "Failed to get the fipsmode flag.");
        return 7178;
    }
    printHeader(name);
    PrintI18NFormattedStringMessage(0x4000017C, "FIPS MODE set is:");
    if (mode == 1)
        printf("On\n");
    else if (mode == 0)
        printf("Off\n");
    else
        errorLine(0xC000017A, 7178, name, "Failed to get the fips mode");
    printFooter();
    return 0;
}
