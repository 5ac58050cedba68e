// Map file format (text, one entry per line):
//   - "#" or "!" as the first non-blank character: comment; blank lines skipped
//   - name, one or more ":" or "=", value (to the next ":"/"=" or the line end);
//     the line is trimmed, the blanks around the separator are kept
//   - a trailing backslash continues the value on the next non-comment line,
//     which is appended as it stands (a trailing backslash there becomes a blank)
//   - entries: "language", the module with its catalogue names, then four
//     entries per catalogue: base.anything=version, category, lowest, highest
#include "bmcmap.h"

#include "bmc.h"
#include "i18n_status.h"
#include "i18n_text.h"

#include <stdlib.h>
#include <string.h>
#include <strings.h>

namespace {

const char kBlanks[] = " \t\n\r";
const char kSeparators[] = ":=";
enum { LINE_SIZE = 512 };

bool is_blank_line(const char* line)
{
    return line[strspn(line, kBlanks)] == '\0';
}

bool is_comment(const char* line)
{
    char c = line[strspn(line, kBlanks)];
    return c == '#' || c == '!';
}

// On a trimmed line.
bool is_continuation(const char* line)
{
    size_t n = strlen(line);
    return n > 0 && line[n - 1] == '\\';
}

// Next line that is neither blank nor a comment, trimmed; NULL at end of file.
char* next_content_line(FILE* fp, char* buf)
{
    while (fgets(buf, LINE_SIZE, fp) != NULL) {
        if (is_blank_line(buf) || is_comment(buf))
            continue;
        char* text = i18n_ltrim(buf);
        return i18n_rtrim(&text);
    }
    return NULL;
}

void copy_bounded(char* dst, size_t dstsize, const char* src, size_t n)
{
    if (n >= dstsize)
        n = dstsize - 1;
    memcpy(dst, src, n);
    dst[n] = '\0';
}

}  // namespace

int get_next_entry(FILE* fp, char* name, char* value)
{
    char line[LINE_SIZE];
    name[0] = '\0';
    value[0] = '\0';
    char* s = next_content_line(fp, line);
    if (s == NULL)
        return I18N_EEOF;

    bool cont = is_continuation(s);
    size_t namelen = strcspn(s, kSeparators);
    copy_bounded(name, BMCMAP_NAME_SIZE, s, namelen);
    const char* v = s + namelen;
    v += strspn(v, kSeparators);
    size_t valuelen = strcspn(v, kSeparators);
    if (cont && v[valuelen] == '\0' && valuelen > 0)
        --valuelen;  // the continuation mark itself
    copy_bounded(value, BMCMAP_VALUE_SIZE, v, valuelen);

    while (cont && (s = next_content_line(fp, line)) != NULL) {
        cont = is_continuation(s);
        if (cont)
            s[strlen(s) - 1] = ' ';
        i18n_taqstrlcat(value, s, BMCMAP_VALUE_SIZE);
    }
    return I18N_OK;
}

namespace {

int count_words(const char* s)
{
    int n = 0;
    for (;;) {
        s += strspn(s, kBlanks);
        if (*s == '\0')
            return n;
        ++n;
        s += strcspn(s, kBlanks);
    }
}

// a + b + c as a new text; NULL when out of memory.
char* concat3(const char* a, const char* b, size_t blen, const char* c)
{
    size_t alen = strlen(a), clen = strlen(c);
    char* p = (char*)malloc(alen + blen + clen + 1);
    if (p == NULL)
        return NULL;
    memcpy(p, a, alen);
    memcpy(p + alen, b, blen);
    memcpy(p + alen + blen, c, clen + 1);
    return p;
}

// A language names one directory below messages/; anything that would leave it is refused.
bool is_plain_name(const char* s)
{
    return s != NULL && *s != '\0' && strchr(s, '/') == NULL && strcmp(s, ".") != 0 && strcmp(s, "..") != 0;
}

struct MapEntry {
    char name[BMCMAP_NAME_SIZE];
    char value[BMCMAP_VALUE_SIZE];
};

int read_header_entries(FILE* fp, const char* lang, const char* module, MapEntry* e, int* np)
{
    if (get_next_entry(fp, e->name, e->value) != I18N_OK || strcasecmp(e->name, "language") != 0)
        return I18N_EBADFILE;
    if (strcasecmp(e->value, lang) != 0)
        return I18N_EWRONGLANG;
    if (get_next_entry(fp, e->name, e->value) != I18N_OK || strcasecmp(e->name, module) != 0)
        return I18N_EBADFILE;
    *np = count_words(e->value);
    return *np > 0 ? I18N_OK : I18N_EBADFILE;
}

int read_group(FILE* fp, const char* langdir, MapEntry* e, bmc_t* bmc)
{
    uint32_t numbers[3];
    for (int k = 0; k < 4; ++k) {
        if (get_next_entry(fp, e->name, e->value) != I18N_OK || e->value[0] == '\0')
            return I18N_EBADFILE;
        if (k == 0) {
            bmc->_pathp = concat3(langdir, e->name, strcspn(e->name, "."), ".bmc");
            bmc->_versionp = strdup(e->value);
            if (bmc->_pathp == NULL || bmc->_versionp == NULL)
                return I18N_ENOMEM;
        } else {
            numbers[k - 1] = (uint32_t)strtol(e->value, NULL, 10);
        }
    }
    bmc->_category = numbers[0];
    bmc->_msg_id_min = numbers[1];
    bmc->_msg_id_max = numbers[2];
    return I18N_OK;
}

}  // namespace

int bmcmap_read(FILE* fp, const char* langdir, const char* lang, const char* module, bmc_t** tablep, int* countp)
{
    *tablep = NULL;
    *countp = 0;
    MapEntry* e = (MapEntry*)malloc(sizeof(MapEntry));
    if (e == NULL)
        return I18N_ENOMEM;
    int n = 0;
    int rc = read_header_entries(fp, lang, module, e, &n);
    bmc_t* table = NULL;
    if (rc == I18N_OK) {
        table = (bmc_t*)calloc((size_t)n, sizeof(bmc_t));
        if (table == NULL)
            rc = I18N_ENOMEM;
    }
    int filled = 0;
    while (rc == I18N_OK && filled < n) {
        table[filled]._mru_ndx = -1;
        rc = read_group(fp, langdir, e, &table[filled]);
        ++filled;  // counted even when incomplete, so that its texts are released
    }
    free(e);
    if (rc != I18N_OK) {
        bmc_destroy_table(&table, &filled);
        return rc;
    }
    *tablep = table;
    *countp = n;
    return I18N_OK;
}

int bmcmap_process_map(const char* messages_dir, const char* lang, const char* module, bmc_t** tablep,
                       int* countp)
{
    *tablep = NULL;
    *countp = 0;
    if (messages_dir == NULL)
        return I18N_ENOROOT;
    if (!is_plain_name(lang))
        return I18N_ENOLANGDIR;
    if (module == NULL)
        return I18N_EBADFILE;
    char* langdir = concat3(messages_dir, lang, strlen(lang), "/");
    if (langdir == NULL)
        return I18N_ENOMEM;
    int rc = I18N_ENOLANGDIR;
    if (i18n_checkdir(langdir) == 0) {
        char* mappath = concat3(langdir, module, strlen(module), ".bmcmap");
        FILE* fp = mappath != NULL ? fopen(mappath, "r") : NULL;
        if (mappath == NULL)
            rc = I18N_ENOMEM;
        else if (fp == NULL)
            rc = I18N_EBADFILE;
        else {
            rc = bmcmap_read(fp, langdir, lang, module, tablep, countp);
            fclose(fp);
        }
        free(mappath);
    }
    free(langdir);
    return rc;
}
