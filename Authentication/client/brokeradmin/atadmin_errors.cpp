// The admin error table and the handler that maps admin codes to statuses.
#include "atadmin.h"
#include "at_trace.h"

extern "C" {

// errhandler_atend indexes this array directly by admin code and never searches the code column,
// so row n must describe code n. Inserting or removing a row in the middle shifts the meaning of
// all later codes; add new ones at the end together with ADM_LAST. Too many rows for the declared
// size fail to compile, but too few leave zero-filled rows with status 0 and a null text. Several
// codes share a status: 7, 8, 10 and 11 all give 0x6038, so only the logged code and text tell
// them apart.
const admin_error_t ADMIN_errors[ADM_LAST + 1] = {
    {0, 0, "Operation completed."},
    {0x6003, 1, "Unable to allocate memory."},
    {0x6002, 2, "Invalid input parameters"},
    {0x603c, 3, "Admin permission required"},
    {0x6014, 4, "Invalid operation"},
    {0x6017, 5, "Unable to get fully qualified hostname"},
    {-1, 6, "Lock failed to initialize"},
    {0x6038, 7, "Unable to open registry"},
    {0x6038, 8, "Unable to close registry"},
    {0x600e, 9, "Invalid local configuration"},
    {0x6038, 10, "Unable to retrieve the configuration"},
    {0x6038, 11, "Unable to set value for the configuration"},
    {0x600e, 12, "Unable to remove section"},
    {0x600e, 13, "Unable to open section"},
    {0x6057, 14, "Section existed"},
    {0x6016, 15, "Section not found"},
    {0x604f, 16, "No more data"},
    {0x6050, 17, "There is more data"},
    {0x6016, 18, "Unable to find data"},
    {0x6049, 19, "Unable to get broker admin handle"},
    {0x6077, 20, "Unable to get UUID"},
    {0x6036, 21, "Unable to open the local configuration"},
    {0x600e, 22, "Unable to close the local configuration"},
    {0x600e, 23, "Unable to open the broker's section"},
    {0x6016, 24, "Broker's version not found"},
    {0x6016, 25, "Broker's mode not found"},
    {0x6016, 26, "Failed to open Domain Broker Map section"},
    {0x6016, 27, "Failed to create plugin admin handle"},
    {0x6039, 28, "PDR is not accessible"},
    {0x6039, 29, "PDR is not available"},
    {0x600e, 30, "Unable to open PDR"},
    {0x600e, 31, "Unable to close PDR"},
    {0x6011, 32, "Invalid PDR tag"},
    {0x6051, 33, "Domain not found"},
    {0x6023, 34, "Domain exists"},
    {0x6052, 35, "Unable to add the specified domain"},
    {0x6054, 36, "Unable to delete the specified domain"},
    {0x6008, 37, "Invalid domaintype"},
    {0x6029, 38, "Principal not found"},
    {0x6024, 39, "Principal exists"},
    {0x6053, 40, "Unable to add prpl"},
    {0x6055, 41, "Unable to delete prpl"},
    {0x601a, 42, "Unable to set password"},
    {0x6016, 43, "Unable to retrieve the principal's password hex from the pdr handle"},
    {0x6012, 44, "Unable to list the pdr domains from the given the pdr handle"},
    {0x6013, 45, "Unable to list the pdr principals from the given pdr handle"},
    {0x601a, 46, "Unable to set the principal type"},
    {0x6016, 47, "Unable to get prpltype from the given zelkat_pd_prpl_t"},
    {0x601a, 48, "Unable to set the principal attribute CanProxyFlag"},
    {0x6016, 49, "Unable to retrieve the principal attribute CanProxyFlag"},
    {0x601a, 50, "Unable to set the principal attribute CanAcceptProxyFlag"},
    {0x6016, 51, "Unable to retrieve the principal attribute CanAcceptProxyFlag"},
    {0x601a, 52, "Unable to set the principal attribute IsBrokerAdmin"},
    {0x6016, 53, "Unable to retrieve the principal attribute IsBrokerAdmin"},
    {0x601a, 54, "Unable to set the principal IsDomainAdmin attribute"},
    {0x6016, 55, "Unable to get the principal IsDomainAdmin attribute"},
    {0x601a, 56, "Unable to set the credential expiry policy in the user section"},
    {0x6016, 57, "Unable to get the credential expiry policy from the user section"},
    {0x6052, 58, "Unable to set domain state"},
    {0x602b, 59, "Failed password validation (too short)"},
    {0x602a, 60, "User name is too short"},
    {0x6015, 61, "Unable to generate password hash from the given password"},
    {0x6002, 62, "Invalid Domain name from the given pdr handle"},
    {0x6015, 63, "Mismatched passwords, failed tul authentication"},
    {0x6015, 64, "The new password and the repeated password do not match"},
    {0x6016, 65, "Unable to list the plugin infos from the admin plugin"},
    {0x6016, 66, "Unable to get plugin expiry interval from the given plugin info"},
    {0x600e, 67, "Unable to set plugin expiry interval from the given plugin info"},
};

// Does nothing and keeps no state, so a begin call needs no matching end call. The parameter is
// unnamed because it is not used.
void errhandler_begin(int) {}

void errhandler_fini(void) {}

// Success stays silent. A null reason is replaced by an empty string, since passing null for %s is
// undefined. The admin code comes back untouched, so callers can write the call directly in a
// return statement.
int errhandler_end(int id, const char* reason, int code) {
    if (code != 0) yublog_msg(3, "Admin function ID %d exited, Err = %d, Reason=%s", id, code, reason ? reason : "");
    return code;
}

// The code is unsigned, so one upper bound check covers negative values too: -1 arrives as
// 4294967295, fails the check against ADM_LAST and is treated as unknown.
int errhandler_atend(int id, const char* reason, unsigned code) {
    // Success returns before the table is read and before anything is logged.
    if (code == 0) return 0;
    // Default for codes outside the table: the number is passed through unchanged as the status,
    // with the text "Unknown", so an error never turns into 0.
    int status = static_cast<int>(code);
    const char* text = "Unknown";
    // The bound is inclusive because the table has ADM_LAST + 1 rows. For example, code 3 selects
    // status 0x603c (24636) and the text "Admin permission required".
    if (code <= ADM_LAST) {
        status = ADMIN_errors[code].status;
        text = ADMIN_errors[code].text;
    }
    // Logs the original admin code, not the translated status, because the status alone may stand
    // for several different codes.
    yublog_msg(3, "Admin function ID %d exited, Err = %d, Reason=%s; debugMsg=%s\n", id, static_cast<int>(code),
               reason ? reason : "", text);
    return status;
}

}  // extern "C"
