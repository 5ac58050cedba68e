// Where the product keeps its files, its key = value configuration files,
// the diagnostics directory and the single-instance lock files. Texts
// returned as char* are new[] texts owned by the caller.
#pragma once

#include "TAQPlatformTypes.h"
#include "TAQUtilsBase.h"

class NVList;

// The foundation operations come from TAQUtilsBase; these are the ones that
// know the product's files.
class TAQUtils : public TAQUtilsBase {
public:
    // Reads "key = value" lines into a case-insensitive name-value list of
    // owned strings in file order; null when the file cannot be opened.
    static NVList* load_conf_file(const char* path);
    static void get_clnt_conf_filepath(char* buf, s32 len);
    static void get_brokersetup_conf_filepath(char* buf, s32 len);
    static NVList* load_qirv_conf();
    // The local system name as a new[] text: TAQONE_LOCAL_NAME when set (even
    // empty), else the first word of LOCAL_NAME in zeb.conf (null when the
    // value holds no word), else the node name up to its first character
    // that is not a letter, digit, "-" or "_".
    static char* get_system();

    static char* get_home();
    static char* get_log();
    static char* get_conf();
    static char* get_service();

    // Prepares the diagnostics directory of module and makes it the current
    // directory; 0, or -1 after logging why.
    static s32 create_diag_dirs(const char* module, char* working_dir, u32 size);
    static void log_limits();
    static void log_limit(const char* name, int resource);

    static s32 open_file(char* name, int* fd, s32* err);
    static int open_file(char* name);
    static s32 lock_file(int fd, s32* err);
    static s32 lock_file_nowait(int fd, s32* err);
    // -1 when another process holds a lock on the file, 0 when it was free.
    static s32 try_lock(int fd);

    static char rdrw_file[TAQ_MAX_TEXT];
    static s32 _component_type;
};
