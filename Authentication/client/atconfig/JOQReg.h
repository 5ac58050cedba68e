// The registry-file functions: the exported, registry-style face of the
// configuration store. Any file in the configuration format can be opened by
// its path; keys are sections addressed by backslash paths.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct atconfig_s* JOQRegHandle;
typedef void* JOQRegKey;

// The key value naming the root section.
#define JOQREG_ROOT_KEY ((JOQRegKey)(~(uintptr_t)0))

#define JOQREG_STRING 0
#define JOQREG_DWORD  1
#define JOQREG_BINARY 2

#define ZELKAT_EXPORT __attribute__((visibility("default")))

ZELKAT_EXPORT int _JOQRegOpen(const char* path, int mode, JOQRegHandle* out);
ZELKAT_EXPORT int _JOQRegClose(JOQRegHandle reg);
ZELKAT_EXPORT int _JOQRegCreateKey(JOQRegHandle reg, JOQRegKey key, const char* path, JOQRegKey* out);
ZELKAT_EXPORT int _JOQRegOpenKey(JOQRegHandle reg, JOQRegKey key, const char* path, int create, JOQRegKey* out);
ZELKAT_EXPORT int _JOQRegCloseKey(JOQRegHandle reg, JOQRegKey key);
ZELKAT_EXPORT int _JOQRegDeleteKey(JOQRegHandle reg, JOQRegKey key, const char* name, int recursive);
ZELKAT_EXPORT int _JOQRegDeleteValue(JOQRegHandle reg, JOQRegKey key, const char* name);
ZELKAT_EXPORT int _JOQRegSetStringValue(JOQRegHandle reg, JOQRegKey key, const char* name, const char* text);
ZELKAT_EXPORT int _JOQRegSetIntegerValue(JOQRegHandle reg, JOQRegKey key, const char* name, int value);
ZELKAT_EXPORT int _JOQRegSetBinaryValue(JOQRegHandle reg, JOQRegKey key, const char* name, const void* data,
                                        int length);
ZELKAT_EXPORT int _JOQRegGetStringValue(JOQRegHandle reg, JOQRegKey key, const char* name, char** out);
ZELKAT_EXPORT int _JOQRegGetIntegerValue(JOQRegHandle reg, JOQRegKey key, const char* name, int* out);
ZELKAT_EXPORT int _JOQRegGetBinaryValue(JOQRegHandle reg, JOQRegKey key, const char* name, void** out,
                                        int* length);
ZELKAT_EXPORT int _JOQRegEnumerateValues(JOQRegHandle reg, JOQRegKey key, int cont, char** name, int* type);
ZELKAT_EXPORT int _JOQRegEnumerateSections(JOQRegHandle reg, JOQRegKey key, int cont, char** name);

// Internal: every change is already in the file.
int _JOQRegSave(JOQRegHandle reg);

#ifdef __cplusplus
}
#endif
