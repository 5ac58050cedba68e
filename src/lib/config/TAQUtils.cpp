/*
 * Resolves where the product's files lie, reads its configuration, prepares the diagnostics
 * directory, and opens and locks files. The locations come from environment variables with
 * built-in defaults. They feed the configuration path: confFilePath joins get_conf with a file
 * name, load_qirv_conf passes the result to load_conf_file, and get_system looks up the local name
 * in the list that comes back.
 */
#include "TAQUtils.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "NVList.h"
#include "PlatformLog.h"
#include "PlatformStr.h"
#include "TAQEnv.h"
#include "TAQFile.h"
#include "TAQIdentity.h"

char TAQUtils::rdrw_file[TAQ_MAX_TEXT];
s32 TAQUtils::_component_type = 0;

namespace {

bool isWhite(char c) { return std::isspace((unsigned char)c) != 0; }

// Parses one line; true with key and value when it is an entry.
bool parseConfLine(char* line, const char** key, const char** value) {
    // Works in place: key and value point into line, so they hold only until the next line is read
    // into it. "  PORT = 80 # x" gives "PORT" and "80".
    char* p = line;
    while (*p && isWhite(*p)) ++p;
    if (*p == '\0' || *p == '#') return false;

    size_t len = std::strlen(p);
    while (len > 0 && isWhite(p[len - 1])) p[--len] = '\0';
    if (len <= 1) return false;

    char* eq = std::strchr(p, '=');
    // Trailing blanks are already gone here, so "KEY=" followed by blanks is no entry, while "KEY=
    // # note" passes and ends up with an empty value.
    if (!eq || eq[1] == '\0') return false;

    char* keyEnd = eq;
    while (keyEnd > p && isWhite(keyEnd[-1])) --keyEnd;
    if (keyEnd == p) return false;
    *keyEnd = '\0';

    char* v = eq + 1;
    while (*v && isWhite(*v)) ++v;
    v[std::strcspn(v, "#\r\n")] = '\0';
    size_t vlen = std::strlen(v);
    while (vlen > 0 && isWhite(v[vlen - 1])) v[--vlen] = '\0';

    *key = p;
    *value = v;
    return true;
}

// An empty variable counts as set unless emptyIsDefault: an empty ZEB_CONF makes the client file
// "/zeb.conf", while an empty ZEB_SERVICE still gives "zebd".
char* envOrDefault(const char* name, const char* def, bool emptyIsDefault) {
    char buf[TAQ_MAX_TEXT];
    if (TAQGetenv(name, buf, sizeof buf) != 0 || (emptyIsDefault && buf[0] == '\0'))
        return zebplat::newText(def);
    return zebplat::newText(buf);
}

// Leaves a path in buf only when the file can be opened for reading; otherwise buf holds an empty
// text, which load_qirv_conf tests for.
void confFilePath(char* buf, s32 len, const char* file) {
    if (!buf || len <= 0) return;
    std::memset(buf, 0, (size_t)len);
    char* conf = TAQUtils::get_conf();
    std::snprintf(buf, (size_t)len, "%s%s", conf, file);
    delete[] conf;
    FILE* f = std::fopen(buf, "r");
    if (!f) {
        std::memset(buf, 0, (size_t)len);
        return;
    }
    std::fclose(f);
}

}  // namespace

NVList* TAQUtils::load_conf_file(const char* path) {
    if (!path) return nullptr;
    FILE* f = std::fopen(path, "r");
    if (!f) return nullptr;
    NVList* list = new NVList();
    char line[TAQ_MAX_TEXT];
    while (std::fgets(line, sizeof line, f)) {
        const char* key;
        const char* value;
        if (!parseConfLine(line, &key, &value)) continue;
        // The list keeps the copy only when append returns 1; a rejected one must be freed here.
        char* copy = zebplat::newText(value);
        // The first occurrence of a key wins.
        if (list->append(key, copy, (s8)0, nullptr, true) != 1) delete[] copy;
    }
    std::fclose(f);
    return list;
}

void TAQUtils::get_clnt_conf_filepath(char* buf, s32 len) { confFilePath(buf, len, "/zeb.conf"); }

void TAQUtils::get_brokersetup_conf_filepath(char* buf, s32 len) { confFilePath(buf, len, "/broker_setup.conf"); }

NVList* TAQUtils::load_qirv_conf() {
    char path[TAQ_MAX_TEXT];
    get_clnt_conf_filepath(path, sizeof path);
    if (path[0] == '\0') return nullptr;
    return load_conf_file(path);
}

namespace {

bool nameChar(char c) { return std::isalnum((unsigned char)c) || c == '-' || c == '_'; }

// The first word of the "LOCAL_NAME" value of zeb.conf; *found tells whether
// the key is there at all.
char* configuredLocalName(bool* found) {
    *found = false;
    NVList* conf = TAQUtils::load_qirv_conf();
    if (!conf) return nullptr;
    char* word = nullptr;
    NVElem* e = conf->inquire("LOCAL_NAME", false);
    if (e) {
        *found = true;
        const char* v = e->getstr() ? e->getstr() : "";
        v += std::strspn(v, " \t");
        size_t n = std::strcspn(v, " \t");
        // The word is copied before conf is deleted, because v points into the list's string. A
        // value without a word leaves it null.
        if (n > 0) word = zebplat::newText(std::string(v, n).c_str());
    }
    delete conf;
    return word;
}

}  // namespace

char* TAQUtils::get_system() {
    char env[64];
    if (TAQGetenv("TAQONE_LOCAL_NAME", env, sizeof env) == 0) return zebplat::newText(env);

    bool found = false;
    char* configured = configuredLocalName(&found);
    // A LOCAL_NAME entry settles the matter even without a word in it; the node name is used only
    // when the key or the file is absent.
    if (found) return configured;

    // The name is cut in place, so "host1.lan" becomes "host1".
    char* node = TAQGetSystemName(nullptr, 0);
    size_t n = 0;
    while (node[n] && nameChar(node[n])) ++n;
    node[n] = '\0';
    return node;
}

char* TAQUtils::get_home() { return envOrDefault("ZEB_HOME", "/opt/ZELKzeb", false); }
char* TAQUtils::get_log() { return envOrDefault("ZEB_LOG", "/var/ZELKzeb", false); }
char* TAQUtils::get_conf() { return envOrDefault("ZEB_CONF", "/etc/ZELKzeb", false); }
char* TAQUtils::get_service() { return envOrDefault("ZEB_SERVICE", "zebd", true); }

namespace {

void cannotCreate(const std::string& dir) {
    ZEB_PLAT_ADMIN(zebplat::SEV_ERR, 11086, "Exiting because the %s directory cannot be created.", dir.c_str());
}

}  // namespace

// With ZEB_DIAG unset and a null module the directory is "/var/ZELKzeb/diag/taqone/". One that
// already exists is handed to TAQMoveDirTs first, then made anew if the path is free. working_dir
// is written only after chdir has succeeded.
s32 TAQUtils::create_diag_dirs(const char* module, char* working_dir, u32 size) {
    char name[256];
    zebplat::boundedCopy(name, module ? module : "taqone", sizeof name);

    char diag[TAQ_MAX_TEXT];
    if (TAQGetenv("ZEB_DIAG", diag, sizeof diag) != 0) zebplat::boundedCopy(diag, "/var/ZELKzeb", sizeof diag);
    std::string base = std::string(diag) + "/diag";
    if (!TAQCheckDir(base.c_str()) && TAQMakeDir(base.c_str()) != 0) {
        cannotCreate(base);
        return -1;
    }

    std::string dir = base + "/" + name + "/";
    if (TAQCheckDir(dir.c_str())) {
        TAQMoveDirTs(const_cast<char*>(dir.c_str()));
        if (!TAQCheckDir(dir.c_str()) && TAQMakeDir(dir.c_str()) != 0) {
            cannotCreate(dir);
            return -1;
        }
    } else if (TAQMakeDir(dir.c_str()) != 0) {
        cannotCreate(dir);
        return -1;
    }

    if (::chdir(dir.c_str()) != 0) {
        ZEB_PLAT_ADMIN(zebplat::SEV_ERR, 12038, "Cannot change directory to '%s'. Exiting.", dir.c_str());
        return -1;
    }
    if (working_dir && size > 0) zebplat::boundedCopy(working_dir, dir.c_str(), size);
    ::chmod(dir.c_str(), 0700);
    return 0;
}

void TAQUtils::log_limit(const char* name, int resource) {
    struct rlimit rl;
    if (::getrlimit(resource, &rl) != 0) return;
    std::string line = std::string(name) + " ";
    char part[64];
    // The comma operator keeps the append in the else branch; as a separate statement it would
    // also run for an infinite limit and add an unset part.
    if (rl.rlim_cur == RLIM_INFINITY)
        line += "current = (infinite) ";
    else
        std::snprintf(part, sizeof part, "current = (%llu) ", (unsigned long long)rl.rlim_cur), line += part;
    if (rl.rlim_max == RLIM_INFINITY)
        line += "max = (infinite)";
    else
        std::snprintf(part, sizeof part, "max = (%llu) ", (unsigned long long)rl.rlim_max), line += part;
    ZEB_PLAT_LOG(zebplat::SEV_INFO, 0, "%s", line.c_str());
}

void TAQUtils::log_limits() {
    log_limit("LIMIT : Core file size limit : ", RLIMIT_CORE);
    log_limit("LIMIT : CPU usage limit : ", RLIMIT_CPU);
    log_limit("LIMIT : File size limit : ", RLIMIT_FSIZE);
    log_limit("LIMIT : Stack size limit : ", RLIMIT_STACK);
    log_limit("LIMIT : File descriptors limit : ", RLIMIT_NOFILE);
}

// Returns 1 for success and 0 for failure, with the descriptor or -1 in fd and errno in err. The
// first open empties an existing file.
s32 TAQUtils::open_file(char* name, int* fd, s32* err) {
    int d = ::open(name, O_RDWR | O_CREAT | O_TRUNC, 0600);
    // A file under a mandatory lock refuses truncation: open it as it is.
    if (d < 0 && errno == EAGAIN) d = ::open(name, O_RDWR);
    if (fd) *fd = d;
    if (d < 0) {
        if (err) *err = errno;
        return 0;
    }
    if (err) *err = 0;
    return 1;
}

// This overload keeps the contents of an existing file and returns the descriptor itself, or -1
// with the reason left in errno.
int TAQUtils::open_file(char* name) {
    int d = ::open(name, O_RDWR | O_CREAT, 0600);
    if (d < 0 && errno == EAGAIN) d = ::open(name, O_RDWR);
    return d;
}

s32 TAQUtils::lock_file(int fd, s32* err) { return TAQLockFile(fd, TAQ_LOCK_EXCL_WAIT, err); }
s32 TAQUtils::lock_file_nowait(int fd, s32* err) { return TAQLockFile(fd, TAQ_LOCK_EXCL_NOWAIT, err); }

// Only a probe: the lock is given up before returning, so a caller that means to keep it uses
// lock_file_nowait. Any failure of the lock call gives -1.
s32 TAQUtils::try_lock(int fd) {
    s32 err = 0;
    if (TAQLockFile(fd, TAQ_LOCK_EXCL_NOWAIT, &err) != 0) return -1;
    TAQUnlockFile(fd, &err);
    return 0;
}
