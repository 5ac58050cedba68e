/*
 * Opens a handle on one module's catalogues in one language and serves their texts. A retrieval
 * goes through _get_msgv: the category selects a catalogue, a small set of slots supplies its open
 * file, the stored text is read into one buffer, and formatting or code set conversion fills a
 * second one. Both buffers belong to the handle and are reused, so a retrieval overwrites the text
 * handed out before it. Changing the language closes the handle and opens another, which replaces
 * the caller's pointer.
 */
#include "i18n.h"

#include "ConvertUTF.h"
#include "i18n_conv.h"
#include "i18n_format.h"
#include "i18n_handle.h"
#include "i18n_lang.h"

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

namespace {

enum { LANG_DETERMINED_SIZE = 32 };

// NULL becomes an empty text, so a NULL result can only mean that memory ran out; open_handle
// relies on this when it checks its copies.
char* copy_text(const char* s)
{
    return strdup(s != NULL ? s : "");
}

// Also takes a handle whose opening stopped halfway: i18nOpen zeroes it and sets _cd to
// I18N_NO_CONVERTER, so members not yet reached are NULL. The slots own the open files; the table
// entries hold only slot numbers.
void _free_memory(i18n_t* h)
{
    i18n_conv_close(h->_cd);
    for (int i = 0; i < I18N_MRU_SLOTS; ++i)
        if (h->_mru_list[i]._fp != NULL)
            fclose(h->_mru_list[i]._fp);
    bmc_destroy_table(&h->_bmc_tablep, &h->_bmc_count);
    free(h->_conv_bufferp);
    free(h->_bmc_bufferp);
    free(h->_bmc_root_pathp);
    free(h->_langp);
    free(h->_modulep);
    free(h);
}

// Fills a zeroed handle. On failure it releases nothing: what was acquired stays in h, and
// i18nOpen passes h to _free_memory. lang must already be settled, since it selects the converter
// as well as the catalogues.
int open_handle(i18n_t* h, const char* root, const char* module, const char* lang)
{
    int need = 0;
    int rc = i18n_conv_open(lang, &h->_cd, &need);
    if (rc != I18N_OK)
        return rc;
    h->_need_conversion = need != 0;
    h->_conv_bufferp = (char*)calloc(1, I18N_CONV_BUFFER_SIZE);
    h->_bmc_bufferp = (char*)calloc(1, I18N_BMC_BUFFER_SIZE);
    h->_bmc_root_pathp = copy_text(root);
    h->_langp = copy_text(lang);
    h->_modulep = copy_text(module);
    if (h->_conv_bufferp == NULL || h->_bmc_bufferp == NULL || h->_bmc_root_pathp == NULL ||
        h->_langp == NULL || h->_modulep == NULL)
        return I18N_ENOMEM;
    h->_conv_buffsize = I18N_CONV_BUFFER_SIZE;
    h->_bmc_buffsize = I18N_BMC_BUFFER_SIZE;
    // Takes the handle's copy of the module name because module itself may be NULL, while the copy
    // is then an empty text.
    return bmc_create_table(root, lang, h->_modulep, &h->_bmc_tablep, &h->_bmc_count);
}

// Picks the slot with the fewest hits, the lowest index on a tie. An empty slot has 0 hits and a
// filled one starts at 1, so empty slots are used up before any file is closed. Hits of 3, 1, 1
// with larger counts after them give slot 1.
int choose_slot(const i18n_t* h)
{
    int best = 0;
    for (int i = 1; i < I18N_MRU_SLOTS; ++i)
        if (h->_mru_list[i]._hits < h->_mru_list[best]._hits)
            best = i;
    return best;
}

}  // namespace

// Writes *handlep only on success; after a failure it keeps the value it had, which i18nChangeLang
// depends on.
int i18nOpen(i18n_t** handlep, const char* root, const char* module, const char* lang)
{
    if (root == NULL || handlep == NULL)
        return I18N_ENOROOT;
    char determined[LANG_DETERMINED_SIZE];
    if (lang == NULL || *lang == '\0') {
        i18n_determine_lang(determined, sizeof determined);
        // Points into this function's stack, which is enough because open_handle stores its own
        // copy of the language.
        lang = determined;
    }
    i18n_t* h = (i18n_t*)calloc(1, sizeof(i18n_t));
    if (h == NULL)
        return I18N_ENOMEM;
    h->_cd = I18N_NO_CONVERTER;
    // 0 is a valid table index, so the zeroes from calloc would make each empty slot look as if it
    // held catalogue 0.
    for (int i = 0; i < I18N_MRU_SLOTS; ++i)
        h->_mru_list[i]._bmc_ndx = -1;
    int rc = open_handle(h, root, module, lang);
    if (rc != I18N_OK) {
        _free_memory(h);
        return rc;
    }
    *handlep = h;
    return I18N_OK;
}

// Sets *handlep to NULL, so a second close through the same pointer returns -1 instead of freeing
// twice.
int i18nClose(i18n_t** handlep)
{
    if (handlep == NULL || *handlep == NULL)
        return -1;
    _free_memory(*handlep);
    *handlep = NULL;
    return 0;
}

// A NULL lang goes on to i18nOpen, which then determines the language itself. Asking for the
// current language returns 0 and leaves the handle and its texts alone. If the copies cannot be
// made, the old handle is still open and I18N_ENOMEM is returned.
int i18nChangeLang(i18n_t** handlep, const char* lang)
{
    if (handlep == NULL || *handlep == NULL)
        return I18N_EREAD;
    i18n_t* h = *handlep;
    if (lang != NULL && strcmp(lang, h->_langp) == 0)
        return 0;
    // Whole copies: a shortened root would lose the handle when the old language is reopened.
    char* root = strdup(h->_bmc_root_pathp);
    char* module = strdup(h->_modulep);
    char* old_lang = strdup(h->_langp);
    int rc = I18N_ENOMEM;
    if (root != NULL && module != NULL && old_lang != NULL) {
        // Frees the handle's own root, module and language, so the copies above have to exist
        // before this call.
        i18nClose(handlep);
        rc = 0;
        if (i18nOpen(handlep, root, module, lang) != I18N_OK) {
            // If this fails too, *handlep remains NULL as i18nClose left it.
            i18nOpen(handlep, root, module, old_lang);
            rc = -1;
        }
    }
    free(root);
    free(module);
    free(old_lang);
    return rc;
}

// Returns the open file of catalogue k, which must be a valid table index. The file stays owned by
// its slot, so callers must not close it. A catalogue's _mru_ndx and its slot's _bmc_ndx refer to
// each other and have to change together.
int _get_bmc_filehandle(i18n_t* h, int k, FILE** fpp)
{
    bmc_t* bmc = &h->_bmc_tablep[k];
    if (bmc->_mru_ndx >= 0) {
        i18n_mru_t* slot = &h->_mru_list[bmc->_mru_ndx];
        slot->_hits++;
        *fpp = slot->_fp;
        return I18N_OK;
    }
    FILE* fp = NULL;
    // The header and range table are read once and stay in the table entry after the file is
    // closed. A catalogue that lost its slot therefore needs only a new open and a new size.
    if (!bmc->_is_initialized) {
        if (bmc_initialize(bmc, &fp) != I18N_OK)
            return I18N_EBADFILE;
    } else {
        fp = fopen(bmc->_pathp, "rb");
        if (fp == NULL)
            return I18N_EBADFILE;
        bmc->_file_size = bmc_file_size(fp);
    }
    h->_open_handles++;
    int s = choose_slot(h);
    i18n_mru_t* slot = &h->_mru_list[s];
    // The displaced catalogue must forget its slot; otherwise its next lookup would take the early
    // return above and read from another catalogue's file. The count was raised before this, so a
    // replacement leaves it unchanged.
    if (slot->_bmc_ndx >= 0) {
        h->_bmc_tablep[slot->_bmc_ndx]._mru_ndx = -1;
        fclose(slot->_fp);
        h->_open_handles--;
    }
    slot->_bmc_ndx = k;
    // Starting at 1 keeps a filled slot apart from an empty one in choose_slot.
    slot->_hits = 1;
    slot->_fp = fp;
    bmc->_mru_ndx = s;
    *fpp = fp;
    return I18N_OK;
}

namespace {

// Reads the stored text of (category, msgno) into the handle's text buffer,
// growing it when the text is longer.
int read_stored_text(i18n_t* h, int category, int msgno, uint32_t* lenp)
{
    int k = -1;
    if (bmc_find_ndx(h->_bmc_tablep, h->_bmc_count, (uint32_t)category, &k) != 0)
        return I18N_ENOTFOUND;
    FILE* fp = NULL;
    if (_get_bmc_filehandle(h, k, &fp) != I18N_OK)
        return I18N_EBADFILE;
    const bmc_t* bmc = &h->_bmc_tablep[k];
    int rc = _get_bmc_msg(bmc, fp, (uint32_t)msgno, h->_bmc_bufferp, (uint32_t)h->_bmc_buffsize, lenp);
    if (rc != I18N_ETOOSMALL)
        return rc;
    // Added in 64 bits because a length near the 32-bit maximum would wrap to a small size. The
    // limit below keeps the sum within the int32_t _bmc_buffsize: a length of 3000000000 ends in
    // I18N_EREAD.
    uint64_t size = (uint64_t)*lenp + I18N_BMC_BUFFER_SLACK;
    if (size > INT32_MAX)
        return I18N_EREAD;
    // Allocated before the old buffer is freed, so that running out of memory leaves the handle
    // with a usable buffer. Nothing is copied across, as the message is read again below.
    char* bigger = (char*)malloc((size_t)size);
    if (bigger == NULL)
        return I18N_ENOMEM;
    free(h->_bmc_bufferp);
    h->_bmc_bufferp = bigger;
    h->_bmc_buffsize = (int32_t)size;
    return _get_bmc_msg(bmc, fp, (uint32_t)msgno, h->_bmc_bufferp, (uint32_t)h->_bmc_buffsize, lenp);
}

// Converts len bytes of UTF-8 text into the output buffer.
int convert_to_output(i18n_t* h, const char* text, size_t len, const char** textp, int* sizep)
{
    // Goes in as the room in the output buffer and comes back as the size of the converted text.
    size_t size = (size_t)h->_conv_buffsize;
    if (i18n_conv_UTF8_to_system(h->_cd, text, len, h->_conv_bufferp, &size) != 0)
        return I18N_ECONVERT;
    *textp = h->_conv_bufferp;
    *sizep = (int)size;
    return I18N_OK;
}

// Without conversion the text is formatted straight into the output buffer. With conversion it is
// formatted into work first, so that the converter reads from one buffer and writes to another.
int format_text(i18n_t* h, int flags, const char* stored, const char* const* args, int nargs, va_list* ap,
                const char** textp, int* sizep)
{
    bool convert = h->_need_conversion && !(flags & I18N_KEEP_UTF8);
    char work[I18N_CONV_BUFFER_SIZE];
    char* dest = convert ? work : h->_conv_bufferp;
    size_t destsize = convert ? sizeof work : (size_t)h->_conv_buffsize;
    int n;
    if (flags & I18N_SAFE) {
        n = i18n_format_strings(dest, destsize, stored, args, nargs);
        if (n == 0)
            return I18N_EARGS;
    } else {
        // The text comes from a file: it may not write through the caller's arguments.
        if (ap == NULL || i18n_has_write_spec(stored))
            return I18N_ENOTFOUND;
        // Formatting uses up the copy, so the caller's list is still at its first argument
        // afterwards.
        va_list copy;
        va_copy(copy, *ap);
        n = i18n_format_msgv(dest, destsize, stored, copy);
        va_end(copy);
    }
    if (convert)
        return convert_to_output(h, work, (size_t)n, textp, sizep);
    *textp = h->_conv_bufferp;
    *sizep = n;
    return I18N_OK;
}

}  // namespace

// The common path of the retrieval functions; flags decide which steps run. The results are
// cleared first, so each error return leaves NULL and 0. *spec_countp is written only when the
// argument check refuses the call.
int _get_msgv(i18n_t* h, int flags, int category, int msgno, const char** textp, int* sizep,
              const char* const* args, int nargs, int* spec_countp, va_list* ap)
{
    *textp = NULL;
    *sizep = 0;
    if (h == NULL || h->_bmc_count <= 0 || h->_bmc_tablep == NULL)
        return I18N_EREAD;
    uint32_t len = 0;
    int rc = read_stored_text(h, category, msgno, &len);
    if (rc != I18N_OK)
        return rc;
    const char* stored = h->_bmc_bufferp;

    if (flags & I18N_SAFE) {
        int count = i18n_count_string_specifiers(stored);
        // Checked before formatting: the number of arguments must match, and their length plus the
        // text's must stay below the output buffer size. With a size of 100, arguments of 60 and a
        // text of 40 are refused. The count handed back lets get_safe retry with placeholders.
        if (count != nargs || (uint64_t)i18n_get_args_len(args, nargs) + len >= (uint64_t)h->_conv_buffsize) {
            if (spec_countp != NULL)
                *spec_countp = count;
            return I18N_EARGS;
        }
        if (!i18n_check_string_format(stored, nargs))
            return I18N_ENOTFOUND;
    }

    // Raw texts skip formatting, so percent signs come back as stored. Without conversion the
    // caller gets a pointer into the read buffer itself, not the output buffer.
    if (flags & I18N_RAW) {
        if (h->_need_conversion && !(flags & I18N_KEEP_UTF8))
            return convert_to_output(h, stored, len, textp, sizep);
        *textp = stored;
        *sizep = (int)len;
        return I18N_OK;
    }
    return format_text(h, flags, stored, args, nargs, ap, textp, sizep);
}

int i18nGetSimpleMsg(i18n_t* h, int category, int msgno, const char** textp, int* sizep)
{
    return _get_msgv(h, I18N_RAW, category, msgno, textp, sizep, NULL, 0, NULL, NULL);
}

int i18nGetMsgV(i18n_t* h, int category, int msgno, const char** textp, int* sizep, va_list ap)
{
    // On some platforms va_list is an array type, and a parameter of it is really a pointer, so
    // &ap would not be a va_list*. A local copy has the right type.
    va_list copy;
    va_copy(copy, ap);
    int rc = _get_msgv(h, 0, category, msgno, textp, sizep, NULL, 0, NULL, &copy);
    va_end(copy);
    return rc;
}

int i18nGetMsg(i18n_t* h, int category, int msgno, const char** textp, int* sizep, ...)
{
    va_list ap;
    va_start(ap, sizep);
    int rc = _get_msgv(h, 0, category, msgno, textp, sizep, NULL, 0, NULL, &ap);
    va_end(ap);
    return rc;
}

int i18nGetUTF8Msg(i18n_t* h, int category, int msgno, const char** textp, int* sizep, ...)
{
    va_list ap;
    va_start(ap, sizep);
    int rc = _get_msgv(h, I18N_KEEP_UTF8, category, msgno, textp, sizep, NULL, 0, NULL, &ap);
    va_end(ap);
    return rc;
}

static int get_safe(i18n_t* h, int flags, int category, int msgno, const char** textp, int* sizep,
                    const char* const* args)
{
    int nargs = i18n_count_args(args[0], args[1], args[2], args[3], args[4], args[5]);
    int count = 0;
    int rc = _get_msgv(h, flags, category, msgno, textp, sizep, args, nargs, &count, NULL);
    // A text with more than six specifiers cannot be filled from kUnknown, so its error is
    // returned as it is.
    if (rc != I18N_EARGS || count > I18N_MAX_SAFE_ARGS)
        return rc;
    static const char* const kUnknown[I18N_MAX_SAFE_ARGS] = {"???", "???", "???", "???", "???", "???"};
    return _get_msgv(h, flags, category, msgno, textp, sizep, kUnknown, count, NULL, NULL);
}

int i18nGetSafeMsg(i18n_t* h, int category, int msgno, const char** textp, int* sizep, const char* a1,
                   const char* a2, const char* a3, const char* a4, const char* a5, const char* a6)
{
    const char* args[I18N_MAX_SAFE_ARGS] = {a1, a2, a3, a4, a5, a6};
    return get_safe(h, I18N_SAFE, category, msgno, textp, sizep, args);
}

int i18nGetSafeUTF8Msg(i18n_t* h, int category, int msgno, const char** textp, int* sizep, const char* a1,
                       const char* a2, const char* a3, const char* a4, const char* a5, const char* a6)
{
    const char* args[I18N_MAX_SAFE_ARGS] = {a1, a2, a3, a4, a5, a6};
    return get_safe(h, I18N_SAFE | I18N_KEEP_UTF8, category, msgno, textp, sizep, args);
}

// The fallback is returned as passed, neither formatted nor converted. A catalogue text lives in
// the handle's buffer, so the two results differ in how long they remain valid.
const char* i18nGetSafeMsgOr(i18n_t* h, int category, int msgno, const char* fallback,
                             const char* const* args, int nargs)
{
    if (h == NULL || nargs < 0 || nargs > I18N_MAX_SAFE_ARGS || (nargs > 0 && args == NULL))
        return fallback;
    // Entries past nargs stay NULL and end the list. With nargs 2 and a NULL second argument, the
    // list is the first text, an empty text, then NULL, and still counts as two.
    const char* a[I18N_MAX_SAFE_ARGS] = {NULL, NULL, NULL, NULL, NULL, NULL};
    for (int i = 0; i < nargs; ++i)
        a[i] = args[i] != NULL ? args[i] : "";  // a missing argument must not end the list early
    const char* text = NULL;
    int size = 0;
    int rc = get_safe(h, I18N_SAFE, category, msgno, &text, &size, a);
    return rc == I18N_OK ? text : fallback;
}

// Answers from the limits given in the map, so no catalogue file is opened.
int i18nGetIDRange(i18n_t* h, int category, int* minp, int* maxp)
{
    if (h == NULL || h->_bmc_count <= 0)
        return -1;
    int k = -1;
    if (bmc_find_ndx(h->_bmc_tablep, h->_bmc_count, (uint32_t)category, &k) != 0)
        return -1;
    // Goes back to the first of neighbouring entries with this category, so the answer does not
    // depend on which of them the lookup returned. Categories 4, 7, 7 with k at 2 end at k = 1.
    while (k > 0 && h->_bmc_tablep[k - 1]._category == (uint32_t)category)
        --k;
    *minp = (int)h->_bmc_tablep[k]._msg_id_min;
    *maxp = (int)h->_bmc_tablep[k]._msg_id_max;
    return 0;
}

// Counts catalogue files held open in slots, not i18n_t handles; it never exceeds I18N_MRU_SLOTS.
int i18nGetOpenHandleCount(i18n_t* h)
{
    return h != NULL ? h->_open_handles : -1;
}

int i18nPrintStats(i18n_t* h)
{
    if (h == NULL)
        return I18N_EREAD;
    printf("\n");
    printf("i18n Handle Statistics:\n");
    printf("----------------------\n");
    printf("   need conversion = %s\n", h->_need_conversion ? "true" : "false");
    printf("   open handles    = %d\n", h->_open_handles);
    printf("   bmc count       = %d\n", h->_bmc_count);
    // Narrowed to unsigned to suit %x, so where pointers have 64 bits only the low 32 are shown.
    printf("   iconv cd        = 0x%x\n", (unsigned)(uintptr_t)h->_cd);
    printf("   language        = %s\n", h->_langp);
    printf("   module          = %s\n", h->_modulep);
    printf("   BMC path        = %s\n", h->_bmc_root_pathp);
    printf("   conv buff size  = %d\n", h->_conv_buffsize);
    printf("   conv buff data  = %s%c\n", h->_conv_bufferp, '\0');
    printf("   bmc buff size   = %d\n", h->_bmc_buffsize);
    printf("   bmc buff data   = %s%c\n", h->_bmc_bufferp, '\0');
    printf("\n");
    printf("MRU List Statistics:\n");
    printf("-------------------\n");
    for (int i = 0; i < I18N_MRU_SLOTS; ++i) {
        const i18n_mru_t* slot = &h->_mru_list[i];
        printf("    MRU Entry #%d\n", i);
        printf("    -------------\n");
        printf("    bmc ndx  = %d\n", slot->_bmc_ndx);
        printf("    hits     = %d\n", (int)slot->_hits);
        printf("    fp       = %p\n", (void*)slot->_fp);
        // An empty slot holds -1, which must not be used to index the table.
        if (slot->_bmc_ndx >= 0) {
            const bmc_t* bmc = &h->_bmc_tablep[slot->_bmc_ndx];
            printf("    bmc path        = %s\n", bmc->_pathp);
            printf("    bmc min ID      = %d\n", (int)bmc->_msg_id_min);
            printf("    bmc max ID      = %d\n", (int)bmc->_msg_id_max);
            printf("    bmc msg count   = %d\n", (int)bmc->_msg_count);
            printf("    bmc range count = %d\n", (int)bmc->_range_count);
            printf("    bmc initialized = %d\n", (int)bmc->_is_initialized);
            printf("    bmc mru ndx     = %d\n", (int)bmc->_mru_ndx);
        }
        printf("\n");
    }
    printf("\n");
    return 0;
}

// Needs no handle. Names that differ only in case count as the same code set: "utf-8" to "UTF-8"
// returns I18N_ESAMECODESET with out untouched, while "UTF8" to "UTF-8" goes to the converter.
int i18nConvertMsg(const char* from, const char* to, const char* text, char* out, size_t* sizep)
{
    if (from == NULL || *from == '\0' || to == NULL || *to == '\0')
        return I18N_ENOCODESET;
    if (strcasecmp(from, to) == 0)
        return I18N_ESAMECODESET;
    return i18n_conv_convert(from, to, text, out, sizep);
}

const char* i18nGetSystemCodeset(void)
{
    return i18n_lang_get_system_codeset();
}

int i18nIsValidUTFString(const char* text)
{
    return isValidUTFString(text);
}
