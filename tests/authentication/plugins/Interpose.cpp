#include "Interpose.h"

#include <atomic>
#include <crypt.h>
#include <dlfcn.h>
#include <grp.h>
#include <stdlib.h>
#include <security/pam_appl.h>

namespace plugintest {

std::atomic<int> g_crypt{0};
std::atomic<int> g_pamStart{0};
std::atomic<int> g_groupScans{0};       // between setgrent and endgrent now
std::atomic<int> g_overlappingScans{0};

namespace {

// The next definition, looked up on every call: the library that holds it
// is unloaded with the plug-in and may come back at another address. The
// program keeps no link to a library whose only used name it defines
// itself, so that library may need opening.
template <typename Fn>
Fn next(const char* name, const char* library)
{
    void* f = dlsym(RTLD_NEXT, name);
    if (!f) {
        void* h = dlopen(library, RTLD_NOW | RTLD_GLOBAL);
        f = h ? dlsym(h, name) : nullptr;
    }
    if (!f)
        abort();
    return reinterpret_cast<Fn>(f);
}

}  // namespace

int cryptCalls()
{
    return g_crypt.load();
}

int pamStartCalls()
{
    return g_pamStart.load();
}

int overlappingGroupScans()
{
    return g_overlappingScans.load();
}

void resetCallCounts()
{
    g_crypt = 0;
    g_pamStart = 0;
    g_overlappingScans = 0;
}

}  // namespace plugintest

extern "C" __attribute__((visibility("default"))) char* crypt_r(const char* phrase, const char* setting,
                                                                 struct crypt_data* data)
{
    using Fn = char* (*)(const char*, const char*, struct crypt_data*);
    Fn real = plugintest::next<Fn>("crypt_r", "libcrypt.so.1");
    ++plugintest::g_crypt;
    return real(phrase, setting, data);
}

extern "C" __attribute__((visibility("default"))) int pam_start(const char* service, const char* user,
                                                                const struct pam_conv* conv, pam_handle_t** pamh)
{
    using Fn = int (*)(const char*, const char*, const struct pam_conv*, pam_handle_t**);
    Fn real = plugintest::next<Fn>("pam_start", "libpam.so.0");
    ++plugintest::g_pamStart;
    return real(service, user, conv, pamh);
}

// The group database has one enumeration cursor per process: a scan that
// starts while another is running makes both read wrong groups.
extern "C" __attribute__((visibility("default"))) void setgrent(void)
{
    using Fn = void (*)(void);
    Fn real = plugintest::next<Fn>("setgrent", "libc.so.6");
    if (++plugintest::g_groupScans > 1)
        ++plugintest::g_overlappingScans;
    real();
}

extern "C" __attribute__((visibility("default"))) void endgrent(void)
{
    using Fn = void (*)(void);
    Fn real = plugintest::next<Fn>("endgrent", "libc.so.6");
    real();
    --plugintest::g_groupScans;
}
