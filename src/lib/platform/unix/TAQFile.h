// File descriptors, file and directory tests, whole-file record locks and
// path helpers. Texts returned as char* are new[] texts owned by the caller.
#pragma once

#include "TAQPlatformTypes.h"

// Operations of TAQLockFile.
enum {
    TAQ_LOCK_SHARED_WAIT = 1,
    TAQ_LOCK_SHARED_NOWAIT = 2,
    TAQ_LOCK_EXCL_WAIT = 4,
    TAQ_LOCK_EXCL_NOWAIT = 8
};

void TAQOpenFile(const char* name, s32 creat, s32 rdonly, s32 wronly, s32 rdwr, s32 trunc, s32 excl,
                 s32 mode, s32* fd, s32* err);
s32 TAQReadFile(s32 fd, void* buf, s32 n, s32* lpbytesread, void* overlapped, s32* err);
s32 TAQWriteFile(s32 fd, void* buf, s32 n, s32* lpbyteswritten, void* overlapped, s32* err);
s32 TAQSetFilePosition(s32 fd, s64 offset, s32 whence, s64* newoff, s32* err);
s32 TAQTruncateFile(s32 fd, s64 length, s32* err);
void TAQCloseFile(s32 fd);
s32 TAQDeleteFile(const char* name, s32* err);
s32 TAQRemoveDir(const char* name, s32* err);
s32 TAQMoveFile(const char* from, const char* to, s32* err);
s32 TAQCopyFile(char* from, char* to, s32 dwfail_ifexists, s32* err);
s32 TAQLockFile(s32 fd, s32 lop, s32* err);
s32 TAQUnlockFile(s32 fd, s32* err);
s32 TAQGetLastError();

s32 TAQCheckFile(char* name);
s32 TAQCheckDir(const char* name);
s32 TAQCheckDirWrite(char* name);
s32 TAQCheckFileExecute(char* name);
s32 TAQGetFileSize(char* name);
s32 TAQRealPath(const char* path, char* out, u32 size);

// "mkdir -p" of the path: 0 when the directory exists afterwards, -1 when
// the command could not run or could not make it.
s32 TAQMakeDir(const char* path);
s32 TAQMoveDirTs(char* dir);
void TAQGetCurDir(char* buf, u32 len);
char* TAQBasename(char* path);
char* TAQCLIBasename(char* path);

void TAQMakeAgentName(const char* path, const char* name, char* out, u32 size);
void TAQMakeHBAgentName(const char* path, const char* name, char* out, u32 size);
void TAQMakeAgentXML(const char* path, const char* name, char* out, u32 size, s32 common_dir);
void TAQMakeAgentNameFromDir(const char* path, const char* name, char* out, u32 size, s32 common_dir);
