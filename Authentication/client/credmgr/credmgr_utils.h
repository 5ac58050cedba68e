// Small routines shared by the credential manager, its stores and the
// credential lookups: texts in chained blocks, store-details records, short
// domain names. Failures push one error-queue entry under library code 0.
#pragma once

#include "at_error.h"
#include "at_string.h"
#include "credmgr_types.h"

#ifdef __cplusplus
extern "C" {
#endif

#define AT_ERRMOD_CREDMGR 0
#define CM_ERROR(func, status, text) \
    at_error_put(AT_ERRMOD_CREDMGR, (func), (status), __FILE__, __LINE__, (text))

int chain_alloc_charstar_val(void** holder, const char* text, char** out);
int dup_store_details(const zelkat_store_details_t* details, zelkat_store_details_t** out);
int make_store_details(const at_string_t* directory, zelkat_store_details_t** out);
// 1 when the name is missing, empty or has no "@"; else the copy's status.
int get_short_domainname(const char* domainname, at_string_t* out);

// Type 0, a directory and no obfuscation: the only details a store takes.
int store_details_valid(const zelkat_store_details_t* details);

#ifdef __cplusplus
}
#endif
