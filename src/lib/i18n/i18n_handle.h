// Layout of the catalogue handle, for the library and its tests.
#pragma once

#include "bmc.h"
#include "i18n.h"

#include <iconv.h>
#include <stdint.h>
#include <stdio.h>

enum {
    I18N_MRU_SLOTS = 5,
    I18N_CONV_BUFFER_SIZE = 4096,
    I18N_BMC_BUFFER_SIZE = 1024,
    I18N_BMC_BUFFER_SLACK = 255
};

// Retrieval flags.
enum { I18N_RAW = 1, I18N_KEEP_UTF8 = 2, I18N_SAFE = 4 };

typedef struct i18n_mru {
    int32_t _bmc_ndx;  // -1 for an empty slot
    uint32_t _hits;
    FILE* _fp;
} i18n_mru_t;

struct i18n {
    bool _need_conversion;
    int32_t _bmc_count;
    iconv_t _cd;
    i18n_mru_t _mru_list[I18N_MRU_SLOTS];
    char* _bmc_root_pathp;
    char* _langp;
    char* _modulep;
    char* _conv_bufferp;
    int32_t _conv_buffsize;
    char* _bmc_bufferp;
    int32_t _bmc_buffsize;
    int32_t _open_handles;
    bmc_t* _bmc_tablep;
};

// The open file of catalogue k from the cache of open files; 0, or 6.
int _get_bmc_filehandle(i18n_t* h, int k, FILE** fpp);
// Common retrieval. Safe retrieval takes its arguments from args, the others
// from ap. On result 1 *spec_countp (when given) is the text's string count.
int _get_msgv(i18n_t* h, int flags, int category, int msgno, const char** textp, int* sizep,
              const char* const* args, int nargs, int* spec_countp, va_list* ap);
