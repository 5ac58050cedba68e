// restorebroker: the profile's local configuration, the broker's two
// authentication sources, the system trust directory and the credential
// store put back from a snapshot. Symbolic links in the snapshot are
// followed: what a link leads to is copied, and a link that leads nowhere is
// skipped. Every entry of the snapshot is checked, opened for reading, and
// every copy planned before anything changes; files are replaced whole
// (written beside their target and renamed) and the file systems are
// synced once at the end.
#include "RestoreBroker.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "CommandTable.h"
#include "Handlers.h"
#include "JoqatFrame.h"
#include "Messages.h"
#include "OptionParser.h"
#include "at_profile_paths.h"
#include "credmgr_status.h"
#include "credmgr_types.h"

namespace {

const char kBrokerSection[] = "Security\\Authentication\\Authentication Broker";
const char kTulSection[] = "Security\\Authentication\\Authentication Broker\\AtPlugins\\tul";
const char kCredMgrSection[] = "Security\\Authentication\\Credential Manager";
const char kDefaultSnapshot[] = "/var/ZELKatSnapShot";
// A copy that replaces no file is created with these bits, less the umask;
// below the key store with the bits the library gives key files, which it
// refuses to read when others may.
const mode_t kCreateMode = 0644;
const mode_t kPrivateFileMode = 0600;
// Directories made within a restored tree; the key store's and those below
// it, and the top of a tree, are the owner's alone as the library makes
// them: a private key must not be reached by others.
const mode_t kDirectoryMode = 0775;
const mode_t kPrivateDirectoryMode = 0700;

struct Closer {
    int fd;
    ~Closer()
    {
        if (fd >= 0) close(fd);
    }
};

void copyError(const char* text, const std::string& path, int error)
{
    fprintf(stderr, "Error: %s %s: %s\n", text, path.c_str(), strerror(error));
}

std::string libraryText(char* text)
{
    std::string s = text ? text : "";
    if (text) zelkAtFree(text);
    return s;
}

// ---- trust in the snapshot --------------------------------------------------

// Owned by root or the caller.
bool ownedByUs(const struct stat& st)
{
    return st.st_uid == 0 || st.st_uid == geteuid();
}

// What a snapshot entry leads to, a symbolic link followed.
enum class Lead { Nowhere, Refused, File, Directory };

// Nowhere: absent, or a link that leads nowhere or round in a loop.
// Refused: a link of another owner, or a target of another owner, writable
// by group or others, or neither a file nor a directory. target: what the
// entry leads to.
Lead examine(const std::string& path, struct stat& target)
{
    struct stat own;
    if (lstat(path.c_str(), &own) != 0) return Lead::Nowhere;
    target = own;
    if (S_ISLNK(own.st_mode)) {
        if (!ownedByUs(own)) return Lead::Refused;
        if (stat(path.c_str(), &target) != 0)
            return errno == ENOENT || errno == ENOTDIR || errno == ELOOP ? Lead::Nowhere : Lead::Refused;
    }
    if (!ownedByUs(target) || (target.st_mode & (S_IWGRP | S_IWOTH)) != 0) return Lead::Refused;
    if (S_ISDIR(target.st_mode)) return Lead::Directory;
    return S_ISREG(target.st_mode) ? Lead::File : Lead::Refused;
}

// A required entry of the snapshot of the given kind; false after the message.
bool requireEntry(const std::string& path, Lead kind, struct stat& target)
{
    Lead lead = examine(path, target);
    if (lead == kind) return true;
    if (lead == Lead::Nowhere)
        printf("Snapshot entry not found: %s\n", path.c_str());
    else
        printf("Snapshot entry not trusted: %s\n", path.c_str());
    return false;
}

// ---- the copies, planned ------------------------------------------------------

struct Identity {
    dev_t device;
    ino_t inode;
};

Identity identityOf(const struct stat& st)
{
    return {st.st_dev, st.st_ino};
}

// Whether what an entry led to when it was checked opens for reading; the
// reason is shown when not.
bool opensForReading(const std::string& path, const struct stat& checked)
{
    Closer in{open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK)};
    struct stat st;
    int error = in.fd < 0 ? errno : fstat(in.fd, &st) != 0 ? errno : 0;
    if (error == 0 && (st.st_dev != checked.st_dev || st.st_ino != checked.st_ino)) error = ESTALE;
    if (error != 0) copyError("Cannot open ", path, error);
    return error == 0;
}

// One copy of the restore: a directory made with its mode (when missing) or
// a file copied from what the source led to when it was checked (mode: the
// bits of a new file, 0 for the usual ones).
struct Step {
    bool directory;
    std::string source, destination;
    mode_t mode;
    Identity checked;
};

enum class Plan { Ready, Refused, Unreadable };

// Steps that copy the tree below source into destination, links followed;
// destination is made with mode, and a directory below it with the private
// mode when secret or named secretChild. chain: the directories from the
// tree's top down to source. Refused or Unreadable after the message.
Plan planTree(const std::string& source, const std::string& destination, mode_t mode, bool secret,
              const char* secretChild, std::vector<Identity>& chain, std::vector<Step>& steps)
{
    steps.push_back({true, source, destination, mode, {}});
    DIR* d = opendir(source.c_str());
    if (!d) {
        printf("Snapshot entry not readable: %s\n", source.c_str());
        return Plan::Unreadable;
    }
    std::vector<std::string> names;
    while (dirent* e = readdir(d))
        if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) names.push_back(e->d_name);
    closedir(d);
    const std::string lockSuffix = ".lock";
    for (const std::string& name : names) {
        // A store's lock file stays: one put in its place by rename would
        // no longer exclude whoever holds the old one.
        if (name.size() > lockSuffix.size() && name.compare(name.size() - lockSuffix.size(), lockSuffix.size(),
                                                            lockSuffix) == 0)
            continue;
        std::string from = source + "/" + name, to = destination + "/" + name;
        struct stat st;
        Lead lead = examine(from, st);
        if (lead == Lead::Nowhere) continue;
        if (lead == Lead::Refused) {
            printf("Snapshot entry not trusted: %s\n", from.c_str());
            return Plan::Refused;
        }
        if (lead == Lead::File) {
            // Found out now, so that a file that cannot be read changes nothing.
            if (!opensForReading(from, st)) return Plan::Unreadable;
            steps.push_back({false, from, to, secret ? kPrivateFileMode : 0, identityOf(st)});
            continue;
        }
        // A link back to a directory above would be followed forever.
        bool above = false;
        for (const Identity& i : chain) above = above || (i.device == st.st_dev && i.inode == st.st_ino);
        if (above) continue;
        bool childSecret = secret || (secretChild && name == secretChild);
        chain.push_back(identityOf(st));
        Plan plan = planTree(from, to, childSecret ? kPrivateDirectoryMode : kDirectoryMode, childSecret, nullptr,
                             chain, steps);
        chain.pop_back();
        if (plan != Plan::Ready) return plan;
    }
    return Plan::Ready;
}

// The steps of an optional tree of the snapshot: none when it is not a
// directory or there is no place to restore it to. secretChild: the
// directory of the tree that holds secrets.
Plan planOptionalTree(const std::string& source, const std::string& destination, const char* secretChild,
                      std::vector<Step>& steps)
{
    struct stat st;
    Lead lead = examine(source, st);
    if (lead == Lead::Refused) {
        printf("Snapshot entry not trusted: %s\n", source.c_str());
        return Plan::Refused;
    }
    if (lead != Lead::Directory || destination.empty()) return Plan::Ready;
    std::vector<Identity> chain = {identityOf(st)};
    return planTree(source, destination, kPrivateDirectoryMode, false, secretChild, chain, steps);
}

// ---- copying ----------------------------------------------------------------

int writeAll(int fd, const char* data, size_t n)
{
    while (n > 0) {
        ssize_t w = write(fd, data, n);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return -1;
        data += w;
        n -= static_cast<size_t>(w);
    }
    return 0;
}

// A temporary name in the destination's directory.
std::string tempBeside(const std::string& destination)
{
    return destination + ".rstXXXXXX";
}

// A directory of the restored tree, made when missing. A link standing at
// the destination is not entered: the tree would land elsewhere.
int makeDirectory(const std::string& destination, mode_t mode)
{
    struct stat st;
    if (lstat(destination.c_str(), &st) != 0) {
        if (mkdir(destination.c_str(), mode) == 0) return 0;
        copyError("Cannot make directory", destination, errno);
        return -1;
    }
    if (S_ISDIR(st.st_mode)) return 0;
    copyError("Not a directory", destination, ENOTDIR);
    return -1;
}

int stageCopy(const char* source, const char* destination, const Identity* expected, mode_t createMode,
              std::string& temp);
int commitCopy(const std::string& temp, const char* destination);

// A file copied from what its source was when checked; createMode: the bits
// of a new file (0: the usual ones).
int copyChecked(const std::string& source, const std::string& destination, const Identity& checked,
                mode_t createMode = 0)
{
    std::string temp;
    if (stageCopy(source.c_str(), destination.c_str(), &checked, createMode, temp) != 0) return -1;
    return commitCopy(temp, destination.c_str());
}

int runSteps(const std::vector<Step>& steps)
{
    for (const Step& s : steps) {
        int rc = s.directory ? makeDirectory(s.destination, s.mode)
                             : copyChecked(s.source, s.destination, s.checked, s.mode);
        if (rc != 0) return rc;
    }
    return 0;
}

// A staged copy (and the lock file the library may have made beside it)
// removed unless it was put in place.
struct StagedFile {
    std::string path;
    bool done = false;
    ~StagedFile()
    {
        if (!done) unlink(path.c_str());
        unlink((path + ".lock").c_str());
    }
    int commit(const std::string& destination)
    {
        done = true;
        return commitCopy(path, destination.c_str());
    }
};

struct Locations {
    std::string ab, rb, store, trust;
};

// The values the restored configuration names, read from the snapshot's
// copy before anything is replaced; profileDir: the directory the library
// takes the profile's own places from.
int readLocations(const std::string& backupConfig, const std::string& profileDir, Locations& where)
{
    char* value = nullptr;
    if (ReadRegistry(kTulSection, "ABAuthSourceLocation", backupConfig.c_str(), &value) != 0) return -1;
    where.ab = libraryText(value);
    if (ReadRegistry(kTulSection, "RBAuthSourceLocation", backupConfig.c_str(), &value) != 0) return -1;
    where.rb = libraryText(value);
    if (ReadRegistry(kCredMgrSection, "CredentialStoreDirectory", backupConfig.c_str(), &value) != 0) return -1;
    // An empty store directory is the library's default, where it keeps the
    // stores after a memory store was chosen.
    where.store = at_store_dir(libraryText(value).c_str(), profileDir);
    if (ReadRegistry(kCredMgrSection, "SystemDefaultTrustDirectory", backupConfig.c_str(), &value) != 0) return -1;
    where.trust = libraryText(value);
    return 0;
}

int restoreFrom(const std::string& snapshot, const std::string& conf, const std::string& profileDir)
{
    std::string profile = snapshot + "/profile";
    std::string backupConfig = profile + "/ZELKatlocal.conf";
    if (!fileOrDirExist(backupConfig.c_str(), false, 0)) {
        printf("ZELKatlocal File from backup not found\n");
        return -1;
    }
    std::string ab = snapshot + "/ABAuthSource", rb = snapshot + "/RBAuthSource";
    struct stat dir, config, abFile, rbFile;
    // A source that cannot be found or trusted replaces nothing.
    if (!requireEntry(snapshot, Lead::Directory, dir) || !requireEntry(profile, Lead::Directory, dir) ||
        !requireEntry(backupConfig, Lead::File, config) || !requireEntry(ab, Lead::File, abFile) ||
        !requireEntry(rb, Lead::File, rbFile) || !opensForReading(ab, abFile) || !opensForReading(rb, rbFile))
        return -1;
    // The values are read from the copy that replaces the configuration, so
    // that the snapshot is only read and nothing is replaced before every
    // entry was checked.
    std::string staged;
    Identity configId = identityOf(config);
    if (stageCopy(backupConfig.c_str(), conf.c_str(), &configId, 0, staged) != 0) return -1;
    StagedFile guard{staged};
    Locations where;
    if (readLocations(staged, profileDir, where) != 0) return -1;
    std::vector<Step> trustSteps, storeSteps;
    Plan plan = planOptionalTree(profile + "/systruststore", where.trust, nullptr, trustSteps);
    if (plan == Plan::Ready) plan = planOptionalTree(profile + "/certstore", where.store, KEYSTORE_DIR, storeSteps);
    if (plan == Plan::Unreadable) printf("Copy Failed\n");
    if (plan != Plan::Ready) return -1;

    if (guard.commit(conf) != 0 || copyChecked(ab, where.ab, identityOf(abFile)) != 0 ||
        copyChecked(rb, where.rb, identityOf(rbFile)) != 0)
        return -1;
    if (runSteps(trustSteps) != 0 || runSteps(storeSteps) != 0) {
        printf("Copy Failed\n");
        return -1;
    }
    return 0;
}

}  // namespace

int resolvePath(const char* path, std::string& out)
{
    char buffer[PATH_MAX + 1];
    if (!path || !realpath(path, buffer) || strlen(buffer) > 1024) return -1;
    out = buffer;
    return 0;
}

namespace {

// The library's own name of the local configuration file (released with
// zelkAtFree); nullptr after the message.
char* libraryConfigName(zelkat_handle_t handle, FILE* stream)
{
    char* file = nullptr;
    if (zelkAtGetLocalConfigFileName(handle, &file) == 0 && file) return file;
    if (file) zelkAtFree(file);
    fprintf(stream ? stream : stdout, "Unable to get local config file name.");
    return nullptr;
}

}  // namespace

int getLocalConfigLocation(zelkat_handle_t handle, char** out, FILE* stream)
{
    *out = nullptr;
    char* file = libraryConfigName(handle, stream);
    if (!file) return -1;
    std::string resolved;
    int rc = resolvePath(file, resolved);
    zelkAtFree(file);
    if (rc != 0) return -1;
    *out = strdup(resolved.c_str());
    return *out ? 0 : -1;
}

int ReadRegistry(const char* section, const char* name, const char* file, char** out)
{
    *out = nullptr;
    JOQRegHandle reg = nullptr;
    if (_JOQRegOpen(file, 2, &reg) != 0) {
        printf("Error[R-18-9000]: Error in reading registry\n");
        return -1;
    }
    JOQRegKey key = nullptr;
    if (_JOQRegOpenKey(reg, reinterpret_cast<JOQRegKey>(-1), section, 0, &key) != 0) {
        printf("Error[R-18-9000]: Error in reading registry\n");
        _JOQRegClose(reg);
        return -1;
    }
    int rc = _JOQRegGetStringValue(reg, key, name, out);
    if (rc != 0) printf("Error[R-18-9000]: Error in reading registry.\n");
    _JOQRegCloseKey(reg, key);
    _JOQRegClose(reg);
    return rc == 0 ? 0 : -1;
}

bool fileOrDirExist(const char* path, bool, int mode)
{
    if (!path) return false;
    if (mode == 1) {
        DIR* d = opendir(path);
        if (d) closedir(d);
        return d != nullptr;
    }
    int fd = open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return false;
    struct stat st;
    bool file = fstat(fd, &st) == 0 && !S_ISDIR(st.st_mode);
    close(fd);
    return file;
}

namespace {

// The bits and owner a copy takes over from the file it replaces, as a file
// rewritten in place keeps them; a new file gets createMode, or the creation
// bits less the umask when that is 0.
void keptMode(const char* destination, mode_t createMode, mode_t& mode, uid_t& uid, gid_t& gid)
{
    static const mode_t mask = [] {
        mode_t m = umask(0);
        umask(m);
        return m;
    }();
    struct stat st;
    if (lstat(destination, &st) == 0 && S_ISREG(st.st_mode)) {
        mode = st.st_mode & 0777;
        uid = st.st_uid;
        gid = st.st_gid;
        return;
    }
    mode = createMode ? createMode : kCreateMode & ~mask;
    uid = geteuid();
    gid = getegid();
}

// The copy written beside its destination under a temporary name; 0 and
// that name, or -1 after the message (nothing left behind). expected: what
// the source was when it was checked; a source that changed since is not
// copied.
int stageCopy(const char* source, const char* destination, const Identity* expected, mode_t createMode,
              std::string& temp)
{
    Closer in{open(source, O_RDONLY | O_CLOEXEC | O_NONBLOCK)};
    if (in.fd < 0) {
        copyError("Cannot open ", source, errno);
        return -1;
    }
    struct stat st;
    if (fstat(in.fd, &st) != 0 || !S_ISREG(st.st_mode) ||
        (expected && (st.st_dev != expected->device || st.st_ino != expected->inode))) {
        copyError("Cannot open ", source, ESTALE);
        return -1;
    }
    mode_t mode;
    uid_t uid;
    gid_t gid;
    keptMode(destination, createMode, mode, uid, gid);
    temp = tempBeside(destination);
    Closer out{mkostemp(&temp[0], O_CLOEXEC)};
    if (out.fd < 0) {
        copyError("Cannot creat", destination, errno);
        return -1;
    }
    // The owner is kept where the caller may give it away (root may); else
    // the copy is the caller's.
    if (uid != geteuid() || gid != getegid()) {
        int kept = fchown(out.fd, uid, gid);
        (void)kept;
    }
    int rc = fchmod(out.fd, mode) == 0 ? 0 : -1;
    if (rc != 0) copyError("Cannot creat", destination, errno);
    char buffer[65536];
    while (rc == 0) {
        ssize_t n = read(in.fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            copyError("Read error from ", source, errno);
            rc = -1;
        } else if (n == 0) {
            break;
        } else if (writeAll(out.fd, buffer, static_cast<size_t>(n)) != 0) {
            copyError("Write error to ", destination, errno);
            rc = -1;
        }
    }
    int fd = out.fd;
    out.fd = -1;
    if (close(fd) != 0 && rc == 0) {
        copyError("Error closing files", destination, errno);
        rc = -1;
    }
    if (rc != 0) unlink(temp.c_str());
    return rc;
}

int commitCopy(const std::string& temp, const char* destination)
{
    if (rename(temp.c_str(), destination) == 0) return 0;
    copyError("Cannot replace", destination, errno);
    unlink(temp.c_str());
    return -1;
}

}  // namespace

int copyFiles(const char* source, const char* destination)
{
    std::string temp;
    if (stageCopy(source, destination, nullptr, 0, temp) != 0) return -1;
    return commitCopy(temp, destination);
}

int RestoreBroker(const char* archived)
{
    if (archived && !fileOrDirExist(archived, false, 1)) {
        printf(" Backup directory doesn't exists\n");
        return -1;
    }
    char* conf = nullptr;
    if (getLocalConfigLocation(at_handle, &conf, stdout) != 0 || !conf) return -1;
    std::string confPath = conf;
    free(conf);
    // The profile's directory as the library finds it: from the name it was
    // given, not the resolved one.
    char* named = libraryConfigName(at_handle, stdout);
    if (!named) return -1;
    std::string profileDir = profileDirectory(named);
    zelkAtFree(named);
    char* configured = nullptr;
    ReadRegistry(kBrokerSection, "SnapShotDirectory", confPath.c_str(), &configured);
    std::string fromConfig = libraryText(configured);
    std::string snapshot = archived ? archived : !fromConfig.empty() ? fromConfig : kDefaultSnapshot;
    int rc = restoreFrom(snapshot, confPath, profileDir);
    // Written without a sync each; one for all before success is reported.
    if (rc == 0) sync();
    return rc;
}

int fnrestorebroker(int, char**)
{
    const char* name = "restorebroker";
    const char* synopsis = "restorebroker [ -a <complete path to the snapshot location> ] [ -s <yes> ]";
    std::string longUsage = create_usage_string(std::string(synopsis) +
                                                "\nParameters\n-a,--archivedloc <complete path to the snapshot "
                                                "location>\n-s,--silent yes - no messages displayed");
    std::string path, silentValue;
    try {
        if (checkForHelp()) {
            PrintUMIString(7001, name, longUsage.c_str(), 3);
            return 0;
        }
        if (consumeOptionalCommandOption("-a", path) == 1) consumeOptionalCommandOption("--archivedloc", path);
        if (consumeOptionalCommandOption("-s", silentValue) == 1) consumeOptionalCommandOption("--silent", silentValue);
    } catch (const JoqCliException& e) {
        PrintUMIString(7005, name, e.getMessage().c_str(), 1);
        PrintUMIString(7001, name, longUsage.c_str(), 3);
    }
    if (allCommandsConsumed() != 0) {
        PrintI18NSimpleStringUMIMessage(0xC0000001, 7002, name, "Unrecognized tokens found.", 1);
        return -1;
    }
    bool silent = silentValue == "yes";
    if (!silent) printHeader(" Restoring Broker");
    if (RestoreBroker(path.empty() ? nullptr : path.c_str()) != 0) {
        if (!silent) PrintI18NFormattedStringMessage(0xC0000122, "Restore broker failed");
        return -1;
    }
    if (!silent) {
        printf("Done with Restore\n");
        printFooter();
    }
    return 0;
}
