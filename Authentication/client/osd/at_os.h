// Operating-system layer: every file, directory and permission call of the
// library goes through here. Interrupted calls are retried, descriptors and
// streams are close-on-exec, and descriptors 0-2 are kept occupied so no
// library file lands on them.
#pragma once

#include <dirent.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <openssl/bio.h>

#include "at_string.h"
#include "at_vector.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct stat64 at_stat_t;
typedef struct dirent64 at_dirent_t;

// Plain calls.
int at_is_windows(void);
int at_sys_get_current_pid(void);
void at_os_sleep(unsigned long us);
void at_os_sleep_i(unsigned long us);
const char* at_os_get_error_message(int err);
int at_os_chdir_i(const char* path);
int at_os_fseek_i(FILE* stream, long offset, int whence);

// Files and directories.
int at_os_stat_i(const char* path, at_stat_t* buf);
int at_os_lstat_i(const char* path, at_stat_t* buf);
int at_os_stat(const at_string_t* path, at_stat_t* buf);
int at_os_mkdir_i(const char* path);
int at_os_mkdir(const at_string_t* path);
int at_os_rename_i(const char* from, const char* to);
int at_os_rename(const at_string_t* from, const at_string_t* to);
int at_os_remove(const at_string_t* path);
int at_os_chmod_i(const char* path, mode_t mode);
int at_os_chmod(const at_string_t* path, mode_t mode);
int at_os_set_file_perms(const char* path, int kind, int flags);
int at_os_setacl(const char* path);
int at_os_check_owner(const char* path, const char* user);
int at_os_is_same_file(const char* a, const char* b, int* out);
int at_os_opendir_i(const char* path, DIR** out);
int at_os_readdir_i(DIR* dir, at_dirent_t* entry, at_dirent_t** out);
int at_os_closedir_i(DIR** dir);
int at_os_emptydir_i(const char* path);
int at_os_rmdir_i(const char* path);
int at_os_fclose_i(FILE* stream);
int at_os_read_file(const at_string_t* path, char** out, int* size);
// Writes all length bytes, retrying short and interrupted writes; 0, or -1
// with errno set.
int at_os_write_all(int fd, const void* data, size_t length);
// Regular, non-empty files of dir whose names begin with prefix (NULL or
// empty: all), as heap-allocated counted strings pushed onto out.
int at_os_list_files(const at_string_t* dir, const at_string_t* prefix, at_vector_t* out, int names_only);

typedef struct create_path_args_s {
    at_string_t path;
    mode_t mode;
} create_path_args_t;
int create_path_with_mode(const create_path_args_t* args);
int create_path(const at_string_t* path);

// create_BIO flags.
#define AT_BIO_KEEP_PERMS   0x01
#define AT_BIO_WRITE_NEW    0x02
#define AT_BIO_APPEND       0x04
#define AT_BIO_MEMORY       0x08
#define AT_BIO_APPEND_CREATE 0x10
#define AT_BIO_KEEP_PERMS2  0x20
#define AT_BIO_TRUNCATE     0x40

typedef struct create_bio_args_s {
    at_string_t path;
    int flags;
    BIO** bio;
} create_bio_args_t;
int create_BIO(create_bio_args_t* args);

// Descriptors and streams with close-on-exec.
int at_os_open_nr(const char* path, int flags, int* fd);
int at_os_open2_nr(const char* path, int flags, mode_t mode, int* fd);
int at_os_open_r(const char* path, int flags, int* fd);
int at_os_open2_r(const char* path, int flags, mode_t mode, int* fd);
int at_os_fopen_nr(const char* path, const char* mode, FILE** out);
int at_os_fopen_r(const char* path, const char* mode, FILE** out);
int at_os_dup_stdfds(void);

#ifdef __cplusplus
}
#endif
