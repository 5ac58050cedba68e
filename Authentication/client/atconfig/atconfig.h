// The registry-like configuration store: a tree of named sections holding
// named, typed values, kept in one text file that several processes share.
// The front end checks the store, takes its in-process lock and dispatches
// through the source's operation table; the file source does the rest.
#pragma once

#include <stdint.h>

#include "at_lock.h"
#include "at_string.h"

#ifdef __cplusplus
extern "C" {
#endif

// These store-specific codes share the return value with general statuses such as
// ZELKAT_ERR_NOTFOUND, so a caller has to expect both kinds. The file source reports a missing
// section or value with the general code.
#define AT_E_CONFIG_GENERIC      0x6001
#define AT_E_CONFIG_NO_ENTRY     0x6016
#define AT_E_CONFIG_RMTMP        0x601b
#define AT_E_CONFIG_TMPCREATE    0x601c
// The file source folds a missing file and one that cannot be opened into this single code at
// initialization, so the status alone does not tell the two apart.
#define AT_E_CONFIG_LOAD         0x6035
// Returned by an enumeration once nothing is left. It is the normal way out of the loop, and the
// file source puts no error record behind it.
#define AT_E_CONFIG_END          0x604f
#define AT_E_CONFIG_ROOT         0x605c
// Writing or syncing the temporary file failed. The attempt ends before the rename, so the file at
// the store's path keeps its former content.
#define AT_E_CONFIG_WRITE        0x6068
#define AT_E_CONFIG_INVALID      0x6076

// Value types.
#define ATCONFIG_STRING   0
#define ATCONFIG_DWORD    1
#define ATCONFIG_BINARY   2
// A value of this type counts as absent: the getters answer ZELKAT_ERR_NOTFOUND and enumeration
// passes over it, although removal by name still finds it.
#define ATCONFIG_UNSET    3

#define ATCONFIG_KIND_FILE 2

// Store states.
#define ATCONFIG_STATE_NONE   0
#define ATCONFIG_STATE_READY  1
#define ATCONFIG_STATE_INIT   2

typedef struct atconfig_value_s atconfig_value_t;
typedef struct atconfig_section_s atconfig_section_t;
typedef struct atconfig_file_store_s atconfig_file_store_t;
typedef struct atconfig_s atconfig_t;

// A section handle is a cell owned by the caller; operations take its
// address because an access may re-point it to a re-created node.
typedef atconfig_section_t* atconfig_handle_t;

// The operations a source supplies. Entries return AT_OK or an error status, with two exceptions
// in the file source: is_recursive_keyname answers 1 or 0, and is_section_key_exists answers 0 for
// yes and 1 for no.
typedef struct atconfig_methods_s {
    int (*initialize)(atconfig_t*, const at_string_t* path, const at_string_t* lock_path);
    int (*finalize)(atconfig_t*);
    int (*refresh)(atconfig_t*);
    // Writes the whole tree out even when nothing changed. Pass 0 for take_lock when the file lock
    // is already held around the call.
    int (*commit_changes)(atconfig_t*, int take_lock);
    int (*merge_configs)(atconfig_t*, void*, void*);
    int (*is_recursive_keyname)(atconfig_t*, const at_string_t* name);
    int (*get_rootsection)(atconfig_t*, atconfig_handle_t* out);
    // The path is relative to base and split at backslashes; it must be neither empty nor begin
    // with one. On success out holds a counted reference that release_section gives back; on
    // failure the file source leaves it null.
    int (*get_section)(atconfig_t*, atconfig_handle_t* base, const at_string_t* path, int create,
                       atconfig_handle_t* out);
    int (*release_section)(atconfig_t*, atconfig_handle_t* h);
    // Takes the name of a child directly below base, not a path. Without recursive, a child that
    // has subsections of its own is refused.
    int (*remove_section)(atconfig_t*, atconfig_handle_t* base, const at_string_t* name, int recursive);
    int (*remove_value)(atconfig_t*, atconfig_handle_t* h, const at_string_t* name);
    // Pass 0 for cont to start over and nonzero to go on. The file source keeps the position in
    // the section node, so two loops over the same section disturb each other.
    int (*enumerate_sections)(atconfig_t*, atconfig_handle_t* h, int cont, at_string_t* name);
    int (*get_string_value)(atconfig_t*, atconfig_handle_t* h, const at_string_t* name, at_string_t* out);
    // In the _rec entries an empty or null path means base itself. Getters report a missing
    // section, while setters create the sections that are missing along the path.
    int (*get_string_value_rec)(atconfig_t*, atconfig_handle_t* base, const at_string_t* path,
                                const at_string_t* name, at_string_t* out);
    int (*get_integer_value)(atconfig_t*, atconfig_handle_t* h, const at_string_t* name, int* out);
    int (*get_integer_value_rec)(atconfig_t*, atconfig_handle_t* base, const at_string_t* path,
                                 const at_string_t* name, int* out);
    // The caller receives a newly allocated block holding len bytes and one extra zero byte that
    // len does not count. Whatever out pointed to before is not freed.
    int (*get_binary_value)(atconfig_t*, atconfig_handle_t* h, const at_string_t* name,
                            unsigned char** out, int* len);
    int (*get_binary_value_rec)(atconfig_t*, atconfig_handle_t* base, const at_string_t* path,
                                const at_string_t* name, unsigned char** out, int* len);
    int (*set_string_value)(atconfig_t*, atconfig_handle_t* h, const at_string_t* name,
                            const at_string_t* value);
    int (*set_string_value_rec)(atconfig_t*, atconfig_handle_t* base, const at_string_t* path,
                                const at_string_t* name, const at_string_t* value);
    int (*set_integer_value)(atconfig_t*, atconfig_handle_t* h, const at_string_t* name, int value);
    int (*set_integer_value_rec)(atconfig_t*, atconfig_handle_t* base, const at_string_t* path,
                                 const at_string_t* name, int value);
    // A length of zero or less is refused, so an empty binary value cannot be stored this way.
    int (*set_binary_value)(atconfig_t*, atconfig_handle_t* h, const at_string_t* name,
                            const unsigned char* data, int len);
    int (*set_binary_value_rec)(atconfig_t*, atconfig_handle_t* base, const at_string_t* path,
                                const at_string_t* name, const unsigned char* data, int len);
    int (*enumerate_values)(atconfig_t*, atconfig_handle_t* h, int cont, at_string_t* name, int* type);
    // Zero means the section was found. Failures such as a lock that cannot be taken also give 1,
    // so 1 does not prove that the section is absent.
    int (*is_section_key_exists)(atconfig_t*, atconfig_handle_t* base, const at_string_t* path);
    int (*traverse_sections)(atconfig_t*, atconfig_handle_t* base, const at_string_t* path, int create,
                             atconfig_handle_t* out);
    int (*get_source_name)(atconfig_t*, at_string_t* out);
    int (*lock_config)(atconfig_t*);
    int (*unlock_config)(atconfig_t*);
    int (*take_snapshot)(atconfig_t*, void*, void*);
} atconfig_methods_t;

// One open configuration. In the file source, initialize builds store and root, and finalize frees
// the store, removes the tree and sets both pointers back to null.
struct atconfig_s {
    int kind;
    int state;
    atconfig_file_store_t* store;
    atconfig_methods_t methods;
    // Top of the live tree. Reloads update it in place instead of replacing it, so the root
    // pointer stays the same from initialize to finalize.
    atconfig_section_t* root;
    zelkat_lock_t* lock;   // in-process lock: recursive mutex (null lock single-threaded)
};

// Binary values passed to atconfig_set_value.
typedef struct atconfig_binary_s {
    const unsigned char* data;
    int length;
} atconfig_binary_t;

// Fills every entry of the table with the file source's functions and touches no store. A null
// table gives ZELKAT_ERR_INVALIDARG.
int atconfig_get_file_methods(atconfig_methods_t* out);

int atconfig_initialize(atconfig_t* cfg, const at_string_t* path, const at_string_t* lock_path, int flags);
int atconfig_finalize(atconfig_t* cfg);
int atconfig_cleanup(void);
int atconfig_is_initialized(const atconfig_t* cfg);
int atconfig_is_valid_section(const atconfig_handle_t* h);
int atconfig_get_rootsection(atconfig_t* cfg, atconfig_handle_t* out);
int atconfig_get_section(atconfig_t* cfg, atconfig_handle_t* base, const at_string_t* path, int create,
                         atconfig_handle_t* out);
int atconfig_traverse_sections(atconfig_t* cfg, atconfig_handle_t* base, const at_string_t* path, int create,
                               atconfig_handle_t* out);
int atconfig_release_section(atconfig_t* cfg, atconfig_handle_t* h);
int atconfig_remove_section(atconfig_t* cfg, atconfig_handle_t* base, const at_string_t* name, int recursive);
int atconfig_remove_value(atconfig_t* cfg, atconfig_handle_t* h, const at_string_t* name);
// type 0: out is an at_string_t*; 1: an int*; 2: an unsigned char** with the
// length in *len.
int atconfig_get_value(atconfig_t* cfg, atconfig_handle_t* h, const at_string_t* name, int type, void* out,
                       int* len);
// type 0: value is an at_string_t*; 1: value is the int itself (cast);
// 2: value is a byte pointer and len its length.
int atconfig_set_value(atconfig_t* cfg, atconfig_handle_t* h, const at_string_t* name, int type,
                       const void* value, int len);
int atconfig_set_integer_value(atconfig_t* cfg, atconfig_handle_t* h, const at_string_t* name, int value);
int atconfig_get_string_value_rec(atconfig_t* cfg, atconfig_handle_t* base, const at_string_t* path,
                                  const at_string_t* name, at_string_t* out);
int atconfig_get_integer_value_rec(atconfig_t* cfg, atconfig_handle_t* base, const at_string_t* path,
                                   const at_string_t* name, int* out);
int atconfig_get_binary_value_rec(atconfig_t* cfg, atconfig_handle_t* base, const at_string_t* path,
                                  const at_string_t* name, unsigned char** out, int* len);
int atconfig_set_string_value_rec(atconfig_t* cfg, atconfig_handle_t* base, const at_string_t* path,
                                  const at_string_t* name, const at_string_t* value);
int atconfig_set_integer_value_rec(atconfig_t* cfg, atconfig_handle_t* base, const at_string_t* path,
                                   const at_string_t* name, int value);
int atconfig_set_binary_value_rec(atconfig_t* cfg, atconfig_handle_t* base, const at_string_t* path,
                                  const at_string_t* name, const unsigned char* data, int len);
int atconfig_enumerate_values(atconfig_t* cfg, atconfig_handle_t* h, int cont, at_string_t* name, int* type);
int atconfig_enumerate_sections(atconfig_t* cfg, atconfig_handle_t* h, int cont, at_string_t* name);
int atconfig_is_section_key_exists(atconfig_t* cfg, atconfig_handle_t* base, const at_string_t* path);
int atconfig_get_source_name(atconfig_t* cfg, at_string_t* out);
// A number that changes whenever the store's content may have changed (by
// this process or, seen through the file, by another); callers keep values
// derived from the store while it stays the same.
int atconfig_get_version(atconfig_t* cfg, uint64_t* out);
int atconfig_refresh(atconfig_t* cfg);
int atconfig_lock_config(atconfig_t* cfg);
int atconfig_unlock_config(atconfig_t* cfg);
int atconfig_is_recursive_keyname(atconfig_t* cfg, const at_string_t* name);
int atconfig_take_snapshot(atconfig_t* cfg, void* a, void* b);
int atconfig_merge_configs(atconfig_t* cfg, atconfig_t* other);
int atconfig_commit_changes(void);

#ifdef __cplusplus
}
#endif
