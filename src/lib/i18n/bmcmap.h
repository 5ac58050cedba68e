// Reader of the catalogue map: the text file root/messages/lang/module.bmcmap
// that names a module's catalogue files with their categories and ranges.
#pragma once

#include <stdio.h>

#ifdef __cplusplus
extern "C" {
#endif

enum { BMCMAP_NAME_SIZE = 512, BMCMAP_VALUE_SIZE = 4096 };

// Reads the next entry of an open map into name (BMCMAP_NAME_SIZE bytes) and
// value (BMCMAP_VALUE_SIZE bytes). 0 one entry read; 12 end of file first.
int get_next_entry(FILE* fp, char* name, char* value);

struct bmc;
// Builds the catalogue table from an open map of lang; catalogue paths are
// langdir followed by the base names. 0; 6 malformed; 11 other language; 8.
int bmcmap_read(FILE* fp, const char* langdir, const char* lang, const char* module, struct bmc** tablep,
                int* countp);

#ifdef __cplusplus
}
#endif
