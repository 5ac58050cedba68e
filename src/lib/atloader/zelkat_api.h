// The authentication library's 178 functions as a program sees them. A
// program that carries the loader calls these names directly; each one is a
// forwarding stub that loads the library on first need (zelkAtAlloc,
// zelkAtRealloc, zelkAtChainAlloc and zelkAtFree never load it).
//
// The declarations are made from the one list in zelkat_functions.def.
#pragma once

#include <time.h>

#include "zelkat_public_types.h"

#ifdef __cplusplus
extern "C" {
#endif

#ifdef __cplusplus
// The scrambling calls' trailing flags word is reserved: callers leave it out.
int zelkAtOb(const char* data, int len, char** out, int* outlen, int flags = 0);
int zelkAtUnOb(const char* text, int len, char** out, int* outlen, int flags = 0);
int zelkAtObInCtx(const char* data, int len, char** out, int* outlen, int flags = 0);
int zelkAtUnObInCtx(const char* text, int len, char** out, int* outlen, int flags = 0);
int zelkAtObSeed(const char* data, int len, const char* seed, int seedlen, char** out, int* outlen, int flags = 0);
int zelkAtUnObSeed(const char* text, int len, const char* seed, int seedlen, char** out, int* outlen, int flags = 0);
#endif

#define ZELKAT_API_DECL_ORD(result, name, params) result name params;
#define ZELKAT_API_DECL_REG(result, name, params) result name params;
#define ZELKAT_API_DECL_MEMP(result, name, params) result name params;
#define ZELKAT_API_DECL_MEMF(result, name, params) result name params;
#define ZELKAT_API_DECL_SPEC(result, name, params) result name params;
#define ZELKAT_API_DECL_SPECX(result, name, params)
#define ZELKAT_FN(index, api, kind, result, name, params, args) ZELKAT_API_DECL_##kind(result, name, params)
#include "zelkat_functions.def"
#undef ZELKAT_FN
#undef ZELKAT_API_DECL_ORD
#undef ZELKAT_API_DECL_REG
#undef ZELKAT_API_DECL_MEMP
#undef ZELKAT_API_DECL_MEMF
#undef ZELKAT_API_DECL_SPEC
#undef ZELKAT_API_DECL_SPECX

// The last two words go to the library unchanged; callers pass 0.
#ifdef __cplusplus
int zelkAtInitEx(zelkat_version_t* version, zelkat_handle_t* handle, zelkat_profile_t* profile, int flags,
                 int reserved1 = 0, int reserved2 = 0);
#else
int zelkAtInitEx(zelkat_version_t* version, zelkat_handle_t* handle, zelkat_profile_t* profile, int flags,
                 int reserved1, int reserved2);
#endif

#ifdef __cplusplus
}
#endif
