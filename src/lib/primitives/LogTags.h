// Severities, debug tags and object tags of the process log.
#pragma once

#include <cstdint>

enum ulog_app_sev {
    SEV_CRIT = 0,
    SEV_ERR = 1,
    SEV_WARN = 2,
    SEV_NOTE = 3,
    SEV_INFO = 4,
    SEV_APP_END = 5
};

enum ulog_dbg_lev {
    DBG_1 = 0, DBG_2, DBG_3, DBG_4, DBG_5, DBG_6, DBG_7, DBG_8, DBG_9, DBG_10,
    DBG_11, DBG_12, DBG_13, DBG_14, DBG_15, DBG_16, DBG_17, DBG_18, DBG_19, DBG_20,
    DBG_21,
    DBG_AGTRACE = 21, DBG_AGDEBUG, DBG_AGINFO, DBG_HBTRACE, DBG_HBINFO, DBG_AGENT,
    DBG_CFM, DBG_CFMATTR, DBG_CTEAM, DBG_MSG, DBG_TIMER, DBG_INTERNAL, DBG_IPM,
    DBG_JOIN, DBG_LIC, DBG_NTEVENT, DBG_POLICY, DBG_RES, DBG_TPC, DBG_TRACE,
    DBG_SECURITY, DBG_PING, DBG_ATTR, DBG_NETWORK1, DBG_NETWORK2, DBG_NETWORK3,
    DBG_LOCK, DBG_THREAD, DBG_CVN, DBG_OHR, DBG_VAR, DBG_RES2,
    DBG_LEV_END
};
static_assert(DBG_AGTRACE == 21 && DBG_NTEVENT == 36 && DBG_RES2 == 52 && DBG_LEV_END == 53,
              "debug tag values are part of the log settings");

// Highest logical severity: the last debug tag shifted past the five severities.
constexpr int32_t ULOG_MAX_LOGICAL_SEV = DBG_LEV_END - 1 + SEV_APP_END;

extern const char* const ulog_app_sev_names[SEV_APP_END];
extern const char* const ulog_dbg_lev_names[DBG_LEV_END];

typedef enum {
    OBJTAG_TAQ = 0,
    OBJTAG_WEQ = 1,
    OBJTAG_CLU = 2,
    OBJTAG_GRP = 3,
    OBJTAG_SYS = 4,
    OBJTAG_AGT = 5,
    OBJTAG_RES = 6,
    OBJTAG_QEM = 7,
    OBJTAG_ERR = 8
} obj_tag_t;

extern const char* const obj_tag_names[OBJTAG_ERR];

// Object-tag bits of a log call's flags.
constexpr int32_t LOGFLAG_OBJ_SYS = 0x80000;
constexpr int32_t LOGFLAG_OBJ_GRP = 0x100000;
constexpr int32_t LOGFLAG_OBJ_RES = 0x200000;
constexpr int32_t LOGFLAG_OBJ_AGT = 0x400000;

// Name of an object tag, nullptr for a value outside 0..7.
const char* TAQGetObjTagStr(int32_t otag);
// Tag whose name matches without regard to case; OBJTAG_ERR when none does.
obj_tag_t TAQGetObjTag(const char* obj_str);
// The object tag carried by a log call's flags (RES over GRP over SYS over AGT).
obj_tag_t TAQLogFlagToObjTag(int32_t flags);
