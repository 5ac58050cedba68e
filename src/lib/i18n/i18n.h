// Message catalogue library: texts of a module in one language, looked up by
// (category, number), with printf arguments substituted and the UTF-8 text
// converted into the code set of the process's locale.
//
// Retrievals return 0 with the text and its size (NUL included), or a
// non-zero code (i18n_status.h) with text NULL and size 0. A text stays valid
// until the next retrieval, language change or close on the same handle.
// A handle is used by one thread at a time.
#pragma once

#include "i18n_status.h"

#include <stdarg.h>
#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct i18n i18n_t;

enum { I18N_MAX_SAFE_ARGS = 6 };

// lang NULL or empty: TAQI18N_LANG, else the language of the locale.
int i18nOpen(i18n_t** handlep, const char* root, const char* module, const char* lang);
int i18nClose(i18n_t** handlep);
// Reopens *handlep in lang; -1 when lang does not open (the old language is
// open again, or *handlep is NULL when even that fails).
int i18nChangeLang(i18n_t** handlep, const char* lang);

int i18nGetSimpleMsg(i18n_t* h, int category, int msgno, const char** textp, int* sizep);
int i18nGetMsg(i18n_t* h, int category, int msgno, const char** textp, int* sizep, ...);
int i18nGetMsgV(i18n_t* h, int category, int msgno, const char** textp, int* sizep, va_list ap);
int i18nGetUTF8Msg(i18n_t* h, int category, int msgno, const char** textp, int* sizep, ...);
// Up to six text arguments, the first NULL ends them. A text that expects
// other arguments comes back with "???" in their places; 1 when even that
// does not fit; 3 when its conversions are not plain strings.
int i18nGetSafeMsg(i18n_t* h, int category, int msgno, const char** textp, int* sizep, const char* a1,
                   const char* a2, const char* a3, const char* a4, const char* a5, const char* a6);
int i18nGetSafeUTF8Msg(i18n_t* h, int category, int msgno, const char** textp, int* sizep, const char* a1,
                       const char* a2, const char* a3, const char* a4, const char* a5, const char* a6);
// The catalogue text of (category, msgno) with nargs text arguments through
// i18nGetSafeMsg, or fallback when there is no handle, more than six
// arguments, or the text is not found or does not fit.
const char* i18nGetSafeMsgOr(i18n_t* h, int category, int msgno, const char* fallback,
                             const char* const* args, int nargs);

int i18nGetIDRange(i18n_t* h, int category, int* minp, int* maxp);
int i18nGetOpenHandleCount(i18n_t* h);
int i18nPrintStats(i18n_t* h);

int i18nConvertMsg(const char* from, const char* to, const char* text, char* out, size_t* sizep);
const char* i18nGetSystemCodeset(void);
int i18nIsValidUTFString(const char* text);

#ifdef __cplusplus
}
#endif
