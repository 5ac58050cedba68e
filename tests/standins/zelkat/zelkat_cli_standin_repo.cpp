// The repo/ test client library: the real library's objects linked whole,
// completed by weak definitions of the functions it does not export yet, so
// that joqat's repository commands run on the real repository code through
// the loader. A real export always wins over the weak one here.
//
// With a behaviour (the package functions and the two broker exchanges a
// package runs):
//   zelkAtOb / zelkAtUnOb            reversible scrambling with a fixed key
//   zelkAtObSeed / zelkAtUnObSeed    the same keyed by the seed: another seed
//                                    restores other bytes
//   zelkAtObInCtx / zelkAtUnObInCtx  keyed by the effective user id
//   zelkAtGetPackageFileName         $ZELKAT_STANDIN_PACKAGE_DIR[/name]
//   zelkAtGetCredInfoFromPackage     reads that file's prplname=, domain=,
//                                    broker= lines; 24664 when it is missing,
//                                    24665 when it cannot be opened
//   zelkAtAuthenticateEx, zelkAtSetupTrust
//                                    succeed and append one line to
//                                    $ZELKAT_STANDIN_CALLS, also where the
//                                    library has its own
// Every other missing function answers 24577 (not supported).
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "zelkat_api.h"

#define STANDIN_EXPORT __attribute__((visibility("default"), weak))
// The two broker exchanges a package runs are the stand-in's even where the
// library defines them (linked so that the first definition wins): the
// package tests need no broker.
#define STANDIN_EXCHANGE __attribute__((visibility("default")))

namespace {

const int kNotSupported = 24577;
const int kInvalidArg = 24578;
const int kNoMemory = 24579;
// A package file that is missing, or that cannot be read.
const int kPackageMissing = 24664;
const int kPackageUnreadable = 24665;

void logCall(const char* format, ...)
{
    const char* file = getenv("ZELKAT_STANDIN_CALLS");
    if (!file) return;
    char line[2048];
    va_list ap;
    va_start(ap, format);
    vsnprintf(line, sizeof line, format, ap);
    va_end(ap);
    if (FILE* f = fopen(file, "a")) {
        fprintf(f, "%s\n", line);
        fclose(f);
    }
}

const char* orNull(const char* s)
{
    return s ? s : "(null)";
}

char* libraryCopy(const void* data, size_t n)
{
    char* p = static_cast<char*>(zelkAtAlloc(static_cast<int>(n + 1)));
    if (!p) return nullptr;
    memcpy(p, data, n);
    p[n] = '\0';
    return p;
}

// Each byte XORed with a key stream from the key text; the same call
// restores it.
int scramble(const char* data, int length, const std::string& key, char** out, int* outLength)
{
    if (!data || length <= 0 || !out || !outLength) return kInvalidArg;
    std::string buffer(data, static_cast<size_t>(length));
    unsigned state = 2166136261u;
    for (char c : key) state = (state ^ static_cast<unsigned char>(c)) * 16777619u;
    for (char& c : buffer) {
        state = state * 1103515245u + 12345u;
        c = static_cast<char>(c ^ static_cast<char>(state >> 16));
    }
    *out = libraryCopy(buffer.data(), buffer.size());
    if (!*out) return kNoMemory;
    *outLength = length;
    return 0;
}

const char kFixedKey[] = "standin-fixed-key";

std::string userKey()
{
    return "standin-user-" + std::to_string(geteuid());
}

std::string packageDir()
{
    const char* d = getenv("ZELKAT_STANDIN_PACKAGE_DIR");
    return d ? d : "/nonexistent/packages";
}

}  // namespace

extern "C" {

STANDIN_EXPORT int zelkAtOb(const char* data, int len, char** out, int* outlen, int)
{
    return scramble(data, len, kFixedKey, out, outlen);
}

STANDIN_EXPORT int zelkAtUnOb(const char* text, int len, char** out, int* outlen, int)
{
    return scramble(text, len, kFixedKey, out, outlen);
}

STANDIN_EXPORT int zelkAtObInCtx(const char* data, int len, char** out, int* outlen, int)
{
    return scramble(data, len, userKey(), out, outlen);
}

STANDIN_EXPORT int zelkAtUnObInCtx(const char* text, int len, char** out, int* outlen, int)
{
    return scramble(text, len, userKey(), out, outlen);
}

STANDIN_EXPORT int zelkAtObSeed(const char* data, int len, const char* seed, int seedlen, char** out, int* outlen, int)
{
    if (!seed || seedlen <= 0) return kInvalidArg;
    logCall("zelkAtObSeed seed=%.*s", seedlen, seed);
    return scramble(data, len, std::string(seed, static_cast<size_t>(seedlen)), out, outlen);
}

STANDIN_EXPORT int zelkAtUnObSeed(const char* text, int len, const char* seed, int seedlen, char** out, int* outlen, int)
{
    if (!seed || seedlen <= 0) return kInvalidArg;
    logCall("zelkAtUnObSeed seed=%.*s", seedlen, seed);
    return scramble(text, len, std::string(seed, static_cast<size_t>(seedlen)), out, outlen);
}

STANDIN_EXPORT int zelkAtGetPackageFileName(zelkat_handle_t handle, const char* name, char** path)
{
    if (!handle || !path) return kInvalidArg;
    std::string p = packageDir();
    if (name) p += std::string("/") + name;
    *path = libraryCopy(p.data(), p.size());
    return *path ? 0 : kNoMemory;
}

STANDIN_EXPORT int zelkAtGetCredInfoFromPackage(zelkat_handle_t handle, const char* name, zelkat_userinfo_t** user,
                                                zelkat_brokerinfo_t** broker)
{
    if (!handle || !name || !user || !broker) return kInvalidArg;
    *user = nullptr;
    *broker = nullptr;
    std::string path = packageDir() + "/" + name;
    if (access(path.c_str(), F_OK) != 0) return kPackageMissing;
    FILE* f = fopen(path.c_str(), "r");
    if (!f) return kPackageUnreadable;
    std::string principal, type, domain, host;
    int port = 0;
    char line[1024];
    while (fgets(line, sizeof line, f)) {
        line[strcspn(line, "\n")] = '\0';
        std::string l = line;
        if (l.compare(0, 9, "prplname=") == 0) {
            principal = l.substr(9);
        } else if (l.compare(0, 7, "domain=") == 0) {
            std::string v = l.substr(7);
            size_t colon = v.find(':');
            type = v.substr(0, colon);
            domain = colon == std::string::npos ? "" : v.substr(colon + 1);
        } else if (l.compare(0, 7, "broker=") == 0) {
            std::string v = l.substr(7);
            size_t colon = v.find(':');
            host = v.substr(0, colon);
            port = colon == std::string::npos ? 0 : atoi(v.c_str() + colon + 1);
        }
    }
    fclose(f);
    if (principal.empty() || type.empty()) return 24598;
    auto* u = static_cast<zelkat_userinfo_t*>(zelkAtAlloc(sizeof(zelkat_userinfo_t)));
    memset(u, 0, sizeof *u);
    u->name = static_cast<char*>(zelkAtChainAlloc(u, static_cast<int>(principal.size() + 1)));
    strcpy(u->name, principal.c_str());
    u->domain.domaintype = static_cast<char*>(zelkAtChainAlloc(u, static_cast<int>(type.size() + 1)));
    strcpy(u->domain.domaintype, type.c_str());
    u->domain.domainname = static_cast<char*>(zelkAtChainAlloc(u, static_cast<int>(domain.size() + 1)));
    strcpy(u->domain.domainname, domain.c_str());
    *user = u;
    if (!host.empty()) {
        auto* b = static_cast<zelkat_brokerinfo_t*>(zelkAtAlloc(sizeof(zelkat_brokerinfo_t)));
        b->host = static_cast<char*>(zelkAtChainAlloc(b, static_cast<int>(host.size() + 1)));
        strcpy(b->host, host.c_str());
        b->port = port == 0 ? 2821 : port;
        *broker = b;
    }
    return 0;
}

STANDIN_EXCHANGE int zelkAtAuthenticateEx(zelkat_handle_t handle, int flags, zelkat_authinfo1_t* info,
                                        zelkat_credential_t* credential)
{
    if (!handle || flags != 0 || !info || !info->userinfo || !credential) return kInvalidArg;
    const zelkat_userinfo_t* u = info->userinfo;
    const zelkat_brokerinfo_t* b = info->brokerinfo;
    logCall("authenticate name=%s domain=%s:%s password=%s broker=%s:%d", orNull(u->name),
            orNull(u->domain.domaintype), orNull(u->domain.domainname), orNull(u->passwd), b ? orNull(b->host) : "",
            b ? b->port : 0);
    static const char kCredential[] = "standin credential";
    *credential = libraryCopy(kCredential, sizeof kCredential - 1);
    return 0;
}

STANDIN_EXCHANGE int zelkAtSetupTrust(zelkat_handle_t handle, zelkat_brokerinfo_t* broker, int* level,
                                    zelkat_handling_info_t* handling, zelkat_credential_t* credential)
{
    if (!handle || !broker || !broker->host || !handling || !credential) return kInvalidArg;
    logCall("setuptrust broker=%s:%d level=%d hashes=%d", broker->host, broker->port, level ? *level : -1,
            handling->count);
    static const char kRoot[] = "standin root credential";
    *credential = libraryCopy(kRoot, sizeof kRoot - 1);
    return 0;
}

}  // extern "C"

namespace {
template <class R>
R notSupported()
{
    return R();
}
template <>
int notSupported<int>()
{
    return kNotSupported;
}
}  // namespace

#define STANDIN_PLAIN(index, result, name, params) \
    extern "C" STANDIN_EXPORT result name params   \
    {                                              \
        return notSupported<result>();             \
    }
#define STANDIN_ORD(index, result, name, params) STANDIN_PLAIN(index, result, name, params)
#define STANDIN_REG(index, result, name, params) STANDIN_PLAIN(index, result, name, params)
#define STANDIN_MEMP(index, result, name, params)
#define STANDIN_MEMF(index, result, name, params)
#define STANDIN_SPEC(index, result, name, params)
#define STANDIN_SPECX(index, result, name, params)
#pragma GCC diagnostic ignored "-Wunused-parameter"
#define zelkAtOb unused_zelkAtOb
#define zelkAtUnOb unused_zelkAtUnOb
#define zelkAtObInCtx unused_zelkAtObInCtx
#define zelkAtUnObInCtx unused_zelkAtUnObInCtx
#define zelkAtObSeed unused_zelkAtObSeed
#define zelkAtUnObSeed unused_zelkAtUnObSeed
#define zelkAtGetPackageFileName unused_zelkAtGetPackageFileName
#define zelkAtGetCredInfoFromPackage unused_zelkAtGetCredInfoFromPackage
#define zelkAtAuthenticateEx unused_zelkAtAuthenticateEx
#define zelkAtSetupTrust unused_zelkAtSetupTrust
#define ZELKAT_FN(index, api, kind, result, name, params, args) STANDIN_##kind(index, result, name, params)
#include "zelkat_functions.def"
