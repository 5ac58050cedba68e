// What the lower layers of the library (user records, the credential
// manager) call of the authentication plug-in frame, which lies above them:
// the plug-in object of a domain type, the principal of the calling process,
// and the release of the object. Defined in pluginframe/.
#pragma once

#include "at_string.h"

#ifdef __cplusplus
extern "C" {
#endif

struct authenticate_s;
typedef struct authenticate_s authenticate_t;

// A new, initialised object for the domain type, or NULL.
authenticate_t* get_authenticate_t(const char* domaintype, void* handle);
int curr_proc_prpl_context(authenticate_t* auth, at_string_t* user, at_string_t* domain);
int auth_finalize(authenticate_t** auth);

#ifdef __cplusplus
}
#endif
