/*
 * Translates between the numeric severity, debug and object tags of the log and their names. The
 * tables are indexed directly by the enum values, so the order of the strings is part of the
 * contract. Lookups by object tag are range checked, and unknown names map to OBJTAG_ERR.
 */
#include "LogTags.h"

#include <strings.h>

const char* const ulog_app_sev_names[SEV_APP_END] = {"CRITICAL", "ERROR", "WARNING", "NOTICE", "INFO"};

// A tag added to the enum needs its name at the same position here; a missing one at the end would
// leave a null entry.
const char* const ulog_dbg_lev_names[DBG_LEV_END] = {
    "DBG_1", "DBG_2", "DBG_3", "DBG_4", "DBG_5", "DBG_6", "DBG_7", "DBG_8", "DBG_9", "DBG_10",
    "DBG_11", "DBG_12", "DBG_13", "DBG_14", "DBG_15", "DBG_16", "DBG_17", "DBG_18", "DBG_19",
    "DBG_20", "DBG_21", "DBG_AGTRACE", "DBG_AGDEBUG", "DBG_AGINFO", "DBG_HBTRACE", "DBG_HBINFO",
    "DBG_AGENT", "DBG_CFM", "DBG_CFMATTR", "DBG_CTEAM", "DBG_MSG", "DBG_TIMER", "DBG_INTERNAL",
    "DBG_IPM", "DBG_JOIN", "DBG_LIC", "DBG_NT_EVENT", "DBG_POLICY", "DBG_RES", "DBG_TPC",
    "DBG_TRACE", "DBG_SECURITY", "DBG_PING", "DBG_ATTR", "DBG_NETWORK1", "DBG_NETWORK2",
    "DBG_NETWORK3", "DBG_LOCK", "DBG_THREAD", "DBG_CVN", "DBG_OHR", "DBG_VAR", "DBG_RES2"};

const char* const obj_tag_names[OBJTAG_ERR] = {"TAQ", "WEQ", "CLU", "GRP", "SYS", "AGT", "RES", "QEM"};

const char* TAQGetObjTagStr(int32_t otag)
{
    if (otag < 0 || otag >= OBJTAG_ERR)
        return nullptr;
    return obj_tag_names[otag];
}

obj_tag_t TAQGetObjTag(const char* obj_str)
{
    if (obj_str == nullptr)
        return OBJTAG_ERR;
    for (int i = 0; i < OBJTAG_ERR; ++i)
        if (strcasecmp(obj_str, obj_tag_names[i]) == 0)
            return static_cast<obj_tag_t>(i);
    return OBJTAG_ERR;
}

// The first match wins, so flags 0x300000, with both RES and GRP set, give OBJTAG_RES; no bit at
// all gives OBJTAG_TAQ.
obj_tag_t TAQLogFlagToObjTag(int32_t flags)
{
    if (flags & LOGFLAG_OBJ_RES)
        return OBJTAG_RES;
    if (flags & LOGFLAG_OBJ_GRP)
        return OBJTAG_GRP;
    if (flags & LOGFLAG_OBJ_SYS)
        return OBJTAG_SYS;
    if (flags & LOGFLAG_OBJ_AGT)
        return OBJTAG_AGT;
    return OBJTAG_TAQ;
}
