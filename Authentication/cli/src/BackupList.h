// The broker's backup list and attribute transfer commands share a plain
// message printer; the location printers name the files a backup holds.
#pragma once

#include <stdint.h>
#include <stdio.h>

// The catalogue text of id, or text, and a line end on stream (NULL:
// standard output); no program name, error word or number.
void lclPrintI18NSimpleStringMessage(uint32_t id, const char* text, FILE* stream = nullptr);

// One "B|<path>" line per file or directory; 0, or -1 after the message.
int printPDRLocations(FILE* stream);
int printCredStoreLocation(FILE* stream);
int printLocalConfigLocation(FILE* stream);
// The global configuration file, and "R|<path>" for a registry path given.
int printGlobalConfigLocation(FILE* stream, const char* registryPath = nullptr);
