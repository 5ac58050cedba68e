// A stand-in authentication plug-in for tests of the library's plug-in
// frame: the three entries of a plug-in library, one password ("secret")
// for every user, the process's user in the domain "standin.example", and
// the groups "g1,g2" (or STANDIN_PLUGIN_GROUPS). Built once per plug-in
// name and library build.
//
// Password checks: "secret" passes; "expired" gives 1 (the account may not
// log in); any other password 0x600a; a user named "unknown-<plug-in name>"
// is not known to that plug-in (0x600b). Each check appends the plug-in's
// name as a line to the file STANDIN_PLUGIN_TRIED names.
//
// STANDIN_PLUGIN_INIT_RESULT (read at initialize_plugin_lib) is returned by
// it, so a test can make the library refuse the plug-in; terminate_plugin_lib
// appends the plug-in's name as a line to the file STANDIN_PLUGIN_TERMINATED
// names. The counters are read by the tests through standin_plugin_stats.
#include <pwd.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "at_memory.h"
#include "at_plugin.h"
#include "at_string.h"

#define STANDIN_EXPORT extern "C" __attribute__((visibility("default")))

struct standin_plugin_stats_s {
    int initialized;
    int terminated;
    int objects;
};

// The compiled-in string and memory code logs through this; a stand-in
// keeps quiet.
extern "C" int yublog_msg(int, const char*, ...)
{
    return 0;
}

namespace {

standin_plugin_stats_s g_stats;

// The value of name="..." in the command text, quotes undoubled.
std::string attribute(const std::string& text, const std::string& name)
{
    std::string key = " " + name + "=\"";
    size_t at = text.find(key);
    if (at == std::string::npos)
        return "";
    std::string value;
    for (size_t i = at + key.size(); i < text.size(); ++i) {
        if (text[i] == '"') {
            if (i + 1 < text.size() && text[i + 1] == '"') {
                value += '"';
                ++i;
                continue;
            }
            break;
        }
        value += text[i];
    }
    return value;
}

void note(const char* variable)
{
    if (const char* path = getenv(variable)) {
        if (FILE* f = fopen(path, "a")) {
            fprintf(f, "%s\n", STANDIN_PLUGIN_NAME);
            fclose(f);
        }
    }
}

int server_context(authenticate_t* auth, zelkat_authinfo1_t*, at_msgpacket_t* in, at_msgpacket_t*)
{
    note("STANDIN_PLUGIN_TRIED");
    const char* data = static_cast<const char*>(in->ops->get_data(in));
    std::string text(data ? data : "", size_t(in->ops->get_size(in)));
    std::string user = attribute(text, "username");
    std::string password = attribute(text, "password");
    if (user.empty() || user == std::string("unknown-") + STANDIN_PLUGIN_NAME)
        return 0x600b;
    if (password == "expired")
        return 1;
    if (password != "secret")
        return 0x600a;
    at_strassign(&auth->user, user.c_str());
    at_strassign(&auth->domain, "standin.example");
    auth->complete = 1;
    return 0;
}

int process_principal(authenticate_t* auth, at_string_t* user, at_string_t* domain)
{
    struct passwd* pw = getpwuid(geteuid());
    const char* name = geteuid() == 0 ? "root" : pw ? pw->pw_name : "nobody";
    at_strassign(&auth->user, name);
    at_strassign(user, name);
    at_strassign(domain, "standin.example");
    return 0;
}

int groups(authenticate_t*, at_string_t* out)
{
    const char* list = getenv("STANDIN_PLUGIN_GROUPS");
    return at_strassign(out, list ? list : "g1,g2");
}

// The domains this host serves: STANDIN_PLUGIN_DOMAINS, "!fail" for a
// failing call; the stand-in's own domain when unset.
int supported_domains(authenticate_t*, at_string_t* out)
{
    const char* list = getenv("STANDIN_PLUGIN_DOMAINS");
    if (list && strcmp(list, "!fail") == 0)
        return 0x6016;
    return at_strassign(out, list ? list : "standin.example");
}

const at_auth_methods_t kMethods = {
    nullptr, nullptr, nullptr, nullptr, server_context, process_principal, nullptr, groups,
    nullptr, supported_domains, nullptr,
};

} // namespace

STANDIN_EXPORT int initialize_plugin_lib(int, int, int)
{
    ++g_stats.initialized;
    const char* result = getenv("STANDIN_PLUGIN_INIT_RESULT");
    return result ? atoi(result) : 0;
}

#ifndef STANDIN_NO_GET_AUTHENTICATION
STANDIN_EXPORT authenticate_t* get_authentication(void* owner)
{
    auto* auth = static_cast<authenticate_t*>(at_calloc(sizeof(authenticate_t), nullptr));
    if (!auth)
        return nullptr;
    auth->owner = owner;
    auth->methods = &kMethods;
    auth->name = STANDIN_PLUGIN_NAME;
    ++g_stats.objects;
    return auth;
}
#endif

STANDIN_EXPORT int terminate_plugin_lib(void)
{
    ++g_stats.terminated;
    note("STANDIN_PLUGIN_TERMINATED");
    return 0;
}

STANDIN_EXPORT standin_plugin_stats_s* standin_plugin_stats(void)
{
    return &g_stats;
}
