/*
 * Builds the small records that the credential manager passes around and cuts domain names at the
 * "@". Strings are chained to the record that holds them, so one at_free on the record releases
 * everything. Functions that build a record clear the output first and set it only on success, so
 * a failure leaves null there.
 */
#include "credmgr_utils.h"

#include <string.h>

#include "at_memory.h"
#include "at_status.h"

extern "C" {

// An empty text succeeds with a null output, so callers cannot tell it from a missing one.
int chain_alloc_charstar_val(void** holder, const char* text, char** out)
{
    if (!holder || !*holder || !text || !out) {
        CM_ERROR(505, ZELKAT_ERR_INVALIDARG, "rootPtr or to_alloc or str NULL");
        return ZELKAT_ERR_INVALIDARG;
    }
    *out = nullptr;
    if (!*text)
        return AT_OK;
    *out = at_chain_alloc_string_val(holder, text);
    if (!*out) {
        CM_ERROR(505, ZELKAT_ERR_NOMEM, "Unable to alloc char* string");
        return ZELKAT_ERR_NOMEM;
    }
    return AT_OK;
}

int store_details_valid(const zelkat_store_details_t* d)
{
    return d && d->store_type == ZELKAT_STORE_TYPE_FILE && d->u.file.details.utf8_dir_name && d->obfuscated == 0;
}

int dup_store_details(const zelkat_store_details_t* details, zelkat_store_details_t** out)
{
    if (out)
        *out = nullptr;
    if (!store_details_valid(details) || !out) {
        CM_ERROR(500, ZELKAT_ERR_INVALIDARG, "store_details NULL or it's fields incorrect or dup_store_details NULL");
        return ZELKAT_ERR_INVALIDARG;
    }
    auto* d = static_cast<zelkat_store_details_t*>(at_calloc(sizeof(zelkat_store_details_t), nullptr));
    if (!d) {
        CM_ERROR(500, ZELKAT_ERR_NOMEM, "Unable to alloc zelkat_store_details_t");
        return ZELKAT_ERR_NOMEM;
    }
    d->store_type = details->store_type;
    d->obfuscated = details->obfuscated;
    // The directory text becomes a child of the new record, so the copy does not depend on the
    // source.
    void* holder = d;
    d->u.file.details.utf8_dir_name = at_chain_alloc_string_val(&holder, details->u.file.details.utf8_dir_name);
    if (!d->u.file.details.utf8_dir_name) {
        at_free(d);
        CM_ERROR(500, ZELKAT_ERR_NOMEM, "Unable to alloc store_details->u.file.details.utf8_dir_name");
        return ZELKAT_ERR_NOMEM;
    }
    *out = d;
    return AT_OK;
}

int make_store_details(const at_string_t* directory, zelkat_store_details_t** out)
{
    if (out)
        *out = nullptr;
    if (!directory || !directory->data || !out) {
        CM_ERROR(48, ZELKAT_ERR_INVALIDARG, "store_details or dir NULL");
        return ZELKAT_ERR_INVALIDARG;
    }
    auto* d = static_cast<zelkat_store_details_t*>(at_calloc(sizeof(zelkat_store_details_t), nullptr));
    void* holder = d;
    if (!d || !(d->u.file.details.utf8_dir_name = at_chain_alloc_string_val(&holder, directory->data))) {
        at_free(d);
        CM_ERROR(48, ZELKAT_ERR_NOMEM, "Unable to alloc zelkat_store_details_t");
        return ZELKAT_ERR_NOMEM;
    }
    d->store_type = ZELKAT_STORE_TYPE_FILE;
    *out = d;
    return AT_OK;
}

// With a null out this only tests for an "@".
int get_short_domainname(const char* domainname, at_string_t* out)
{
    if (!domainname || !*domainname)
        return 1;
    const char* at = strchr(domainname, '@');
    if (!at)
        return 1;
    if (!out)
        return AT_OK;
    // Releases the old content, so out must be initialised on entry.
    at_strfini(out);
    // Copies what precedes the first "@": "broker@host" gives 6 characters, "broker".
    int rc = at_strninit(out, domainname, size_t(at - domainname));
    if (rc != AT_OK)
        CM_ERROR(0, ZELKAT_ERR_NOMEM, "get_short_domainname");
    return rc;
}

} // extern "C"
