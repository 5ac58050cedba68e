// A test client library for joqat: the calls of its start-up, catalogue,
// authentication, credential and store commands answer from a state
// directory the test prepares (ZELKAT_CLI_STANDIN_DIR); every other
// function of the loader's list answers 24577 (not supported).
//
// State directory:
//   settings        key=value lines (read at every call; the set calls
//                   rewrite it):
//     init_result, terminate_result      statuses of zelkAtInitEx, zelkAtTerminate
//     broker_type                        what zelkAtQueryBrokerType reports
//     security_level, store_dir          the two settings (absent store_dir: 24590)
//     <call>_result                      forces a status: getstore, setstore,
//                                        getlevel, setlevel, getcreds, mycreds,
//                                        delete, expired, auth
//     user.<name>=<type>:<domain>:<password>   principals that log on
//     challenge_prompt, challenge_answer the broker asks through the prompt
//                                        callback instead of the password check
//   creds/<serial>.cred  one credential each: "key=value" lines between
//                   BEGIN/END lines (type, domain, name, broker, serial,
//                   expiry, groups, issuedby, issuedto, friendly, hash (40
//                   hex digits), uuid, plugin, root, trusted; renew=<status>
//                   makes its renewal fail; expired=1 lets
//                   deleteexpiredcreds remove it; extract=fail makes its
//                   details fail)
//   calls.log       one line per call with what it was given
//
// Blocks: every block has a header that chains its children, so one
// zelkAtFree releases a record with its texts, as the library does.
#include <dirent.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "zelkat_api.h"

// Keeps no state in memory between calls beyond the blocks it hands out: settings and credentials
// are read from their files anew, so a test can change them while the client runs. A typical call
// checks its arguments, writes a log line, looks up a forced status and only then reads or changes
// the store. Credentials travel as key=value text, written by credentialText and read back by
// parsePairs, so the extract calls need nothing but that text. Results come from the chained
// allocator. The macros at the end give default bodies to the remaining listed names and must stay
// below the real definitions.
#define STANDIN_EXPORT __attribute__((visibility("default")))

namespace {

const int kNotSupported = 24577;
const int kInvalidArg = 24578;
const int kNotFound = 24598;
// One status serves an unknown user, a wrong password, a wrong challenge answer and a missing
// prompt callback, so a caller cannot tell them apart.
const int kLogonRefused = 24587;

// ---- chained blocks -------------------------------------------------------

struct alignas(16) Block {
    // Head of the list of blocks freed together with this one; a new child goes in at the front.
    Block* child;
    // Next block with the same parent; null in a block that has no parent.
    Block* sibling;
};

// Returns the address just behind the header. The memory is zeroed, and callers rely on it: record
// fields they do not fill read as null or 0. A size of 0 still yields a valid block of one byte.
void* blockAlloc(Block* parent, size_t size)
{
    Block* b = static_cast<Block*>(calloc(1, sizeof(Block) + (size ? size : 1)));
    if (!b) return nullptr;
    if (parent) {
        b->sibling = parent->child;
        parent->child = b;
    }
    return b + 1;
}

// Valid only for addresses that blockAlloc returned, since it steps back over the header without a
// check.
Block* headerOf(void* p)
{
    return static_cast<Block*>(p) - 1;
}

// Frees the children depth first, then the block. It does not take the block out of a parent's
// list, so it is meant for blocks without a parent; a child goes when its parent goes.
void blockFree(Block* b)
{
    while (b) {
        Block* c = b->child;
        while (c) {
            // The link must be saved first, because the child that holds it is freed two lines on.
            Block* next = c->sibling;
            c->sibling = nullptr;
            blockFree(c);
            c = next;
        }
        free(b);
        b = nullptr;
    }
}

// A null parent makes a block of its own, which the caller must free; otherwise the text lives as
// long as the parent.
char* chainText(void* parent, const std::string& text)
{
    char* p = static_cast<char*>(blockAlloc(parent ? headerOf(parent) : nullptr, text.size() + 1));
    if (p) memcpy(p, text.c_str(), text.size() + 1);
    return p;
}

// ---- state directory ------------------------------------------------------

std::string stateDir()
{
    const char* d = getenv("ZELKAT_CLI_STANDIN_DIR");
    // With the variable unset, reads find no file and give empty text, and log lines are dropped,
    // so calls run on their defaults.
    return d ? d : "/nonexistent";
}

// A file that cannot be opened gives the same empty string as an empty file; _JOQRegOpen therefore
// probes the file itself.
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

void writeWhole(const std::string& path, const std::string& content)
{
    if (FILE* f = fopen(path.c_str(), "wb")) {
        fwrite(content.data(), 1, content.size(), f);
        fclose(f);
    }
}

typedef std::map<std::string, std::string> Pairs;

// Reads both the settings and the credential texts. The first '=' splits a line, so "a=b=c" gives
// key "a" and value "b=c". Lines without '=' are skipped, as are those starting with '-', which
// drops the BEGIN and END lines. When a key occurs twice, emplace keeps the first value.
Pairs parsePairs(const std::string& text)
{
    Pairs out;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t nl = text.find('\n', pos);
        std::string line = text.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
        pos = nl == std::string::npos ? text.size() : nl + 1;
        size_t eq = line.find('=');
        if (eq != std::string::npos && line[0] != '-') out.emplace(line.substr(0, eq), line.substr(eq + 1));
    }
    return out;
}

Pairs settings()
{
    return parsePairs(readWhole(stateDir() + "/settings"));
}

// The default applies only when the key is absent; a key with an empty value gives the empty
// string.
std::string setting(const char* key, const std::string& otherwise = "")
{
    Pairs s = settings();
    auto it = s.find(key);
    return it == s.end() ? otherwise : it->second;
}

// Rewrites the whole file from the parsed map, so lines come out sorted by key, and lines that
// parsePairs skipped or found repeated are gone afterwards.
void changeSetting(const std::string& key, const std::string& value)
{
    Pairs s = settings();
    s[key] = value;
    std::string text;
    for (const auto& [k, v] : s) text += k + "=" + v + "\n";
    writeWhole(stateDir() + "/settings", text);
}

// The forced status of a call, or the status given.
int forced(const char* call, int otherwise = 0)
{
    // Looks up "<call>_result", for example "auth_result". The value must be decimal, as atoi
    // reads "0x600a" as 0.
    std::string v = setting((std::string(call) + "_result").c_str());
    return v.empty() ? otherwise : atoi(v.c_str());
}

void logCall(const char* format, ...)
{
    // A longer line is cut to 2047 characters by vsnprintf.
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

const char* orEmpty(const char* s)
{
    return s ? s : "";
}

// ---- credentials ----------------------------------------------------------

struct StoredCredential {
    std::string path;
    std::string text;
    Pairs fields;
};

// Loads the complete store into memory, so callers may unlink files while they walk the result. A
// missing creds directory is an empty store.
std::vector<StoredCredential> storedCredentials()
{
    std::vector<StoredCredential> out;
    std::string dir = stateDir() + "/creds";
    DIR* d = opendir(dir.c_str());
    if (!d) return out;
    std::vector<std::string> names;
    while (dirent* e = readdir(d)) {
        std::string n = e->d_name;
        // The length test leaves out a file named just ".cred", which has no serial.
        if (n.size() > 5 && n.compare(n.size() - 5, 5, ".cred") == 0) names.push_back(n);
    }
    closedir(d);
    // Sorts by number and not by text, so 9.cred comes before 10.cred and credentials are handed
    // out in the order of their serials.
    std::sort(names.begin(), names.end(), [](const std::string& a, const std::string& b) {
        return atoi(a.c_str()) < atoi(b.c_str());
    });
    for (const std::string& n : names) {
        StoredCredential c;
        c.path = dir + "/" + n;
        c.text = readWhole(c.path);
        c.fields = parsePairs(c.text);
        out.push_back(c);
    }
    return out;
}

// The map yields its keys in sorted order, so equal fields always give the same bytes.
// zelkAtCredentialRenew relies on this when it finds a credential by its text.
std::string credentialText(const Pairs& fields)
{
    std::string text = "-----BEGIN STANDIN CREDENTIAL-----\n";
    for (const auto& [k, v] : fields) text += k + "=" + v + "\n";
    return text + "-----END STANDIN CREDENTIAL-----\n";
}

// One more than the highest serial field in the store, so an empty store starts at 1. The field
// counts here, not the file name.
int nextSerial()
{
    int highest = 0;
    for (StoredCredential& c : storedCredentials()) highest = std::max(highest, atoi(c.fields["serial"].c_str()));
    return highest + 1;
}

void storeCredential(const Pairs& fields)
{
    std::string dir = stateDir() + "/creds";
    // Fails harmlessly when the directory exists already, so the result is not looked at.
    mkdir(dir.c_str(), 0700);
    // The fields must hold a serial, as at() throws without one. A file with the same serial is
    // overwritten.
    writeWhole(dir + "/" + fields.at("serial") + ".cred", credentialText(fields));
}

bool selected(const StoredCredential& c, const zelkat_userinfo_t* user, const zelkat_brokerinfo_t* broker)
{
    // A copy, because operator[] adds missing keys and the credential is const.
    Pairs f = c.fields;
    // The type must always match. A null name or domain matches anything, and so does a null
    // broker or an empty broker host; an empty name that is not null matches only an empty field.
    if (f["type"] != orEmpty(user->domain.domaintype)) return false;
    if (user->name && f["name"] != user->name) return false;
    if (user->domain.domainname && f["domain"] != user->domain.domainname) return false;
    if (broker && broker->host && *broker->host && f["broker"] != broker->host) return false;
    return true;
}

// One block of pointers with the texts chained to it.
int handOut(const std::vector<std::string>& texts, zelkat_credential_t** out, int* count)
{
    *out = nullptr;
    *count = 0;
    // No match is a success: the caller gets status 0, a null array and a count of 0.
    if (texts.empty()) return 0;
    // The spare slot stays null, so the array is also null-terminated. The texts hang on the
    // array, so freeing it releases them as well.
    auto** array = static_cast<char**>(blockAlloc(nullptr, sizeof(char*) * (texts.size() + 1)));
    for (size_t i = 0; i < texts.size(); ++i) array[i] = chainText(array, texts[i]);
    *out = array;
    *count = static_cast<int>(texts.size());
    return 0;
}

char* libraryText(const std::string& text)
{
    return chainText(nullptr, text);
}

std::vector<std::string> splitGroups(const std::string& list)
{
    std::vector<std::string> out;
    size_t pos = 0;
    // An empty list gives no groups, "a,b" gives two, and "a," gives "a" and an empty one, because
    // the position behind the last comma still counts.
    while (!list.empty() && pos <= list.size()) {
        size_t comma = list.find(',', pos);
        out.push_back(list.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos));
        if (comma == std::string::npos) break;
        pos = comma + 1;
    }
    return out;
}

void parseHash(const std::string& hex, unsigned char* hash)
{
    // Takes two hex digits for each of at most 20 bytes. The last byte, i = 19, needs digits 38
    // and 39; a shorter text leaves the remaining bytes as they were.
    for (size_t i = 0; i < 20 && 2 * i + 1 < hex.size(); ++i)
        hash[i] = static_cast<unsigned char>(strtoul(hex.substr(2 * i, 2).c_str(), nullptr, 16));
}

// ---- authentication -------------------------------------------------------

int askChallenge(zelkat_authinfo1_t* info, const std::string& prompt, const std::string& expected)
{
    if (!info->callback) return kLogonRefused;
    char* answer = nullptr;
    int length = 0;
    // The answer is compared as a NUL-ended string; the length from the callback only goes into
    // the log.
    int rc = info->callback(info->context, prompt.c_str(), static_cast<int>(prompt.size()), &answer, &length);
    logCall("challenge callback=%d answer_length=%d", rc, length);
    // A failing callback's own status goes back to the caller unchanged, before the answer is
    // looked at.
    if (rc != 0) return rc;
    // Compared before the release below, after which the answer must not be read any more.
    bool right = answer && expected == answer;
    if (answer && info->release) info->release(info->context, answer);
    return right ? 0 : kLogonRefused;
}

// Compares the whole "type:domain:password" text in one go, so colons inside a password need no
// care. Null fields count as empty: a principal without a domain is written as "type::password".
int checkPassword(const zelkat_userinfo_t* user)
{
    if (!user->name) return kLogonRefused;
    std::string entry = setting(("user." + std::string(user->name)).c_str());
    std::string want = std::string(orEmpty(user->domain.domaintype)) + ":" + orEmpty(user->domain.domainname) + ":" +
                       orEmpty(user->passwd);
    return !entry.empty() && entry == want ? 0 : kLogonRefused;
}

}  // namespace

// ---- the exports with a behaviour -------------------------------------------

extern "C" {

STANDIN_EXPORT void* zelkAtAlloc(int size)
{
    // The block has no parent, so the caller owns it and can hang others on it with
    // zelkAtChainAlloc.
    return size < 0 ? nullptr : blockAlloc(nullptr, static_cast<size_t>(size));
}

STANDIN_EXPORT void* zelkAtChainAlloc(void* parent, int size)
{
    if (size < 0) return nullptr;
    // The parent must come from this allocator too, since its header is read; a null parent gives
    // an independent block.
    return blockAlloc(parent ? headerOf(parent) : nullptr, static_cast<size_t>(size));
}

STANDIN_EXPORT void* zelkAtRealloc(void*, int)
{
    // Always refuses, and leaves the old block untouched and still owned by the caller.
    return nullptr;
}

STANDIN_EXPORT int zelkAtFree(void* block)
{
    // Releases the block with all that was chained to it; null is accepted and does nothing.
    if (block) blockFree(headerOf(block));
    return 0;
}

STANDIN_EXPORT int zelkAtInit(zelkat_version_t*, zelkat_handle_t* handle)
{
    *handle = reinterpret_cast<zelkat_handle_t>(0x1000);
    // Shares the init_result setting with zelkAtInitEx, but has already stored the handle when a
    // forced failure is returned.
    return forced("init");
}

STANDIN_EXPORT int zelkAtInitEx(zelkat_version_t*, zelkat_handle_t* handle, zelkat_profile_t*, int flags, int, int)
{
    logCall("zelkAtInitEx flags=%d", flags);
    int rc = forced("init");
    // The handle is only a marker that is not null: the other calls test it against null and never
    // follow it.
    if (rc == 0) *handle = reinterpret_cast<zelkat_handle_t>(0x1000);
    return rc;
}

STANDIN_EXPORT int zelkAtTerminate(zelkat_handle_t)
{
    logCall("zelkAtTerminate");
    return forced("terminate");
}

STANDIN_EXPORT int zelkAtQueryBrokerType(zelkat_handle_t, int* type)
{
    *type = atoi(setting("broker_type", "0").c_str());
    return 0;
}

STANDIN_EXPORT int zelkAtGetSecurityLevel(zelkat_handle_t handle, int* level)
{
    if (!handle || !level) return kInvalidArg;
    *level = atoi(setting("security_level", "0").c_str());
    // The level is stored before the forced status is looked up, so a caller sees it even beside a
    // failure.
    return forced("getlevel");
}

STANDIN_EXPORT int zelkAtSetSecurityLevel(zelkat_handle_t handle, int level)
{
    // Logged ahead of the checks, so refused calls leave a line as well.
    logCall("zelkAtSetSecurityLevel level=%d", level);
    if (!handle) return kInvalidArg;
    int rc = forced("setlevel");
    // Written to the settings file only on success, so a forced failure leaves the old level for
    // the next zelkAtGetSecurityLevel.
    if (rc == 0) changeSetting("security_level", std::to_string(level));
    return rc;
}

// The record's layout as the credential manager defines it.
struct StandinStoreDetails {
    // The records are cast to and from the library's own type, so the compiler cannot check the
    // match: the order and types of these fields must stay in step with what the client uses.
    int store_type;
    char* dir;
    // Only tested for null, to log it as "set" or "NULL"; its content is never read.
    void* second;
    int obfuscated;
};

STANDIN_EXPORT int zelkAtGetStoreDetails(zelkat_handle_t handle, zelkat_store_details_t** out)
{
    if (!handle || !out) return kInvalidArg;
    *out = nullptr;
    // A forced status wins over a missing store_dir, so a test can choose either failure.
    int rc = forced("getstore");
    if (rc != 0) return rc;
    Pairs s = settings();
    if (!s.count("store_dir")) return 24590;
    auto* d = static_cast<StandinStoreDetails*>(blockAlloc(nullptr, sizeof(StandinStoreDetails)));
    d->dir = chainText(d, s["store_dir"]);
    *out = reinterpret_cast<zelkat_store_details_t*>(d);
    return 0;
}

STANDIN_EXPORT int zelkAtSetStoreDetails(zelkat_handle_t handle, zelkat_store_details_t* in)
{
    auto* d = reinterpret_cast<StandinStoreDetails*>(in);
    if (!handle || !d || !d->dir) return kInvalidArg;
    logCall("zelkAtSetStoreDetails type=%d dir=%s second=%s obfuscated=%d", d->store_type, d->dir,
            d->second ? "set" : "NULL", d->obfuscated);
    int rc = forced("setstore");
    if (rc == 0) changeSetting("store_dir", d->dir);
    return rc;
}

STANDIN_EXPORT int zelkAtAuthenticateEx(zelkat_handle_t handle, int flags, zelkat_authinfo1_t* info,
                                        zelkat_credential_t* credential)
{
    if (!handle || flags != 0 || !info || !info->userinfo || !credential) return kInvalidArg;
    const zelkat_userinfo_t* user = info->userinfo;
    const zelkat_brokerinfo_t* broker = info->brokerinfo;
    // The broker itself is optional, but a given one needs a host, which is used further down
    // without another null test.
    if (broker && !broker->host) return kInvalidArg;
    // Written before the forced status is read, so a test can check the arguments of a call it
    // makes fail.
    logCall("zelkAtAuthenticateEx type=%s domain=%s name=%s password=%s broker=%s port=%d",
            orEmpty(user->domain.domaintype), user->domain.domainname ? user->domain.domainname : "(null)",
            user->name ? user->name : "(null)", user->passwd ? user->passwd : "(null)",
            broker ? broker->host : "(none)", broker ? broker->port : 0);
    int rc = forced("auth");
    if (rc != 0) return rc;
    std::string prompt = setting("challenge_prompt");
    // A challenge replaces the password check: with a prompt set, the password passed in plays no
    // part in the result.
    if (!prompt.empty()) {
        std::string decoded;
        // Turns escapes into single bytes, which lets a prompt hold a newline although settings
        // are split at newlines. In "A\x0aB" the escape starts at i = 1, gives byte 10 and moves i
        // to 4, so the loop goes on with "B". An escape cut off at the end is copied as it stands.
        for (size_t i = 0; i < prompt.size(); ++i) {
            // "\xNN" in the setting stands for one byte
            if (prompt[i] == '\\' && i + 3 < prompt.size() && prompt[i + 1] == 'x') {
                decoded.push_back(static_cast<char>(strtoul(prompt.substr(i + 2, 2).c_str(), nullptr, 16)));
                i += 3;
            } else {
                decoded.push_back(prompt[i]);
            }
        }
        rc = askChallenge(info, decoded, setting("challenge_answer"));
    } else {
        rc = checkPassword(user);
    }
    if (rc != 0) return rc;
    // Builds the new credential without uuid, groups or expired fields, so its issuer lookup
    // answers not found, it has no groups, and deleting expired credentials leaves it alone.
    Pairs f;
    f["type"] = orEmpty(user->domain.domaintype);
    f["domain"] = orEmpty(user->domain.domainname);
    f["name"] = orEmpty(user->name);
    f["broker"] = broker ? broker->host : "";
    // Must be set before storeCredential, which names the file after it.
    f["serial"] = std::to_string(nextSerial());
    f["expiry"] = "2031-01-01 00:00:00";
    f["issuedby"] = "broker@standin.test";
    f["issuedto"] = f["name"] + "@" + f["domain"];
    f["friendly"] = f["name"];
    f["hash"] = "00112233445566778899aabbccddeeff01234567";
    f["plugin"] = f["type"];
    f["root"] = "0";
    f["trusted"] = "0";
    // The stored file and the text handed out come from the same fields, so they are identical and
    // the caller can later renew the credential by its text.
    storeCredential(f);
    *credential = libraryText(credentialText(f));
    return 0;
}

STANDIN_EXPORT int zelkAtGetCredentials(zelkat_handle_t handle, zelkat_userinfo_t* user, zelkat_brokerinfo_t* broker,
                                        zelkat_credential_t** out, int* count)
{
    // The type is required, as it is the one field without a wildcard.
    if (!handle || !user || !out || !count || !user->domain.domaintype) return kInvalidArg;
    *out = nullptr;
    *count = 0;
    // Unlike in zelkAtAuthenticateEx, a broker without a host is accepted here and matches any
    // broker.
    logCall("zelkAtGetCredentials type=%s domain=%s name=%s broker=%s port=%d", user->domain.domaintype,
            user->domain.domainname ? user->domain.domainname : "(null)", user->name ? user->name : "(null)",
            broker ? orEmpty(broker->host) : "(none)", broker ? broker->port : 0);
    int rc = forced("getcreds");
    if (rc != 0) return rc;
    std::vector<std::string> texts;
    for (const StoredCredential& c : storedCredentials())
        if (selected(c, user, broker)) texts.push_back(c.text);
    return handOut(texts, out, count);
}

STANDIN_EXPORT int zelkAtGetMyCredentials(zelkat_handle_t handle, zelkat_credential_t** out, int* count)
{
    if (!handle || !out || !count) return kInvalidArg;
    *out = nullptr;
    *count = 0;
    // The outputs are cleared by now, so a forced failure leaves the caller with null and 0. No
    // line is logged for this call.
    int rc = forced("mycreds");
    if (rc != 0) return rc;
    std::vector<std::string> texts;
    for (const StoredCredential& c : storedCredentials()) texts.push_back(c.text);
    return handOut(texts, out, count);
}

STANDIN_EXPORT int zelkAtExtractInfo(zelkat_handle_t handle, zelkat_credential_t credential,
                                     zelkat_credential_details_t** out)
{
    if (!handle || !credential || !out) return kInvalidArg;
    *out = nullptr;
    // Works on the passed text alone and never looks in the store, so details can be read of a
    // credential already deleted.
    Pairs f = parsePairs(credential);
    if (f["extract"] == "fail") return 24674;
    // Everything below is chained to this record, the texts of userinfo included, so one
    // zelkAtFree of the record releases it all.
    auto* d = static_cast<zelkat_credential_details_t*>(blockAlloc(nullptr, sizeof(zelkat_credential_details_t)));
    d->userinfo = static_cast<zelkat_userinfo_t*>(blockAlloc(headerOf(d), sizeof(zelkat_userinfo_t)));
    d->userinfo->domain.domaintype = chainText(d, f["type"]);
    d->userinfo->domain.domainname = chainText(d, f["domain"]);
    d->userinfo->name = chainText(d, f["name"]);
    d->expiry_time = chainText(d, f["expiry"]);
    // The zeroed record makes a missing or short hash end in zero bytes.
    parseHash(f["hash"], d->hash);
    std::vector<std::string> groups = splitGroups(f["groups"]);
    d->ngroups = static_cast<int>(groups.size());
    // One slot more than needed keeps a null at the end and gives an array even when there are no
    // groups.
    d->groups = static_cast<char**>(blockAlloc(headerOf(d), sizeof(char*) * (groups.size() + 1)));
    for (size_t i = 0; i < groups.size(); ++i) d->groups[i] = chainText(d, groups[i]);
    d->utf8_issued_by = chainText(d, f["issuedby"]);
    d->utf8_issued_to = chainText(d, f["issuedto"]);
    d->utf8_friendly_name = chainText(d, f["friendly"]);
    d->serial_number = chainText(d, f["serial"]);
    d->isRoot = atoi(f["root"].c_str());
    d->isTrusted = atoi(f["trusted"].c_str());
    *out = d;
    return 0;
}

STANDIN_EXPORT int zelkAtExtractIssuerUuid(zelkat_handle_t handle, zelkat_credential_t credential, char** out)
{
    if (!handle || !credential || !out) return kInvalidArg;
    // A missing uuid and an empty one are treated alike: null and kNotFound. On success the text
    // is a separate block for the caller to free.
    Pairs f = parsePairs(credential);
    *out = f["uuid"].empty() ? nullptr : libraryText(f["uuid"]);
    return *out ? 0 : kNotFound;
}

STANDIN_EXPORT int zelkAtExtractAuthPluginName(zelkat_handle_t handle, zelkat_credential_t credential, char** out)
{
    if (!handle || !credential || !out) return kInvalidArg;
    Pairs f = parsePairs(credential);
    *out = f["plugin"].empty() ? nullptr : libraryText(f["plugin"]);
    return *out ? 0 : kNotFound;
}

STANDIN_EXPORT int zelkAtDeleteCredentialsFromStore(zelkat_handle_t handle, zelkat_userinfo_t* user,
                                                    zelkat_brokerinfo_t* broker)
{
    if (!handle || !user || !user->domain.domaintype) return kInvalidArg;
    if (broker && !broker->host) return kInvalidArg;
    logCall("zelkAtDeleteCredentialsFromStore type=%s name=%s", user->domain.domaintype,
            user->name ? user->name : "(null)");
    int rc = forced("delete");
    if (rc != 0) return rc;
    // Deletes whatever selected() accepts, so a null name removes the credentials of all names of
    // that type, within the given domain and broker. No match still returns 0.
    for (const StoredCredential& c : storedCredentials())
        if (selected(c, user, broker)) unlink(c.path.c_str());
    return 0;
}

STANDIN_EXPORT int zelkAtDeleteExpiredCredentialsFromStore(zelkat_handle_t handle)
{
    if (!handle) return kInvalidArg;
    int rc = forced("expired");
    if (rc != 0) return rc;
    for (const StoredCredential& c : storedCredentials()) {
        Pairs f = c.fields;
        // Only the expired field decides; the date in expiry is not compared with the clock.
        if (f["expired"] == "1") unlink(c.path.c_str());
    }
    return 0;
}

STANDIN_EXPORT int zelkAtCredentialRenew(zelkat_handle_t handle, zelkat_credential_t credential,
                                         zelkat_brokerinfo_t* broker, zelkat_credential_t* out)
{
    if (!handle || !credential || !out) return kInvalidArg;
    if (broker && !broker->host) return kInvalidArg;
    Pairs f = parsePairs(credential);
    logCall("zelkAtCredentialRenew serial=%s broker=%s", f["serial"].c_str(), broker ? broker->host : "(none)");
    // A set renew field ends the call here with its status, and the store stays unchanged.
    if (!f["renew"].empty()) return atoi(f["renew"].c_str());
    for (const StoredCredential& c : storedCredentials()) {
        // The match is byte for byte, so a text that was edited, or whose file has been renewed or
        // deleted, is not found and ends in 24623.
        if (c.text != credential) continue;
        // The old file is gone before nextSerial scans the store. With serials 1 and 2 stored,
        // renewing 1 gives 3, while renewing 2 gives 2 again.
        unlink(c.path.c_str());
        f["serial"] = std::to_string(nextSerial());
        storeCredential(f);
        *out = libraryText(credentialText(f));
        return 0;
    }
    return 24623;
}

// The registry file: "[section]" lines and "name=value" lines.
struct StandinRegistry {
    // The whole file as read at open, chained to this record, so later changes to the file are not
    // seen through an open handle.
    char* content;
};

STANDIN_EXPORT int _JOQRegOpen(const char* path, int, JOQRegHandle* out)
{
    if (!path || !out) return kInvalidArg;
    logCall("_JOQRegOpen %s", path);
    // Opened only to tell a missing or unreadable file from an empty one, which readWhole cannot
    // do.
    FILE* f = fopen(path, "rb");
    if (!f) return 2;
    fclose(f);
    auto* r = static_cast<StandinRegistry*>(blockAlloc(nullptr, sizeof(StandinRegistry)));
    r->content = chainText(r, readWhole(path));
    *out = reinterpret_cast<JOQRegHandle>(r);
    return 0;
}

STANDIN_EXPORT int _JOQRegClose(JOQRegHandle reg)
{
    if (reg) zelkAtFree(reg);
    return 0;
}

STANDIN_EXPORT int _JOQRegOpenKey(JOQRegHandle reg, JOQRegKey, const char* path, int, JOQRegKey* out)
{
    if (!reg || !path || !out) return kInvalidArg;
    auto* r = reinterpret_cast<StandinRegistry*>(reg);
    // The root key argument is ignored, so the path must be spelled as in the section line. The
    // key handed out is just a copy of that path, a block of its own that must be closed
    // separately from the registry.
    std::string header = std::string("[") + path + "]";
    if (!strstr(r->content, header.c_str())) return kNotFound;
    *out = libraryText(path);
    return 0;
}

STANDIN_EXPORT int _JOQRegCloseKey(JOQRegHandle, JOQRegKey key)
{
    // Frees only the copied path; the registry stays open and its other keys stay valid.
    if (key) zelkAtFree(key);
    return 0;
}

STANDIN_EXPORT int _JOQRegGetStringValue(JOQRegHandle reg, JOQRegKey key, const char* name, char** out)
{
    if (!reg || !key || !name || !out) return kInvalidArg;
    *out = nullptr;
    auto* r = reinterpret_cast<StandinRegistry*>(reg);
    std::string content = r->content;
    std::string header = std::string("[") + static_cast<char*>(key) + "]\n";
    size_t start = content.find(header);
    if (start == std::string::npos) return kNotFound;
    // The section runs up to the next line that starts with '['. In "[a]\nx=1\n[b]\ny=2\n" the
    // search starts at 4 and finds the break at 7, so "x=1" is parsed. The last section runs to
    // the end of the text.
    size_t end = content.find("\n[", start + header.size());
    Pairs values = parsePairs(content.substr(start + header.size(), end == std::string::npos ? std::string::npos
                                                                                           : end - start - header.size()));
    auto it = values.find(name);
    // A missing section and a missing name both answer kNotFound, with the output left null.
    if (it == values.end()) return kNotFound;
    *out = libraryText(it->second);
    return 0;
}

}  // extern "C"

// Every other function: not supported.
namespace {
// The general form returns the type's zero value, a null for pointers, and also serves functions
// that return void.
template <class R>
R notSupported()
{
    return R();
}
// Functions returning int report a status, so 0 would look like success; this form gives the not
// supported status instead.
template <>
int notSupported<int>()
{
    return kNotSupported;
}
}  // namespace

// Makes one exported function whose body ignores its arguments; the index is not used.
#define STANDIN_PLAIN(index, result, name, params)   \
    extern "C" STANDIN_EXPORT result name params     \
    {                                                \
        return notSupported<result>();               \
    }
#define STANDIN_ORD(index, result, name, params) STANDIN_PLAIN(index, result, name, params)
#define STANDIN_REG(index, result, name, params) STANDIN_PLAIN(index, result, name, params)
// Entries of this kind, like those of STANDIN_MEMF and STANDIN_SPECX, produce no body.
#define STANDIN_MEMP(index, result, name, params)
#define STANDIN_MEMF(index, result, name, params)
#define STANDIN_SPEC(index, result, name, params) STANDIN_PLAIN(index, result, name, params)
#define STANDIN_SPECX(index, result, name, params)
#pragma GCC diagnostic ignored "-Wunused-parameter"
// These names already have a body above. Renaming them sends the generated default to an unused_
// name, which avoids a second definition. Macros match whole names, so zelkAtInitEx is not touched
// by this line. A function given a real body here needs a line of its own in this list, below that
// body.
#define zelkAtInit unused_zelkAtInit
#define zelkAtTerminate unused_zelkAtTerminate
#define zelkAtQueryBrokerType unused_zelkAtQueryBrokerType
#define zelkAtGetSecurityLevel unused_zelkAtGetSecurityLevel
#define zelkAtSetSecurityLevel unused_zelkAtSetSecurityLevel
#define zelkAtGetStoreDetails unused_zelkAtGetStoreDetails
#define zelkAtSetStoreDetails unused_zelkAtSetStoreDetails
#define zelkAtAuthenticateEx unused_zelkAtAuthenticateEx
#define zelkAtGetCredentials unused_zelkAtGetCredentials
#define zelkAtGetMyCredentials unused_zelkAtGetMyCredentials
#define zelkAtExtractInfo unused_zelkAtExtractInfo
#define zelkAtExtractIssuerUuid unused_zelkAtExtractIssuerUuid
#define zelkAtExtractAuthPluginName unused_zelkAtExtractAuthPluginName
#define zelkAtDeleteCredentialsFromStore unused_zelkAtDeleteCredentialsFromStore
#define zelkAtDeleteExpiredCredentialsFromStore unused_zelkAtDeleteExpiredCredentialsFromStore
#define zelkAtCredentialRenew unused_zelkAtCredentialRenew
#define _JOQRegOpen unused__JOQRegOpen
#define _JOQRegClose unused__JOQRegClose
#define _JOQRegOpenKey unused__JOQRegOpenKey
#define _JOQRegCloseKey unused__JOQRegCloseKey
#define _JOQRegGetStringValue unused__JOQRegGetStringValue
// Answered by zelkat_cli_standin_admin.cpp.
#define zelkAtAddDomainInfoEntry unused_zelkAtAddDomainInfoEntry
// For these names this file has only the renamed default, so the real name exists in the library
// only if the other source file defines it.
#define zelkAtAddPluginInfo unused_zelkAtAddPluginInfo
#define zelkAtDeleteAuthSequence unused_zelkAtDeleteAuthSequence
#define zelkAtDeleteDomainInfoEntry unused_zelkAtDeleteDomainInfoEntry
#define zelkAtDeleteExpiredSessions unused_zelkAtDeleteExpiredSessions
#define zelkAtFreePluginInfos unused_zelkAtFreePluginInfos
#define zelkAtGetAttribIsTRELExchangeInstalled unused_zelkAtGetAttribIsTRELExchangeInstalled
#define zelkAtGetAuthBrokerAttribs unused_zelkAtGetAuthBrokerAttribs
#define zelkAtGetAuthBrokerTag unused_zelkAtGetAuthBrokerTag
#define zelkAtGetAuthSequence unused_zelkAtGetAuthSequence
#define zelkAtGetBrokerInfos unused_zelkAtGetBrokerInfos
#define zelkAtGetCredFileName unused_zelkAtGetCredFileName
#define zelkAtGetDomainBrokerEntries unused_zelkAtGetDomainBrokerEntries
#define zelkAtGetDomainDiscoveryInterval unused_zelkAtGetDomainDiscoveryInterval
#define zelkAtGetDomainInfos unused_zelkAtGetDomainInfos
#define zelkAtGetFipsMode unused_zelkAtGetFipsMode
#define zelkAtGetPDAttribs unused_zelkAtGetPDAttribs
#define zelkAtGetPDRTag unused_zelkAtGetPDRTag
#define zelkAtGetPDRs unused_zelkAtGetPDRs
#define zelkAtGetPluginAttribs unused_zelkAtGetPluginAttribs
#define zelkAtGetPluginAttribsEx unused_zelkAtGetPluginAttribsEx
#define zelkAtGetPluginInfos unused_zelkAtGetPluginInfos
#define zelkAtGetPluginsAttribs unused_zelkAtGetPluginsAttribs
#define zelkAtGetRootBrokerName unused_zelkAtGetRootBrokerName
#define zelkAtGetRootBrokerTag unused_zelkAtGetRootBrokerTag
#define zelkAtGetTrustRefreshParams unused_zelkAtGetTrustRefreshParams
#define zelkAtRefreshTrust unused_zelkAtRefreshTrust
#define zelkAtRemovePluginInfo unused_zelkAtRemovePluginInfo
#define zelkAtSessionCacheGetParams unused_zelkAtSessionCacheGetParams
#define zelkAtSessionCacheInit unused_zelkAtSessionCacheInit
#define zelkAtSessionCacheRemove unused_zelkAtSessionCacheRemove
#define zelkAtSetAttribIsTRELExchangeInstalled unused_zelkAtSetAttribIsTRELExchangeInstalled
#define zelkAtSetAuthSequence unused_zelkAtSetAuthSequence
#define zelkAtSetDomainDiscoveryInterval unused_zelkAtSetDomainDiscoveryInterval
#define zelkAtSetFipsMode unused_zelkAtSetFipsMode
#define zelkAtSetPluginAttrib unused_zelkAtSetPluginAttrib
#define zelkAtSetPluginAttribs unused_zelkAtSetPluginAttribs
#define zelkAtSetPluginsAttribs unused_zelkAtSetPluginsAttribs
#define zelkAtSetTrustRefreshParams unused_zelkAtSetTrustRefreshParams
// Answered by zelkat_cli_standin_trust.cpp.
#define zelkAtSetupTrust unused_zelkAtSetupTrust
// As in the group above, a name belongs here only while the other file defines it; without its
// line the default would define it a second time.
#define zelkAtGetTrustedRootCredentials unused_zelkAtGetTrustedRootCredentials
#define zelkAtAddTrust unused_zelkAtAddTrust
#define zelkAtRemoveTrust unused_zelkAtRemoveTrust
#define zelkAtIsAtCredential unused_zelkAtIsAtCredential
#define zelkAtImportCredential unused_zelkAtImportCredential
#define zelkAtGetFullyQualifiedHostName unused_zelkAtGetFullyQualifiedHostName
#define zelkAtCheckClockSkew unused_zelkAtCheckClockSkew
#define zelkAtGetBrokerUuid unused_zelkAtGetBrokerUuid
#define zelkAtGetClockSkewTolerance unused_zelkAtGetClockSkewTolerance
#define zelkAtSetClockSkewTolerance unused_zelkAtSetClockSkewTolerance
#define zelkAtValidatePrpl unused_zelkAtValidatePrpl
#define zelkAtValidateGroup unused_zelkAtValidateGroup
#define zelkAtGetRootBroker unused_zelkAtGetRootBroker
#define zelkAtGetIsUsingSystemDefaultTrustDir unused_zelkAtGetIsUsingSystemDefaultTrustDir
#define zelkAtSetIsUsingSystemDefaultTrustDir unused_zelkAtSetIsUsingSystemDefaultTrustDir
#define zelkAtGetSystemDefaultTrustDir unused_zelkAtGetSystemDefaultTrustDir
#define zelkAtSetSystemDefaultTrustDir unused_zelkAtSetSystemDefaultTrustDir
// The kind column picks one of the macros above. The name is expanded before it is passed on,
// which is what puts the renaming into effect. The allocator functions and zelkAtInitEx are not
// renamed, so the list must not give them a kind that makes a body.
#define ZELKAT_FN(index, api, kind, result, name, params, args) STANDIN_##kind(index, result, name, params)
#include "zelkat_functions.def"
