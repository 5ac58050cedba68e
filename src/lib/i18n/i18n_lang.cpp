/*
 * Maps language names to codes and works out which language and code set the process uses.
 * Language choice looks at TAQI18N_LANG first and then at the locale from
 * i18n_lang_get_system_locale, which returns an allocated text that its callers here free. The
 * code set is cut from the same locale, then from LC_CTYPE, and falls back to "UTF-8". That result
 * lives in one static buffer, so a later call rewrites what earlier callers still point to.
 */
#include "i18n_lang.h"

#include "i18n_text.h"

#include <locale.h>
#include <stdlib.h>
#include <string.h>

// The binary search depends on the order, so a new row must go in its sorted place and
// I18N_LANG_TABLE_ROWS must grow with it; a count too large would add empty names at the end.
// Hebrew, Indonesian and Yiddish carry iw, in and ji rather than he, id and yi, so comparisons
// must use those forms.
const lang_entry_t lang_table[I18N_LANG_TABLE_ROWS] = {
    {"Abkhazian", "ab"}, {"Afan", "om"}, {"Afar", "aa"}, {"Afrikaans", "af"}, {"Albanian", "sq"},
    {"Amharic", "am"}, {"Arabic", "ar"}, {"Armenian", "hy"}, {"Assamese", "as"}, {"Aymara", "ay"},
    {"Azerbaijani", "az"}, {"Bangla", "bn"}, {"Bashkir", "ba"}, {"Basque", "eu"}, {"Belarusian", "be"},
    {"Bengali", "bn"}, {"Bhutani", "dz"}, {"Bihari", "bh"}, {"Bislama", "bi"}, {"Breton", "br"},
    {"Bulgarian", "bg"}, {"Burmese", "my"}, {"Cambodian", "km"}, {"Catalan", "ca"}, {"Chinese", "zh"},
    {"Corsican", "co"}, {"Croatian", "hr"}, {"Czech", "cs"}, {"Danish", "da"}, {"Dutch", "nl"},
    {"English", "en"}, {"Esperanto", "eo"}, {"Estonian", "et"}, {"Faeroese", "fo"}, {"Fiji", "fj"},
    {"Finnish", "fi"}, {"French", "fr"}, {"Frisian", "fy"}, {"Galician", "gl"}, {"Georgian", "ka"},
    {"German", "de"}, {"Greek", "el"}, {"Greenlandic", "kl"}, {"Guarani", "gn"}, {"Gujarati", "gu"},
    {"Hausa", "ha"}, {"Hebrew", "iw"}, {"Hindi", "hi"}, {"Hungarian", "hu"}, {"Icelandic", "is"},
    {"Indonesian", "in"}, {"Interlingua", "ia"}, {"Interlingue", "ie"}, {"Inupiak", "ik"}, {"Irish", "ga"},
    {"Italian", "it"}, {"Japanese", "ja"}, {"Javanese", "jw"}, {"Kannada", "kn"}, {"Kashmiri", "ks"},
    {"Kazakh", "kk"}, {"Kinyarwanda", "rw"}, {"Kirghiz", "ky"}, {"Kirundi", "rn"}, {"Korean", "ko"},
    {"Kurdish", "ku"}, {"Laothian", "lo"}, {"Latin", "la"}, {"Latvian", "lv"}, {"Lettish", "lv"},
    {"Lingala", "ln"}, {"Lithuanian", "lt"}, {"Macedonian", "mk"}, {"Malagasy", "mg"}, {"Malay", "ms"},
    {"Malayalam", "ml"}, {"Maltese", "mt"}, {"Maori", "mi"}, {"Marathi", "mr"}, {"Moldavian", "mo"},
    {"Mongolian", "mn"}, {"Nauru", "na"}, {"Nepali", "ne"}, {"Norwegian", "no"}, {"Occitan", "oc"},
    {"Oriya", "or"}, {"Oromo", "om"}, {"Pashto", "ps"}, {"Persian", "fa"}, {"Polish", "pl"},
    {"Portuguese", "pt"}, {"Punjabi", "pa"}, {"Pushto", "ps"}, {"Quechua", "qu"}, {"Rhaeto-Romance", "rm"},
    {"Romanian", "ro"}, {"Russian", "ru"}, {"Samoan", "sm"}, {"Sangro", "sg"}, {"Sanskrit", "sa"},
    {"Scots Gaelic", "gd"}, {"Serbian", "sr"}, {"Serbo-Croatian", "sh"}, {"Sesotho", "st"}, {"Setswana", "tn"},
    {"Shona", "sn"}, {"Sindhi", "sd"}, {"Singhalese", "si"}, {"Siswati", "ss"}, {"Slovak", "sk"},
    {"Slovenian", "sl"}, {"Somali", "so"}, {"Spanish", "es"}, {"Sudanese", "su"}, {"Swahili", "sw"},
    {"Swedish", "sv"}, {"Tagalog", "tl"}, {"Tajik", "tg"}, {"Tamil", "ta"}, {"Tatar", "tt"},
    {"Telugu", "te"}, {"Thai", "th"}, {"Tibetan", "bo"}, {"Tigrinya", "ti"}, {"Tonga", "to"},
    {"Tsonga", "ts"}, {"Turkish", "tr"}, {"Turkmen", "tk"}, {"Twi", "tw"}, {"Ukrainian", "uk"},
    {"Urdu", "ur"}, {"Uzbek", "uz"}, {"Vietnamese", "vi"}, {"Volapuk", "vo"}, {"Welsh", "cy"},
    {"Wolof", "wo"}, {"Xhosa", "xh"}, {"Yiddish", "ji"}, {"Yoruba", "yo"}, {"Zulu", "zu"},
};

const char* i18n_lang_get_abrev(const char* name)
{
    if (name == NULL)
        return NULL;
    const int last = I18N_LANG_TABLE_ROWS - 1;
    if (strcmp(name, lang_table[0].name) == 0)
        return lang_table[0].abrev;
    if (strcmp(name, lang_table[last].name) == 0)
        return lang_table[last].abrev;
    // The range lo to hi holds the rows still possible. "English" probes rows 69, 34, 16, 25, 29
    // and 31, then matches at 30. The comparison is case sensitive, so "english" finds nothing.
    int lo = 0, hi = last;
    while (lo <= hi) {
        int mid = lo + (hi - lo) / 2;
        int cmp = strcmp(name, lang_table[mid].name);
        if (cmp == 0)
            return lang_table[mid].abrev;
        if (cmp < 0)
            hi = mid - 1;
        else
            lo = mid + 1;
    }
    return NULL;
}

int i18n_getenv(const char* name, char* buf, size_t size)
{
    if (buf == NULL || size == 0)
        return -1;
    buf[0] = '\0';
    const char* value = name != NULL ? getenv(name) : NULL;
    if (value == NULL)
        return -1;
    // A value longer than the buffer is cut to size - 1 characters and still reported as success.
    i18n_taqstrlcpy(buf, value, size);
    return 0;
}

char* i18n_lang_get_system_locale(void)
{
    const char* locale = setlocale(LC_ALL, NULL);
    // A ';' marks the combined form that setlocale returns when categories differ. It is no single
    // locale name, so the environment is asked instead, LC_MESSAGES before LANG.
    if (locale == NULL || strchr(locale, ';') != NULL) {
        locale = getenv("LC_MESSAGES");
        if (locale == NULL)
            locale = getenv("LANG");
        if (locale == NULL)
            locale = setlocale(LC_CTYPE, NULL);
    }
    if (locale == NULL || *locale == '\0' || strcmp(locale, "C") == 0 || strncmp(locale, "C ", 2) == 0)
        locale = "en_US";
    // The caller owns the copy, which is NULL if memory runs out.
    return strdup(locale);
}

void i18n_determine_lang(char* buf, size_t size)
{
    if (buf == NULL || size == 0)
        return;
    // A variable that is set but empty selects "en" at once, without looking at the locale.
    if (i18n_getenv("TAQI18N_LANG", buf, size) == 0) {
        if (buf[0] == '\0')
            i18n_taqstrlcpy(buf, "en", size);
        return;
    }
    char* locale = i18n_lang_get_system_locale();
    if (locale != NULL) {
        // "de_DE.UTF-8" becomes "de"; the cut is made in place, which is possible because the
        // locale is a private copy.
        locale[strcspn(locale, "_")] = '\0';
        i18n_taqstrlcpy(buf, locale, size);
        free(locale);
    }
    // i18n_getenv emptied buf when the variable was unset, so this test also holds when no locale
    // could be allocated.
    if (buf[0] == '\0')
        i18n_taqstrlcpy(buf, "en", size);
}

const char* i18n_lang_get_default_codeset(const char* locale)
{
    (void)locale;  // no locale has a default of its own
    return NULL;
}

// The code set part of a locale name ("de_DE.UTF-8@euro" gives "UTF-8") into
// buf; false when the locale names none.
static bool codeset_of(const char* locale, char* buf, size_t size)
{
    const char* dot = locale != NULL ? strrchr(locale, '.') : NULL;
    if (dot == NULL)
        return false;
    size_t n = strcspn(dot + 1, "@");
    if (n == 0)
        return false;
    // A name that is too long is cut to leave room for the NUL.
    if (n >= size)
        n = size - 1;
    memcpy(buf, dot + 1, n);
    buf[n] = '\0';
    return true;
}

// Written on each call to i18n_lang_get_system_codeset without a lock; callers must not free it or
// expect it to stay unchanged.
static char system_codeset[I18N_CODESET_SIZE];

const char* i18n_lang_get_system_codeset(void)
{
    char* locale = i18n_lang_get_system_locale();
    // The second lookup runs only if the first finds no code set, and a failed lookup leaves the
    // buffer untouched.
    bool found = codeset_of(locale, system_codeset, sizeof system_codeset) ||
                 codeset_of(setlocale(LC_CTYPE, NULL), system_codeset, sizeof system_codeset);
    if (!found) {
        const char* fallback = i18n_lang_get_default_codeset(locale);
        i18n_taqstrlcpy(system_codeset, fallback != NULL ? fallback : "UTF-8", sizeof system_codeset);
    }
    free(locale);
    return system_codeset;
}
