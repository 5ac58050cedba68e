/*
 * Finds message texts in binary message files. bmc_create_table has the table of files built from
 * the map under the root, and the two bmc_find_ndx functions pick the entry for a category or a
 * message number. bmc_initialize then opens that file and loads its header and range table, which
 * _get_bmc_msg needs to go from message number to range, index entry and text record. Positions
 * and lengths read from a file are checked against its size before use, and bmc_destroy_table
 * releases what the table entries hold.
 */
#include "bmc.h"

#include "bmc_format.h"
#include "i18n_status.h"

#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

// stat follows symbolic links, so a link to a directory passes as well.
int i18n_checkdir(const char* path)
{
    struct stat st;
    if (path == NULL || stat(path, &st) != 0 || !S_ISDIR(st.st_mode))
        return -1;
    return 0;
}

int bmc_create_table(const char* root, const char* lang, const char* module, bmc_t** tablep, int* countp)
{
    if (root == NULL)
        return I18N_ENOROOT;
    if (i18n_checkdir(root) != 0)
        return I18N_ENOROOTDIR;
    static const char kMessages[] = "/messages/";
    size_t rootlen = strlen(root);
    // The size of kMessages includes its NUL, so root "/usr/x" needs 6 + 11 = 17 bytes and the
    // second copy also ends the string.
    char* messages_dir = (char*)malloc(rootlen + sizeof kMessages);
    if (messages_dir == NULL)
        return I18N_ENOMEM;
    memcpy(messages_dir, root, rootlen);
    memcpy(messages_dir + rootlen, kMessages, sizeof kMessages);
    int rc = i18n_checkdir(messages_dir) == 0
                 ? bmcmap_process_map(messages_dir, lang, module, tablep, countp)
                 : I18N_ENOROOTDIR;
    free(messages_dir);
    return rc;
}

// Leaves a null pointer and a zero count, so calling it again on the same table does nothing.
int range_destroy_table(bmc_range_t** rangesp, uint32_t* countp)
{
    if (rangesp != NULL) {
        free(*rangesp);
        *rangesp = NULL;
    }
    if (countp != NULL)
        *countp = 0;
    return 0;
}

int bmc_destroy_table(bmc_t** tablep, int* countp)
{
    if (tablep != NULL && *tablep != NULL) {
        bmc_t* table = *tablep;
        // The count tells how many entries own strings and range tables, so callers pass the one
        // that belongs to the table; without it only the array itself is freed.
        int count = countp != NULL ? *countp : 0;
        for (int i = 0; i < count; ++i) {
            free(table[i]._versionp);
            free(table[i]._pathp);
            range_destroy_table(&table[i]._range_table, &table[i]._range_count);
        }
        free(table);
        *tablep = NULL;
    }
    if (countp != NULL)
        *countp = 0;
    return 0;
}

// A failure gives 0, which bmc_read_header then refuses as too short for a header. The file is
// left positioned at its end, so a reader must seek first.
uint64_t bmc_file_size(FILE* fp)
{
    if (fseeko(fp, 0, SEEK_END) != 0)
        return 0;
    off_t end = ftello(fp);
    return end < 0 ? 0 : (uint64_t)end;
}

// Reads len bytes at offset; false on a seek failure or a short read.
static bool read_at(FILE* fp, uint64_t offset, void* buf, size_t len)
{
    if (fseeko(fp, (off_t)offset, SEEK_SET) != 0)
        return false;
    return fread(buf, 1, len, fp) == len;
}

// Loads the range table into a new array, which the caller owns on success; on failure *rangesp
// stays NULL. A count of 0 is valid and gives no array. The end of the table is computed in 64
// bits, since address and size would wrap in 32 bits for a large count.
int range_create_table(FILE* fp, uint32_t tab_range_address, uint32_t range_count, uint64_t file_size,
                       bmc_range_t** rangesp)
{
    *rangesp = NULL;
    if (range_count == 0)
        return I18N_OK;
    // Checked before allocating so that a damaged count cannot ask for gigabytes.
    if ((uint64_t)tab_range_address + (uint64_t)range_count * BMC_RANGE_RECORD_SIZE > file_size)
        return I18N_EBADFILE;
    bmc_range_t* ranges = (bmc_range_t*)malloc((size_t)range_count * sizeof(bmc_range_t));
    if (ranges == NULL)
        return I18N_ENOMEM;
    if (fseeko(fp, (off_t)tab_range_address, SEEK_SET) != 0) {
        free(ranges);
        return I18N_EBADFILE;
    }
    for (uint32_t i = 0; i < range_count; ++i) {
        unsigned char rec[BMC_RANGE_RECORD_SIZE];
        if (fread(rec, 1, sizeof rec, fp) != sizeof rec) {
            free(ranges);
            return I18N_EBADFILE;
        }
        // Records are taken apart field by field at their file offsets, so the padding and member
        // order of bmc_range_t need not match the file.
        ranges[i]._id_start = bmc_get_u32(rec + BMC_RANGE_OFF_START);
        ranges[i]._id_end = bmc_get_u32(rec + BMC_RANGE_OFF_END);
        ranges[i]._offset = bmc_get_u32(rec + BMC_RANGE_OFF_OFFSET);
    }
    *rangesp = ranges;
    return I18N_OK;
}

// Fills bmc from the header of an open file. Its _range_table must be NULL or an allocated table
// on entry, because a successful read frees the old one.
int bmc_read_header(bmc_t* bmc, FILE* fp)
{
    uint64_t file_size = bmc_file_size(fp);
    unsigned char hdr[BMC_HEADER_SIZE];
    if (file_size < BMC_HEADER_SIZE || !read_at(fp, 0, hdr, sizeof hdr))
        return I18N_EBADFILE;
    if ((int32_t)bmc_get_u32(hdr + BMC_OFF_MAGIC) != BMC_MAGIC)
        return I18N_EBADFILE;
    uint32_t range_count = bmc_get_u32(hdr + BMC_OFF_RANGE_COUNT);
    uint32_t tab_range = bmc_get_u32(hdr + BMC_OFF_TAB_RANGE);
    // The new ranges are read into a local first, so a damaged file leaves the earlier contents of
    // bmc untouched.
    bmc_range_t* ranges = NULL;
    int rc = range_create_table(fp, tab_range, range_count, file_size, &ranges);
    if (rc != I18N_OK)
        return rc;
    range_destroy_table(&bmc->_range_table, &bmc->_range_count);
    bmc->_range_table = ranges;
    bmc->_range_count = range_count;
    bmc->_msg_count = bmc_get_u32(hdr + BMC_OFF_MSG_COUNT);
    bmc->_tab_range_address = tab_range;
    bmc->_tab_ndx_address = bmc_get_u32(hdr + BMC_OFF_TAB_NDX);
    bmc->_tab_msg_address = bmc_get_u32(hdr + BMC_OFF_TAB_MSG);
    bmc->_file_size = file_size;
    bmc->_is_initialized = 1;
    return I18N_OK;
}

// On success the caller gets the open file and has to close it; on failure *fpp is NULL and the
// file is already closed.
int bmc_initialize(bmc_t* bmc, FILE** fpp)
{
    *fpp = NULL;
    FILE* fp = bmc->_pathp != NULL ? fopen(bmc->_pathp, "rb") : NULL;
    if (fp == NULL)
        return I18N_EBADFILE;
    int rc = bmc_read_header(bmc, fp);
    if (rc != I18N_OK) {
        fclose(fp);
        return rc;
    }
    *fpp = fp;
    return I18N_OK;
}

// Index of the entry (of count > 0) that matches: the first and the last are
// tested directly, the others by binary search, stepping down where below(mid)
// holds; -1 when none matches.
template <typename Match, typename Below>
static int search_sorted(int count, Match match, Below below)
{
    // Reads entry 0 without a test, hence the need for count > 0. The entries must be in ascending
    // order: with 4 entries and a match at 2, both ends fail, mid 1 sends lo to 2, and mid 2
    // matches.
    if (match(0))
        return 0;
    if (match(count - 1))
        return count - 1;
    int lo = 0, hi = count - 1;
    while (lo <= hi) {
        int mid = lo + (hi - lo) / 2;
        if (match(mid))
            return mid;
        if (below(mid))
            hi = mid - 1;
        else
            lo = mid + 1;
    }
    return -1;
}

// The table must be sorted by _category. A missing or empty table gives I18N_EBADFILE, a category
// that is not in it -1; *ndxp is -1 in both cases.
int bmc_find_ndx(const bmc_t* table, int count, uint32_t category, int* ndxp)
{
    *ndxp = -1;
    if (table == NULL || count <= 0)
        return I18N_EBADFILE;
    *ndxp = search_sorted(
        count, [&](int i) { return table[i]._category == category; },
        [&](int i) { return category < table[i]._category; });
    return *ndxp < 0 ? -1 : 0;
}

static bool holds(const bmc_t* bmc, uint32_t msgno)
{
    return bmc->_msg_id_min <= msgno && msgno <= bmc->_msg_id_max;
}

// Looks up by message number instead of category, so the entries must be in ascending order of
// their number intervals, and these must not overlap. Both limits of an interval belong to it.
int bmc_find_ndx_preUL(const bmc_t* table, int count, uint32_t msgno, int* ndxp)
{
    *ndxp = -1;
    if (table == NULL || count <= 0)
        return I18N_EBADFILE;
    *ndxp = search_sorted(
        count, [&](int i) { return holds(&table[i], msgno); },
        [&](int i) { return msgno < table[i]._msg_id_min; });
    return *ndxp < 0 ? -1 : 0;
}

static bool in_range(const bmc_range_t* r, uint32_t m)
{
    return r->_id_start <= m && m <= r->_id_end;
}

static const bmc_range_t* find_range(const bmc_t* bmc, uint32_t m)
{
    const bmc_range_t* ranges = bmc->_range_table;
    int count = (int)bmc->_range_count;
    // A file without messages has no range table, and search_sorted must not be called with a
    // count of 0.
    if (ranges == NULL || count <= 0)
        return NULL;
    int k = search_sorted(
        count, [&](int i) { return in_range(&ranges[i], m); }, [&](int i) { return m < ranges[i]._id_start; });
    return k < 0 ? NULL : &ranges[k];
}

// Reads one text into buf; its length in *lenp includes the NUL. The header of bmc must have been
// read from this same fp. Each call moves the file position, so calls that share fp must not
// overlap.
int _get_bmc_msg(const bmc_t* bmc, FILE* fp, uint32_t msgno, char* buf, uint32_t bufsize, uint32_t* lenp)
{
    *lenp = 0;
    const bmc_range_t* range = find_range(bmc, msgno);
    if (range == NULL)
        return I18N_ENOTFOUND;

    unsigned char word[4];
    // The index has one entry for each number of a range: with _id_start 100 and _offset 4096,
    // message 105 is found 5 entries after position 4096.
    uint64_t entry = (uint64_t)range->_offset + (uint64_t)(msgno - range->_id_start) * BMC_INDEX_ENTRY_SIZE;
    if (entry + sizeof word > bmc->_file_size || !read_at(fp, entry, word, sizeof word))
        return I18N_EREAD;
    uint32_t record = bmc_get_u32(word);
    // A range may contain numbers without a text; they are reported as not found and not as a read
    // error.
    if (record == BMC_NO_MESSAGE)
        return I18N_ENOTFOUND;

    if ((uint64_t)record + sizeof word > bmc->_file_size || !read_at(fp, record, word, sizeof word))
        return I18N_EREAD;
    uint32_t length = bmc_get_u32(word);
    // A record must at least hold its NUL and must lie inside the file; checked
    // before the caller grows a buffer to the stored length.
    if (length == 0 || (uint64_t)record + sizeof word + length > bmc->_file_size)
        return I18N_EREAD;
    // The needed size goes back in *lenp, so the caller can enlarge its buffer and call again.
    // Nothing has been written to buf yet.
    if (length > bufsize) {
        *lenp = length;
        return I18N_ETOOSMALL;
    }
    // No seek is needed, as reading the length word left the file at the first byte of the text.
    // The last byte must be NUL, so that callers can use buf as a C string.
    if (fread(buf, 1, length, fp) != length || buf[length - 1] != '\0')
        return I18N_EREAD;
    *lenp = length;
    return I18N_OK;
}
