// A broker profile written by the test: its configuration file with the
// broker section and plug-in registry, the store opened on it, the
// administration context, and a stand-in of the client handle that names
// the context of each broker type. Include once per test program.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "TestSupport.h"
#include "at_memory.h"
#include "atadmin.h"
#include "atconfig.h"

namespace batest {

const std::string kBroker = "[Security\\Authentication\\Authentication Broker]\n";
const std::string kPlugins = "[Security\\Authentication\\Authentication Broker\\AtPlugins]\n";

inline std::string pluginSection(const std::string& name) {
    return "[Security\\Authentication\\Authentication Broker\\AtPlugins\\" + name + "]\n";
}

struct FakeHandle {
    atadmin_ctx_t* own = nullptr;
    atadmin_ctx_t* shared = nullptr;
    int type = 0;
};

inline std::string text(const at_string_t& s) { return s.data ? std::string(s.data, s.length) : std::string(); }

// One profile: a configuration file in a scratch directory and its store.
class Profile {
public:
    explicit Profile(const std::string& body, const std::string& prefix = "brokeradmin") : dir_(prefix) {
        chmod(dir_.path().c_str(), 0755);
        path_ = dir_.file("ZELKatlocal.conf");
        zebtest::writeFile(path_, body);
        at_string_t p{nullptr, 0}, l{nullptr, 0};
        at_strinit(&p, path_.c_str());
        at_strinit(&l, (path_ + ".lock").c_str());
        rc_ = atconfig_initialize(&store_, &p, &l, 0);
        at_strfini(&p);
        at_strfini(&l);
    }
    ~Profile() {
        if (ctx_) atadmin_fini(&ctx_);
        atconfig_finalize(&store_);
    }
    int open() { return atadmin_new(&ctx_, &store_); }
    atadmin_ctx_t* ctx() const { return ctx_; }
    atconfig_t* store() { return &store_; }
    int storeStatus() const { return rc_; }
    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return dir_.file(name); }
    std::string content() const { return zebtest::readFile(path_); }
    const std::string& dir() const { return dir_.path(); }

private:
    zebtest::TempDir dir_;
    std::string path_;
    atconfig_t store_ = {};
    atadmin_ctx_t* ctx_ = nullptr;
    int rc_ = 0;
};

// Occurrences of a text (an event's message or an operation name) in the
// audit file.
inline int auditCount(const std::string& file, const std::string& event) {
    std::string all = zebtest::readFile(file);
    int n = 0;
    size_t pos = 0;
    while ((pos = all.find(event, pos)) != std::string::npos) {
        ++n;
        pos += event.size();
    }
    return n;
}

struct FileStamp {
    ino_t ino = 0;
    long sec = 0, nsec = 0;
    off_t size = 0;
    static FileStamp of(const std::string& p) {
        struct stat st {};
        stat(p.c_str(), &st);
        return {st.st_ino, long(st.st_mtim.tv_sec), long(st.st_mtim.tv_nsec), st.st_size};
    }
    bool operator==(const FileStamp& o) const {
        return ino == o.ino && sec == o.sec && nsec == o.nsec && size == o.size;
    }
};

}  // namespace batest

// The stand-in of the handle layer: strong definitions for the library's
// weak references.
extern "C" {
atadmin_ctx_t* at_client_get_broker_admin_ctx(zelkat_handle_t h) {
    return h ? static_cast<batest::FakeHandle*>(h)->own : nullptr;
}
atadmin_ctx_t* at_client_get_shared_broker_admin_ctx(zelkat_handle_t h) {
    return h ? static_cast<batest::FakeHandle*>(h)->shared : nullptr;
}
atadmin_ctx_t* at_client_get_broker_admin_ctx_by_type(zelkat_handle_t h) {
    auto* f = static_cast<batest::FakeHandle*>(h);
    if (!f) return nullptr;
    return f->type == 2 ? f->own : f->type == 1 ? f->shared : nullptr;
}
int at_client_get_broker_type(zelkat_handle_t h, int* type) {
    if (!h || !type) return 0x6002;
    *type = static_cast<batest::FakeHandle*>(h)->type;
    return 0;
}
int at_client_set_broker_type(zelkat_handle_t h, int type) {
    if (!h || (type != 1 && type != 2)) return 0x6002;
    static_cast<batest::FakeHandle*>(h)->type = type;
    return 0;
}
}
