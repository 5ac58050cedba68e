// Small helpers over the configuration store shared by the broker requests
// that keep what they learn in the local configuration (attributes, domain
// maps, trust refresh).
#pragma once

#include <deque>
#include <string>
#include <vector>

#include "atconfig.h"
#include "at_client_ssl.h"
#include "credmgr.h"

namespace at_proto_cfg {

// Section handles released, last first, when the scope ends.
class Sections {
public:
    explicit Sections(atconfig_t* cfg) : cfg_(cfg) {}
    ~Sections();
    Sections(const Sections&) = delete;
    Sections& operator=(const Sections&) = delete;
    atconfig_handle_t* add()
    {
        held_.push_back(nullptr);
        return &held_.back();
    }

private:
    atconfig_t* cfg_;
    std::deque<atconfig_handle_t> held_;
};

int open_path(atconfig_t* cfg, atconfig_handle_t* base, const std::string& path, int create, atconfig_handle_t* out);
std::vector<std::string> children(atconfig_t* cfg, atconfig_handle_t* h);
int get_string(atconfig_t* cfg, atconfig_handle_t* h, const char* name, std::string* out);
int get_dword(atconfig_t* cfg, atconfig_handle_t* h, const char* name, int* out);
int set_string(atconfig_t* cfg, atconfig_handle_t* h, const char* name, const std::string& value);
int set_dword(atconfig_t* cfg, atconfig_handle_t* h, const char* name, int value);

// A text from outside that becomes one section name: a backslash would
// reach another section.
bool plain_section_name(const std::string& s);

zelkat_credmgr_t* credmgr_of(zelkat_handle_t handle);
// The handle's local configuration, or its credential manager's.
atconfig_t* local_config(zelkat_handle_t handle);

}  // namespace at_proto_cfg
