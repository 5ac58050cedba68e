/*
 * Takes a plug-in library through its whole life in a test: load, initialize, make objects, check
 * a password, terminate, close. A check wraps a credential stream in a packet and passes it to a
 * server object of the plug-in, while the client step merely confirms that there is something to
 * send. Results are copied into plain strings before the objects are released, so they outlive
 * both objects and library. A sequence of plug-ins repeats the check and folds the statuses into
 * one.
 */
#include "PluginDriver.h"

#include <dlfcn.h>
#include <string.h>

#include "at_memory.h"
#include "at_string.h"

namespace plugintest {
namespace {

// Doubling is the escape the stream parser undoes: a"b becomes "a""b" with its outer quotes.
std::string quoted(const std::string& value)
{
    std::string out = "\"";
    for (char c : value) {
        out += c;
        if (c == '"')
            out += '"';
    }
    return out + "\"";
}

std::string text(const at_string_t& s)
{
    return s.data ? std::string(s.data, s.length) : std::string();
}

// The generic client context: the output packet already holds the command
// text, so it is sent unchanged and the client object never completes.
int genericClientContext(authenticate_t*, at_msgpacket_t* out)
{
    return out->ops->get_size(out) > 0 ? 0 : 0x6002;
}

// generic get_user_information / get_domain_information: nothing (0x6016)
// when the field is empty
std::string copyField(const at_string_t& field)
{
    return field.length > 0 ? text(field) : std::string();
}

}  // namespace

std::string credentialStream(const std::string& user, const std::string& password, const std::string& domain)
{
    return "<command=\"Authenticate\" username=" + quoted(user) + " password=" + quoted(password) +
           " domain=" + quoted(domain) + ">";
}

Packet::Packet(std::string bytes) : bytes_(std::move(bytes))
{
    // One table serves every packet; its other entries stay null, and it is static because packets
    // keep a pointer to it.
    static const at_msgpacket_methods_t methods = [] {
        at_msgpacket_methods_t m = {};
        m.get_size = &Packet::getSize;
        m.get_data = &Packet::getData;
        return m;
    }();
    raw_ = {};
    raw_.packet.ops = &methods;
    raw_.packet.size = int(bytes_.size());
    // Points into this object's own string, which is why a packet must not be copied or outlived
    // by its pointer.
    raw_.data = bytes_.empty() ? nullptr : bytes_.data();
}

int Packet::getSize(at_msgpacket_t* p)
{
    return p->size;
}

void* Packet::getData(at_msgpacket_t* p)
{
    return reinterpret_cast<Raw*>(p)->data;
}

std::unique_ptr<Plugin> Plugin::open(const std::string& path, std::string* error)
{
    void* h = dlopen(path.c_str(), RTLD_NOW | RTLD_GLOBAL);
    if (!h) {
        *error = dlerror();
        return nullptr;
    }
    // The initialize entry is optional: a library without it counts as opened, and one that
    // returns nonzero is closed again here.
    auto init = reinterpret_cast<initialize_plugin_lib_fn>(dlsym(h, AT_PLUGIN_INITIALIZE));
    if (init) {
        int rc = init(0, 0, 0);
        if (rc != 0) {
            *error = "initialize_plugin_lib returned " + std::to_string(rc);
            dlclose(h);
            return nullptr;
        }
    }
    return std::unique_ptr<Plugin>(new Plugin(path, h));
}

Plugin::~Plugin()
{
    stop();
}

authenticate_t* Plugin::newObject(void* owner)
{
    auto get = reinterpret_cast<get_authentication_fn>(dlsym(handle_, AT_PLUGIN_GET_AUTHENTICATION));
    authenticate_t* auth = get ? get(owner) : nullptr;
    if (auth) {
        // generic initialize
        auth->auth_info = nullptr;
        auth->prpl_gid = -1;
    }
    return auth;
}

int Plugin::terminate()
{
    auto term = reinterpret_cast<terminate_plugin_lib_fn>(dlsym(handle_, AT_PLUGIN_TERMINATE));
    // Set even when the library has no terminate entry or a test calls this directly, so that stop
    // does not terminate a second time.
    terminated_ = true;
    return term ? term() : 0;
}

bool Plugin::stop()
{
    // After the first stop the handle is null, so a later call, such as the destructor's, just
    // reports whether the library is still mapped.
    if (!handle_)
        return unmapped(path_);
    if (!terminated_)
        terminate();
    dlclose(handle_);
    handle_ = nullptr;
    return unmapped(path_);
}

void releaseObject(authenticate_t* auth)
{
    // Null is accepted so that verify can release both objects when just one of them could be
    // made.
    if (!auth)
        return;
    at_strfini(&auth->user);
    at_strfini(&auth->domain);
    at_free(auth->token_block);
    at_free(auth);
}

Verification verify(Plugin& plugin, const std::string& stream, zelkat_authinfo1_t* info)
{
    Verification v;
    authenticate_t* client = plugin.newObject();
    authenticate_t* server = plugin.newObject();
    if (!client || !server) {
        releaseObject(client);
        releaseObject(server);
        return v;
    }
    Packet toServer(stream);
    Packet fromServer("");
    // Starting value and the value restored after each unfinished pass: an exchange still
    // incomplete after 20 passes therefore ends as 0x600b, not as 0.
    int rc = 0x600b;
    for (int pass = 0; pass < 20; ++pass) {
        rc = genericClientContext(client, toServer.get());
        if (rc != 0)
            break;
        rc = server->methods->generate_server_context(server, info, toServer.get(), fromServer.get());
        if (rc != 0 || server->complete || client->complete)
            break;
        rc = 0x600b;
    }
    v.result = rc;
    v.complete = server->complete;
    v.gid = server->prpl_gid;
    // The identity and groups are read just after a completed success; otherwise the strings stay
    // empty and groupsResult stays -1.
    if (rc == 0 && server->complete) {
        v.user = copyField(server->user);
        v.domain = copyField(server->domain);
        at_string_t groups = {nullptr, 0};
        v.groupsResult = server->methods->get_prpl_groups(server, &groups);
        v.groups = text(groups);
        at_strfini(&groups);
    }
    releaseObject(client);
    releaseObject(server);
    return v;
}

SequenceResult validateLocalhost(const std::vector<std::pair<std::string, Plugin*>>& sequence,
                                 const std::string& stream, zelkat_authinfo1_t* info)
{
    SequenceResult out;
    out.result = 0x600b;
    for (const auto& [name, plugin] : sequence) {
        out.tried.push_back(name);
        Verification v = verify(*plugin, stream, info);
        if (v.result == 0 && v.complete) {
            out.result = 0;
            out.plugin = name;
            out.verification = v;
            return out;
        }
        // A 0 without completion counts as a failure. If no plug-in succeeds, the last one's
        // status is what remains: 0x600b followed by 0x6002 gives 0x6002.
        out.result = v.result == 0 ? 0x600b : v.result;
        if (v.result == 0x600a) {
            out.result = 0x600b;
            return out;
        }
    }
    if (out.result == 0x600a)
        out.result = 0x600b;
    return out;
}

bool unmapped(const std::string& path)
{
    // RTLD_NOLOAD loads nothing and yields a handle only if the library is already mapped. That
    // handle adds a reference, which must be given back or the probe itself would keep the library
    // mapped.
    void* h = dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (h) {
        dlclose(h);
        return false;
    }
    return true;
}

}  // namespace plugintest
