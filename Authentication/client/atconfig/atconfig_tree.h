// The section tree shared by the store's front end and its file source.
// Sections and values keep insertion order (the file's order); a name index
// per section keeps lookups flat when a section holds many entries.
#pragma once

#include <stdint.h>

#include <string>
#include <string_view>
#include <unordered_map>

#include "atconfig.h"

struct atconfig_value_s {
    int type = ATCONFIG_UNSET;
    std::string name;
    std::string bytes;     // string text or binary bytes
    uint32_t dword = 0;
    atconfig_value_t* prev = nullptr;
    atconfig_value_t* next = nullptr;
    uint64_t seen = 0;     // reload generation that last saw it in the file
};

struct atconfig_section_s {
    std::string name;
    std::string path;      // full path without leading backslash; "\\" for the root
    int references = 1;    // one for the tree's link, one per handle
    atconfig_value_t* values = nullptr;
    atconfig_value_t* values_tail = nullptr;
    atconfig_value_t* value_cursor = nullptr;   // next value to enumerate
    atconfig_section_t* children = nullptr;
    atconfig_section_t* children_tail = nullptr;
    atconfig_section_t* prev = nullptr;
    atconfig_section_t* next = nullptr;
    atconfig_section_t* child_cursor = nullptr; // next child to enumerate
    atconfig_section_t* parent = nullptr;       // null for the root and detached nodes
    std::unordered_map<std::string_view, atconfig_value_t*> value_index;
    std::unordered_map<std::string_view, atconfig_section_t*> child_index;
    uint64_t seen = 0;
};

namespace atconfig_tree {

// Bounds of a section's place in the tree. A header line carries the full
// path between "[" and "]" and a line of the file holds at most 4095
// characters; the depth bound keeps the tree and the written file (where
// every header repeats its full path) within a fixed multiple of the input.
constexpr size_t kMaxPathLength = 4093;
constexpr size_t kMaxDepth = 64;

atconfig_section_t* new_root();
bool is_root(const atconfig_section_t* s);

atconfig_section_t* find_child(atconfig_section_t* parent, std::string_view name);
atconfig_section_t* add_child(atconfig_section_t* parent, std::string_view name);
atconfig_value_t* find_value(atconfig_section_t* s, std::string_view name);
atconfig_value_t* add_value(atconfig_section_t* s, std::string_view name);

void remove_value(atconfig_section_t* s, atconfig_value_t* v);
// Unlinks the child and everything below it from the tree; nodes still held
// by handles survive detached until released.
void remove_subtree(atconfig_section_t* child);

void add_ref(atconfig_section_t* s);
void drop_ref(atconfig_section_t* s);

// Walks a backslash path below base. A trailing backslash and empty
// components are ignored. With create, missing sections are made and
// *created reports it. Returns 0, 0x6016 when absent, 0x6002 for a path with
// a leading backslash or no component (*out null then).
int walk(atconfig_section_t* base, std::string_view path, bool create, atconfig_section_t** out,
         bool* created, uint64_t stamp);

// Whether every section that walking path below base may create stays
// within kMaxDepth and kMaxPathLength (empty components do not count).
bool path_fits(const atconfig_section_t* base, std::string_view path);

// Names that the writer could not store without changing the file's meaning.
bool valid_section_name(std::string_view name);
bool valid_value_name(std::string_view name);
bool valid_string_text(std::string_view text);

// Removes every value and section whose generation is not stamp.
void sweep(atconfig_section_t* s, uint64_t stamp);

}  // namespace atconfig_tree
