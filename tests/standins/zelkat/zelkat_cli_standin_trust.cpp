// The trust, broker-map, clock-skew and validation calls of the cli/ test
// client library, answering from the same state directory
// (ZELKAT_CLI_STANDIN_DIR) as zelkat_cli_standin.cpp:
//   brokers/<host>.cred  the root credential a broker hands out ("key=value"
//                   lines as in creds/); a broker without one is unreachable
//   trusted/<n>.cred     trusted root credentials in order of n; a text
//                   without "issuedby=" counts as an outside authority's
//   settings        fqhn (the fully qualified host name), offset.<host>=<s>
//                   (the broker's clock ahead by s seconds; more than 4500
//                   either way is a clock skew), uuid.<host>=<uuid>,
//                   clockskew_tolerance, systrustdir, use_systrustdir,
//                   rootbrokers (comma-separated "name@host"),
//                   prpl.<type>.<name>=<fullname>:<locked>:<groups>,
//                   group.<type>.<name>=<fullname>, map.local / map.global
//                   ("type:name@host:port" entries separated by ","),
//                   brokers.<type>:<name>=host:port,...
//                   and <call>_result to force a status: trustlist,
//                   addtrust, removetrust, settrustdir, setusetrustdir
//   calls.log       one line per call
// Blocks have the layout of zelkat_cli_standin.cpp's, so its zelkAtFree
// releases them with their chained texts.
#include <dirent.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "zelkat_api.h"
#include "zelkat_cli_standin_support.h"

// Answers trust, validation and clock calls from files in the state directory instead of a broker.
// Most exported functions check their arguments, look up a setting or a credential file, and hand
// out results as one block with its texts chained to it, so a single release frees the lot. The
// trusted store is a directory of numbered files that zelkAtSetupTrust, zelkAtAddTrust and
// zelkAtRemoveTrust change and zelkAtGetTrustedRootCredentials lists. Nothing is cached between
// calls, so a test can change the files at any point to steer the next answer.
#define STANDIN_EXPORT __attribute__((visibility("default")))

namespace {

const int kInvalidArg = 24578;
const int kNotFound = 24598;
// Stands for a broker without a credential file, and in zelkAtGetBrokerUuid for one without a uuid
// setting.
const int kUnreachable = 24582;
// Tells the caller of zelkAtSetupTrust that the root was not accepted; nothing has been stored at
// that point.
const int kConfirm = 24588;
const int kClockSkew = 24667;
// Also the answer for a group without an entry.
const int kNoSuchPrincipal = 24635;

using namespace clistandin;

// ---- trusted store ------------------------------------------------------------

std::string trustedDir()
{
    return stateDir() + "/trusted";
}

// The trusted files in order of their numbers.
std::vector<std::string> trustedFiles()
{
    std::vector<std::string> names;
    if (DIR* d = opendir(trustedDir().c_str())) {
        while (dirent* e = readdir(d)) {
            std::string n = e->d_name;
            // The size test leaves out a file named just ".cred", which has no number to sort by.
            if (n.size() > 5 && n.compare(n.size() - 5, 5, ".cred") == 0) names.push_back(n);
        }
        closedir(d);
    }
    // atoi stops at the dot, so "2.cred" comes before "10.cred"; plain text order would reverse
    // them.
    std::sort(names.begin(), names.end(),
              [](const std::string& a, const std::string& b) { return atoi(a.c_str()) < atoi(b.c_str()); });
    for (std::string& n : names) n = trustedDir() + "/" + n;
    return names;
}

void addTrusted(const std::string& credential)
{
    // The result is not needed: on later calls the directory already exists.
    mkdir(trustedDir().c_str(), 0700);
    int highest = 0;
    // One above the highest number keeps the newest root last: with 1.cred and 3.cred present the
    // next is 4.cred, and the gap at 2 stays. The paths are full, so the number starts after the
    // last slash.
    for (const std::string& f : trustedFiles()) highest = std::max(highest, atoi(strrchr(f.c_str(), '/') + 1));
    writeWhole(trustedDir() + "/" + std::to_string(highest + 1) + ".cred", credential);
}

// Compares 40 hex digits from the "hash" field with 20 raw bytes, two digits per byte: "1f" must
// equal 31. Upper and lower case digits are equal here, and a missing hash or one of another
// length never matches.
bool hashMatches(const Pairs& root, const unsigned char* hash)
{
    std::string hex = root.count("hash") ? root.at("hash") : "";
    if (hex.size() != 40) return false;
    for (int i = 0; i < 20; ++i)
        if (strtoul(hex.substr(2 * i, 2).c_str(), nullptr, 16) != hash[i]) return false;
    return true;
}

// The library's fixed bound between the broker's clock and ours.
bool clockSkewed(const std::string& host)
{
    long offset = atol(setting("offset." + host, "0").c_str());
    // Exactly 4500 seconds either way still passes; 4501 is a skew. A host without an offset
    // setting counts as 0.
    return offset > 4500 || offset < -4500;
}

std::string hostOf(const zelkat_brokerinfo_t* broker)
{
    std::string h = broker && broker->host ? broker->host : "";
    // Cuts the host at the first '!', since files and settings are keyed by the bare name: "h1!x"
    // gives "h1". Without a '!' find returns npos and the whole text stays.
    return h.substr(0, h.find('!'));
}

}  // namespace

extern "C" {

// Checks reachability first, then the clock, then acceptance of the root. A given hash decides
// alone, whatever the level; without one, level 0 accepts the root at once and any other level
// hands it back for confirmation. Only acceptance writes to the trusted store.
STANDIN_EXPORT int zelkAtSetupTrust(zelkat_handle_t handle, zelkat_brokerinfo_t* broker, int* level,
                                    zelkat_handling_info_t* handling, zelkat_credential_t* root)
{
    if (!handle || !broker || !broker->host || !level || !handling || !root) return kInvalidArg;
    *root = nullptr;
    std::string host = hostOf(broker);
    logCall("zelkAtSetupTrust host=%s port=%d level=%d hashes=%d", broker->host, broker->port, *level,
            handling->count);
    std::string credential = readWhole(stateDir() + "/brokers/" + host + ".cred");
    // An empty credential file counts as unreachable too.
    if (credential.empty()) return kUnreachable;
    if (clockSkewed(host)) return kClockSkew;
    Pairs fields = parsePairs(credential);
    if (handling->count > 0 && handling->root_hashes) {
        // Only the first hash is compared, however many were passed. On a mismatch the root stays
        // null, unlike in the confirmation case below.
        if (!hashMatches(fields, handling->root_hashes[0])) return kConfirm;
    } else if (*level != 0) {
        *root = text(nullptr, credential);
        // The caller now holds the root and can store it itself through zelkAtAddTrust.
        return kConfirm;
    }
    addTrusted(credential);
    return 0;
}

STANDIN_EXPORT int zelkAtGetTrustedRootCredentials(zelkat_handle_t handle, zelkat_credential_t** out, int* count)
{
    if (!handle || !out || !count) return kInvalidArg;
    *out = nullptr;
    *count = 0;
    int rc = forced("trustlist");
    if (rc != 0) return rc;
    std::vector<std::string> files = trustedFiles();
    // An empty store is a success with a null array and a count of 0.
    if (files.empty()) return 0;
    // The extra slot stays null and ends the array. Each text is chained to the array, so
    // releasing the array releases them all.
    auto** array = static_cast<char**>(blockAlloc(nullptr, sizeof(char*) * (files.size() + 1)));
    for (size_t i = 0; i < files.size(); ++i) array[i] = text(array, readWhole(files[i]));
    *out = array;
    *count = static_cast<int>(files.size());
    return 0;
}

STANDIN_EXPORT int zelkAtAddTrust(zelkat_handle_t handle, zelkat_credential_t credential, const unsigned char*)
{
    if (!handle || !credential) return kInvalidArg;
    // Logged before the forced status is looked up, so failed attempts are recorded as well.
    logCall("zelkAtAddTrust %zu bytes", strlen(credential));
    int rc = forced("addtrust");
    if (rc != 0) return rc;
    // Lets a test provoke a refusal through the credential's content alone, without a setting.
    if (strstr(credential, "reject")) return 24674;
    // There is no check for duplicates: adding the same text twice makes two files.
    addTrusted(credential);
    return 0;
}

STANDIN_EXPORT int zelkAtRemoveTrust(zelkat_handle_t handle, zelkat_credential_t credential)
{
    if (!handle || !credential) return kInvalidArg;
    int rc = forced("removetrust");
    if (rc != 0) return rc;
    // Matches on the whole content, byte for byte, and removes just the first hit in number order.
    // A root stored twice needs two calls.
    for (const std::string& f : trustedFiles())
        if (readWhole(f) == credential) {
            logCall("zelkAtRemoveTrust %s", strrchr(f.c_str(), '/') + 1);
            unlink(f.c_str());
            return 0;
        }
    return kNotFound;
}

STANDIN_EXPORT int zelkAtIsAtCredential(zelkat_handle_t handle, zelkat_credential_t credential)
{
    if (!handle || !credential) return kInvalidArg;
    // 0 is the yes answer here and 1 the no.
    return strstr(credential, "issuedby=") ? 0 : 1;
}

STANDIN_EXPORT int zelkAtImportCredential(const char* buffer, int length, zelkat_credential_t* out)
{
    if (!buffer || length < 0 || !out) return kInvalidArg;
    logCall("zelkAtImportCredential %d bytes", length);
    // The length bounds the copy, so the buffer needs no terminating zero.
    std::string s(buffer, static_cast<size_t>(length));
    // The text must contain the end marker, so a truncated certificate is refused. Importing
    // stores nothing; the text only goes back to the caller.
    if (s.find("END CERTIFICATE") == std::string::npos) return 24674;
    *out = text(nullptr, s);
    return 0;
}

STANDIN_EXPORT int zelkAtGetFullyQualifiedHostName(void*, char** out)
{
    // The handle is ignored, so a null one works here.
    if (!out) return kInvalidArg;
    std::string name = setting("fqhn");
    *out = name.empty() ? nullptr : text(nullptr, name);
    return name.empty() ? kNotFound : 0;
}

STANDIN_EXPORT int zelkAtCheckClockSkew(zelkat_handle_t handle, zelkat_brokerinfo_t* broker)
{
    if (!handle || !broker || !broker->host) return kInvalidArg;
    std::string host = hostOf(broker);
    logCall("zelkAtCheckClockSkew host=%s port=%d", broker->host, broker->port);
    // Only the file's existence counts, so an empty one passes here although zelkAtSetupTrust
    // calls that broker unreachable.
    if (!exists(stateDir() + "/brokers/" + host + ".cred")) return kUnreachable;
    return clockSkewed(host) ? kClockSkew : 0;
}

STANDIN_EXPORT int zelkAtGetBrokerUuid(zelkat_handle_t handle, zelkat_brokerinfo_t* broker, char** uuid)
{
    if (!handle || !broker || !broker->host || !uuid) return kInvalidArg;
    *uuid = nullptr;
    std::string value = setting("uuid." + hostOf(broker));
    if (value.empty()) return kUnreachable;
    *uuid = text(nullptr, value);
    return 0;
}

STANDIN_EXPORT int zelkAtGetClockSkewTolerance(zelkat_handle_t handle, int* seconds)
{
    if (!handle || !seconds) return kInvalidArg;
    std::string v = setting("clockskew_tolerance");
    // Without the setting the caller's variable is left untouched.
    if (v.empty()) return kNotFound;
    *seconds = atoi(v.c_str());
    return 0;
}

STANDIN_EXPORT int zelkAtSetClockSkewTolerance(zelkat_handle_t handle, int seconds)
{
    if (!handle) return kInvalidArg;
    // Logged before the range check, so a refused negative value still shows in the log.
    logCall("zelkAtSetClockSkewTolerance %d", seconds);
    if (seconds < 0) return kInvalidArg;
    changeSetting("clockskew_tolerance", std::to_string(seconds));
    return 0;
}

STANDIN_EXPORT int zelkAtValidatePrpl(zelkat_handle_t handle, zelkat_userinfo_t* user, zelkat_brokerinfo_t* broker,
                                      zelkat_prpl_details_t** out)
{
    if (!handle || !user || !user->name || !user->domain.domaintype || !out) return kInvalidArg;
    *out = nullptr;
    logCall("zelkAtValidatePrpl type=%s domain=%s name=%s broker=%s", user->domain.domaintype,
            user->domain.domainname ? user->domain.domainname : "(null)", user->name,
            broker ? broker->host : "(none)");
    // The broker is optional; without one the reachability check is skipped.
    if (broker && !exists(stateDir() + "/brokers/" + hostOf(broker) + ".cred")) return kUnreachable;
    // The key is made of type and name; the domain name is logged but does not affect the lookup.
    std::string entry = setting("prpl." + std::string(user->domain.domaintype) + "." + user->name);
    if (entry.empty()) return kNoSuchPrincipal;
    std::vector<std::string> parts = split(entry, ':');
    // Fills up missing fields: "Ann:1:g1,g2" gives a locked principal with two groups, while "Ann"
    // alone gives locked 0 and no groups.
    parts.resize(3);
    auto* d = static_cast<zelkat_prpl_details_t*>(blockAlloc(nullptr, sizeof(zelkat_prpl_details_t)));
    d->fullname = text(d, parts[0]);
    d->locked = atoi(parts[1].c_str());
    std::vector<std::string> groups = split(parts[2], ',');
    d->ngroups = static_cast<int>(groups.size());
    d->groups = static_cast<char**>(blockAlloc(d, sizeof(char*) * (groups.size() + 1)));
    // Group names hang off d, not off the array, so releasing d frees the array and the names
    // together.
    for (size_t i = 0; i < groups.size(); ++i) d->groups[i] = text(d, groups[i]);
    *out = d;
    return 0;
}

STANDIN_EXPORT int zelkAtValidateGroup(zelkat_handle_t handle, zelkat_groupinfo_t* group, zelkat_brokerinfo_t* broker,
                                       zelkat_group_details_t** out)
{
    if (!handle || !group || !group->groupname || !group->domain.domaintype || !out) return kInvalidArg;
    *out = nullptr;
    // The broker is only logged; unlike in zelkAtValidatePrpl, it need not be reachable.
    logCall("zelkAtValidateGroup type=%s name=%s broker=%s", group->domain.domaintype, group->groupname,
            broker && broker->host ? broker->host : "(none)");
    std::string entry = setting("group." + std::string(group->domain.domaintype) + "." + group->groupname);
    if (entry.empty()) return kNoSuchPrincipal;
    auto* d = static_cast<zelkat_group_details_t*>(blockAlloc(nullptr, sizeof(zelkat_group_details_t)));
    // The whole value is the full name, so a colon in it is kept.
    d->fullname = text(d, entry);
    *out = d;
    return 0;
}

STANDIN_EXPORT int zelkAtGetRootBroker(zelkat_handle_t handle, char*** names, int* count)
{
    if (!handle || !names || !count) return kInvalidArg;
    std::string list = setting("rootbrokers");
    // On this path neither output is written, so the caller must look at the status first.
    if (list.empty()) return kNotFound;
    std::vector<std::string> entries = split(list, ',');
    auto** array = static_cast<char**>(blockAlloc(nullptr, sizeof(char*) * (entries.size() + 1)));
    for (size_t i = 0; i < entries.size(); ++i) array[i] = text(array, entries[i]);
    *names = array;
    *count = static_cast<int>(entries.size());
    return 0;
}

STANDIN_EXPORT int zelkAtGetIsUsingSystemDefaultTrustDir(zelkat_handle_t handle, int* flag)
{
    if (!handle || !flag) return kInvalidArg;
    *flag = atoi(setting("use_systrustdir", "0").c_str());
    return 0;
}

STANDIN_EXPORT int zelkAtSetIsUsingSystemDefaultTrustDir(zelkat_handle_t handle, int flag)
{
    if (!handle) return kInvalidArg;
    logCall("zelkAtSetIsUsingSystemDefaultTrustDir %d", flag);
    int rc = forced("setusetrustdir");
    // A forced status leaves the stored flag as it was, as a failed call would.
    if (rc == 0) changeSetting("use_systrustdir", std::to_string(flag));
    return rc;
}

STANDIN_EXPORT int zelkAtGetSystemDefaultTrustDir(zelkat_handle_t handle, char** dir)
{
    if (!handle || !dir) return kInvalidArg;
    std::string v = setting("systrustdir");
    *dir = v.empty() ? nullptr : text(nullptr, v);
    return 0;
}

STANDIN_EXPORT int zelkAtSetSystemDefaultTrustDir(zelkat_handle_t handle, const char* dir)
{
    if (!handle || !dir) return kInvalidArg;
    logCall("zelkAtSetSystemDefaultTrustDir %s", dir);
    int rc = forced("settrustdir");
    // Stored only on success; the directory itself is neither checked nor created.
    if (rc == 0) changeSetting("systrustdir", dir);
    return rc;
}

}  // extern "C"
