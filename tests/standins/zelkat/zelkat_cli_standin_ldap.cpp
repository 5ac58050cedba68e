// The real client library with the exports it does not carry yet: linked
// with the library's whole archive, every function of the loader's list is
// here as a weak definition, so a function the library defines wins and the
// others answer; zelkat_standin_answers tells a test which one is in use. The ones joqat's LDAP, log, backup and restore commands
// need behave as the library's own will, on the handle's local
// configuration; the broker exchanges (snapshot, pull, push) and the logon
// answer from the state directory ZELKAT_CLI_STANDIN_DIR:
//
//   settings       key=value lines:
//     auth_result              status of zelkAtAuthenticate (0: a credential)
//     snapshot_result          status of zelkAtSnapShot (0: the answer file)
//     pull_reply               the broker's records, "name:type:value" joined by ";"
//     pull_result, push_result statuses of the exchanges once enabled
//     obfuscate_result         status of zelkAtObInCtx
//   snapshot_answer  the broker's snapshot answer, sent as it stands
//   calls.log        one line per exchange with what it was given
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include "zelkat_public_types.h"

// The fallback form: the symbol is exported but weak, so a strong definition of the same name in
// the library replaces it at link time without a clash.
#define STANDIN_WEAK extern "C" __attribute__((visibility("default"), weak))
#define STANDIN_ANSWER extern "C" __attribute__((visibility("default")))

extern "C" {
// The library's own memory and registry functions (always defined by it).
void* zelkAtAlloc(size_t size);
void* zelkAtChainAlloc(void* parent, size_t size);
int zelkAtFree(void* block);
int _JOQRegOpen(const char* path, int mode, JOQRegHandle* reg);
int _JOQRegClose(JOQRegHandle reg);
int _JOQRegOpenKey(JOQRegHandle reg, JOQRegKey key, const char* path, int create, JOQRegKey* out);
int _JOQRegCloseKey(JOQRegHandle reg, JOQRegKey key);
// The string handed out belongs to the caller, which frees it with zelkAtFree as
// ConfigSection::text does.
int _JOQRegGetStringValue(JOQRegHandle reg, JOQRegKey key, const char* name, char** out);
int _JOQRegGetIntegerValue(JOQRegHandle reg, JOQRegKey key, const char* name, int* out);
int _JOQRegSetIntegerValue(JOQRegHandle reg, JOQRegKey key, const char* name, int value);
zelkat_profile_t* at_ms_get_atdirs(void* handle);
}

namespace {

// Returned by pull and push while they are disabled, and by every plain stub generated at the end
// of the file.
const int kNotSupported = 24577;
const int kInvalidArg = 24578;
const int kNotFound = 24598;
// Returned when DebugLevel cannot be read from the broker section of the local configuration.
const int kNotBroker = 24649;
const char kBrokerSection[] = "Security\\Authentication\\Authentication Broker";
const char kCredMgrSection[] = "Security\\Authentication\\Credential Manager";

// Read from the environment on each call. When the variable is unset, the fallback path makes
// every setting read as empty and every log line vanish, so the exchanges run with their default
// results.
std::string stateDir()
{
    const char* d = getenv("ZELKAT_CLI_STANDIN_DIR");
    return d ? d : "/nonexistent";
}

// A file that cannot be opened gives the same empty string as an empty file; callers do not tell
// the two apart.
std::string readWhole(const std::string& path)
{
    std::string out;
    FILE* f = fopen(path.c_str(), "rb");
    if (!f) return out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
    fclose(f);
    return out;
}

// Looks a key up by reading the settings file afresh, so a test can change a value between two
// calls. The first matching line wins, the value is taken untrimmed, and a missing key looks the
// same as an empty value.
std::string setting(const std::string& key)
{
    std::string text = readWhole(stateDir() + "/settings");
    size_t pos = 0;
    while (pos < text.size()) {
        size_t nl = text.find('\n', pos);
        // The last line may lack a newline; the rest of the text is then the line, and the next
        // step moves pos to the end to stop the loop.
        std::string line = text.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
        pos = nl == std::string::npos ? text.size() : nl + 1;
        // The "=" is part of the comparison, so the key "pull" does not match the line
        // "pull_result=5", while "pull_result" does and returns "5".
        if (line.compare(0, key.size() + 1, key + "=") == 0) return line.substr(key.size() + 1);
    }
    return "";
}

// Status a test wants from a call: forced("pull") reads "pull_result". A missing, empty or
// non-numeric value gives 0, which callers take as "carry on with the normal answer".
int forced(const char* call)
{
    std::string v = setting(std::string(call) + "_result");
    return v.empty() ? 0 : atoi(v.c_str());
}

// Formats first and then appends one line, opening and closing the file each time so that a test
// can read the log after every call. Text beyond 2047 characters is cut, and a log that cannot be
// opened is skipped silently.
void logCall(const char* format, ...)
{
    char line[2048];
    va_list ap;
    va_start(ap, format);
    vsnprintf(line, sizeof line, format, ap);
    va_end(ap);
    if (FILE* f = fopen((stateDir() + "/calls.log").c_str(), "a")) {
        fprintf(f, "%s\n", line);
        fclose(f);
    }
}

// Copies text with its terminator into library memory. With a parent the copy is chained to that
// block; without one it is a block of its own. Returns null when the allocation fails.
char* chainText(void* parent, const std::string& text)
{
    char* p = static_cast<char*>(parent ? zelkAtChainAlloc(parent, text.size() + 1) : zelkAtAlloc(text.size() + 1));
    if (p) memcpy(p, text.c_str(), text.size() + 1);
    return p;
}

// Only builds the path and does not check that the file exists. An empty result means the handle
// gave no data directory, and callers must treat it as a failure.
std::string localConfigPath(void* handle)
{
    zelkat_profile_t* dirs = at_ms_get_atdirs(handle);
    if (!dirs || !dirs->yub_data_dir) return "";
    return std::string(dirs->yub_data_dir) + "/.ZELKat/profile/ZELKatlocal.conf";
}

// One section of the handle's local configuration, open while it lives.
class ConfigSection {
public:
    // Never reports failure itself: if the path, the file or the section cannot be had, key_ stays
    // null and each accessor returns false.
    ConfigSection(void* handle, const char* section)
    {
        std::string path = localConfigPath(handle);
        if (path.empty() || _JOQRegOpen(path.c_str(), 2, &reg_) != 0) {
            // Cleared so that the destructor does not close a handle that was never opened.
            reg_ = nullptr;
            return;
        }
        // The create argument is 0, so a missing section is not added to the user's configuration
        // just by looking for it.
        if (_JOQRegOpenKey(reg_, reinterpret_cast<JOQRegKey>(-1), section, 0, &key_) != 0) key_ = nullptr;
    }
    // The key is closed first because closing it still needs the open registry handle. Each object
    // closes what it opened, so keep it a local or a temporary, as the callers below do.
    ~ConfigSection()
    {
        if (key_) _JOQRegCloseKey(reg_, key_);
        if (reg_) _JOQRegClose(reg_);
    }
    bool open() const { return key_ != nullptr; }
    // Returns false for a closed section as well as for a value that cannot be read. Callers set
    // their variable to a default beforehand and some ignore the result.
    bool integer(const char* name, int& value) const
    {
        return key_ && _JOQRegGetIntegerValue(reg_, key_, name, &value) == 0;
    }
    bool setInteger(const char* name, int value) const
    {
        return key_ && _JOQRegSetIntegerValue(reg_, key_, name, value) == 0;
    }
    // On failure value keeps what it held. On success the library's string is copied before it is
    // freed, so the result outlives the section.
    bool text(const char* name, std::string& value) const
    {
        char* v = nullptr;
        if (!key_ || _JOQRegGetStringValue(reg_, key_, name, &v) != 0 || !v) return false;
        value = v;
        zelkAtFree(v);
        return true;
    }

private:
    JOQRegHandle reg_ = nullptr;
    JOQRegKey key_ = nullptr;
};

// A missing file, section or value counts as disabled because enabled starts at 0; any non-zero
// value enables. The temporary section is closed by the time the function returns.
bool pushPullEnabled(void* handle)
{
    int enabled = 0;
    return ConfigSection(handle, kBrokerSection).integer("IsPushPullEnabled", enabled) && enabled != 0;
}

// The scrambled form: a tag, then each byte mixed with a key of the
// effective user, so another user's process cannot restore it.
const char kObTag[4] = {'S', 'O', 'B', '1'};

// Gives the key byte for position i, counted from the first data byte and not from the tag. Both
// directions XOR with it, so scrambling and restoring must call it with the same index. The step
// of 131 exceeds 128, so the part shifted by 7 moves on with every byte.
unsigned char keyByte(size_t i)
{
    unsigned long k = 0x9e3779b9UL * (static_cast<unsigned long>(geteuid()) + 17) + i * 131;
    return static_cast<unsigned char>((k >> 7) ^ (k >> 19));
}

// The layout of the credential manager's store details record.
struct StoreDetails {
    // Field order and types are the contract here: the record leaves as a void pointer, and a
    // caller reads it through its own declaration of the layout.
    int store_type;
    char* dir;
    void* reserved;
    int obfuscated;
};

}  // namespace

// ---- the exports joqat's commands call --------------------------------------

STANDIN_ANSWER int zelkat_standin_GetLocalConfigFileName(zelkat_handle_t handle, char** filename)
{
    if (!handle || !filename) return kInvalidArg;
    *filename = nullptr;
    // The output is already null at this point, so each failure below leaves the caller with
    // nothing to free.
    std::string path = localConfigPath(handle);
    if (path.empty()) return kNotFound;
    *filename = chainText(nullptr, path);
    return *filename ? 0 : 24579;
}

STANDIN_ANSWER int zelkat_standin_GetStoreDetails(zelkat_handle_t handle, void** out)
{
    if (!handle || !out) return kInvalidArg;
    *out = nullptr;
    std::string dir;
    // A closed section and a missing directory value give the same status.
    if (!ConfigSection(handle, kCredMgrSection).text("CredentialStoreDirectory", dir)) return 24590;
    auto* d = static_cast<StoreDetails*>(zelkAtAlloc(sizeof(StoreDetails)));
    if (!d) return 24579;
    // Only dir is filled in below; the other fields reach the caller as zero.
    memset(d, 0, sizeof *d);
    // Chained to the record rather than allocated alone, so the directory text belongs to the
    // record's block.
    d->dir = chainText(d, dir);
    *out = d;
    return 0;
}

// Writes the 4-byte tag, the mixed bytes and a terminator that outlen does not count: 10 bytes of
// data need a 15-byte block and report a length of 14. A mixed byte can itself be zero, so callers
// must keep the length and not measure the result as a string. The last argument is ignored.
STANDIN_ANSWER int zelkat_standin_ObInCtx(const char* data, int len, char** out, int* outlen, int)
{
    if (!data || len <= 0 || !out || !outlen) return kInvalidArg;
    *out = nullptr;
    *outlen = 0;
    // Checked before the allocation, so a forced failure leaves a null output and length 0.
    if (int rc = forced("obfuscate")) return rc;
    auto* p = static_cast<char*>(zelkAtAlloc(static_cast<size_t>(len) + sizeof kObTag + 1));
    if (!p) return 24579;
    // The tag has no terminator, so it is copied and compared by size, not as a string.
    memcpy(p, kObTag, sizeof kObTag);
    for (int i = 0; i < len; ++i) p[sizeof kObTag + i] = static_cast<char>(data[i] ^ keyByte(static_cast<size_t>(i)));
    p[sizeof kObTag + len] = 0;
    *out = p;
    *outlen = len + static_cast<int>(sizeof kObTag);
    return 0;
}

// Reverses zelkat_standin_ObInCtx: a length of 14 gives back 10 bytes plus a terminator. The input
// length must include the tag.
STANDIN_ANSWER int zelkat_standin_UnObInCtx(const char* text, int len, char** out, int* outlen, int)
{
    if (!text || !out || !outlen) return kInvalidArg;
    *out = nullptr;
    *outlen = 0;
    // Only length and tag are checked. A length of exactly 4 is accepted and restores to an empty
    // string, and bytes mixed under another effective user still give status 0 but different text.
    if (len < static_cast<int>(sizeof kObTag) || memcmp(text, kObTag, sizeof kObTag) != 0) return kInvalidArg;
    int n = len - static_cast<int>(sizeof kObTag);
    auto* p = static_cast<char*>(zelkAtAlloc(static_cast<size_t>(n) + 1));
    if (!p) return 24579;
    for (int i = 0; i < n; ++i) p[i] = static_cast<char>(text[sizeof kObTag + i] ^ keyByte(static_cast<size_t>(i)));
    p[n] = 0;
    *out = p;
    *outlen = n;
    return 0;
}

STANDIN_ANSWER int zelkat_standin_SetBrokerDebugLevel(zelkat_handle_t handle, int level)
{
    if (!handle) return kInvalidArg;
    ConfigSection broker(handle, kBrokerSection);
    int old = 0;
    // The old value is not used; reading it proves that the section and its DebugLevel exist, so
    // the level is changed only where one is already set.
    if (!broker.integer("DebugLevel", old)) return kNotBroker;
    return broker.setInteger("DebugLevel", level) ? 0 : 1;
}

STANDIN_ANSWER int zelkat_standin_Authenticate(zelkat_handle_t handle, zelkat_userinfo_t* user, zelkat_brokerinfo_t* broker,
                                    char** credential)
{
    if (!handle || !user || !credential) return kInvalidArg;
    *credential = nullptr;
    // Logged before the forced status is looked up, so refused logons appear too. The password is
    // recorded only as set or not.
    logCall("zelkAtAuthenticate type=%s name=%s password=%s broker=%s", user->domain.domaintype ? user->domain.domaintype : "(null)",
            user->name ? user->name : "(null)", user->passwd ? "set" : "(null)", broker ? "given" : "(none)");
    // A non-zero auth_result returns with the credential still null.
    if (int rc = forced("auth")) return rc;
    *credential = chainText(nullptr, "-----BEGIN STANDIN CREDENTIAL-----\nname=root\n-----END STANDIN CREDENTIAL-----\n");
    return 0;
}

// The broker may be null, which is logged as host "(null)" and port 0. The unnamed integer is
// ignored.
STANDIN_ANSWER int zelkat_standin_SnapShot(zelkat_handle_t handle, zelkat_brokerinfo_t* broker, char* credential, int,
                                char** snapshot)
{
    if (!handle || !snapshot) return kInvalidArg;
    *snapshot = nullptr;
    logCall("zelkAtSnapShot host=%s port=%d credential=%s", broker && broker->host ? broker->host : "(null)",
            broker ? broker->port : 0, credential ? "given" : "none");
    // With no forced status the answer file is returned as text; if the file is missing the answer
    // is an empty string, still with status 0.
    if (int rc = forced("snapshot")) return rc;
    *snapshot = chainText(nullptr, readWhole(stateDir() + "/snapshot_answer"));
    return 0;
}

STANDIN_ANSWER int zelkat_standin_PullBrokerAttrs(zelkat_handle_t handle, zelkat_brokerinfo_t* broker,
                                       zelkat_broker_attr_t* attrs, int count, zelkat_broker_attr_t** out,
                                       int* out_count)
{
    // Cleared before the arguments are checked, so even a refused call leaves no stale array or
    // count.
    if (out) *out = nullptr;
    if (out_count) *out_count = 0;
    if (!handle || !broker || !out || !out_count) return kInvalidArg;
    // Comes before the log line, so calls.log shows only pulls that were enabled.
    if (!pushPullEnabled(handle)) return kNotSupported;
    std::string names;
    // Each entry brings its own leading space, which is why the format below has none before its
    // last field: two attributes give "count=2 A:0 B:5". The requested names serve only the log;
    // the reply is not filtered by them.
    for (int i = 0; i < count; ++i) names += std::string(" ") + attrs[i].name + ":" + std::to_string(attrs[i].type);
    logCall("zelkAtPullBrokerAttrs host=%s port=%d count=%d%s", broker->host ? broker->host : "(null)", broker->port,
            count, names.c_str());
    if (int rc = forced("pull")) return rc;
    std::vector<std::string> records;
    std::string reply = setting("pull_reply");
    // Splits at each ";": "A:0:x;B:5:7" gives two records. The text after the last ";" counts as a
    // record even when empty, so write the setting without a trailing ";".
    for (size_t pos = 0; !reply.empty() && pos <= reply.size();) {
        size_t semi = reply.find(';', pos);
        records.push_back(reply.substr(pos, semi == std::string::npos ? std::string::npos : semi - pos));
        if (semi == std::string::npos) break;
        pos = semi + 1;
    }
    // An empty pull_reply is a successful pull of nothing: null array, count 0.
    if (records.empty()) return 0;
    auto* array = static_cast<zelkat_broker_attr_t*>(zelkAtAlloc(sizeof(zelkat_broker_attr_t) * records.size()));
    for (size_t i = 0; i < records.size(); ++i) {
        const std::string& r = records[i];
        // For "Mode:5:3" a is 4 and b is 6, giving name "Mode", type 5 and value "3". The value is
        // everything after the second colon, so it may contain colons itself.
        size_t a = r.find(':'), b = r.find(':', a + 1);
        array[i].name = chainText(array, r.substr(0, a));
        array[i].type = atoi(r.substr(a + 1, b - a - 1).c_str());
        std::string value = r.substr(b + 1);
        // Type 0 fills the string member of the value, chained to the array; every other type
        // fills the number, read as decimal. Readers must choose the member by type in the same
        // way.
        if (array[i].type == 0)
            array[i].value.str = chainText(array, value);
        else
            array[i].value.num = static_cast<int>(strtol(value.c_str(), nullptr, 10));
    }
    *out = array;
    *out_count = static_cast<int>(records.size());
    return 0;
}

STANDIN_ANSWER int zelkat_standin_PushBrokerAttrs(zelkat_handle_t handle, zelkat_brokerinfo_t* broker,
                                       zelkat_broker_attr_t* attrs, int count)
{
    if (!handle || !broker) return kInvalidArg;
    if (!pushPullEnabled(handle)) return kNotSupported;
    int mode = 0;
    // The result is ignored on purpose of the default: a Mode that cannot be read stays 0, which
    // the check below refuses unless the marker attribute is present.
    ConfigSection(handle, kBrokerSection).integer("Mode", mode);
    bool fromRoot = false;
    for (int i = 0; i < count; ++i)
        if (attrs && attrs[i].name && strcmp(attrs[i].name, "_from_root") == 0 && attrs[i].type == 5) fromRoot = true;
    // A push needs Mode 2 or 3, or an attribute "_from_root" of type 5. With Mode 1 and no such
    // attribute the call returns -1 and leaves no log line.
    if (mode != 2 && mode != 3 && !fromRoot) return -1;
    logCall("zelkAtPushBrokerAttrs host=%s port=%d count=%d", broker->host ? broker->host : "(null)", broker->port,
            count);
    // The attributes are only counted in the log, not stored, so a later pull does not return
    // them; it still answers from pull_reply.
    return forced("push");
}

// The library's names for the answers above, unless it defines them itself.
// Built with ZELKAT_STANDIN_EXCHANGES_WIN (and linked so that the first
// definition wins), the broker exchanges are the stand-in's whatever the
// library defines.
#define STANDIN_ALIAS(name, answer, params) \
    extern "C" __attribute__((visibility("default"), weak, alias(#answer))) int name params;
#ifdef ZELKAT_STANDIN_EXCHANGES_WIN
// Not weak, unlike the other aliases: a weak one would give way to the library's definition.
#define STANDIN_EXCHANGE_ALIAS(name, answer, params) \
    extern "C" __attribute__((visibility("default"), alias(#answer))) int name params;
#else
#define STANDIN_EXCHANGE_ALIAS(name, answer, params) STANDIN_ALIAS(name, answer, params)
#endif
// An alias shares the address of its target, which must be defined in this same file. That shared
// address is what zelkat_standin_answers tests.
STANDIN_ALIAS(zelkAtGetLocalConfigFileName, zelkat_standin_GetLocalConfigFileName, (zelkat_handle_t, char**))
STANDIN_ALIAS(zelkAtGetStoreDetails, zelkat_standin_GetStoreDetails, (zelkat_handle_t, void**))
STANDIN_ALIAS(zelkAtObInCtx, zelkat_standin_ObInCtx, (const char*, int, char**, int*, int))
STANDIN_ALIAS(zelkAtUnObInCtx, zelkat_standin_UnObInCtx, (const char*, int, char**, int*, int))
STANDIN_ALIAS(zelkAtSetBrokerDebugLevel, zelkat_standin_SetBrokerDebugLevel, (zelkat_handle_t, int))
STANDIN_EXCHANGE_ALIAS(zelkAtAuthenticate, zelkat_standin_Authenticate,
              (zelkat_handle_t, zelkat_userinfo_t*, zelkat_brokerinfo_t*, char**))
STANDIN_EXCHANGE_ALIAS(zelkAtSnapShot, zelkat_standin_SnapShot, (zelkat_handle_t, zelkat_brokerinfo_t*, char*, int, char**))
STANDIN_EXCHANGE_ALIAS(zelkAtPullBrokerAttrs, zelkat_standin_PullBrokerAttrs,
              (zelkat_handle_t, zelkat_brokerinfo_t*, zelkat_broker_attr_t*, int, zelkat_broker_attr_t**, int*))
STANDIN_EXCHANGE_ALIAS(zelkAtPushBrokerAttrs, zelkat_standin_PushBrokerAttrs,
              (zelkat_handle_t, zelkat_brokerinfo_t*, zelkat_broker_attr_t*, int))

// 1 while the library answers the named export with the stand-in above, 0
// once it defines the export itself (tests of a broker exchange then need
// the stand-in broker), -1 for a name not listed.
extern "C" __attribute__((visibility("default"))) int zelkat_standin_answers(const char* name)
{
    struct Pair {
        const char* name;
        // Address the public name resolved to in this link, either the alias or the library's own
        // function.
        const void* used;
        const void* answer;
    };
    // Each alias above needs a row here, otherwise its name is reported as not listed.
    const Pair pairs[] = {
        {"zelkAtGetLocalConfigFileName", reinterpret_cast<const void*>(&zelkAtGetLocalConfigFileName),
         reinterpret_cast<const void*>(&zelkat_standin_GetLocalConfigFileName)},
        {"zelkAtGetStoreDetails", reinterpret_cast<const void*>(&zelkAtGetStoreDetails),
         reinterpret_cast<const void*>(&zelkat_standin_GetStoreDetails)},
        {"zelkAtObInCtx", reinterpret_cast<const void*>(&zelkAtObInCtx),
         reinterpret_cast<const void*>(&zelkat_standin_ObInCtx)},
        {"zelkAtUnObInCtx", reinterpret_cast<const void*>(&zelkAtUnObInCtx),
         reinterpret_cast<const void*>(&zelkat_standin_UnObInCtx)},
        {"zelkAtSetBrokerDebugLevel", reinterpret_cast<const void*>(&zelkAtSetBrokerDebugLevel),
         reinterpret_cast<const void*>(&zelkat_standin_SetBrokerDebugLevel)},
        {"zelkAtAuthenticate", reinterpret_cast<const void*>(&zelkAtAuthenticate),
         reinterpret_cast<const void*>(&zelkat_standin_Authenticate)},
        {"zelkAtSnapShot", reinterpret_cast<const void*>(&zelkAtSnapShot),
         reinterpret_cast<const void*>(&zelkat_standin_SnapShot)},
        {"zelkAtPullBrokerAttrs", reinterpret_cast<const void*>(&zelkAtPullBrokerAttrs),
         reinterpret_cast<const void*>(&zelkat_standin_PullBrokerAttrs)},
        {"zelkAtPushBrokerAttrs", reinterpret_cast<const void*>(&zelkAtPushBrokerAttrs),
         reinterpret_cast<const void*>(&zelkat_standin_PushBrokerAttrs)},
    };
    for (const Pair& p : pairs)
        if (name && strcmp(p.name, name) == 0) return p.used == p.answer ? 1 : 0;
    // Also the result for a null name, which matches no row.
    return -1;
}

// ---- every other function of the list: not supported ----------------------

#define STANDIN_WEAK_PLAIN(result, name, params) \
    STANDIN_WEAK result name params              \
    {                                            \
        return kNotSupported;                    \
    }
// Kinds ORD and REG get a weak function that returns kNotSupported.
#define STANDIN_ORD(index, result, name, params) STANDIN_WEAK_PLAIN(result, name, params)
#define STANDIN_REG(index, result, name, params) STANDIN_WEAK_PLAIN(result, name, params)
// This kind and the three after it expand to nothing, so their table entries define no function
// here.
#define STANDIN_MEMP(index, result, name, params)
#define STANDIN_MEMF(index, result, name, params)
#define STANDIN_SPEC(index, result, name, params)
#define STANDIN_SPECX(index, result, name, params)
#pragma GCC diagnostic ignored "-Wunused-parameter"
// The names already answered above are renamed before the table is expanded, so that an entry for
// one of them defines an unused function instead of defining the alias a second time. These lines
// must stay below the aliases and the pairs table, which need the real names.
#define zelkAtGetLocalConfigFileName unused_zelkAtGetLocalConfigFileName
#define zelkAtGetStoreDetails unused_zelkAtGetStoreDetails
#define zelkAtObInCtx unused_zelkAtObInCtx
#define zelkAtUnObInCtx unused_zelkAtUnObInCtx
#define zelkAtSetBrokerDebugLevel unused_zelkAtSetBrokerDebugLevel
#define zelkAtAuthenticate unused_zelkAtAuthenticate
#define zelkAtSnapShot unused_zelkAtSnapShot
#define zelkAtPullBrokerAttrs unused_zelkAtPullBrokerAttrs
#define zelkAtPushBrokerAttrs unused_zelkAtPushBrokerAttrs
// The same renaming for registry functions that ConfigSection calls, so the table makes no stub
// under their names.
#define _JOQRegOpenKey unused__JOQRegOpenKey
#define _JOQRegCloseKey unused__JOQRegCloseKey
#define _JOQRegGetStringValue unused__JOQRegGetStringValue
#define _JOQRegGetIntegerValue unused__JOQRegGetIntegerValue
#define _JOQRegSetIntegerValue unused__JOQRegSetIntegerValue
#define zelkAtLinkMemory unused_zelkAtLinkMemory
// Pasting the kind onto STANDIN_ picks one of the macros above, so an entry of a new kind needs
// its own macro. The api and args columns are not used.
#define ZELKAT_FN(index, api, kind, result, name, params, args) STANDIN_##kind(index, result, name, params)
#include "zelkat_functions.def"
