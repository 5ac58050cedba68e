// First-failure data capture: per-role rings of the most recent log and
// debug lines, dumped to files when the process crashes.
#pragma once

#include <pthread.h>

#include "Log.h"
#include "Memory.h"
#include "zeb_types.h"

class IntHashTable;
class CList;

extern const char* const qirv_FFDCRoleName[FFDC_ROLE_MAX + 1];

typedef struct ffdc_buf_t {
    pthread_mutex_t _rdwr_lock;
    CList* buffer;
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
    pthread_mutex_t _time_lock;  // serialises lastlogtime across roles
};
