// restorebroker: the profile's local configuration, the broker's two
// authentication sources, the system trust directory and the credential
// store put back from a snapshot. Every entry of the snapshot is checked
// before anything changes; files are replaced whole (written beside their
// target and renamed), symbolic links are recreated and never followed, and
// the file systems are synced once at the end.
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

namespace {

const char kBrokerSection[] = "Security\\Authentication\\Authentication Broker";
const char kTulSection[] = "Security\\Authentication\\Authentication Broker\\AtPlugins\\tul";
const char kCredMgrSection[] = "Security\\Authentication\\Credential Manager";
const char kDefaultSnapshot[] = "/var/ZELKatSnapShot";
const mode_t kPrivate = 0600;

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

// Owned by root or the caller and writable by nobody else; a symbolic link's
// own bits say nothing.
bool trusted(const struct stat& st)
{
    uid_t me = geteuid();
    if (st.st_uid != 0 && st.st_uid != me) return false;
    return S_ISLNK(st.st_mode) || (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// follow: the snapshot directory itself may be reached through a link.
bool checkEntry(const std::string& path, bool directory, bool follow = false)
{
    struct stat st;
    if ((follow ? stat(path.c_str(), &st) : lstat(path.c_str(), &st)) != 0) {
        printf("Snapshot entry not found: %s\n", path.c_str());
        return false;
    }
    bool kindOk = directory ? S_ISDIR(st.st_mode) : S_ISREG(st.st_mode);
    if (!kindOk || !trusted(st)) {
        printf("Snapshot entry not trusted: %s\n", path.c_str());
        return false;
    }
    return true;
}

// Every entry below dir: directories, regular files and symbolic links only,
// each trusted.
bool checkTree(const std::string& dir)
{
    DIR* d = opendir(dir.c_str());
    if (!d) {
        printf("Snapshot entry not readable: %s\n", dir.c_str());
        return false;
    }
    bool ok = true;
    while (dirent* e = readdir(d)) {
        if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0) continue;
        std::string path = dir + "/" + e->d_name;
        struct stat st;
        if (lstat(path.c_str(), &st) != 0 || !trusted(st) ||
            !(S_ISDIR(st.st_mode) || S_ISREG(st.st_mode) || S_ISLNK(st.st_mode))) {
            printf("Snapshot entry not trusted: %s\n", path.c_str());
            ok = false;
            break;
        }
        if (S_ISDIR(st.st_mode) && !checkTree(path)) {
            ok = false;
            break;
        }
    }
    closedir(d);
    return ok;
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

int copyLink(const std::string& source, const std::string& destination)
{
    std::vector<char> target(PATH_MAX + 1);
    ssize_t n = readlink(source.c_str(), target.data(), PATH_MAX);
    if (n < 0) {
        copyError("Cannot read link", source, errno);
        return -1;
    }
    target[static_cast<size_t>(n)] = '\0';
    // symlink() cannot take a mkstemp name; a name of our own, retried.
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string temp = destination + ".rstln" + std::to_string(getpid()) + "_" + std::to_string(attempt);
        if (symlink(target.data(), temp.c_str()) != 0) {
            if (errno == EEXIST) continue;
            copyError("Cannot creat", temp, errno);
            return -1;
        }
        if (rename(temp.c_str(), destination.c_str()) != 0) {
            int e = errno;
            unlink(temp.c_str());
            copyError("Cannot replace", destination, e);
            return -1;
        }
        return 0;
    }
    copyError("Cannot creat", destination, EEXIST);
    return -1;
}

// The tree below source copied into destination; files get fileMode, or
// their own bits less group and other write when fileMode is 0.
int copyTree(const std::string& source, const std::string& destination, mode_t fileMode)
{
    // A link at the destination is not entered: the tree would land elsewhere.
    struct stat st;
    if (lstat(destination.c_str(), &st) != 0) {
        if (mkdir(destination.c_str(), 0775) != 0) {
            copyError("Cannot make directory", destination, errno);
            return -1;
        }
    } else if (!S_ISDIR(st.st_mode)) {
        copyError("Not a directory", destination, ENOTDIR);
        return -1;
    }
    DIR* d = opendir(source.c_str());
    if (!d) {
        copyError("Cannot open ", source, errno);
        return -1;
    }
    std::vector<std::string> names;
    while (dirent* e = readdir(d))
        if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) names.push_back(e->d_name);
    closedir(d);
    for (const std::string& name : names) {
        std::string from = source + "/" + name, to = destination + "/" + name;
        if (lstat(from.c_str(), &st) != 0) {
            copyError("Cannot open ", from, errno);
            return -1;
        }
        int rc;
        if (S_ISLNK(st.st_mode))
            rc = copyLink(from, to);
        else if (S_ISDIR(st.st_mode))
            rc = copyTree(from, to, fileMode);
        else
            rc = copyFiles(from.c_str(), to.c_str(), fileMode ? fileMode : (st.st_mode & 07755));
        if (rc != 0) return rc;
    }
    return 0;
}

int stageCopy(const char* source, const char* destination, mode_t mode, std::string& temp);
int commitCopy(const std::string& temp, const char* destination);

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
// copy before anything is replaced.
int readLocations(const std::string& backupConfig, Locations& where)
{
    char* value = nullptr;
    if (ReadRegistry(kTulSection, "ABAuthSourceLocation", backupConfig.c_str(), &value) != 0) return -1;
    where.ab = libraryText(value);
    if (ReadRegistry(kTulSection, "RBAuthSourceLocation", backupConfig.c_str(), &value) != 0) return -1;
    where.rb = libraryText(value);
    if (ReadRegistry(kCredMgrSection, "CredentialStoreDirectory", backupConfig.c_str(), &value) != 0) return -1;
    where.store = libraryText(value);
    if (ReadRegistry(kCredMgrSection, "SystemDefaultTrustDirectory", backupConfig.c_str(), &value) != 0) return -1;
    where.trust = libraryText(value);
    return 0;
}

int restoreFrom(const std::string& snapshot, const std::string& conf)
{
    std::string profile = snapshot + "/profile";
    std::string backupConfig = profile + "/ZELKatlocal.conf";
    if (!fileOrDirExist(backupConfig.c_str(), false, 0)) {
        printf("ZELKatlocal File from backup not found\n");
        return -1;
    }
    std::string ab = snapshot + "/ABAuthSource", rb = snapshot + "/RBAuthSource";
    std::string trustTree = profile + "/systruststore", storeTree = profile + "/certstore";
    if (!checkEntry(snapshot, true, true) || !checkEntry(profile, true) || !checkEntry(backupConfig, false) ||
        !checkEntry(ab, false) || !checkEntry(rb, false))
        return -1;
    // The values are read from the copy that replaces the configuration, so
    // that the snapshot is only read and nothing is replaced before every
    // entry was checked.
    std::string staged;
    if (stageCopy(backupConfig.c_str(), conf.c_str(), kPrivate, staged) != 0) return -1;
    StagedFile guard{staged};
    Locations where;
    if (readLocations(staged, where) != 0) return -1;
    bool trust = fileOrDirExist(trustTree.c_str(), false, 1) && !where.trust.empty();
    bool store = fileOrDirExist(storeTree.c_str(), false, 1) && !where.store.empty();
    if ((trust && (!checkEntry(trustTree, true) || !checkTree(trustTree))) ||
        (store && (!checkEntry(storeTree, true) || !checkTree(storeTree))))
        return -1;

    if (guard.commit(conf) != 0 || copyFiles(ab.c_str(), where.ab.c_str(), kPrivate) != 0 ||
        copyFiles(rb.c_str(), where.rb.c_str(), kPrivate) != 0)
        return -1;
    if (trust && copyTree(trustTree, where.trust, 0) != 0) {
        printf("Copy Failed\n");
        return -1;
    }
    if (store && copyTree(storeTree, where.store, kPrivate) != 0) {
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

int getLocalConfigLocation(zelkat_handle_t handle, char** out, FILE* stream)
{
    *out = nullptr;
    char* file = nullptr;
    if (zelkAtGetLocalConfigFileName(handle, &file) != 0 || !file) {
        if (file) zelkAtFree(file);
        fprintf(stream ? stream : stdout, "Unable to get local config file name.");
        return -1;
    }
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

// The copy written beside its destination under a temporary name; 0 and
// that name, or -1 after the message (nothing left behind).
int stageCopy(const char* source, const char* destination, mode_t mode, std::string& temp)
{
    Closer in{open(source, O_RDONLY | O_CLOEXEC | O_NOFOLLOW)};
    if (in.fd < 0) {
        copyError("Cannot open ", source, errno);
        return -1;
    }
    temp = tempBeside(destination);
    Closer out{mkostemp(&temp[0], O_CLOEXEC)};
    if (out.fd < 0) {
        copyError("Cannot creat", destination, errno);
        return -1;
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

int copyFiles(const char* source, const char* destination, mode_t mode)
{
    std::string temp;
    if (stageCopy(source, destination, mode, temp) != 0) return -1;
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
    char* configured = nullptr;
    ReadRegistry(kBrokerSection, "SnapShotDirectory", confPath.c_str(), &configured);
    std::string fromConfig = libraryText(configured);
    std::string snapshot = archived ? archived : !fromConfig.empty() ? fromConfig : kDefaultSnapshot;
    int rc = restoreFrom(snapshot, confPath);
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
