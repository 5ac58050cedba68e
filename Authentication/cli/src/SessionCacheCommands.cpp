// The session cache of the caller's secure connections and the trust
// refresh from a primary broker: setsessioncacheparams,
// showsessioncacheparams, removesessioncache, deleteexpiredsessions,
// settrustrefreshparams, showtrustrefreshparams, refreshtrust.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "BrokerArgs.h"
#include "CliHelpers.h"
#include "CommandFrame.h"
#include "Handlers.h"
#include "JoqatFrame.h"

using namespace joqcmd;

namespace {

// The library result that the show and delete commands report as a cache not initialized, apart
// from their general failure text.
const int kNotFound = 24598;
// The literal does not fit a 32-bit int and is unsigned, so the cast makes the conversion
// explicit. As an int the value is -1073741495, the same bits as the message id printed before it
// is returned.
const int kMissingBroker = static_cast<int>(0xC0000149);

// The standard frame with the leftover text these commands print (no final
// period) and a label of their own for help and option errors.
template <class TakeOptions>
int cacheFrame(const char* label, const std::string& shortUsage, const std::string& longUsage, TakeOptions take)
{
    // Built before the try block because the option error and the leftover check both print it.
    std::string usageText = create_usage_string(shortUsage);
    try {
        // Help is looked for before any option is taken, so asking for it never fails on a missing
        // or wrong option.
        if (checkForHelp()) {
            printUsageLine(label, create_usage_string(longUsage));
            return 0;
        }
        // The caller's lambda consumes its options here and may throw JoqCliException. It writes
        // to the caller's variables by reference, so after an error some of them may already be
        // set; the caller must return then and not use them.
        take();
    } catch (const JoqCliException& e) {
        PrintUMIString(7005, label, e.getMessage().c_str(), 1);
        printUsageLine(label, usageText);
        return 7001;
    }
    // Must come after take(): whatever the lambda did not consume is what counts as unrecognized.
    if (allCommandsConsumed() != 0) {
        errorLine(0xC0000001, 7002, label, "Unrecognized tokens found");
        printUsageLine(label, usageText);
        return 7002;
    }
    // Tells the caller to go on with its work. Help gives 0 and the errors 7001 or 7002, so
    // callers test for rc >= 0 to stop.
    return -1;
}

// A positive count of an option, else the option error.
int positiveValue(const std::string& text, const char* error)
{
    // atoi gives 0 for text without a leading number, so "abc" fails the check below just as "0"
    // and "-3" do.
    int value = atoi(text.c_str());
    if (value < 1) throw JoqCliException(error);
    return value;
}

// Reads storage as bits: 2 adds the disk, and 4 then picks the database text over the file one.
// In-memory is printed unless bit 2 is set without bit 1. So 1 gives "in-memory", 2 "on-disk (file
// based)", 3 "in-memory,on-disk (file based)" and 6 "on-disk (db based)"; 0 also gives
// "in-memory".
void printStorage(int storage)
{
    PrintI18NSimpleStringMessage(0x40000169, "Session cache storage:   ", 0);
    printf("\t");
    bool diskOnly = storage != 0 && !(storage & 1) && (storage & 2);
    if (!diskOnly) PrintI18NSimpleStringMessage(0x4000016A, "in-memory", 0);
    if (storage & 2) {
        if (!diskOnly) printf(",");
        if (storage & 4)
            PrintI18NSimpleStringMessage(0x4000016B, "on-disk (db based)", 0);
        else
            PrintI18NSimpleStringMessage(0x4000016C, "on-disk (file based)", 0);
    }
    printf("\n");
}

// Prints on the current line and leaves the line break to the caller. No names, or no array at
// all, is shown as "None".
void printNames(char** names, unsigned count)
{
    if (count == 0 || !names) {
        printf("None");
        return;
    }
    for (unsigned i = 0; i < count; ++i) printf("%s ", orEmpty(names[i]));
}

}  // namespace

// Collects the options into one parameter block and passes it to the library in a single call.
// Errors in the options end the command inside cacheFrame, before the library is called.
int fnsetscacheparams(int, char**)
{
    const char* name = "setsessioncacheparams";
    const std::string shortUsage =
        "setsessioncacheparams {[-n <session cache name>] [-m <max sessions>] [-u {on|off}] [-s {1|2|3}]}";
    const std::string longUsage = shortUsage +
                                  "\nParameters\n-n Session cache name\n-m Maximum number of sessions to be held in "
                                  "the cache\n-u Flag to turn on or off the session cache usage\n-s Session cache "
                                  "storage type. Takes one of the following values:\n     1 --> in-memory cache "
                                  "only (default).\n     2 --> on-disk cache only.\n     3 --> both in-memory and "
                                  "on-disk.\n";
    std::string cacheName, text;
    bool named = false;
    // -1 marks a number as not given. No option can produce it, since positiveValue throws below 1
    // and -u stores 0 or 1, so the check at the end of the lambda can rely on it.
    zelkat_session_cache_params_t params = {nullptr, -1, -1, -1};
    int rc = cacheFrame(name, shortUsage, longUsage, [&] {
        // The name is only noted here; the parameter block gets its pointer after the frame has
        // succeeded.
        named = consumeOptionalCommandOption("-n", cacheName) == 0;
        if (consumeOptionalCommandOption("-m", text) == 0) params.max_size = positiveValue(text, "invalid value with -m");
        if (consumeOptionalCommandOption("-u", text) == 0) {
            if (text == "on")
                params.in_use = 1;
            else if (text == "off")
                params.in_use = 0;
            else
                throw JoqCliException("invalid value with -u");
        }
        if (consumeOptionalCommandOption("-s", text) == 0) params.storage = positiveValue(text, "invalid value with -s");
        // Refuses a call that changes nothing. A name alone does not count: "-n x" throws, while
        // "-n x -u off" passes.
        if (params.max_size == -1 && params.in_use == -1 && params.storage == -1)
            throw JoqCliException("atleast one of -m or -u should be specified");
    });
    if (rc >= 0) return rc;
    // Points into cacheName's own buffer, so that string must stay alive and unchanged until the
    // library call is done. Without -n the pointer stays null.
    if (named) params.cache_name = &cacheName[0];
    rc = zelkAtSessionCacheInit(at_handle, &params, 0);
    printHeader(name);
    int result = 0;
    if (rc == 0) {
        PrintI18NSimpleStringMessage(0x40000136, "Successfully updated the session cache parameters", 1);
    } else {
        errorLine(0xC0000137, 7171, name, "Failed to initialize the session cache parameters");
        result = 7171;
    }
    printFooter();
    return result;
}

// Takes no options: the empty lambda leaves every token but a help request to be refused as a
// leftover.
int fnshowscacheparams(int, char**)
{
    const char* label = "showsessioncacheparams ";
    int rc = cacheFrame(label, "showsessioncacheparams", "showsessioncacheparams", [] {});
    if (rc >= 0) return rc;
    AtAllocPtr<zelkat_session_cache_params_t> params;
    rc = zelkAtSessionCacheGetParams(at_handle, nullptr, &params);
    printHeader("showsessioncacheparams");
    // A result of 0 without a parameter block counts as a failure too, because the lines below
    // read through the pointer. Both texts go with the same return value, 7172.
    if (rc != 0 || !params.get()) {
        if (rc == kNotFound)
            errorLine(0x40000142, 7172, label, "Session cache not initialized");
        else
            errorLine(0xC0000138, 7172, label, "Failed to retrieve session cache parameters.");
        printFooter();
        return 7172;
    }
    if (params->cache_name) labelLine(0x4000013A, "Session cache name:", params->cache_name);
    labelLine(0x40000148, "Maximum cache size:", std::to_string(static_cast<unsigned>(params->max_size)));
    if (params->in_use)
        PrintI18NFormattedStringMessage(0x40000143, "Session cache in use:   yes");
    else
        PrintI18NFormattedStringMessage(0x4000013C, "Session cache in use:   no");
    printf("\n");
    printStorage(params->storage);
    printFooter();
    return 0;
}

// Asks before it deletes unless -s is given, then passes the library the name and the wish to keep
// the configuration. Failure and refusal both return 7173, so a calling script cannot tell them
// apart by the code.
int fnremovescache(int, char**)
{
    const char* label = "removesessioncache ";
    const std::string shortUsage = "removesessioncache [-n <session cache name>] [-k] [-s]";
    const std::string longUsage = shortUsage + "\nParameters\n-k Keep configuration information\n-s Silent option\n"
                                               "-n Session cache name\n";
    std::string cacheName;
    bool keep = false, silent = false;
    int rc = cacheFrame(label, shortUsage, longUsage, [&] {
        // The result is not needed: without -n the string stays empty, and the removal below then
        // passes null.
        consumeOptionalCommandOption("-n", cacheName);
        keep = takeFlag("-k", nullptr);
        silent = takeFlag("-s", nullptr);
    });
    if (rc >= 0) return rc;
    // Preset so that the silent option takes the same path as a confirmed question.
    std::string answer = "y";
    if (!silent) {
        printf("\n");
        PrintI18NSimpleStringMessage(0x4000013F, "Do you really want to delete the session cache(y/n) ? ", 0);
        // The question ends without a line break, so it could stay in the output buffer while the
        // command waits for the answer.
        fflush(stdout);
        answer = readAnswerWord();
    }
    printHeader("removesessioncache");
    int result;
    // Only a plain lowercase "y" deletes; "Y", "yes" or an empty answer leads to the abort.
    if (answer == "y") {
        // The name travels in the reserved argument, which the library ignores.
        rc = zelkAtSessionCacheRemove(at_handle, cacheName.empty() ? nullptr : &cacheName[0], keep ? 1 : 0);
        if (rc == 0) {
            PrintI18NSimpleStringMessage(0x4000013E, "Successfully removed the session cache", 1);
            result = 0;
        } else {
            errorLine(0xC000013D, 7173, label, "Failed to remove the session cache");
            result = 7173;
        }
    } else {
        printf("\n");
        PrintI18NSimpleStringMessage(0x40000140, "Aborted session cache removal", 1);
        result = 7173;
    }
    printFooter();
    return result;
}

// Returns the library's own result instead of a 7xxx code, so a cache that is not initialized
// prints 7172 but returns 24598.
int fndeleteexpiredsessions(int, char**)
{
    int rc = cacheFrame("deleteexpiredsessions", "deleteexpiredsessions", "deleteexpiredsessions", [] {});
    if (rc >= 0) return rc;
    rc = zelkAtDeleteExpiredSessions(at_handle);
    printHeader("DeleteExpiredSessions");
    if (rc == 0)
        PrintI18NSimpleStringMessage(0x4000016F, "Delete Expired Sessions Successful", 1);
    else if (rc == kNotFound)
        errorLine(0x40000142, 7172, "deleteexpiredsessions ", "Session cache not initialized");
    else
        PrintI18NSimpleStringMessage(0x4000016E, "Delete Expired Sessions Failed", 1);
    printFooter();
    return rc;
}

// Goes through the same steps as cacheFrame but labels its help differently from its errors. The
// broker is parsed only after all options have been accepted, and a missing or unusable one
// returns kMissingBroker.
int fnsettrustrefreshparams(int, char**)
{
    const char* name = "settrustrefreshparams";
    const std::string shortUsage = "settrustrefreshparams -b <host>[{:<port>|:<TRELPort>:<TRELServiceID>}] [-a "
                                   "<yes|no>] [-t <refresh interval>]";
    const std::string longUsage = "settrustrefreshparams {-b <host>[{:<port>|:<TRELPort>:<TRELServiceID>}] [-a "
                                  "<yes|no>] [-t <refresh interval>]}\nParameters\n-b,--broker BrokerName:Port (or) "
                                  "BrokerName:TRELPort:TRELServiceID\n-a <yes|no>\n-t <refresh interval>\n";
    std::string brokerText, autoText, intervalText;
    int interval = 0;
    std::string usageText = create_usage_string(shortUsage);
    try {
        if (checkForHelp()) {
            printUsageLine("fnsettrustrefreshparams", create_usage_string(longUsage));
            return 0;
        }
        consumeCommandOption("-b", brokerText);
        consumeOptionalCommandOption("-a", autoText);
        consumeOptionalCommandOption("-t", intervalText);
        // An absent -t leaves the text empty and the interval 0, which later becomes 1800. The
        // check looks at the text as well, so an explicit "-t 0" is refused instead of turning
        // into the default.
        interval = atoi(intervalText.c_str());
        if (!intervalText.empty() && interval < 1) throw JoqCliException("invalid value with -t");
    } catch (const JoqCliException& e) {
        PrintUMIString(7005, name, e.getMessage().c_str(), 1);
        printUsageLine(name, usageText);
        return 7001;
    }
    if (allCommandsConsumed() != 0) {
        errorLine(0xC0000001, 7002, name, "Unrecognized tokens found");
        printUsageLine(name, usageText);
        return 7002;
    }
    AtAllocPtr<zelkat_brokerinfo_t> broker;
    if (brokerText.empty() || parseAndAssignBrokerInfo(brokerText, &broker, nullptr, nullptr, nullptr, nullptr) != 0) {
        PrintI18NSimpleStringMessage(0xC0000149, "Missing or Invalid Broker Info", 1);
        return kMissingBroker;
    }
    zelkat_trust_refresh_params_t params;
    // host is borrowed from broker, which must therefore outlive the library call.
    params.host = broker->host;
    params.port = broker->port;
    // Only "yes" and "YES" switch it on. Leaving out -a sets it to 0, so a call without it turns
    // off an automatic refresh that was set earlier.
    params.auto_refresh = autoText == "yes" || autoText == "YES" ? 1 : 0;
    params.refresh_interval = interval == 0 ? 1800 : interval;
    int rc = zelkAtSetTrustRefreshParams(at_handle, &params);
    printHeader(name);
    if (rc != 0) {
        PrintI18NSimpleStringMessage(0xC000014A, "Set trust refresh parameters failed", 1);
        printf("\n");
        return rc;
    }
    PrintI18NSimpleStringMessage(0x4000014B, "Set the refresh parameters successful", 1);
    printFooter();
    return 0;
}

// Prints the stored broker, when there is one, followed by the refresh settings.
int fnshowtrustrefreshparams(int, char**)
{
    const char* name = "showtrustrefreshparams";
    int rc = cacheFrame(name, name, name, [] {});
    if (rc >= 0) return rc;
    AtAllocPtr<zelkat_trust_refresh_params_t> params;
    rc = zelkAtGetTrustRefreshParams(at_handle, &params);
    printHeader(name);
    if (rc != 0 || !params.get()) {
        PrintI18NSimpleStringMessage(0xC0000152, "Trust Refresh params not initialized", 1);
        return rc;
    }
    if (params->host) {
        std::string host, trelport, serviceid;
        // Splits the stored host text into host, TREL port and service id. A TREL port found there
        // decides what is shown: that port and the service id, or else the numeric port of the
        // parameters.
        parseBrokerInfoHost(params->host, host, trelport, serviceid);
        PrintI18NFormattedStringMessage(0x4000014C, "Server Name:");
        printf("\t%s\n", host.c_str());
        if (trelport.empty()) {
            PrintI18NFormattedStringMessage(0x4000014D, "Server Port:");
            printf("\t%u\n", static_cast<unsigned>(params->port));
        } else {
            PrintI18NFormattedStringMessage(0x40000165, "TREL Port:");
            printf("\t%s\n", trelport.c_str());
            PrintI18NFormattedStringMessage(0x4000014E, "TREL Service ID:");
            printf("\t%s\n", serviceid.c_str());
        }
    }
    if (params->auto_refresh)
        PrintI18NFormattedStringMessage(0x4000014F, "Auto Refresh: On");
    else
        PrintI18NFormattedStringMessage(0x40000150, "Auto Refresh: Off");
    printf("\n");
    PrintI18NFormattedStringMessage(0x40000151, "Refresh Interval:");
    printf("%u sec\n\n", static_cast<unsigned>(params->refresh_interval));
    printFooter();
    return 0;
}

// Runs the refresh at once with no options of its own, then names the primary broker used and the
// brokers whose trust was added or removed.
int fnrefreshtrust(int, char**)
{
    const char* name = "refreshtrust";
    int rc = cacheFrame(name, name, name, [] {});
    if (rc >= 0) return rc;
    AtAllocPtr<zelkat_trusted_broker_info_t> result;
    rc = zelkAtRefreshTrust(at_handle, &result);
    printHeader(name);
    if (rc != 0 || !result.get() || !result->primary_broker) {
        PrintI18NSimpleStringMessage(0xC0000153,
                                     "Trust Refresh failed, check refresh params or refresh interval or trust with "
                                     "primary broker",
                                     1);
        printFooter();
        return rc;
    }
    PrintI18NSimpleStringMessage(0x40000154, "Trust Refresh successful", 1);
    labelLine(0x40000155, "Refreshed Trust with:", result->primary_broker);
    PrintI18NFormattedStringMessage(0x40000156, "New Trust Established with:");
    // A refresh that changed nothing prints "None" here and in the list of removals.
    printNames(result->added_brokers, static_cast<unsigned>(result->num_added));
    printf("\n");
    PrintI18NFormattedStringMessage(0x40000157, "Removed trust for broker: ");
    printNames(result->removed_brokers, static_cast<unsigned>(result->num_removed));
    printf("\n");
    printFooter();
    return 0;
}
