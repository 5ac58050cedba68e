/*
 * Keeps child sections and values each in a doubly linked list, which holds their order, and in an
 * index, which finds them by name; adding and removing must change both together. A load stamps
 * what the file names, partly through walk, and sweep then removes whatever carries another stamp.
 * A section taken out of the tree is freed only with its last reference. Names are checked by
 * separate functions, not by those that add nodes.
 */
#include "atconfig_tree.h"

#include "at_status.h"

namespace atconfig_tree {

atconfig_section_t* new_root() {
    auto* root = new (std::nothrow) atconfig_section_t;
    if (root) {
        root->name = "\\";
        root->path = "\\";
    }
    return root;
}

bool is_root(const atconfig_section_t* s) { return s && s->path == "\\"; }

atconfig_section_t* find_child(atconfig_section_t* parent, std::string_view name) {
    auto it = parent->child_index.find(name);
    return it == parent->child_index.end() ? nullptr : it->second;
}

// Does not look for an existing child of that name; walk does so first. Directly under the root
// the path is just the name, without a backslash in front.
atconfig_section_t* add_child(atconfig_section_t* parent, std::string_view name) {
    auto* s = new (std::nothrow) atconfig_section_t;
    if (!s) return nullptr;
    s->name.assign(name.data(), name.size());
    if (is_root(parent)) {
        s->path = s->name;
    } else {
        s->path.reserve(parent->path.size() + 1 + name.size());
        s->path = parent->path;
        s->path += '\\';
        s->path += s->name;
    }
    s->parent = parent;
    s->prev = parent->children_tail;
    if (parent->children_tail)
        parent->children_tail->next = s;
    else
        parent->children = s;
    parent->children_tail = s;
    parent->child_index.emplace(std::string_view(s->name), s);
    return s;
}

atconfig_value_t* find_value(atconfig_section_t* s, std::string_view name) {
    auto it = s->value_index.find(name);
    return it == s->value_index.end() ? nullptr : it->second;
}

atconfig_value_t* add_value(atconfig_section_t* s, std::string_view name) {
    auto* v = new (std::nothrow) atconfig_value_t;
    if (!v) return nullptr;
    v->name.assign(name.data(), name.size());
    v->prev = s->values_tail;
    if (s->values_tail)
        s->values_tail->next = v;
    else
        s->values = v;
    s->values_tail = v;
    s->value_index.emplace(std::string_view(v->name), v);
    return v;
}

void remove_value(atconfig_section_t* s, atconfig_value_t* v) {
    // A cursor resting on this value moves to the next one, so it is not left pointing at freed
    // memory.
    if (s->value_cursor == v) s->value_cursor = v->next;
    if (v->prev) v->prev->next = v->next; else s->values = v->next;
    if (v->next) v->next->prev = v->prev; else s->values_tail = v->prev;
    s->value_index.erase(std::string_view(v->name));
    delete v;
}

static void free_values(atconfig_section_t* s) {
    atconfig_value_t* v = s->values;
    while (v) {
        atconfig_value_t* next = v->next;
        delete v;
        v = next;
    }
    s->values = s->values_tail = s->value_cursor = nullptr;
    s->value_index.clear();
}

void add_ref(atconfig_section_t* s) { ++s->references; }

void drop_ref(atconfig_section_t* s) {
    if (--s->references > 0) return;
    // A node reaches zero only once it is out of the tree; its children were
    // detached with it.
    free_values(s);
    delete s;
}

static void unlink_child(atconfig_section_t* child) {
    atconfig_section_t* parent = child->parent;
    if (!parent) return;
    if (parent->child_cursor == child) parent->child_cursor = child->next;
    if (child->prev) child->prev->next = child->next; else parent->children = child->next;
    if (child->next) child->next->prev = child->prev; else parent->children_tail = child->prev;
    parent->child_index.erase(std::string_view(child->name));
    child->prev = child->next = child->parent = nullptr;
}

// Each recursive call unlinks the first child, which moves the loop on. The final drop_ref gives
// up the tree's own reference; a section still referenced elsewhere lives on, detached and
// childless but with its values.
void remove_subtree(atconfig_section_t* child) {
    while (child->children) remove_subtree(child->children);
    child->child_cursor = nullptr;
    unlink_child(child);
    drop_ref(child);
}

// Empty components are skipped, so A\\B leads to A\B, but a path without any component is refused.
// created is only ever set to true, so the caller clears it first. If memory runs out, sections
// already made stay.
int walk(atconfig_section_t* base, std::string_view path, bool create, atconfig_section_t** out,
         bool* created, uint64_t stamp) {
    *out = nullptr;
    if (!path.empty() && path[0] == '\\') return ZELKAT_ERR_INVALIDARG;
    atconfig_section_t* cur = base;
    bool any = false;
    size_t pos = 0;
    while (pos <= path.size()) {
        size_t end = path.find('\\', pos);
        if (end == std::string_view::npos) end = path.size();
        std::string_view part = path.substr(pos, end - pos);
        pos = end + 1;
        if (part.empty()) continue;
        atconfig_section_t* next = find_child(cur, part);
        if (!next) {
            if (!create) return ZELKAT_ERR_NOTFOUND;
            next = add_child(cur, part);
            if (!next) return ZELKAT_ERR_NOMEM;
            if (created) *created = true;
        }
        // Each section on the way is stamped, not just the last, so that sweep keeps the ancestors
        // of a named section.
        if (stamp) next->seen = stamp;
        cur = next;
        any = true;
    }
    if (!any) return ZELKAT_ERR_INVALIDARG;
    *out = cur;
    return AT_OK;
}

// Measures the path that would result: from base A\B (depth 2, length 3), the path C adds a
// backslash and one character, giving depth 3 and length 5 for A\B\C.
bool path_fits(const atconfig_section_t* base, std::string_view path) {
    size_t depth = 0, length = 0;
    if (!is_root(base)) {
        length = base->path.size();
        depth = 1;
        for (char c : base->path) depth += c == '\\';
    }
    size_t pos = 0;
    while (pos < path.size()) {
        size_t end = path.find('\\', pos);
        if (end == std::string_view::npos) end = path.size();
        if (end > pos) {
            length += (depth ? 1 : 0) + (end - pos);
            ++depth;
            if (depth > kMaxDepth || length > kMaxPathLength) return false;
        }
        pos = end + 1;
    }
    return true;
}

static bool has_line_break(std::string_view s) {
    return s.find_first_of("\r\n") != std::string_view::npos;
}

bool valid_section_name(std::string_view name) {
    return !name.empty() && !has_line_break(name) && name.find('\\') == std::string_view::npos;
}

bool valid_value_name(std::string_view name) {
    // The reader ends a value name at its first double quote, so none may occur inside; an empty
    // name is allowed.
    return !has_line_break(name) && name.find('"') == std::string_view::npos;
}

bool valid_string_text(std::string_view text) { return !has_line_break(text); }

// A value last stamped 7 goes when sweeping with 8. The section passed in is not tested itself,
// and a child with another stamp goes with its whole subtree, whatever the stamps below it.
void sweep(atconfig_section_t* s, uint64_t stamp) {
    for (atconfig_value_t* v = s->values; v;) {
        atconfig_value_t* next = v->next;
        if (v->seen != stamp) remove_value(s, v);
        v = next;
    }
    for (atconfig_section_t* c = s->children; c;) {
        atconfig_section_t* next = c->next;
        if (c->seen != stamp)
            remove_subtree(c);
        else
            sweep(c, stamp);
        c = next;
    }
}

}  // namespace atconfig_tree
