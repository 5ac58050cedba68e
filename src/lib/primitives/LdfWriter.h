// Writer of log data files: the binary twin of a file log, one record per
// non-debug line, read back later by the log-data-file command.
#pragma once

#include <cstdint>
#include <cstdio>

#include "Memory.h"

// Header at offset 0 of every log data file; all integers big-endian on disk,
// fields packed back to back (117 bytes). Kept in host order in memory.
struct ldf_header_t {
    int32_t signature;
    int32_t ver_major;
    int32_t ver_minor;
    char system[33];
    int32_t platform;
    int32_t datetime_create;
    int32_t datetime_modify;
    int32_t total_msgs;
    int32_t total_critical;
    int32_t total_error;
    int32_t total_warning;
    int32_t total_notice;
    int32_t total_info;
    int32_t total_res_msg;
    int32_t total_agt_msg;
    int32_t total_grp_msg;
    int32_t total_sys_msg;
    int32_t total_clu_msg;
    int32_t total_weq_msg;
    int32_t total_taq_msg;
    int32_t flags;
    uint32_t offset_end;
};

// Fixed record header before each record's text (23 bytes on disk).
struct ldf_msg_header_t {
    uint32_t data_size;
    int8_t version;
    int8_t sev;
    int32_t timestamp;
    uint32_t msgcat_id;
    int8_t obj_type;
    uint32_t line_no;
    uint32_t seq;
};

constexpr int32_t LDF_SIGNATURE = 22900;
constexpr int32_t LDF_VER_MAJOR = 3;
constexpr int32_t LDF_VER_MINOR = 0;
constexpr int32_t LDF_PLATFORM_LINUX = 6;
constexpr uint32_t LDF_HEADER_SIZE = 117;
constexpr uint32_t LDF_MSG_HEADER_SIZE = 23;
constexpr int8_t LDF_MSG_VERSION = 1;
constexpr uint32_t LDF_NO_SEQ = 0xFFFFFFFFu;
constexpr int32_t LDF_MAX_TEXT = 4096;
constexpr unsigned char LDF_FIELD_SEP = 0xFF;
constexpr int32_t LDF_DEFAULT_MAXLEN = 0x400000;
constexpr int32_t LDF_MIN_MAXLEN = 0x10000;

// The one place the on-disk forms are produced and parsed.
void ldf_encode_header(const ldf_header_t& h, unsigned char out[LDF_HEADER_SIZE]);
void ldf_decode_header(const unsigned char in[LDF_HEADER_SIZE], ldf_header_t* h);
void ldf_encode_msg_header(const ldf_msg_header_t& h, unsigned char out[LDF_MSG_HEADER_SIZE]);
void ldf_decode_msg_header(const unsigned char in[LDF_MSG_HEADER_SIZE], ldf_msg_header_t* h);
// Builds a record text (file, function, arguments, each ended by 0xFF, then
// NUL) into buf (LDF_MAX_TEXT bytes); returns its size including the NUL.
uint32_t ldf_build_text(char* buf, const char* filep, const char* func, const char* const args[6]);

class LdfWriter {
public:
    ZEB_MEM_CLASS_OPERATORS(MEM_LDF_WRITER)

    LdfWriter();
    ~LdfWriter();
    LdfWriter(const LdfWriter&) = delete;
    LdfWriter& operator=(const LdfWriter&) = delete;

    static void init(const char* module);
    static void destroy();
    // The writer registered under name, or nullptr.
    static LdfWriter* Ldf_obj(const char* name);

    int32_t open(const char* namep, int32_t flags);
    void write(int32_t sev, int32_t time_stamp, int32_t obj_tag, uint32_t msgcatID, const char* filep,
               uint32_t line_no, uint32_t seq, const char* func, const char* arg1 = nullptr,
               const char* arg2 = nullptr, const char* arg3 = nullptr, const char* arg4 = nullptr,
               const char* arg5 = nullptr, const char* arg6 = nullptr);
    void set_maxlen(int32_t count);
    int32_t maxlen() const { return _maxlen; }
    bool is_opened() const { return _opened != 0; }
    const char* pathAp() const { return _pathAp; }
    const ldf_header_t& header() const { return _ldf_header; }

    // While deferred, records gather in memory and reach the file, followed by
    // the header, only through sync_header (the log writer thread calls it at
    // the end of each batch) or when the gathered bytes would exceed 64 KiB.
    void set_defer_header(bool on);
    void sync_header();

    void XXDEBUG_OPEN(const char* name);
    void XXDEBUG(const char* msg);

private:
    int32_t _prepare_current();
    int32_t _recover();
    int32_t _rotate();
    int32_t _write_header();
    void _fresh_header();
    void _close_current();
    void _count_record(int32_t sev, int32_t obj_tag);
    void _release_names();

    int8_t _initialized = 0;
    int8_t _opened = 0;
    int32_t _active = 0;
    int32_t _count = 0;
    int32_t _maxlen = LDF_DEFAULT_MAXLEN;
    int32_t _flags = 0;
    int _fd = -1;  // the current file
    char* _namep = nullptr;
    char* _dirp = nullptr;
    char* _pathAp = nullptr;
    char* _pathBp = nullptr;
    char* _pathCp = nullptr;
    int32_t _starting_filesize = -1;
    ldf_header_t _ldf_header;
    FILE* _debug_fp = nullptr;
    bool _registered = false;
    bool _defer_header = false;
    bool _header_dirty = false;
    // Records not yet written, starting at file offset _pending_off; the
    // header and count as they were before them, restored if the write fails.
    unsigned char* _pending = nullptr;
    uint32_t _pending_len = 0;
    uint32_t _pending_off = 0;
    ldf_header_t _durable_header;
    int32_t _durable_count = 0;
    bool _flush_pending();
};
