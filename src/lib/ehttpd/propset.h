// Typed property sets: ordered collections of named, typed values that own
// their storage and may nest (a value may be a set or an array of values).
#pragma once

#include <cstdio>

#include "tul_stream.h"
#include "tul_vector.h"

enum {
    PS_TYPE_BOOLEAN = 1,
    PS_TYPE_INT32 = 2,
    PS_TYPE_UINT32 = 3,
    PS_TYPE_INT64 = 4,
    PS_TYPE_UINT64 = 5,
    PS_TYPE_STRING = 6,
    PS_TYPE_WSTRING = 7,
    PS_TYPE_BINARY = 8,
    PS_TYPE_GUID = 9,
    PS_TYPE_PROPERTY_SET = 10,
    PS_TYPE_OBJID = 11,
    PS_TYPE_OBJECT = 12,
    PS_TYPE_PROVIDER = 13,
    PS_TYPE_DATABASE = 14,
    PS_TYPE_TYPE_OBJECT = 15,
    PS_TYPE_I18N = 16,
    PS_TYPE_I18NFS = 17,
    PS_TYPE_TIME = 0x10005
};

// Flag bits of a value's type.
const u32 PS_ARRAY = 0x80000000u;      // storage is a value_array_t
const u32 PS_PREPACKED = 0x40000000u;  // storage holds size bytes in packed form
const u32 PS_BORROWED = 0x20000000u;   // releasing the value leaves its storage
const u32 PS_FLAG_MASK = PS_ARRAY | PS_PREPACKED | PS_BORROWED;

// Result codes.
enum {
    PS_OK = 0,
    PS_EXISTS = 1,
    PS_ABSENT = 2,
    PS_TYPE_MISMATCH = 3,
    PS_UNCHANGED = 4,
    PS_NULL_MEMBER = 5
};

struct tul_guid {
    u32 data1;
    u16 data2;
    u16 data3;
    u8 data4[8];
};

struct property_value_t {
    u32 size;  // storage bytes (not meaningful for arrays and nested sets)
    u32 type;  // type code plus flag bits
    void* data;
};

struct key_value_t {
    u32 flags;  // the caller's own bits
    char* key;
    property_value_t* data;
};

struct propertyset_t {
    tul_vector* _properties;  // key_value_t*, ascending strcmp order, unique keys
};

struct value_array_t {
    u32 type;  // element type
    tul_vector* val_array;  // property_value_t*
};

int is_valid_type(u32 type);
int is_valid_key(const char* key);

// Creation and release.
key_value_t* new_kv(const char* key, u32 flags, u32 type, u32 size, const void* data);
key_value_t* new_kv_assign(char* key, u32 flags, u32 type, u32 size, void* data);
value_array_t* new_val_array(int capacity, u32 element_type);
propertyset_t* new_ps(int capacity);
void value_free(property_value_t* v);
void val_array_free(value_array_t* a);
void kv_free(key_value_t* kv);
void ps_free(propertyset_t* set);
propertyset_t* ps_shallow_copy(const propertyset_t* set);
void ps_shallow_free(propertyset_t* set);

// Deep copies.
property_value_t* value_copy(const property_value_t* v);
key_value_t* kv_copy(const key_value_t* kv);
value_array_t* val_array_copy(const value_array_t* a);
propertyset_t* ps_copy(const propertyset_t* set);

// Members by key.
int ps_add(propertyset_t* set, key_value_t* kv);
key_value_t* ps_lookup(const propertyset_t* set, const char* key);
key_value_t* ps_at(const propertyset_t* set, int index);
int ps_getcount(const propertyset_t* set);
int ps_delete(propertyset_t* set, const char* key);
key_value_t* ps_remove(propertyset_t* set, const char* key);

// Updates.
int kv_update(key_value_t* dest, const key_value_t* src);
int kv_check_update(key_value_t* dest, const key_value_t* src);
int kv_update_fast(key_value_t* dest, key_value_t** src);
int ps_update(propertyset_t* set, const key_value_t* kv);
int ps_check_update(propertyset_t* set, const key_value_t* kv);
int ps_update_fast(propertyset_t* set, key_value_t** kv);

// Merges of source into dest.
int ps_merge(propertyset_t* dest, const propertyset_t* source);
int ps_merge_internal(propertyset_t* dest, const propertyset_t* source, u32 clear_flag);
int ps_merge_fast(propertyset_t* dest, propertyset_t** source);

// Comparison: 1 equal, 0 not.
int value_compare(const property_value_t* a, const property_value_t* b);
int kv_compare(const key_value_t* a, const key_value_t* b);
int ps_compare(const propertyset_t* a, const propertyset_t* b);

// Text helpers.
void guidtostr(const tul_guid* guid, char* buffer);  // buffer of at least 39 bytes
int tul_utf16toutf8(const u16* units, size_t byte_length, char* out, size_t out_size);
const char* ps_type_name(u32 type);

// Renderings into a byte stream.
void print_string(tul_stream* s, int level, const char* format, ...) __attribute__((format(printf, 3, 4)));
void ps_print(tul_stream* s, const propertyset_t* set, int level);
void kv_print(tul_stream* s, const key_value_t* kv, int level);
void value_print(tul_stream* s, const property_value_t* v, int level);
void val_array_print(tul_stream* s, const value_array_t* a, int level);
void ps_printjson(tul_stream* s, const propertyset_t* set, int level);
void kv_printjson(tul_stream* s, const key_value_t* kv, int level);
void value_printjson(tul_stream* s, const property_value_t* v, int level);
void val_array_printjson(tul_stream* s, const value_array_t* a, int level);
void ps_print_to_jsonfile(const propertyset_t* set, int level, FILE* file);
void display_propset(const propertyset_t* set, const char* title);
void display_propset_json(const propertyset_t* set, const char* title);

// Big-endian packing. ps_marshal returns a malloc'ed buffer of exactly
// *size bytes. ps_unmarshal reads at most size bytes: 0 and a new set, or
// -1 when the buffer is truncated or malformed (no set).
unsigned char* ps_marshal(const propertyset_t* set, size_t* size);
int ps_unmarshal(const unsigned char* buffer, size_t size, propertyset_t** set);
