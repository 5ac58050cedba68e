// Catalogue readers on arbitrary bytes. As a binary catalogue: the header,
// the range table and the messages at the ends and middle of every range are
// read, and whatever text comes back is checked and formatted as a log message
// would be. As a catalogue map: the entries and the table built from them.
// Nothing may read outside the bytes given or allocate more than they can hold.
#include "bmc.h"
#include "bmcmap.h"
#include "i18n_format.h"
#include "i18n_status.h"

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

namespace {

const uint32_t kBufferStart = 64;  // small, so that the grow path runs
const uint32_t kBufferSlack = 255;
const uint32_t kMaxRangesVisited = 64;

void format_like_a_log(const char* text)
{
    static const char* const args[6] = {"a", "bb", "???", "", "%s", "%n"};
    int count = i18n_count_string_specifiers(text);
    if (count > 6)
        return;
    char out[4096];
    if (i18n_check_string_format(text, count))
        i18n_format_strings(out, sizeof out, text, args, count);
    i18n_count_specifiers(text);
    i18n_has_write_spec(text);
}

void lookup(const bmc_t* bmc, FILE* fp, uint32_t msgno, char** bufp, uint32_t* sizep)
{
    uint32_t len = 0;
    int rc = _get_bmc_msg(bmc, fp, msgno, *bufp, *sizep, &len);
    if (rc == I18N_ETOOSMALL) {
        if ((uint64_t)len > bmc->_file_size)
            abort();  // the reader must have refused a length beyond the file
        uint32_t size = len + kBufferSlack;
        char* bigger = (char*)realloc(*bufp, size);
        if (bigger == NULL)
            return;
        *bufp = bigger;
        *sizep = size;
        rc = _get_bmc_msg(bmc, fp, msgno, *bufp, *sizep, &len);
    }
    if (rc == I18N_OK) {
        if (len == 0 || len > *sizep || (*bufp)[len - 1] != '\0')
            abort();
        format_like_a_log(*bufp);
    }
}

void read_as_catalogue(FILE* fp)
{
    bmc_t bmc;
    memset(&bmc, 0, sizeof bmc);
    if (bmc_read_header(&bmc, fp) != I18N_OK)
        return;
    uint32_t bufsize = kBufferStart;
    char* buf = (char*)malloc(bufsize);
    uint32_t visited = bmc._range_count < kMaxRangesVisited ? bmc._range_count : kMaxRangesVisited;
    for (uint32_t r = 0; buf != NULL && r < visited; ++r) {
        const bmc_range_t range = bmc._range_table[r];
        const uint32_t probes[] = {range._id_start, range._id_end,
                                   range._id_start + (range._id_end - range._id_start) / 2, range._id_start - 1,
                                   range._id_end + 1};
        for (uint32_t m : probes)
            lookup(&bmc, fp, m, &buf, &bufsize);
    }
    free(buf);
    range_destroy_table(&bmc._range_table, &bmc._range_count);
}

void read_as_map(FILE* fp)
{
    bmc_t* table = NULL;
    int count = 0;
    if (bmcmap_read(fp, "/nonexistent/", "en", "KOVE", &table, &count) == I18N_OK) {
        int ndx;
        for (int i = 0; i < count; ++i) {
            if (table[i]._pathp == NULL || table[i]._versionp == NULL || table[i]._versionp[0] == '\0')
                abort();
            bmc_find_ndx(table, count, table[i]._category, &ndx);
            bmc_find_ndx_preUL(table, count, table[i]._msg_id_min, &ndx);
        }
    }
    bmc_destroy_table(&table, &count);
    rewind(fp);
    char name[BMCMAP_NAME_SIZE], value[BMCMAP_VALUE_SIZE];
    while (get_next_entry(fp, name, value) == I18N_OK)
        if (strlen(name) >= BMCMAP_NAME_SIZE || strlen(value) >= BMCMAP_VALUE_SIZE)
            abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0)
        return 0;
    FILE* fp = fmemopen(const_cast<uint8_t*>(data), size, "rb");
    if (fp == NULL)
        return 0;
    read_as_catalogue(fp);
    rewind(fp);
    read_as_map(fp);
    fclose(fp);
    return 0;
}
