// The host configuration: zeb.conf, the daemon's credential, and the local
// cluster's name, address and uuid with the outside tools that tell them.
//
// zeb.conf, one "key = value" setting per line, no sections:
//   - read in pieces of at most 4095 bytes (a longer line is several lines);
//   - trailing CR, LF and blanks dropped; leading blanks skipped;
//   - '#' as the first other character: a comment; under 2 characters: ignored;
//   - the key is the text before the first '=', trimmed; empty: ignored;
//   - the value starts after '=' and its blanks and ends before the first
//     '#', CR or LF, trailing blanks dropped; nothing after '=': ignored;
//   - keys compared without regard to case; the first occurrence counts.
#include "HostConfig.h"

#include <strings.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "CmdOperator.h"
#include "PlatformLog.h"
#include "TAQAssert.h"
#include "TAQProcess.h"
#include "TAQShellWord.h"
#include "TAQStrBuffer.h"
#include "VList.h"
#include "zelkat_api.h"
#include "zelkat_install_path.h"

// Set by init and cleared by destroy; instance() relies on it being set.
HostConfig* HostConfig::singleton = nullptr;

namespace {

const char* const DEFAULT_CONF_DIR = "/etc/ZELKzeb";
const char* const DEFAULT_HOME = "/opt/ZELKzeb";
const char* const KOLQH_DIR = "/opt/ZELKkolqh";
// Besides the line buffer, this bounds the text split by get_yub_data_dir and
// get_ping_retry_intervals, and the command built in refresh_discovery.
const size_t LINE_SIZE = 4096;

// The copy comes from new[], to match the delete[] in the setters and the destructor.
char* copy_text(const char* s)
{
    size_t n = std::strlen(s);
    char* p = new char[n + 1];
    std::memcpy(p, s, n + 1);
    return p;
}

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\v' || c == '\f' || c == '\r' || c == '\n'; }

const char* zeb_home()
{
    // An empty ZEB_HOME counts as unset, so paths never start from an empty directory name.
    const char* home = std::getenv("ZEB_HOME");
    return home != nullptr && *home != '\0' ? home : DEFAULT_HOME;
}

// One line of zeb.conf into key and value: false when the line sets nothing.
bool parse_line(char* line, std::string& key, std::string& value)
{
    // The line is cut in place. For "  HB_INTERVAL = 30 # note" the key becomes "HB_INTERVAL" and
    // the value "30".
    size_t n = std::strlen(line);
    while (n > 0 && is_blank(line[n - 1]))
        line[--n] = '\0';
    char* p = line;
    while (is_blank(*p))
        ++p;
    if (*p == '#' || std::strlen(p) < 2)
        return false;
    char* eq = std::strchr(p, '=');
    // Trailing blanks are already gone, so "KEY =   " ends at the '=' and is dropped here. "KEY =
    // # note" passes and sets an empty value, which hides later lines with the same key.
    if (eq == nullptr || eq[1] == '\0')
        return false;
    char* kend = eq;
    while (kend > p && is_blank(kend[-1]))
        --kend;
    if (kend == p)
        return false;
    key.assign(p, kend);
    char* v = eq + 1;
    while (is_blank(*v))
        ++v;
    char* vend = v;
    while (*vend != '\0' && *vend != '#' && *vend != '\r' && *vend != '\n')
        ++vend;
    while (vend > v && is_blank(vend[-1]))
        --vend;
    value.assign(v, vend);
    return true;
}

// Whole text a base-10 number: the number; else 0 (the empty text too). A
// number beyond 32 bits reads as all ones, as an absent key does, so that its
// user applies the default rather than taking it for 0.
u32 to_unsigned(const std::string& text)
{
    if (text.empty())
        return 0;
    // strtoul sets errno on overflow but does not clear it on success, so an old ERANGE would
    // otherwise spoil a good number.
    errno = 0;
    char* end = nullptr;
    unsigned long v = std::strtoul(text.c_str(), &end, 10);
    // Anything left after the digits makes the whole text 0: "30" gives 30, "30s" gives 0.
    if (*end != '\0')
        return 0;
    // Where unsigned long has 64 bits, 4294967296 raises no ERANGE, so the value itself is
    // compared as well.
    if (errno == ERANGE || v > 0xFFFFFFFFul)
        return 0xFFFFFFFFu;
    return (u32)v;
}

// Output of a command with the trailing line ends trimmed (new[]); none when empty.
char* command_output(const std::string& cmd)
{
    // The result of the read is ignored: callers learn of a failure only through the absence of
    // output.
    TAQStrBuffer out(256);
    (void)CmdOperator::read_cmd_output(cmd.c_str(), out);
    if (out.str() == nullptr || out.str()[0] == '\0')
        return nullptr;
    std::string text = out.str();
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
        text.pop_back();
    // Output made up only of line ends also counts as none, so callers never get an empty text.
    return text.empty() ? nullptr : copy_text(text.c_str());
}

}  // namespace

HostConfig::HostConfig()
{
    _host_name[0] = '\0';
    if (gethostname(_host_name, sizeof _host_name) != 0)
        _host_name[0] = '\0';
    // gethostname need not end a name that it had to cut, so the last byte is set in any case.
    _host_name[sizeof _host_name - 1] = '\0';
}

HostConfig::~HostConfig()
{
    // A borrowed path belongs to the caller and must not be deleted here.
    if (!name_ref)
        delete[] config_path;
    delete[] this_cluster;
    delete[] this_cluster_address;
    delete[] this_clusteruuid;
    // The credential was allocated by the zelkat library, so it goes back through that library's
    // own free call and not through delete.
    if (zeb_cred != nullptr)
        zelkAtFree(zeb_cred);
}

HostConfig* HostConfig::init(const char* conf_path, bool ref)
{
    if (singleton == nullptr) {
        singleton = new HostConfig();
        // Registered when the object is built, so the credential and the cached texts are released
        // at normal process exit.
        std::atexit(HostConfig::destroy);
    }
    HostConfig* hc = singleton;
    // A null path always takes this branch, which clears the stored path; refresh_config then
    // returns false and the old settings stay.
    if (hc->config_path == nullptr || conf_path == nullptr || std::strcmp(hc->config_path, conf_path) != 0) {
        hc->set_config_path(conf_path, ref);
        hc->refresh_config();
    } else if (!ref && conf_path != hc->config_path) {
        // The object was offered ownership of a path it already has in equal text, so the spare
        // copy is freed here. The pointer test keeps it from deleting the stored path itself.
        delete[] conf_path;
    }
    return hc;
}

HostConfig* HostConfig::instance()
{
    if (singleton == nullptr)
        TAQAssert((char*)"singleton", (char*)__FILE__, __LINE__, nullptr);
    return singleton;
}

void HostConfig::destroy()
{
    delete singleton;
    // Reset so that a later init builds a new object instead of using the deleted one.
    singleton = nullptr;
}

// Frees the previous path only if it was owned, then records who owns the new one. The result
// merely repeats ref and says nothing about success; the file is not read here.
bool HostConfig::set_config_path(const char* path, bool ref)
{
    if (!name_ref)
        delete[] config_path;
    config_path = path;
    name_ref = ref;
    return ref;
}

char* HostConfig::get_local_config_path(unsigned size, char* buffer)
{
    // Without a usable buffer a new one is made, and the caller must delete[] it. With a buffer
    // given, the same pointer comes back.
    if (buffer == nullptr || size == 0) {
        size = LINE_SIZE;
        buffer = new char[size];
    }
    const char* dir = std::getenv("ZEB_CONF");
    std::snprintf(buffer, size, "%s/zeb.conf", dir != nullptr && *dir != '\0' ? dir : DEFAULT_CONF_DIR);
    return buffer;
}

bool HostConfig::refresh_config()
{
    if (config_path == nullptr)
        return false;
    FILE* fp = std::fopen(config_path, "r");
    if (fp == nullptr)
        return false;
    // Settings are gathered in a local list and swapped in only after the file has been read, so a
    // file that can't be opened leaves the old ones untouched.
    std::vector<std::pair<std::string, std::string>> pairs;
    char line[LINE_SIZE];
    std::string key, value;
    while (std::fgets(line, sizeof line, fp) != nullptr) {
        if (!parse_line(line, key, value))
            continue;
        // Only the first occurrence is stored: with "Key=1" followed by "KEY=2", the value stays
        // 1.
        bool seen = false;
        for (const auto& kv : pairs)
            if (strcasecmp(kv.first.c_str(), key.c_str()) == 0) {
                seen = true;
                break;
            }
        if (!seen)
            pairs.emplace_back(key, value);
    }
    std::fclose(fp);
    // Texts returned earlier by get_value point into the old list and must not be used after a
    // refresh.
    attributes.swap(pairs);
    loaded = true;
    // The split addresses derive from the old settings, so they are dropped and split again on
    // demand. The entries of yub_data_dir are left alone and keep their first reading.
    configurator_ips.clear();
    configurator_split = false;
    return true;
}

// Returns a pointer into the stored pairs, valid until the next refresh_config. An empty value is
// still found, unlike an absent key.
const std::string* HostConfig::find(const char* key) const
{
    if (!loaded || key == nullptr)
        return nullptr;
    for (const auto& kv : attributes)
        if (strcasecmp(kv.first.c_str(), key) == 0)
            return &kv.second;
    return nullptr;
}

const char* HostConfig::get_value(const char* key)
{
    if (!loaded)
        return nullptr;
    const std::string* v = find(key);
    return v != nullptr ? v->c_str() : "TAQ";
}

u32 HostConfig::get_unsigned_value(const char* key)
{
    const std::string* v = find(key);
    // Three cases stay apart: absent gives all ones, present but empty or not a number gives 0,
    // and otherwise the number itself.
    return v != nullptr ? to_unsigned(*v) : 0xFFFFFFFFu;
}

u32 HostConfig::get_hb_interval() { return get_unsigned_value("HB_INTERVAL"); }
u32 HostConfig::get_ping_retry_frequency() { return get_unsigned_value("PING_RETRY_FREQUENCY"); }
u32 HostConfig::get_controller_notify_retry_interval()
{
    return get_unsigned_value("CONTROLLER_NOTIFICATION_RETRY_INTERVAL");
}
u32 HostConfig::get_controller_hb_retry_interval() { return get_unsigned_value("CONTROLLER_HB_RETRY_INTERVAL"); }
u32 HostConfig::get_controller_hb_retry_frequency() { return get_unsigned_value("CONTROLLER_HB_RETRY_LIMIT"); }
// The key differs from the method's name: MAX_PRECHECK_DELAY is the setting that changes this
// interval.
u32 HostConfig::get_tier_reachability_timer_interval() { return get_unsigned_value("MAX_PRECHECK_DELAY"); }
u32 HostConfig::get_task_timeout() { return get_unsigned_value("TASK_TIMEOUT"); }
u32 HostConfig::get_snapshot_poll_interval() { return get_unsigned_value("SNAPSHOT_POLL_INTERVAL"); }
u32 HostConfig::get_db_poll_interval() { return get_unsigned_value("DB_POLL_INTERVAL"); }

const char* HostConfig::get_yub_data_dir()
{
    if (!cs_info_split) {
        const std::string* v = find("yub_data_dir");
        if (v == nullptr)
            return nullptr;
        // Marked as split only once the key was found, so a key added later is still picked up
        // after a refresh.
        cs_info_split = true;
        std::string text = v->substr(0, LINE_SIZE - 1);
        size_t start = 0;
        // Empty parts are skipped: "/a;;/b" stores "/a" and "/b", and "/a" is returned. At the
        // last part sep equals the size, so start moves past it and the loop ends.
        while (start <= text.size()) {
            size_t sep = text.find(';', start);
            if (sep == std::string::npos)
                sep = text.size();
            if (sep > start)
                cs_info.push_back(text.substr(start, sep - start));
            start = sep + 1;
        }
    }
    return cs_info.empty() ? nullptr : cs_info.front().c_str();
}

const char* HostConfig::get_first_configurator_ip()
{
    if (!configurator_split) {
        const std::string* v = find("CONFIGURATOR_IPS");
        if (v == nullptr)
            return nullptr;
        // Set only when the key exists; refresh_config clears it again, which also ends the life
        // of the pointer returned below.
        configurator_split = true;
        size_t start = 0;
        while (start < v->size()) {
            size_t sep = v->find(' ', start);
            if (sep == std::string::npos)
                sep = v->size();
            if (sep > start) {
                std::string ip = v->substr(start, sep - start);
                bool seen = false;
                for (const std::string& s : configurator_ips)
                    seen = seen || s == ip;
                // Repeated entries are kept once, in order of first appearance: "a b a" gives a,
                // b.
                if (!seen)
                    configurator_ips.push_back(ip);
            }
            start = sep + 1;
        }
    }
    return configurator_ips.empty() ? nullptr : configurator_ips.front().c_str();
}

VList* HostConfig::get_ping_retry_intervals()
{
    const std::string* v = find("PING_RETRY_INTERVALS");
    if (v == nullptr || v->empty())
        return nullptr;
    std::string text = v->substr(0, LINE_SIZE - 1);
    // The list is new on every call and is not kept here, so it is the caller's to release.
    VList* list = new VList();
    size_t start = 0;
    bool any = false;
    while (start <= text.size()) {
        size_t sep = text.find(',', start);
        if (sep == std::string::npos)
            sep = text.size();
        if (sep > start) {
            // "5,,10" gives 5 and 10. A part that is not a number is kept as 0, and one beyond 32
            // bits turns from all ones into -1 in the cast.
            list->append((s32)to_unsigned(text.substr(start, sep - start)));
            any = true;
        }
        start = sep + 1;
    }
    // A value with separators only, such as ",", still gives one entry, 0, so a returned list is
    // never empty.
    if (!any)
        list->append((s32)0);
    return list;
}

const char* HostConfig::get_host_name() { return _host_name; }

const char* HostConfig::get_local_cluster_name()
{
    // The tier query runs an outside command, so its answer is cached. An empty answer is not, and
    // the next call asks again.
    if (this_cluster == nullptr)
        this_cluster = get_local_cluster_attr("ClusterName");
    return this_cluster;
}

bool HostConfig::set_local_cluster_name(const char* name)
{
    // Equal text is skipped, which also protects a caller passing the cached pointer back: it
    // would otherwise be deleted before being copied. A real change invalidates pointers returned
    // earlier.
    if (name != nullptr && *name != '\0' && (this_cluster == nullptr || std::strcmp(this_cluster, name) != 0)) {
        delete[] this_cluster;
        this_cluster = copy_text(name);
    }
    return this_cluster != nullptr;
}

const char* HostConfig::get_local_cluster_address()
{
    const char* tier = get_tier_type();
    // Only the "TAQ" tier is queried, and an absent TIER_TYPE counts as that tier. An address set
    // through set_local_cluster_addr is returned whatever the tier.
    if (this_cluster_address == nullptr && tier != nullptr && strcasecmp(tier, "TAQ") == 0)
        this_cluster_address = get_local_cluster_attr("ClusterAddress");
    return this_cluster_address;
}

bool HostConfig::set_local_cluster_addr(const char* addr)
{
    // Unlike a name, an empty address is accepted. It stops further queries, and get_zebd_node
    // treats it as no address.
    if (addr != nullptr && (this_cluster_address == nullptr || std::strcmp(this_cluster_address, addr) != 0)) {
        delete[] this_cluster_address;
        this_cluster_address = copy_text(addr);
    }
    return this_cluster_address != nullptr;
}

char* HostConfig::get_local_cluster_attr(const char* attr)
{
    TierOperation op;
    op.obj_type = "cluster";
    // This is null when no configuration is loaded, since get_value then returns null.
    op.tier_type = get_tier_type();
    op.action = "query";
    op.attribute = attr;
    op.sync = false;
    TAQStrBuffer cmd(512);
    CmdOperator::get_perl_zeb_cmd(cmd, "execTierCmd.pl");
    const char* opts = op.to_cmd_opts();
    std::string line = cmd.str() != nullptr ? cmd.str() : "";
    line += " ";
    line += opts != nullptr ? opts : "";
    // The option text is handed over as a new[] array; it has been copied into the line by now.
    delete[] opts;
    return command_output(line);
}

const char* HostConfig::get_local_clusteruuid()
{
    // Once read, the uuid stays for the life of the object, even if the file or the data directory
    // setting changes.
    if (this_clusteruuid != nullptr)
        return this_clusteruuid;
    const char* dir = get_yub_data_dir();
    if (dir == nullptr)
        return nullptr;
    std::string path = std::string(dir) + "/" + "clusteruuidfile";
    FILE* fp = std::fopen(path.c_str(), "r");
    if (fp == nullptr)
        return nullptr;
    char line[LINE_SIZE];
    if (std::fgets(line, sizeof line, fp) != nullptr) {
        line[std::strcspn(line, "\r\n")] = '\0';
        // An empty first line is not cached, so the file is read again on the next call.
        if (line[0] != '\0')
            this_clusteruuid = copy_text(line);
    }
    std::fclose(fp);
    return this_clusteruuid;
}

// Fetches the daemon credential anew on each call; do_command_to does this before every request.
// On failure zeb_cred keeps its former value and cred_attempt_ tells how far the call got.
bool HostConfig::init_cred()
{
    zelkat_profile_t profile;
    std::string home = zeb_home();
    std::string data = get_yub_data_dir() != nullptr ? get_yub_data_dir() : "";
    // The profile holds bare pointers into home and data, so both strings must stay alive and
    // unchanged until zelkAtInitEx has returned.
    profile.yub_home_dir = &home[0];
    profile.yub_data_dir = data.empty() ? nullptr : &data[0];
    profile.yub_catalog_dir = &home[0];
    profile.yub_use_libpath = nullptr;
    cred_attempt_ = CredAttempt();
    cred_attempt_.home_dir = home;
    cred_attempt_.data_dir = data;
    char entry[4096];
    int path_status = 0;
    // The path is worked out only for the report; a failure leaves entry_library empty and does
    // not stop the start below.
    if (atloader::make_install_path(0, ZELKAT_ENTRY_LIBRARY, &profile, sizeof entry, entry, &path_status))
        cred_attempt_.entry_library = entry;
    cred_attempt_.status = zelkAtInitEx(nullptr, &sec_handle, &profile, 0);
    if (cred_attempt_.status != 0)
        return false;
    // Set between the two library calls, so a caller can tell a library that did not start from a
    // credential that was not found.
    cred_attempt_.library_started = true;
    zelkat_userinfo_t user;
    // Clears the fields not filled in below, which would otherwise hold stack garbage.
    std::memset(&user, 0, sizeof user);
    user.domain.domaintype = (char*)"tul";
    user.domain.domainname = (char*)"zeb_domain";
    zelkat_credential_t* creds = nullptr;
    int count = 0;
    cred_attempt_.status = zelkAtGetCredentials(sec_handle, &user, nullptr, &creds, &count);
    // Success with no array or a zero count also fails here, so status can be 0 although the
    // result is false.
    if (cred_attempt_.status != 0 || creds == nullptr || count <= 0)
        return false;
    // The old credential is released only now that a replacement is certain.
    if (zeb_cred != nullptr)
        zelkAtFree(zeb_cred);
    // The texts are chained to the array: the kept one leaves the chain
    // before the array goes, or it would be freed with it.
    zelkAtUnlinkMemory(creds[0]);
    zeb_cred = creds[0];
    // Only the first credential is kept. The others are freed one by one before the array that
    // holds their pointers.
    for (int i = 1; i < count; ++i)
        zelkAtFree(creds[i]);
    zelkAtFree(creds);
    return true;
}

// Needs an earlier HostConfig::init, and the pointer is good only until the next successful
// init_cred frees it.
char* get_zeb_cred() { return HostConfig::instance()->zeb_cred; }

s32 HostConfig::refresh_discovery(void* context)
{
    const char* ctx = static_cast<const char*>(context);
    char cmd[LINE_SIZE];
    int n = ctx != nullptr
                ? std::snprintf(cmd, sizeof cmd, "%s%sbin%skolqh_ctl.pl --family TAQ --refresh %s --wait", KOLQH_DIR,
                                "/", "/", ctx)
                : std::snprintf(cmd, sizeof cmd, "%s%sbin%skolqh_ctl.pl --family TAQ --refresh --wait", KOLQH_DIR,
                                "/", "/");
    // snprintf returns the full length it wanted to write, so 4096 or more means the command was
    // cut; a cut command is not started.
    if (n < 0 || (size_t)n >= sizeof cmd)
        return 0;
    return TAQCreateProcess(cmd, nullptr, 0, 0, nullptr, nullptr, nullptr) == 1 ? 1 : 0;
}

// The context text is placed between "--refresh" and "--wait" and so reaches the script as further
// options.
bool HostConfig::refresh_zeb_discovery() { return refresh_discovery((void*)" --context ZEB=on") != 0; }

char* HostConfig::get_osuuid()
{
    // Error output is discarded so that a message can't be taken for the UUID. Nothing is cached:
    // each call runs the tool again, and the caller must delete[] the result.
    std::string cmd = std::string("\"") + KOLQH_DIR + "/bin/" + "osuuid" + "\"" + " list --new " + " 2>/dev/null";
    return command_output(cmd);
}

char* HostConfig::get_remote_zebd_hostname(const char* node_names)
{
    if (node_names == nullptr)
        return nullptr;
    std::string perl = std::string(KOLQH_DIR) + "/bin/" + "perl";
    std::string script = std::string(zeb_home()) + "/bin/" + "find_remote_zebd_hostname.pl";
    std::string cmd;
    // The three words go through TAQAppendShellWord one at a time, while the blanks and the
    // redirection are appended as they are because the shell has to act on them.
    TAQAppendShellWord(cmd, perl.c_str());
    cmd += " ";
    TAQAppendShellWord(cmd, script.c_str());
    cmd += " ";
    TAQAppendShellWord(cmd, node_names);
    cmd += " 2>/dev/null";
    return command_output(cmd);
}
