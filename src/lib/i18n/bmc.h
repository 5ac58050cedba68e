// Catalogue table of one module in one language, and the lookup of a text by
// category and number in the binary catalogue files (layout in bmc_format.h).
#pragma once

#include <stdint.h>
#include <stdio.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct bmc_range {
    uint32_t _offset;
    uint32_t _id_start;
    uint32_t _id_end;
} bmc_range_t;

// One catalogue file as the map names it; header and ranges are filled on first use.
typedef struct bmc {
    uint32_t _msg_count;
    uint32_t _range_count;
    int8_t _is_initialized;
    int32_t _mru_ndx;
    uint32_t _tab_range_address;
    uint32_t _tab_ndx_address;
    uint32_t _tab_msg_address;
    uint32_t _category;
    uint32_t _msg_id_min;
    uint32_t _msg_id_max;
    char* _versionp;
    char* _pathp;
    bmc_range_t* _range_table;
    uint64_t _file_size;  // of the file as last opened; bounds every record read
} bmc_t;

int bmc_create_table(const char* root, const char* lang, const char* module, bmc_t** tablep, int* countp);
int bmcmap_process_map(const char* messages_dir, const char* lang, const char* module, bmc_t** tablep,
                       int* countp);
int bmc_destroy_table(bmc_t** tablep, int* countp);

int bmc_initialize(bmc_t* bmc, FILE** fpp);
// The header and range table of an already open file (bmc_initialize after its open).
int bmc_read_header(bmc_t* bmc, FILE* fp);
int range_create_table(FILE* fp, uint32_t tab_range_address, uint32_t range_count, uint64_t file_size,
                       bmc_range_t** rangesp);
int range_destroy_table(bmc_range_t** rangesp, uint32_t* countp);

int bmc_find_ndx(const bmc_t* table, int count, uint32_t category, int* ndxp);
int bmc_find_ndx_preUL(const bmc_t* table, int count, uint32_t msgno, int* ndxp);

// Reads message msgno of an initialized catalogue into buf. 0 with *lenp the
// stored length (NUL included); 10 with *lenp the needed size when bufsize is
// smaller; 3 no such message; 4 short read or malformed record.
int _get_bmc_msg(const bmc_t* bmc, FILE* fp, uint32_t msgno, char* buf, uint32_t bufsize, uint32_t* lenp);

// Size of an open file, for bounding reads; 0 when it cannot be told.
uint64_t bmc_file_size(FILE* fp);

int i18n_checkdir(const char* path);

#ifdef __cplusplus
}
#endif
