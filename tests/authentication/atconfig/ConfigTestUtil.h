// Small helpers shared by the configuration store tests.
#pragma once

#include <string>

#include "at_memory.h"
#include "at_string.h"
#include "atconfig.h"

namespace cfgtest {

// A counted string that frees itself.
struct Str {
    at_string_t s = {nullptr, 0};
    Str() = default;
    explicit Str(const char* text) { at_strinit(&s, text); }
    ~Str() { at_strfini(&s); }
    Str(const Str&) = delete;
    Str& operator=(const Str&) = delete;
    at_string_t* operator&() { return &s; }
    std::string str() const { return s.data ? std::string(s.data, s.length) : std::string(); }
};

// A store opened on path with path + ".lock"; finalised and freed at the end.
struct Store {
    atconfig_t cfg = {};
    int rc = -1;
    explicit Store(const std::string& path) {
        Str p(path.c_str());
        Str l((path + ".lock").c_str());
        rc = atconfig_initialize(&cfg, &p, &l, 0);
    }
    ~Store() { atconfig_finalize(&cfg); }
    atconfig_t* operator->() { return &cfg; }
    atconfig_t* get() { return &cfg; }
};

// A call that waited its whole budget for another holder of the record lock
// reports the lock failure (0x6303); under contention callers try again.
template <class Call>
int retryBusy(Call&& call, int busy = 0x6303, int tries = 200) {
    int rc = call();
    for (int i = 0; rc == busy && i < tries; ++i) rc = call();
    return rc;
}

inline int setInt(atconfig_t* c, const char* path, const char* name, int v) {
    Str p(path), n(name);
    return atconfig_set_integer_value_rec(c, nullptr, &p, &n, v);
}

inline int getInt(atconfig_t* c, const char* path, const char* name, int* v) {
    Str p(path), n(name);
    return atconfig_get_integer_value_rec(c, nullptr, &p, &n, v);
}

inline int setStr(atconfig_t* c, const char* path, const char* name, const char* v) {
    Str p(path), n(name), t(v);
    return atconfig_set_string_value_rec(c, nullptr, &p, &n, &t);
}

inline int getStr(atconfig_t* c, const char* path, const char* name, std::string* v) {
    Str p(path), n(name), out;
    int rc = atconfig_get_string_value_rec(c, nullptr, &p, &n, &out);
    if (rc == 0) *v = out.str();
    return rc;
}

}  // namespace cfgtest
