// Languages: the table of English language names and codes, the choice of
// the catalogue language, and the locale and code set of the process.
#pragma once

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

enum { I18N_LANG_FIELD_SIZE = 32, I18N_LANG_TABLE_ROWS = 140, I18N_CODESET_SIZE = 512 };

typedef struct lang_entry {
    char name[I18N_LANG_FIELD_SIZE];
    char abrev[I18N_LANG_FIELD_SIZE];
} lang_entry_t;

// Sorted by name in byte order.
extern const lang_entry_t lang_table[I18N_LANG_TABLE_ROWS];

// The code of the row named exactly name; NULL when there is none.
const char* i18n_lang_get_abrev(const char* name);

// Copies variable name's value into buf (0); -1 and an empty buf when unset.
int i18n_getenv(const char* name, char* buf, size_t size);
// The language to use when the caller names none: TAQI18N_LANG, else the
// system locale up to its first "_"; "en" when either gives nothing.
void i18n_determine_lang(char* buf, size_t size);
// The locale of the process as a new text ("en_US" for none or "C").
char* i18n_lang_get_system_locale(void);
// The code set of the process locale, in the process-wide buffer.
const char* i18n_lang_get_system_codeset(void);
// Default code set of a locale without one; NULL when none is known.
const char* i18n_lang_get_default_codeset(const char* locale);

#ifdef __cplusplus
}
#endif
