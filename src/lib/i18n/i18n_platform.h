// File and clock helpers of the catalogue library.
#pragma once

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

// 0 when name is NULL or the file was removed; -1 with errno in *errp.
int i18n_delete_file(const char* name, int* errp);
// The local time as "%Y/%m/%d %T " into buf; 0, or -1 when the clock cannot be read.
int i18n_gettime(char* buf, size_t size);

#ifdef __cplusplus
}
#endif
