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

#ifdef __cplusplus
}
#endif
