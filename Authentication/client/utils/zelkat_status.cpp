/*
 * Turns a numeric library status into a fixed English message by binary search over a constant
 * table. The search relies on the rows standing in ascending signed order of code, so a new row
 * has to go in at its sorted place or lookups can miss it and its neighbours. A code without a row
 * yields an empty string rather than null. Nothing is allocated or changed, so calls share no
 * mutable state.
 */
#include "zelkat_status.h"

#include <stddef.h>

namespace {

// One table row. The initializers fill the members by position, so swapping the two members would
// mean rewriting the rows.
struct StatusText {
    // Search key, which has to be unique in the table: with two equal rows, the halving would
    // decide which text is found.
    zelkat_error_t code;
    // Points to a string literal, which lasts for the whole run; callers get this very pointer and
    // must not free or write to it.
    const char* text;
};

// Sorted by code; only the codes that have a text of their own.
const StatusText kTexts[] = {
    {ZELKAT_ERR_FAILED, "Operation Failed"},
    {ZELKAT_ERR_NOTSUPPORTED, "API Not Supported"},
    {ZELKAT_ERR_INVALIDARG, "Invalid Arg Error"},
    {ZELKAT_ERR_NOMEM, "Insufficient Memory"},
    {ZELKAT_ERR_LOADVERIFY, "Load Verify Failed"},
    {ZELKAT_ERR_CONNECT, "Unable To Connect To Server"},
    {ZELKAT_ERR_CERTVERIFY, "Certification Verification Failed"},
    {ZELKAT_ERR_DOMAINTYPE, "Invalid Domain Type"},
    {ZELKAT_ERR_BROKER, "Invalid Broker"},
    {ZELKAT_ERR_CREDENTIAL, "Invalid Credential"},
    {ZELKAT_ERR_AUTHFAILED, "Authentication Failed"},
    {ZELKAT_ERR_ROOTHASH, "Root Broker Hash Verification Failed"},
    {ZELKAT_ERR_LOCALCONFIG, "Invalid Local Configuration"},
    {ZELKAT_ERR_KEYPAIR, "Invalid Key Pair"},
    {ZELKAT_ERR_PDR, "Invalid PDR"},
    {ZELKAT_ERR_LISTPDRDOMAINS, "Unable To List PDR Doamins"},
    {ZELKAT_ERR_LISTPDRPRPLS, "Unable To List PDR Doamin Principals"},
    {ZELKAT_ERR_METHOD, "Invalid Method Invocation"},
    {ZELKAT_ERR_PDPASSWORD, "Invalid PD Principal Password"},
    {ZELKAT_ERR_NOTFOUND, "Not Found"},
    {ZELKAT_ERR_HOSTNAME, "Unable To Get Host Name"},
    {ZELKAT_ERR_SETPRPLATTR, "Cannot Set Principal Attributes"},
    {ZELKAT_ERR_DELETEFILE, "Unable To Delete File"},
    {ZELKAT_ERR_OPENFILE, "Unable To Open File"},
    {ZELKAT_ERR_GENKEYPAIR, "Unable To Generate Key Pair"},
    {ZELKAT_ERR_PUBLICKEY, "Public Key Error"},
    {ZELKAT_ERR_PRIVATEKEY, "Private Key Error"},
    {ZELKAT_ERR_MKDIR, "Unable To Generate Key Store"},
    {ZELKAT_ERR_DOMAINEXISTS, "Specified domain exists in the PDR"},
    {ZELKAT_ERR_PRPLEXISTS, "Specified principal already exists in the PDR"},
    {ZELKAT_ERR_CERT, "Any certificate related error"},
    {ZELKAT_ERR_STATE, "A method has been invoked on an object whose state is not appropriate for that invocation"},
    {ZELKAT_ERR_LISTFILES, "Failure while trying list files in a directory"},
    {ZELKAT_ERR_NOPRPL, "principal doesn't exist in the private domain of PDR"},
    {ZELKAT_ERR_NAMESHORT, "PD principal's name is too short. Should be atleast 5 characters. "},
    {ZELKAT_ERR_PASSWORDSHORT, "PD principal's password is too short. Should be atleast 5 characters"},
    {ZELKAT_ERR_SENDPUBKEY, "Unable to send the public key material to the broker"},
    {ZELKAT_ERR_GETCERT, "Unable to get the certificate from the broker"},
    {ZELKAT_ERR_PLUGIN, "Cannot load a client side plugin"},
    {ZELKAT_ERR_RENEWAL, "Renewal attempt failed, identity does not exist in domain"},
    {ZELKAT_ERR_WEBCREDVERIFY, "Web Credential verification failed"},
    {ZELKAT_ERR_NOPROXY, "Peer credential doesn't have the right to proxy other principals"},
    {ZELKAT_ERR_LOADCONFIG, "Unable to load configuration data"},
    {ZELKAT_ERR_INITLOCALCONFIG, "Unable to intialize local configuration data"},
    {ZELKAT_ERR_REGISTRY, "Unable to Read or Commit(Write) to Registry. Registry operation failed"},
    {ZELKAT_ERR_PDRUNAVAILABLE, "PDR is unavailable. If the PDR is a Cluster then the node is not active at this time. Else,PDR file inaccessible for some reason. Check access permissions, etc"},
    {ZELKAT_ERR_RESPONSE, "Server response is invalid. This may be caused because a new client is talking to an old server (new protocol)"},
    {ZELKAT_ERR_NOENTITY, "The principal or group does not exist"},
    {ZELKAT_ERR_SUPERUSER, "Superuser permission needed to do this operation"},
    {ZELKAT_ERR_CIPHER, "Cipher failed to initialize, update or close"},
    {ZELKAT_ERR_BASE64, "Base 64 encode or decode failure"},
    {ZELKAT_ERR_NOTSUPERUSER, "Caller is not a super-user"},
    {ZELKAT_ERR_BROKERMODE, "tulatd error code - If the mode is not RB, AB, or RB+AB then this happens"},
    {ZELKAT_ERR_NOTBROKERPROFILE, "tulatd error code - If profile is not a broker file this error happens"},
    {ZELKAT_ERR_AUTHORITY, "If the security principal that's trying to do remote admin operation doesn't have enough authority to do the operation, then this error occurs"},
    {ZELKAT_ERR_NOMOREDATA, "Error code returned to specify end of data during enumeration"},
    {ZELKAT_ERR_MOREDATA, "Error code returned when there is more data during enumeration"},
    {ZELKAT_ERR_NODOMAIN, "Domain doesn't exist in the PDR"},
    {ZELKAT_ERR_ADDDOMAIN, "Failed to add domain because of repository add failure"},
    {ZELKAT_ERR_ADDPRPL, "Failed to add principal because of repository add failure"},
    {ZELKAT_ERR_DELDOMAIN, "Failed to delete domain because of repository delete failure"},
    {ZELKAT_ERR_DELPRPL, "Failed to delete principal because of repository delete failure"},
    {ZELKAT_ERR_NOPEERROOT, "While doing setuptrust, not found the peer's root"},
    {ZELKAT_ERR_SYSCALL, "A Windows API was invoked and it failed. Enable debug and check the GetLastError() in the log and diagnose the problem"},
};

} // namespace

// Declared extern "C" to match the header, so the exported name is unmangled and C code can link
// to it. Any int may be passed, including ZELKAT_SUCCESS, which has no row and gives "".
extern "C" const char* zelkat_status_text(zelkat_error_t status)
{
    // The range still to be searched is lo up to but not including hi. The row count comes from
    // the array itself, so adding a row needs no change here.
    size_t lo = 0, hi = sizeof kTexts / sizeof kTexts[0];
    while (lo < hi) {
        // With the 64 rows present, ZELKAT_ERR_CERT (0x6025) is found by probing rows 32, 16, 24,
        // 28 and 30. The sum of lo and hi stays far too small to overflow.
        size_t mid = (lo + hi) / 2;
        // Equality is tested first, so the branches below deal only with a row that is not the
        // answer and may drop it.
        if (kTexts[mid].code == status)
            return kTexts[mid].text;
        // Moving lo past mid is what ends the loop: with lo 0 and hi 1, mid is 0, and setting lo
        // to mid would repeat the same probe forever.
        if (kTexts[mid].code < status)
            lo = mid + 1;
        else
            hi = mid;
    }
    // Reached when the range is empty. For ZELKAT_ERR_EXISTS (0x6057) the search closes in between
    // 0x6056 and 0x605a, which are neighbouring rows.
    return "";
}
