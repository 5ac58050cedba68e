// Names of the system, the process and the user. Texts returned as char* are
// new[] texts owned by the caller.
#pragma once

#include <cstddef>

#include "TAQPlatformTypes.h"

// Node name (or "localhost"); a null buf gets a new 4096-byte buffer.
char* TAQGetSystemName(char* buf, u32 size);
void TAQGetSysInfo(char* out, u32 size);
void TAQGetSystemInfo(char* out, u32 size);
char* TAQGetDomainName();
char* TAQGetProcName();
// The real user id: 0 means root.
s32 TAQIsUserRoot();
char* TAQGetUserLoginName();
char* TAQGetPlatformUser();
s32 get_user_homedir(char** dir);
s32 get_passfile(char** path);
s32 TAQTtyName(s32 fd, char* buf, size_t len);
