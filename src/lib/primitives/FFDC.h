// First-failure data capture: per-role rings of the most recent log and
// debug lines, dumped to files when the process crashes.
#pragma once

#include <pthread.h>

#include "Log.h"
#include "Memory.h"
#include "zeb_types.h"

class IntHashTable;

extern const char* const qirv_FFDCRoleName[FFDC_ROLE_MAX + 1];

// One captured line. A line is kept in parts and rendered only when the ring
// is dumped: either its message text, or the format of a debug call site
// (a string literal) with a copy of the arguments.
const u32 FFDC_SLOT_DATA = 192;
struct FFDCSlot {
    enum Kind : u8 { EMPTY, LINE, TEXT, FORMAT };
    u8 kind;
    u8 dbg;      // a debug line: tag name instead of severity and identifier
    u8 has_src;  // a source line follows
    u8 has_seq;
    s32 sev;
    s32 umi;
    s32 line;
    s32 nargs;
    s32 err;  // errno at the capture, for a format's %m
    u32 tid;
    u32 seq;
    char time[32];
    const char* whop;  // FORMAT: the caller's constants; TEXT: inside the payload
    const char* filep;
    const char* fmt;
    char* heap;  // payload that did not fit in data; kept for the slot's next captures
    u32 heap_room;
    u8 on_heap;  // the payload is in heap
    char data[FFDC_SLOT_DATA];
};

typedef struct ffdc_buf_t {
    pthread_mutex_t _rdwr_lock;
    FFDCSlot* buffer;  // ring of size slots; next is the one the next capture takes
    u32 size;
    u32 next;
    u32 used;
} FFDCBufPropT;

const s32 FFDC_RING_LINES = 1024;

class FFDC {
public:
    ZEB_MEM_CLASS_OPERATORS(MEM_FFDC)

    FFDC(const char* module, const char* logdir, bool print_seqno);
    ~FFDC();
    FFDC(const FFDC&) = delete;
    FFDC& operator=(const FFDC&) = delete;

    s32 FFDC_Register(unsigned long tid, FFDCRoleT role, s32 numElem);
    s32 FFDC_Unregister(unsigned long tid);
    s32 FFDC_Log(const char* msgp, const char* local_timep);
    // Captures a line in parts (see FFDCSlot) into the calling thread's ring.
    s32 FFDC_LogText(s32 sev, bool dbg, s32 umi, const char* whop, const char* filep, s32 line, const char* text);
    s32 FFDC_LogFormat(s32 tag, const char* whop, const char* filep, s32 line, const char* fmt,
                       const LogFfdcArg* argv, s32 nargs);
    // The ring of the calling thread, nullptr when it is not registered.
    FFDCBufPropT* thread_buffer();
    s32 FFDC_DumpLogs(FFDCRoleT role, bool sig_recd);
    s32 FFDC_DumpLogToFile(FFDCBufPropT* bufpropp, FFDCRoleT role, bool sig_recd);
    static void FFDC_Time(char* bufp, s32 size);
    u32 seqno();
    bool print_seqno() const { return _print_seqno != 0; }
    // Starts the counter at a given value (to exercise its wrap).
    void set_seqno(u32 v) { _seqno = v; }
    const char* dir() const { return ffdc_dir; }
    const char* process_name() const { return processname; }

private:
    IntHashTable* _hashtblp;
    FFDCBufPropT* RoleToBuf[FFDC_ROLE_MAX];
    s32 pid;
    char ffdc_dir[256];
    char sysinfo[256];
    char hostname[256];
    char lastlogtime[256];
    char processname[256];
    u32 _seqno;
    s8 _print_seqno;
    pthread_mutex_t _seq_lock;
    pthread_mutex_t _reg_lock;

    FFDCSlot* _take_slot(FFDCBufPropT* b);
    void _stamp(FFDCSlot* s, u8 kind, s32 sev, bool dbg, s32 umi, s32 line);
    void _latest_time(char* out, size_t size) const;
};

