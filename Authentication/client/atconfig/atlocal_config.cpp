/*
 * Finds the profile directory of the calling process, creates directories, and opens the local
 * configuration file kept there. Opening runs in a fixed order: make the directory, restore a
 * missing or empty file from its last-known-good copy, initialize the store, fill in absent
 * defaults, and only then mark the store ready. Recovery and the store use the same lock file,
 * which sits beside the configuration file. Choosing the profile directory is a separate step that
 * only yields a path.
 */
#include "atlocal_config.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/err.h>

#include <string>

#include "at_error.h"
#include "at_memory.h"
#include "at_os.h"
#include "at_os_user.h"
#include "at_status.h"
#include "at_trace.h"
#include "atconfig_file.h"
#include "atconfig_flock.h"
#include "atglobal_config.h"

// Type 1 rows use the dword column and type 0 rows the string column, which must not be null there
// because the bootstrap searches it for a percent sign. A row added here reaches existing files
// too, since each opening fills in what is absent.
extern "C" const at_local_default_t at_local_defaults[] = {
    {"Security\\Authentication\\Credential Manager", "SecurityLevel", 1, 1, nullptr},
    {"Security\\Authentication\\Credential Manager", "FirstBrokerDone", 1, 0, nullptr},
    {"Security\\Authentication\\Credential Manager", "UseSystemDefaultTrustDir", 1, 1, nullptr},
    {"Security\\Authentication\\Credential Manager", "CredentialStoreDirectory", 0, 0, "%StoreDir%"},
    {"Security\\Authentication\\Credential Manager", "SystemDefaultTrustDirectory", 0, 0, "%SysTrustDir%"},
    {"Security\\Authentication\\Credential Manager", "ValidAfterExpiry", 1, 0, nullptr},
    {"Security\\Authentication\\Credential Manager\\CredentialRenewalPolicy", "Default", 1, 0, nullptr},
    {"Security\\Authentication\\Credential Manager\\DomainMaps", "Default", 1, 0, nullptr},
    {"Security\\Authentication\\Client", "ConnectTimeout", 1, 30, nullptr},
    {"Security\\Authentication\\Client", "BlockOnConnect", 1, 0, nullptr},
    {"Security\\Authentication\\Client", "ProtocolTimeout", 1, 120, nullptr},
    {"Security\\Authentication\\Client", "SleepTime", 1, 10, nullptr},
    {"Security\\Authentication\\Client", "PortRangeMin", 1, 0, nullptr},
    {"Security\\Authentication\\Client", "PortRangeMax", 1, 0, nullptr},
    {"Security\\Authentication\\Client", "UseInterface", 0, 0, ""},
    {"Security\\Authentication\\Client", "ClientAuthSequence", 0, 0, "pam localhost"},
    {"Security\\Authentication\\Client", "FipsMode", 1, 0, nullptr},
    {"Security\\Authentication\\Client\\SSL", "AllowV2", 1, 0, nullptr},
    {nullptr, nullptr, 0, 0, nullptr},
};

namespace {

constexpr const char* kUnit = "atlocal_config";
// Limit for the path after the profile subdirectory is appended; 2047 characters still pass and
// 2048 are refused.
constexpr size_t kPathMax = 2048;

int fail(int status, const char* text) {
    at_error_put(AT_ERRMOD_CONFIG, 0, status, __FILE__, __LINE__, text);
    return status;
}

// Unset and empty variables both read as an empty string; has_env is what tells them apart.
std::string env(const char* name) {
    const char* v = getenv(name);
    return v ? v : "";
}

bool has_env(const char* name) { return getenv(name) != nullptr; }

// Read, write and search through the bits that apply to this process.
bool fully_accessible(const at_stat_t& st) {
    // One class of bits is chosen, owner first, then group, then others, and the classes are not
    // combined. An owner facing mode 0077 gets 0 although everyone else has 7, and a group member
    // facing 0750 gets 5, which is not enough.
    mode_t bits;
    if (st.st_uid == getuid())
        bits = (st.st_mode >> 6) & 7;
    else if (st.st_gid == getgid())
        bits = (st.st_mode >> 3) & 7;
    else
        bits = st.st_mode & 7;
    return bits == 7;
}

// Picks the parent directory for users without a usable home; the caller appends the user name.
// The order is YUB_PROFILE_BASE_DIR, the alternate directory from the global configuration, the
// profiles directory below YUB_LHC_DIR, then the built-in path. The first of these returns before
// the global configuration is consulted, so it also bypasses the homeless-user setting.
int homeless_base(std::string* base) {
    if (has_env("YUB_PROFILE_BASE_DIR")) {
        *base = env("YUB_PROFILE_BASE_DIR");
        yublog_msg(3, "(%s,%d)yub_profile_dir=<%s>\n", kUnit, __LINE__, base->c_str());
        return AT_OK;
    }
    atconfig_t* global = atconfig_get_global_config();
    std::string alternate;
    if (global) {
        const char* users = "Security\\Authentication\\Credential Manager\\Profiles\\Users";
        at_string_t path = {nullptr, 0}, name = {nullptr, 0}, text = {nullptr, 0};
        at_strinit(&path, users);
        at_strinit(&name, "AllowHomelessUsers");
        // Homeless users are allowed unless the setting was really read as 0; a missing value or a
        // missing global store does not refuse them.
        int allow = 1;
        int rc = atconfig_get_integer_value_rec(global, nullptr, &path, &name, &allow);
        at_strassign(&name, "AlternateUserProfileDir");
        if (atconfig_get_string_value_rec(global, nullptr, &path, &name, &text) == AT_OK && text.data)
            alternate.assign(text.data, text.length);
        at_strfini(&path);
        at_strfini(&name);
        at_strfini(&text);
        // Both values are optional, so errors from their lookups are dropped before the refusal
        // below records its own.
        ERR_clear_error();
        // An explicit 0 refuses even when an alternate directory was configured.
        if (rc == AT_OK && allow == 0)
            return fail(ZELKAT_ERR_NOTSUPPORTED,
                        "User home directory do not exist, neither home-less setting is defined, failed toget "
                        "user profile directory");
    }
    if (!alternate.empty())
        *base = alternate;
    else if (has_env("YUB_LHC_DIR"))
        *base = env("YUB_LHC_DIR") + "/profiles";
    else
        *base = "/var/ZELKat/profiles";
    return AT_OK;
}

// For root, data directory "/d" gives "/d/root"; without one, root gets YUB_LHC_DIR or the
// built-in directory with no user name added. Other users get their home directory, or a directory
// named after them below the homeless base.
int profile_dir(const char* data_dir, std::string* out) {
    at_os_userinfo_t* user = nullptr;
    int rc = at_get_os_userinfo(static_cast<int>(geteuid()), &user);
    if (rc != AT_OK) return fail(rc, "at_get_os_userinfo failed");
    std::string name = user->name ? user->name : "";
    std::string home = user->home ? user->home : "";
    // Name and home are copied beforehand because both are read from the record released here.
    at_free(user);
    yublog_msg(3, "(%s,%d)data_dir=<%s>", kUnit, __LINE__, data_dir);
    yublog_msg(3, "(%s,%d)user_name=<%s>", kUnit, __LINE__, name.c_str());

    bool superuser = geteuid() == 0;
    // Ordinary users have data_dir ignored unless the variable is exactly "1". With that setting
    // and an empty data_dir they still go on to the home directory check.
    if (superuser || env("YUB_DONOT_IGNORE_DATA_DIR") == "1") {
        if (data_dir && *data_dir) {
            *out = std::string(data_dir) + "/" + name;
            return AT_OK;
        }
        if (superuser) {
            *out = has_env("YUB_LHC_DIR") ? env("YUB_LHC_DIR") : "/var/ZELKat";
            return AT_OK;
        }
    }
    yublog_msg(3, "(%s,%d)User <%s>, Working directory <%s>\n", kUnit, __LINE__, name.c_str(), home.c_str());
    at_stat_t st;
    // A user record without a home is treated like a home that does not exist, which leads to the
    // homeless base.
    rc = home.empty() ? ZELKAT_ERR_NOTFOUND : at_os_stat_i(home.c_str(), &st);
    // The status is tested first because st is filled only by a successful stat. A home that
    // exists but is no directory, or lacks one of the three permissions, falls through to the
    // homeless base as well.
    if (rc == AT_OK && S_ISDIR(st.st_mode) && fully_accessible(st)) {
        *out = home;
        return AT_OK;
    }
    // Any other stat failure ends the search, so a home that cannot be examined does not silently
    // move the profile elsewhere.
    if (rc != AT_OK && rc != ZELKAT_ERR_NOTFOUND) return fail(rc, "Fail to stat home directory");
    std::string base;
    rc = homeless_base(&base);
    if (rc != AT_OK) return rc;
    *out = base + "/" + name;
    return AT_OK;
}

// ----- recovery from the last-known-good copy ----------------------------------

int copy_file(const std::string& from, const std::string& tmp) {
    // Fills a new temporary file that the caller renames into place. Once that file has been
    // created, every failure removes it again, so no partial copy remains under its name.
    int in = -1, out = -1;
    if (at_os_open_r(from.c_str(), O_RDONLY | O_CLOEXEC, &in) != AT_OK) return ZELKAT_ERR_OPENFILE;
    // O_EXCL fails when the name already exists, which is why the caller deletes a leftover first.
    if (at_os_open2_nr(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600, &out) != 0) {
        close(in);
        return AT_E_CONFIG_TMPCREATE;
    }
    int rc = AT_OK;
    char buf[4096];
    for (;;) {
        ssize_t n = read(in, buf, sizeof buf);
        // A signal can interrupt the read before any data arrives; that is retried and not taken
        // as a failure.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            rc = fail(AT_E_CONFIG_WRITE, "Failed to write to conf file");
            break;
        }
        if (n == 0) break;
        if (at_os_write_all(out, buf, static_cast<size_t>(n)) != 0) {
            rc = fail(AT_E_CONFIG_WRITE, "Failed to write to conf file");
            break;
        }
    }
    // The data is flushed before the caller renames the file, so the final name should not come to
    // stand for contents that never reached the disk.
    if (rc == AT_OK && fsync(out) != 0) rc = fail(AT_E_CONFIG_WRITE, "Failed to export configuration");
    close(in);
    close(out);
    if (rc != AT_OK) unlink(tmp.c_str());
    return rc;
}

// Called when the configuration file is missing or empty. Success does not mean that a file was
// restored: it also covers having no usable copy, and the store then starts from the defaults.
int recover_from_lastknowngoodcopy(const std::string& file, const std::string& lock_path) {
    std::string lkg = file + ATCONFIG_LKG_SUFFIX;
    at_stat_t st;
    int rc = at_os_stat_i(lkg.c_str(), &st);
    if (rc == ZELKAT_ERR_NOTFOUND || (rc == AT_OK && st.st_size == 0)) return AT_OK;
    if (rc != AT_OK) return rc;

    atconfig_file_run_hook("before-recovery-lock");
    atconfig_flock lock;
    rc = atconfig_lockfile::open(&lock, lock_path, false);
    if (rc == AT_OK) rc = atconfig_lockfile::acquire(&lock, true);
    // The second look at the file, the copy and the rename share one hold of the lock. Releasing
    // it between them would let another process change the file after the check and lose that
    // change to the rename.
    if (rc == AT_OK) {
        // Another process may have restored and changed the file while this
        // one waited for the lock: its file is newer than the copy.
        at_stat_t now;
        if (at_os_stat_i(file.c_str(), &now) == AT_OK && now.st_size > 0) {
            atconfig_lockfile::release(&lock);
            atconfig_lockfile::close(&lock);
            return AT_OK;
        }
        std::string tmp = file + ".tmp";
        // A leftover from an interrupted recovery would make the exclusive create in copy_file
        // fail. Finding nothing to delete is the usual case.
        if (unlink(tmp.c_str()) != 0 && errno != ENOENT)
            rc = fail(AT_E_CONFIG_RMTMP, "Unable to delete config backup file");
        if (rc == AT_OK) rc = copy_file(lkg, tmp);
        // Both names are in the same directory, so the rename swaps the file in one step and a
        // reader sees either the old state or the complete copy. The last-known-good copy itself
        // stays in place.
        if (rc == AT_OK && rename(tmp.c_str(), file.c_str()) != 0) {
            unlink(tmp.c_str());
            rc = fail(ZELKAT_ERR_RENAME, "Failed to export configuration");
        }
        atconfig_lockfile::release(&lock);
    }
    atconfig_lockfile::close(&lock);
    if (rc != AT_OK)
        yublog_msg(1, "(%s,%d)Failed to recover conf file from <%s>. Error=<%d>\n", kUnit, __LINE__, lkg.c_str(), rc);
    return rc;
}

// Only a value that is a placeholder as a whole is replaced. With "/p" as directory,
// "%SysTrustDir%" becomes "/p/systruststore", while "%SysTrustDir%/x" comes back unchanged. Null
// becomes an empty string.
std::string resolve_placeholder(const char* value, const std::string& config_dir) {
    std::string v = value ? value : "";
    if (v == "%TrustDir%") return config_dir + "/trusted";
    if (v == "%StoreDir%") return at_store_dir(nullptr, config_dir);
    if (v == "%SysTrustDir%") return config_dir + "/systruststore";
    return v;
}

// Sets the output only on full success; the failure paths after the allocation clean up the store
// before returning.
int create_local(const at_string_t* profile, atconfig_t** out) {
    at_string_t dir = {nullptr, 0};
    // Works on a copy because atconfig_create_dir appends the subdirectory to its argument. A
    // profile of "/home/u" thus gives "/home/u/.ZELKat/profile" as the configuration directory.
    int rc = at_strcpy(&dir, profile);
    if (rc == AT_OK) rc = atconfig_create_dir(&dir);
    std::string config_dir = dir.data ? std::string(dir.data, dir.length) : std::string();
    at_strfini(&dir);
    if (rc != AT_OK) return rc;

    std::string file = config_dir + "/" + ATCONFIG_LOCAL_FILE;
    std::string lock = file + ".lock";
    at_stat_t st;
    rc = at_os_stat_i(file.c_str(), &st);
    if (rc != AT_OK && rc != ZELKAT_ERR_NOTFOUND) return fail(rc, "stat of conf file failed");
    if (rc == AT_OK && st.st_size > 0) {
        int fd = -1;
        // The descriptor is only a test that the file can be read. It has to happen here because a
        // load failure during initialization is tolerated below, which could otherwise hide an
        // unreadable file behind defaults.
        rc = at_os_open_r(file.c_str(), O_RDONLY | O_CLOEXEC, &fd);
        if (rc != AT_OK) {
            yublog_msg(1, "(%s,%d)Failed to read config file <%s>. Error=<%d>\n", kUnit, __LINE__, file.c_str(), rc);
            return fail(rc, "Failed to read config file");
        }
        close(fd);
    } else {
        rc = recover_from_lastknowngoodcopy(file, lock);
        if (rc != AT_OK) return rc;
    }

    auto* cfg = static_cast<atconfig_t*>(at_calloc(sizeof(atconfig_t), nullptr));
    if (!cfg) return fail(ZELKAT_ERR_NOMEM, "Unable to alloc zelkat_lock_t");
    at_string_t path = {nullptr, 0}, lock_path = {nullptr, 0};
    at_strinit(&path, file.c_str());
    at_strinit(&lock_path, lock.c_str());
    rc = atconfig_initialize(cfg, &path, &lock_path, 0);
    at_strfini(&path);
    at_strfini(&lock_path);
    // A new profile has no file yet, so not-found is no failure here, and a load failure is
    // accepted too. The bootstrap then supplies the values that are absent.
    if (rc != AT_OK && rc != ZELKAT_ERR_NOTFOUND && rc != AT_E_CONFIG_LOAD) {
        atconfig_localconfig_cleanup(cfg);
        return fail(rc, "Failed to initialize local configuration");
    }
    ERR_clear_error();
    // Set explicitly so that the bootstrap starts from the same state whether the load succeeded
    // or one of the tolerated failures occurred.
    cfg->state = ATCONFIG_STATE_INIT;
    at_string_t cdir = {nullptr, 0};
    at_strinit(&cdir, config_dir.c_str());
    rc = atconfig_boot_strap(cfg, &cdir);
    at_strfini(&cdir);
    if (rc != AT_OK) {
        atconfig_localconfig_cleanup(cfg);
        return rc;
    }
    // Comes last, so the store is not ready while its defaults are still being filled in.
    cfg->state = ATCONFIG_STATE_READY;
    yublog_msg(3, "(%s,%d)Created local config from profile <%s>", kUnit, __LINE__, config_dir.c_str());
    *out = cfg;
    return AT_OK;
}

}  // namespace

extern "C" {

// The previous contents of out are released before the search, so they are gone even when it
// fails. The string must be initialized by the caller.
int atconfig_get_profile_dir(const char* data_dir, at_string_t* out) {
    if (!out) return fail(ZELKAT_ERR_INVALIDARG, "Invalid input parameter");
    at_strfini(out);
    std::string dir;
    int rc = profile_dir(data_dir, &dir);
    if (rc != AT_OK) {
        yublog_msg(1, "(%s,%d)Failed to get profile_dir from data directory <%s>", kUnit, __LINE__, data_dir);
        return rc;
    }
    yublog_msg(3, "(%s,%d)profile_dir=<%s>\n", kUnit, __LINE__, dir.c_str());
    return at_strinit(out, dir.c_str());
}

// Directories are made with mode 0700 directly; the process umask is left
// alone because other threads may be creating files meanwhile.
int atconfig_create_dir(at_string_t* dir) {
    // Extends the caller's string in place, so on success it holds the path of the created
    // directory. Calling it twice on the same string would append the subdirectory twice.
    if (!dir || !dir->data) return fail(ZELKAT_ERR_INVALIDARG, "Invalid input parameter");
    int rc = at_strcats(dir, "/" ATCONFIG_PROFILE_SUBDIR);
    if (rc != AT_OK) return rc;
    if (dir->length >= kPathMax) return fail(ZELKAT_ERR_INVALIDARG, "Invalid input parameter");
    std::string path(dir->data, dir->length);
    // Visits every prefix that ends before a slash, then the whole path when i equals its size.
    // For "/a/b" the stops are i=2 with "/a" and i=4 with "/a/b". Starting at 1 skips the empty
    // prefix before a leading slash.
    for (size_t i = 1; i <= path.size(); ++i) {
        if (i < path.size() && path[i] != '/') continue;
        std::string prefix = path.substr(0, i);
        at_stat_t st;
        rc = at_os_stat_i(prefix.c_str(), &st);
        // Prefixes that already exist keep their mode and owner; 0700 applies just to the
        // directories made here.
        if (rc == AT_OK) continue;
        if (rc != ZELKAT_ERR_NOTFOUND) return fail(rc, "Fail to create directory");
        yublog_msg(3, "(%s,%d)atconfig_create_dir dirp=<%s>", kUnit, __LINE__, prefix.c_str());
        // Another process may create the same directory between the stat and this call, and that
        // counts as success.
        if (mkdir(prefix.c_str(), 0700) != 0 && errno != EEXIST)
            return fail(ZELKAT_ERR_MKDIR, "Fail to create profile directory");
    }
    return AT_OK;
}

// Reduces the status to a store or null. A null, empty or zero-length profile directory is refused
// before anything on disk is touched.
atconfig_t* atconfig_create_local_config(const at_string_t* profile_dir) {
    atconfig_t* cfg = nullptr;
    int rc = (profile_dir && profile_dir->data && profile_dir->length)
                 ? create_local(profile_dir, &cfg)
                 : fail(ZELKAT_ERR_INVALIDARG, "profile_dir, source_name, lock_name or config invalid");
    if (rc != AT_OK) {
        yublog_msg(1, "(%s,%d)Failed to create local config from data directory <%s>", kUnit, __LINE__,
                   profile_dir ? profile_dir->data : nullptr);
        return nullptr;
    }
    return cfg;
}

// Also called by create_local when initialization or the bootstrap fails, so it has to work on a
// store that never became ready.
int atconfig_localconfig_cleanup(atconfig_t* cfg) {
    if (!cfg) return AT_OK;
    atconfig_finalize(cfg);
    at_free(cfg);
    return AT_OK;
}

// Adds the missing defaults through the store's methods (the store is still
// initialising, so the front end would refuse it).
int atconfig_boot_strap(atconfig_t* cfg, const at_string_t* config_dir) {
    if (!cfg || !config_dir || !config_dir->data) return fail(ZELKAT_ERR_INVALIDARG, "Invalid input parameter");
    std::string cdir(config_dir->data, config_dir->length);
    // Present values are kept, so running this again on a filled store changes nothing except
    // placeholders still stored literally. A lookup failure other than not-found stops at that
    // row, and the rows before it stay as they were set.
    for (const at_local_default_t* row = at_local_defaults; row->section; ++row) {
        at_string_t path = {nullptr, 0}, name = {nullptr, 0};
        at_strinit(&path, row->section);
        at_strinit(&name, row->name);
        int rc;
        if (row->type == 1) {
            int v = 0;
            rc = cfg->methods.get_integer_value_rec(cfg, nullptr, &path, &name, &v);
            if (rc == ZELKAT_ERR_NOTFOUND) {
                ERR_clear_error();
                yublog_msg(3, "atconfig_boot_strap: %s, key name %s, value %d\n", row->section, row->name,
                           row->dword_default);
                cfg->methods.set_integer_value_rec(cfg, nullptr, &path, &name, row->dword_default);
                // Not-found is the expected reason for writing a default, so it must not reach the
                // failure test at the end of the row.
                rc = AT_OK;
            }
        } else {
            at_string_t stored = {nullptr, 0};
            rc = cfg->methods.get_string_value_rec(cfg, nullptr, &path, &name, &stored);
            // Set for an absent value or for a stored text that equals a default containing a
            // percent sign. A stored "%StoreDir%" is therefore resolved to a path now, whereas a
            // directory that someone configured stays.
            bool set = false;
            if (rc == ZELKAT_ERR_NOTFOUND) {
                ERR_clear_error();
                set = true;
                rc = AT_OK;
            } else if (rc == AT_OK && strchr(row->string_default, '%') && stored.data &&
                       strcmp(stored.data, row->string_default) == 0) {
                set = true;   // a placeholder left unresolved
            }
            at_strfini(&stored);
            if (set) {
                at_string_t value = {nullptr, 0};
                // Defaults without a placeholder, such as "pam localhost", pass through unchanged,
                // so one path serves every string row.
                at_strinit(&value, resolve_placeholder(row->string_default, cdir).c_str());
                cfg->methods.set_string_value_rec(cfg, nullptr, &path, &name, &value);
                at_strfini(&value);
            }
        }
        // Released before the status is tested, so the early return for a failing row does not
        // leave these strings behind.
        at_strfini(&path);
        at_strfini(&name);
        if (rc != AT_OK) return fail(rc, "localconfig boot strap failed");
    }
    return AT_OK;
}

}  // extern "C"
