// Local-host authentication: a "localhost" user record is proved through the
// authentication plug-ins of the "ClientAuthSequence" setting (or, without a
// user name, is the calling process's own principal) and receives a
// self-issued local-host credential (LHC) that records the host's UUID and
// the principal's groups.
#pragma once

#include "at_protocol_cmd.h"
#include "credmgr.h"
#include "zelkat_public_types.h"

#ifdef __cplusplus
extern "C" {
#endif

#define AT_LHC_VALIDITY 252288000L          // 2920 days
#define AT_LHC_CERT_TYPE 2                  // "localbroker", not a CA
#define AT_LOCALHOST_AUTH_DATA_TYPE 100
#define AT_LOCALHOST_MAX_PASSES 20
#define AT_LOCALHOST_DEFAULT_SEQUENCE "pam localhost"

int at_localhost_validate(void* handle, zelkat_authinfo1_t* info, const at_protocol_cmd_t* command,
                          zelkat_credmgr_t* credmgr, zelkat_credential_t* out);

int at_generate_lhc(zelkat_credmgr_t* credmgr, const zelkat_userinfo_t* principal, const at_string_t* groups,
                    const at_string_t* uuid, int store, zelkat_credential_t* out);

// The plug-ins named in sequence (blank-separated) verify the command text,
// in order, until one succeeds; user, domain and groups come from it. A
// password rejected by a plug-in (0x600a) or an account it refuses to let
// in (result 1) ends the sequence with 0x600b; other failures try the next.
int at_localhost_verify(void* handle, zelkat_authinfo1_t* info, const char* sequence, const char* command_text,
                        at_string_t* user, at_string_t* domain, at_string_t* groups);

#ifdef __cplusplus
}
#endif
