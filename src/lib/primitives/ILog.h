// The interface through which every component reaches the process log.
#pragma once

#include <cstdio>
#include <ctime>

#include "zeb_types.h"

// Abstract log interface: callers work through an ILog pointer, while an implementing class
// supplies opening, debug-tag switches, caching and writing. The two global pointers at the end
// lead to the log objects, so callers need no implementation header.
class MsgStruct;
class VList;

class ILog {
public:
    // Pure virtual like the calls below: a class that leaves one out cannot be instantiated, so a
    // new one here must be added to each concrete implementation.
    virtual s32 open(const char* namep, FILE* fp, s32 flags, void (*fn)()) = 0;
    virtual s32 is_enabled(s32 lev) = 0;
    virtual void get_all_set_dbg_tags(char* set_dbgtag, s32 size_setdbgtag) = 0;
    virtual void set_maxlen(s32 count) = 0;
    virtual void reset_debug_tags() = 0;
    virtual void enable_debug(const char* tagp) = 0;
    virtual void init_eventlog(const char* module) = 0;
    virtual void disable_debug(const char* tagp) = 0;
    virtual void set_flush_debug(const char* tagp) = 0;
    virtual void set_cache_enabled() = 0;
    virtual void set_cache_disabled() = 0;
    virtual void set_registry(void* reg_db) = 0;
    virtual void reset_cache() = 0;
    virtual VList* cache_vlistp() = 0;
    virtual const char* pathAp() = 0;
    virtual s32 set_lang(const char* lang) = 0;
    virtual void set_debug_flag(s32 dbg, s32 flag) = 0;
    virtual void clear_debug_flag(s32 dbg, s32 flag) = 0;
    virtual void write_app(s32 sev, const char* whop, const char* filep, s32 line, s32 flags, s32 cat, s32 id,
                           MsgStruct* ipm_msg_in) = 0;
    virtual void write_dbg(s32 lev, const char* whop, const char* filep, s32 line, s32 flags, s32 cat, s32 id,
                           char* en_msgp) = 0;
    // The caller passes the entry's time here, which write_app and write_dbg do not take.
    virtual void write_log(time_t timet, s32 sev, const char* whop, const char* filep, s32 line, s32 flags, s32 cat,
                           s32 id, char* msgp, MsgStruct* msg_structp) = 0;
    virtual void display_ldf_entry(s32 sev, s32 obj_tag, s32 time_stamp, u32 msgcat_id, VList* vlistp,
                                   s32 flags) = 0;
    // Virtual so that deleting through an ILog pointer runs the implementing class's destructor.
    virtual ~ILog() {}
};

// The process log and the error log of the program (the same log in the daemon).
extern ILog* _unified_log_function__;
// Where both pointers name one log, it must be deleted only once.
extern ILog* _unified_logerr_function__;
