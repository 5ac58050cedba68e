// Reader of log data files: walks the entries of one file front to back,
// filtering them, for the log-data-file command. Never writes the file.
#pragma once

#include <cstdio>

#include "LdfWriter.h"
#include "Memory.h"
#include "zeb_types.h"

class HashTable;
class NVList;
class VList;

// Source position of an entry, as its payload names it.
struct ldf_dbg_info_t {
    u32 line_no;
    u32 seq;
    char filename[LDF_MAX_TEXT];
    char function[LDF_MAX_TEXT];
};

// Results of the reader's operations.
enum {
    LDFR_OK = 0,
    LDFR_ALREADY_OPEN = 1,
    LDFR_NO_NAME = 2,
    LDFR_NO_BASEDIR = 5,
    LDFR_BAD_FILE = 7,
    LDFR_NO_MEMORY = 8,
    LDFR_NO_REGISTRY = 9,
    LDFR_BAD_VERSION = 10,
    LDFR_END = 12
};

// Flags of get_next.
enum {
    LDFR_ANY_OF = 0x1,
    LDFR_SPLIT_NAMES = 0x10
};

class LdfReader {
public:
    ZEB_MEM_CLASS_OPERATORS(MEM_LDF_READER)

    LdfReader();
    ~LdfReader();
    LdfReader(const LdfReader&) = delete;
    LdfReader& operator=(const LdfReader&) = delete;

    static NVList* init(const char* module);
    static void destroy();
    static LdfReader* LdfReader_obj(const char* name);

    s32 open(const char* dirp, const char* namep);
    ldf_header_t* get_header() { return &_ldf_header; }
    // Severity and object type -1 (byte 255), category and message number -1:
    // that filter is off. The argument list handed out belongs to the caller.
    s32 get_next(s32 category, s32 msgid, s8 sev, s8 obj_type, HashTable* names, ldf_msg_header_t* hdr,
                 ldf_dbg_info_t* dbg, VList** args, s32 flags);
    s32 jumpto(s32 n);
    s32 tail(s32 k);
    s32 rewind();

    void XXDEBUG_OPEN(const char* name);
    void XXDEBUG(const char* text);

private:
    s32 _locate(const char* dirp);
    s32 _read_header();
    bool _read(void* buf, size_t n);
    bool _seek(long long off);
    long long _tell();

    FILE* _fp = nullptr;
    s8 _opened = 0;
    char* _namep = nullptr;
    char* _dirp = nullptr;
    char* _pathp = nullptr;
    s32 _starting_filesize = 0;
    ldf_header_t _ldf_header;
    s32 _msg_ndx = 0;
    s32 _curr_offset = 0;
    FILE* _debug_fp = nullptr;
};
