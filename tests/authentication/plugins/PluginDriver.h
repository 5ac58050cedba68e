// What the library's plug-in frame does with a plug-in library, for tests of
// the plug-ins on their own (the frame itself is tested in ../pluginframe):
// open it once (RTLD_NOW | RTLD_GLOBAL), call initialize_plugin_lib(0, 0, 0),
// make objects with get_authentication
// and the generic initialize, run the password exchange (the generic client
// context and the plug-in's server context, at most 20 passes), read user
// and domain as the generic operations do, list groups, release objects as
// the generic finalize does, and at the stop terminate and close.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "at_plugin.h"

namespace plugintest {

// The password-authentication command text, quotes in values doubled.
std::string credentialStream(const std::string& user, const std::string& password, const std::string& domain = "");

// A message packet over fixed bytes; only get_size and get_data are set,
// so any other use of the packet crashes the test.
class Packet {
public:
    explicit Packet(std::string bytes);
    Packet(const Packet&) = delete;
    Packet& operator=(const Packet&) = delete;
    at_msgpacket_t* get() { return &raw_.packet; }

private:
    struct Raw {
        at_msgpacket_t packet;   // first, so the packet pointer is the record's
        char* data;
    };
    static int getSize(at_msgpacket_t* p);
    static void* getData(at_msgpacket_t* p);
    std::string bytes_;
    Raw raw_;
};

class Plugin {
public:
    // NULL with *error set when the library cannot be opened or its
    // initialize_plugin_lib refuses (the library is then closed again).
    static std::unique_ptr<Plugin> open(const std::string& path, std::string* error);
    ~Plugin();

    // A new object with the generic initialize applied (group id -1), or NULL.
    authenticate_t* newObject(void* owner = nullptr);
    int terminate();
    // Terminates (once) and closes; true when the library is unmapped.
    bool stop();
    void* handle() const { return handle_; }

private:
    Plugin(const std::string& path, void* handle) : path_(path), handle_(handle) {}
    std::string path_;
    void* handle_;
    bool terminated_ = false;
};

// The generic finalize and the release of the object.
void releaseObject(authenticate_t* auth);

struct Verification {
    int result = -1;
    int complete = 0;
    std::string user;     // generic get_user_information ("" when it fails)
    std::string domain;   // generic get_domain_information
    std::string groups;   // get_prpl_groups after success
    int groupsResult = -1;
    int gid = -1;
};

// One password check through a client and a server object of the plug-in.
Verification verify(Plugin& plugin, const std::string& stream, zelkat_authinfo1_t* info = nullptr);

struct SequenceResult {
    int result = -1;
    std::string plugin;   // the plug-in that verified the user
    Verification verification;
    std::vector<std::string> tried;
};

// The local-host validation over the named plug-ins in order: 0x600a from a
// plug-in ends the sequence with 0x600b, another failure tries the next.
SequenceResult validateLocalhost(const std::vector<std::pair<std::string, Plugin*>>& sequence,
                                 const std::string& stream, zelkat_authinfo1_t* info = nullptr);

// True when the library at path is no longer mapped.
bool unmapped(const std::string& path);

}  // namespace plugintest
