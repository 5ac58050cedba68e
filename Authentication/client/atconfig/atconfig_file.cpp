/*
 * Keeps a tree of sections and values in step with one text file that other processes may also
 * change. An operation on a section takes the file lock, reloads the tree if the file's time or
 * inode moved, finds the section again, acts on it, and rewrites the whole file if the act changed
 * something. Writing goes through a temporary file and a rename, after which the new file's status
 * is recorded so that the store does not reload its own work. The version number moves with each
 * load and write, which lets callers notice that derived values are stale.
 */
#include "atconfig_file.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <string_view>

#include "at_error.h"
#include "at_memory.h"
#include "at_os.h"
#include "at_os_watch.h"
#include "at_status.h"
#include "atconfig_format.h"
#include "atconfig_tree.h"

namespace {

// One hook for the whole process, shared by all stores. A null pointer turns it off.
void (*g_write_hook)(const char*) = nullptr;

// Versions are drawn from one counter for all stores, so a version names one
// state of one store even after another store takes the same address.
std::atomic<uint64_t> g_versions{0};

// The first version handed out is 1, which leaves 0 to mean that nothing was loaded yet. Relaxed
// order is enough because the numbers only have to be distinct; they do not publish other data.
uint64_t next_version() { return g_versions.fetch_add(1, std::memory_order_relaxed) + 1; }

// Records the error and passes the status through, so a caller can report and return in one
// statement. Ordinary outcomes, such as a value that is not there or the end of an enumeration,
// are returned directly and leave no record.
int fail(int status, const char* text) {
    at_error_put(AT_ERRMOD_CONFIG, 0, status, __FILE__, __LINE__, text);
    return status;
}

// A null string or null data becomes an empty view. The length field decides where the text ends,
// not a terminating zero.
std::string_view view(const at_string_t* s) {
    return (s && s->data) ? std::string_view(s->data, s->length) : std::string_view();
}

// True for an empty string too, as long as it has data; callers that need at least one character
// test the length as well.
bool has_text(const at_string_t* s) { return s && s->data; }

// ----- loading -------------------------------------------------------------

int read_file(const char* path, std::string* out) {
    // A missing file keeps its own status, while other open failures are merged into
    // ZELKAT_ERR_OPENFILE. Initialization depends on telling these two from a read or parse error.
    int fd = -1;
    int rc = at_os_open_r(path, O_RDONLY | O_CLOEXEC, &fd);
    if (rc == ZELKAT_ERR_NOTFOUND) return rc;
    if (rc != AT_OK) return ZELKAT_ERR_OPENFILE;
    struct stat st;
    // The size is only a hint for the reservation. The loop below reads until end of file, so a
    // wrong or zero size costs reallocations but no data.
    if (fstat(fd, &st) == 0 && st.st_size > 0) out->reserve(static_cast<size_t>(st.st_size));
    char buf[65536];
    for (;;) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            close(fd);
            return ZELKAT_ERR_IO;
        }
        if (n == 0) break;
        out->append(buf, static_cast<size_t>(n));
    }
    close(fd);
    return AT_OK;
}

// Applies the file to the live tree; a reload also drops what the file no
// longer holds, but only after the whole file parsed.
int load_config(atconfig_t* cfg, bool reload) {
    atconfig_file_store_t* fs = cfg->store;
    if (!fs || !cfg->root) return fail(ZELKAT_ERR_INVALIDARG, "Invalid parameters");
    std::string data;
    int rc = read_file(fs->path.data, &data);
    if (rc != AT_OK) return rc;
    fs->image_size = data.size();
    // Taken before the parse, so that a parse failing partway still gives the store a new version
    // and callers drop what they derived from the old one.
    fs->version = next_version();
    // The stamp marks what this pass has met. If generation was 4, the stamp is 5, and anything
    // still carrying an older stamp after the parse was not in the file, which is what the sweep
    // goes by. The root is stamped by hand because it is the starting point of the parse.
    uint64_t stamp = ++fs->generation;
    cfg->root->seen = stamp;
    rc = atconfig_format::read(cfg->root, data.data(), data.size(), stamp);
    if (rc != AT_OK) return fail(rc, "Invalid parameters");
    if (reload) atconfig_tree::sweep(cfg->root, stamp);
    return AT_OK;
}

// Whether the file's status differs from the one the tree was last loaded
// from or written as.
bool file_changed(const atconfig_file_store_t* fs, const at_stat_t& st) {
    // A nanosecond part of 0 in the file's status is not counted as a difference, because
    // write_config may set the time to a whole second while the store remembers the earlier
    // fraction. With 101 s and 700000000 ns recorded and 101 s and 0 ns on disk, the file counts
    // as unchanged. The inode catches a replacement that has the same time.
    int sec = static_cast<int>(st.st_mtim.tv_sec);
    int nsec = static_cast<int>(st.st_mtim.tv_nsec);
    return sec != fs->mtime_sec || (nsec != fs->mtime_nsec && nsec != 0) || st.st_ino != fs->inode;
}

// Reloads only if the file's status moved. Call it with the file lock held when the tree is to be
// changed afterwards, or another process could write between the reload and the change.
int file_refresh(atconfig_t* cfg) {
    atconfig_file_store_t* fs = cfg->store;
    if (!fs) return fail(ZELKAT_ERR_INVALIDARG, "invalid config");
    at_stat_t st;
    int rc = at_os_stat_i(fs->path.data, &st);
    // A file that has disappeared is no error: the tree stays as it is, and the next write creates
    // the file again.
    if (rc == ZELKAT_ERR_NOTFOUND) return AT_OK;
    if (rc != AT_OK) return fail(rc, "conf file stat failed");
    if (!file_changed(fs, st)) return AT_OK;
    int sec = static_cast<int>(st.st_mtim.tv_sec);
    int nsec = static_cast<int>(st.st_mtim.tv_nsec);
    // Recorded first, so a failing reload is not repeated until the file changes.
    fs->mtime_sec = sec;
    fs->mtime_nsec = nsec;
    fs->inode = st.st_ino;
    return load_config(cfg, true);
}

// ----- writing -------------------------------------------------------------

void sync_dir(const std::string& dir) {
    // Syncing the directory makes the rename itself last through a crash. It is best effort:
    // failure to open or sync is ignored, since the new file is already in place.
    int fd = -1;
    if (at_os_open_nr(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, &fd) != 0) return;
    while (fsync(fd) != 0 && errno == EINTR) {
    }
    close(fd);
}

// Replaces the file in one step: a reader opening the path gets either the complete old content or
// the complete new one. The caller holds the file lock.
int write_config(atconfig_t* cfg) {
    atconfig_file_store_t* fs = cfg->store;
    fs->version = next_version();   // the tree changed, whether or not the write succeeds
    const char* path = fs->path.data;
    const char* tmp = fs->tmp_path.c_str();

    // The old status serves twice: its mode is carried over to the new file, and its time decides
    // below whether the new time has to be moved on.
    at_stat_t old_st;
    int rc = at_os_stat_i(path, &old_st);
    bool existed = rc == AT_OK;
    if (rc != AT_OK && rc != ZELKAT_ERR_NOTFOUND) return fail(rc, "stat of conf file failed");

    // Clears a temporary file left by a write that was cut short. O_EXCL below would otherwise
    // fail on it; finding none is the usual case.
    if (unlink(tmp) != 0 && errno != ENOENT) return fail(AT_E_CONFIG_RMTMP, "Unable to delete config backup file");

    int fd = -1;
    // The file starts out private and gets its final mode before content goes in. From an old mode
    // of 0104644, the mask 07777 leaves 04644, and clearing the set-id and sticky bits leaves
    // 0644.
    if (at_os_open2_nr(tmp, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600, &fd) != 0)
        return fail(AT_E_CONFIG_TMPCREATE, "Fail to create tmp file");
    // A replacement keeps the permissions of the file it replaces: the
    // global file must stay readable by users who cannot write it.
    fchmod(fd, existed ? (old_st.st_mode & 07777 & ~static_cast<mode_t>(S_ISUID | S_ISGID | S_ISVTX)) : 0600);

    std::string image;
    // Leaves room for growth over the last image to avoid repeated reallocation: a former size of
    // 80000 reserves 80000 + 10000 + 4096 = 94096 bytes.
    image.reserve(fs->image_size + fs->image_size / 8 + 4096);
    atconfig_format::write(cfg->root, &image);
    fs->image_size = image.size();
    const char* failure = nullptr;
    // The data must be on disk before the rename. Otherwise a crash could leave the new name
    // pointing at an empty or partial file.
    if (at_os_write_all(fd, image.data(), image.size()) != 0)
        failure = "Failed to write to conf file";
    else if (fsync(fd) != 0)
        failure = "Failed to export configuration";
    if (failure) {
        close(fd);
        unlink(tmp);
        return fail(AT_E_CONFIG_WRITE, failure);
    }
    if (g_write_hook) g_write_hook("before-rename");

    // When the config file is its own lock file, the rename puts a different inode at the path.
    // The new descriptor is therefore handed to the lock code before other processes can open that
    // inode, and adopted once the rename has succeeded.
    if (fs->lock.is_config) atconfig_lockfile::prelock(&fs->lock, fd);
    if (rename(tmp, path) != 0) {
        close(fd);
        unlink(tmp);
        return fail(ZELKAT_ERR_RENAME, "Failed to export configuration");
    }
    sync_dir(fs->dir_path);
    // After adoption the descriptor belongs to the lock and must not be closed here. With a
    // separate lock file it has no further use.
    if (fs->lock.is_config)
        atconfig_lockfile::adopt(&fs->lock, fd);
    else
        close(fd);

    at_stat_t st;
    // The write has already taken effect, so a failing status check is not reported. The old
    // recorded status then stays, and a later refresh will see a changed file and reload it.
    if (at_os_stat_i(path, &st) != AT_OK) return AT_OK;
    int sec = static_cast<int>(st.st_mtim.tv_sec);
    int nsec = static_cast<int>(st.st_mtim.tv_nsec);
    // The test also covers a clock that stepped back. With an old time of 100 s and a new one of
    // 100 s the file is set to 101 s; if the next write is still stamped 100 s, it becomes 102 s,
    // so the seconds keep rising.
    if (existed && st.st_mtim.tv_sec <= old_st.st_mtim.tv_sec) {
        // Same second as the previous version: move the time on so that a
        // file system without sub-second times still shows the change.
        struct timespec times[2];
        times[0] = old_st.st_atim;
        times[1].tv_sec = old_st.st_mtim.tv_sec + 1;
        times[1].tv_nsec = 0;
        if (utimensat(AT_FDCWD, path, times, 0) == 0) sec = static_cast<int>(times[1].tv_sec);
    }
    // Recording the status of our own write keeps the next refresh from taking it for a change by
    // another process.
    fs->mtime_sec = sec;
    fs->mtime_nsec = nsec;
    fs->inode = st.st_ino;
    return AT_OK;
}

// ----- access pattern --------------------------------------------------------

// Puts the cell back on the live node of its path. A null cell address names
// the root.
int refind(atconfig_t* cfg, atconfig_handle_t* h, atconfig_section_t** out) {
    // The node returned through out is borrowed: no reference is added for the caller, so code
    // that keeps it beyond the current operation has to add one, as m_get_section does.
    if (!h) {
        *out = cfg->root;
        return AT_OK;
    }
    if (!*h) return fail(ZELKAT_ERR_INVALIDARG, "config or section NULL");
    atconfig_section_t* cur = *h;
    if (atconfig_tree::is_root(cur)) {
        *out = cur;
        return AT_OK;
    }
    atconfig_section_t* found = nullptr;
    // The parent must lead back to this very node. After a section was removed and created again,
    // the same name may belong to a different node, and then the stored path is walked from the
    // root.
    if (cur->parent && atconfig_tree::find_child(cur->parent, cur->name) == cur) {
        found = cur;   // still linked where it was
    } else if (atconfig_tree::walk(cfg->root, cur->path, false, &found, nullptr, 0) != AT_OK) {
        return ZELKAT_ERR_NOTFOUND;
    }
    // The new node's reference is taken before the old one is dropped, and the cell is switched in
    // between, so it never names a node it holds no reference to. If the path is gone, the cell
    // keeps its old node.
    if (found != cur) {
        atconfig_tree::add_ref(found);
        *h = found;
        atconfig_tree::drop_ref(cur);
    }
    *out = found;
    return AT_OK;
}

// Every tree operation: file lock, refresh, the act, a write when the act
// changed something, file lock released.
template <class Act>
int with_file(atconfig_t* cfg, bool modifies, Act&& act) {
    // The order is what protects other processes' edits: refreshing under the lock brings them
    // into the tree before the act, so the rewrite of the whole file includes them. A failed
    // refresh skips both the act and the write.
    atconfig_file_store_t* fs = cfg->store;
    if (!fs) return fail(ZELKAT_ERR_INVALIDARG, "invalid config");
    if (modifies && fs->lock.readonly) return fail(ZELKAT_ERR_ACCESS, "configuration is read-only");
    int rc = atconfig_lockfile::acquire(&fs->lock, true);
    if (rc != AT_OK) return fail(rc, "Failed to lock configuration");
    rc = file_refresh(cfg);
    if (rc == AT_OK) {
        bool changed = false;
        rc = act(changed);
        // The write depends on changed and not on success. A _rec setter may create its sections
        // and then reject the value name; the sections are still written, and the caller gets the
        // act's error, not the result of the write.
        if (changed) {
            int wrc = write_config(cfg);
            if (rc == AT_OK) rc = wrc;
        }
    }
    atconfig_lockfile::release(&fs->lock);
    return rc;
}

// Adds an error record for a path the walk rejects and lets other statuses through unrecorded, a
// missing section among them.
int walk_status(int rc) {
    if (rc == ZELKAT_ERR_INVALIDARG) return fail(rc, "Subsection search can't be started with /");
    return rc;
}

// Checks the whole path before the walk creates anything, so a bad name late in the path leaves no
// sections behind from its beginning. Empty parts are skipped: a path with a doubled separator
// between a and b is checked as a and b.
bool creatable_path(std::string_view path) {
    size_t pos = 0;
    while (pos <= path.size()) {
        size_t end = path.find('\\', pos);
        if (end == std::string_view::npos) end = path.size();
        std::string_view part = path.substr(pos, end - pos);
        if (!part.empty() && !atconfig_tree::valid_section_name(part)) return false;
        pos = end + 1;
    }
    return true;
}

// Finds the section below base for the "_rec" operations.
int section_below(atconfig_t* cfg, atconfig_handle_t* base, const at_string_t* path, bool create,
                  atconfig_section_t** out, bool& changed) {
    atconfig_section_t* b = nullptr;
    int rc = refind(cfg, base, &b);
    if (rc != AT_OK) return rc;
    std::string_view p = view(path);
    if (p.empty()) {
        *out = b;
        return AT_OK;
    }
    if (create && !creatable_path(p)) return fail(ZELKAT_ERR_INVALIDARG, "Invalid section name");
    // The file could not be read back with a deeper or longer section in it.
    if (create && !atconfig_tree::path_fits(b, p)) return fail(ZELKAT_ERR_INVALIDARG, "Section path too long");
    // Passed on even if the walk fails, because sections made before the failure are already in
    // the tree and must reach the file.
    bool created = false;
    rc = atconfig_tree::walk(b, p, create, out, &created, 0);
    if (created) changed = true;
    return rc == ZELKAT_ERR_INVALIDARG ? walk_status(rc) : rc;
}

// ----- values ------------------------------------------------------------------

int get_string(atconfig_section_t* s, const at_string_t* name, at_string_t* out) {
    if (!has_text(name)) return fail(ZELKAT_ERR_INVALIDARG, "Invalid key name");
    if (!out) return fail(ZELKAT_ERR_INVALIDARG, "Invalid input parameters");
    atconfig_value_t* v = atconfig_tree::find_value(s, view(name));
    if (!v || v->type == ATCONFIG_UNSET) return ZELKAT_ERR_NOTFOUND;
    // A number read as a string succeeds with empty text and is not converted. Binary bytes are
    // returned as they are, so the length, not the first zero byte, gives their end.
    std::string_view text = v->type == ATCONFIG_DWORD ? std::string_view("") : std::string_view(v->bytes);
    char* block = static_cast<char*>(at_alloc(text.size() + 1));
    if (!block) return fail(ZELKAT_ERR_NOMEM, "Unable to alloc char array");
    memcpy(block, text.data(), text.size());
    block[text.size()] = '\0';
    // The old content of out is released only after the new block exists, so running out of memory
    // leaves the caller's string unchanged.
    at_strfini(out);
    out->data = block;
    out->length = static_cast<unsigned>(text.size());
    return AT_OK;
}

// A string or binary value read as an integer gives 0 with AT_OK; the text is not parsed.
int get_integer(atconfig_section_t* s, const at_string_t* name, int* out) {
    if (!has_text(name)) return fail(ZELKAT_ERR_INVALIDARG, "Invalid key name");
    if (!out) return fail(ZELKAT_ERR_INVALIDARG, "Invalid input parameters");
    atconfig_value_t* v = atconfig_tree::find_value(s, view(name));
    if (!v || v->type == ATCONFIG_UNSET) return ZELKAT_ERR_NOTFOUND;
    *out = v->type == ATCONFIG_DWORD ? static_cast<int>(v->dword) : 0;
    return AT_OK;
}

int get_binary(atconfig_section_t* s, const at_string_t* name, unsigned char** out, int* len) {
    if (!has_text(name)) return fail(ZELKAT_ERR_INVALIDARG, "Invalid key name");
    if (!out || !len) return fail(ZELKAT_ERR_INVALIDARG, "Invalid input parameters");
    atconfig_value_t* v = atconfig_tree::find_value(s, view(name));
    if (!v || v->type == ATCONFIG_UNSET) return ZELKAT_ERR_NOTFOUND;
    // A number has no bytes to offer and yields length 0. The extra byte keeps the allocation
    // nonzero even then and puts a zero after the data.
    size_t n = v->type == ATCONFIG_DWORD ? 0 : v->bytes.size();
    auto* block = static_cast<unsigned char*>(at_alloc(n + 1));
    if (!block) return fail(ZELKAT_ERR_NOMEM, "Unable to alloc data");
    if (n) memcpy(block, v->bytes.data(), n);
    block[n] = 0;
    *out = block;
    *len = static_cast<int>(n);
    return AT_OK;
}

// Creates the value or overwrites it, type included, so a string can become a number under the
// same name. Both checks come before the lookup, so a refused call adds no empty value.
int set_value(atconfig_section_t* s, const at_string_t* name, int type, std::string_view bytes, uint32_t dword,
              bool& changed) {
    std::string_view n = view(name);
    if (!atconfig_tree::valid_value_name(n)) return fail(ZELKAT_ERR_INVALIDARG, "Invalid key name");
    if (type == ATCONFIG_STRING && !atconfig_tree::valid_string_text(bytes))
        return fail(ZELKAT_ERR_INVALIDARG, "Invalid string value");
    atconfig_value_t* v = atconfig_tree::find_value(s, n);
    if (!v) v = atconfig_tree::add_value(s, n);
    if (!v) return fail(ZELKAT_ERR_NOMEM, "Unable to allocate memory for key-value");
    v->type = type;
    v->dword = dword;
    v->bytes.assign(bytes.data(), bytes.size());
    // Set even when the new content equals the old, so each successful set rewrites the file and
    // moves the version.
    changed = true;
    return AT_OK;
}

// ----- the 31 methods ------------------------------------------------------------

int m_initialize(atconfig_t* cfg, const at_string_t* path, const at_string_t* lock_path);
int m_finalize(atconfig_t* cfg);

int m_refresh(atconfig_t* cfg) { return file_refresh(cfg); }

// Writes the tree as it stands, without the refresh that with_file does first.
int m_commit_changes(atconfig_t* cfg, int take_lock) {
    atconfig_file_store_t* fs = cfg->store;
    if (!fs) return fail(ZELKAT_ERR_INVALIDARG, "invalid config");
    if (take_lock) {
        int rc = atconfig_lockfile::acquire(&fs->lock, true);
        if (rc != AT_OK) return fail(rc, "Failed to lock configuration");
    }
    int rc = write_config(cfg);
    if (take_lock) atconfig_lockfile::release(&fs->lock);
    return rc;
}

int m_merge_configs(atconfig_t*, void*, void*) { return AT_OK; }

// The answer is a flag and not a status: 1 if the name begins with a backslash, 0 otherwise, which
// includes null and empty names.
int m_is_recursive_keyname(atconfig_t*, const at_string_t* name) {
    return (has_text(name) && name->length > 0 && name->data[0] == '\\') ? 1 : 0;
}

int m_get_rootsection(atconfig_t* cfg, atconfig_handle_t* out) {
    if (!out) return fail(ZELKAT_ERR_INVALIDARG, "Invalid section buffer");
    if (!cfg->root) return fail(ZELKAT_ERR_INVALIDARG, "Invalid root section");
    // The handle given out counts as a reference of its own, to be returned through
    // m_release_section like that of any other section.
    atconfig_tree::add_ref(cfg->root);
    *out = cfg->root;
    return AT_OK;
}

// Runs op(section, changed) on the section behind handle h, with the file
// current (and written back afterwards when write is set).
template <class Op>
int on_section(atconfig_t* cfg, atconfig_handle_t* h, bool write, Op&& op) {
    // The handle is looked up only after the refresh, since a reload may have dropped or replaced
    // the node it pointed to.
    return with_file(cfg, write, [&](bool& changed) {
        atconfig_section_t* s = nullptr;
        int rc = refind(cfg, h, &s);
        return rc != AT_OK ? rc : op(s, changed);
    });
}

// The same for the section at path below base; a write creates it.
template <class Op>
int on_section_below(atconfig_t* cfg, atconfig_handle_t* base, const at_string_t* path, bool write, Op&& op) {
    // The write flag does double duty here: it demands a writable store and lets the walk create
    // missing sections. A read therefore never adds to the tree.
    return with_file(cfg, write, [&](bool& changed) {
        atconfig_section_t* s = nullptr;
        int rc = section_below(cfg, base, path, write, &s, changed);
        return rc != AT_OK ? rc : op(s, changed);
    });
}

int m_get_section(atconfig_t* cfg, atconfig_handle_t* base, const at_string_t* path, int create,
                  atconfig_handle_t* out) {
    if (!out) return fail(ZELKAT_ERR_INVALIDARG, "Invalid parameters");
    *out = nullptr;
    std::string_view p = view(path);
    if (!p.empty() && p[0] == '\\') return fail(ZELKAT_ERR_INVALIDARG, "Subsection search can't be started with /");
    // A leading separator was refused just above, so what this still catches is the empty or null
    // path. The _rec operations accept such a path as base itself.
    if (p.find_first_not_of('\\') == std::string_view::npos) return fail(ZELKAT_ERR_INVALIDARG, "Section not found");
    // Opened as a read because most of the decision depends on create: a read-only store still
    // serves lookups but refuses create, even for a section that exists. A section created here
    // sets changed and is written all the same.
    return with_file(cfg, false, [&](bool& changed) {
        if (create && cfg->store->lock.readonly) return fail(ZELKAT_ERR_ACCESS, "configuration is read-only");
        atconfig_section_t* s = nullptr;
        int rc = section_below(cfg, base, path, create != 0, &s, changed);
        if (rc != AT_OK) return rc;
        // The reference is taken while the lock is still held and the node is known to be linked.
        atconfig_tree::add_ref(s);
        *out = s;
        return AT_OK;
    });
}

// Clearing the cell means a second release through it is reported as an invalid argument and does
// not drop the count twice.
int m_release_section(atconfig_t*, atconfig_handle_t* h) {
    if (!h || !*h) return fail(ZELKAT_ERR_INVALIDARG, "Section to remove is NULL");
    atconfig_tree::drop_ref(*h);
    *h = nullptr;
    return AT_OK;
}

int m_remove_section(atconfig_t* cfg, atconfig_handle_t* base, const at_string_t* name, int recursive) {
    if (!has_text(name) || name->length == 0) return fail(ZELKAT_ERR_INVALIDARG, "Invalid arguments, bad section name");
    return on_section(cfg, base, true, [&](atconfig_section_t* b, bool& changed) {
        atconfig_section_t* child = atconfig_tree::find_child(b, view(name));
        if (!child) return ZELKAT_ERR_NOTFOUND;
        // The children are inspected after the refresh, so a subsection just added by another
        // process also blocks a removal that is not recursive.
        if (child->children && !recursive)
            return fail(ZELKAT_ERR_INVALIDARG, "Section has subsections, can't be removed");
        atconfig_tree::remove_subtree(child);
        changed = true;
        return AT_OK;
    });
}

int m_remove_value(atconfig_t* cfg, atconfig_handle_t* h, const at_string_t* name) {
    if (!has_text(name)) return fail(ZELKAT_ERR_INVALIDARG, "Invalid key name");
    return on_section(cfg, h, true, [&](atconfig_section_t* s, bool& changed) {
        atconfig_value_t* v = atconfig_tree::find_value(s, view(name));
        // A miss leaves changed false, so the file is not rewritten.
        if (!v) return ZELKAT_ERR_NOTFOUND;
        atconfig_tree::remove_value(s, v);
        changed = true;
        return AT_OK;
    });
}

int m_enumerate_sections(atconfig_t* cfg, atconfig_handle_t* h, int cont, at_string_t* name) {
    if (!name) return fail(ZELKAT_ERR_INVALIDARG, "Invalid input parameters, secname NULL");
    return on_section(cfg, h, false, [&](atconfig_section_t* s, bool&) {
        // The position lives in the node and not in the handle, so it is shared by all handles to
        // this section.
        if (!cont) s->child_cursor = s->children;
        atconfig_section_t* c = s->child_cursor;
        if (!c) return AT_E_CONFIG_END;
        // The cursor moves on only after the name was copied. If the copy fails, a call with cont
        // set delivers the same section again.
        int rc = at_strassign(name, c->name.c_str());
        if (rc != AT_OK) return fail(rc, "Unable to alloc char array");
        s->child_cursor = c->next;
        return AT_OK;
    });
}

// Works like m_enumerate_sections with a cursor of its own, so sections and values of one node can
// be listed side by side. Unset values are stepped over before the end test, so a section holding
// nothing else ends at once.
int m_enumerate_values(atconfig_t* cfg, atconfig_handle_t* h, int cont, at_string_t* name, int* type) {
    if (!name || !type) return fail(ZELKAT_ERR_INVALIDARG, "Invalid input parameters");
    return on_section(cfg, h, false, [&](atconfig_section_t* s, bool&) {
        if (!cont) s->value_cursor = s->values;
        while (s->value_cursor && s->value_cursor->type == ATCONFIG_UNSET) s->value_cursor = s->value_cursor->next;
        atconfig_value_t* v = s->value_cursor;
        if (!v) return AT_E_CONFIG_END;
        int rc = at_strassign(name, v->name.c_str());
        if (rc != AT_OK) return fail(rc, "Unable to alloc char array");
        *type = v->type;
        s->value_cursor = v->next;
        return AT_OK;
    });
}

int m_get_string_value(atconfig_t* cfg, atconfig_handle_t* h, const at_string_t* name, at_string_t* out) {
    return on_section(cfg, h, false, [&](atconfig_section_t* s, bool&) {
        return get_string(s, name, out);
    });
}

int m_get_string_value_rec(atconfig_t* cfg, atconfig_handle_t* base, const at_string_t* path,
                           const at_string_t* name, at_string_t* out) {
    return on_section_below(cfg, base, path, false, [&](atconfig_section_t* s, bool&) {
        return get_string(s, name, out);
    });
}

int m_get_integer_value(atconfig_t* cfg, atconfig_handle_t* h, const at_string_t* name, int* out) {
    return on_section(cfg, h, false, [&](atconfig_section_t* s, bool&) {
        return get_integer(s, name, out);
    });
}

int m_get_integer_value_rec(atconfig_t* cfg, atconfig_handle_t* base, const at_string_t* path,
                            const at_string_t* name, int* out) {
    return on_section_below(cfg, base, path, false, [&](atconfig_section_t* s, bool&) {
        return get_integer(s, name, out);
    });
}

int m_get_binary_value(atconfig_t* cfg, atconfig_handle_t* h, const at_string_t* name, unsigned char** out,
                       int* len) {
    return on_section(cfg, h, false, [&](atconfig_section_t* s, bool&) {
        return get_binary(s, name, out, len);
    });
}

int m_get_binary_value_rec(atconfig_t* cfg, atconfig_handle_t* base, const at_string_t* path,
                           const at_string_t* name, unsigned char** out, int* len) {
    return on_section_below(cfg, base, path, false, [&](atconfig_section_t* s, bool&) {
        return get_binary(s, name, out, len);
    });
}

// A null value, or one without data, reaches set_value as empty text; it does not remove the
// entry.
int m_set_string_value(atconfig_t* cfg, atconfig_handle_t* h, const at_string_t* name, const at_string_t* value) {
    if (!name) return fail(ZELKAT_ERR_INVALIDARG, "Invalid key name");
    return on_section(cfg, h, true, [&](atconfig_section_t* s, bool& changed) {
        return set_value(s, name, ATCONFIG_STRING, view(value), 0, changed);
    });
}

int m_set_string_value_rec(atconfig_t* cfg, atconfig_handle_t* base, const at_string_t* path,
                           const at_string_t* name, const at_string_t* value) {
    if (!name) return fail(ZELKAT_ERR_INVALIDARG, "Invalid key name");
    return on_section_below(cfg, base, path, true, [&](atconfig_section_t* s, bool& changed) {
        return set_value(s, name, ATCONFIG_STRING, view(value), 0, changed);
    });
}

// Negative numbers are kept as their 32-bit pattern: -1 is held as 4294967295, and get_integer
// casts it back to -1.
int m_set_integer_value(atconfig_t* cfg, atconfig_handle_t* h, const at_string_t* name, int value) {
    if (!name) return fail(ZELKAT_ERR_INVALIDARG, "Invalid key name");
    return on_section(cfg, h, true, [&](atconfig_section_t* s, bool& changed) {
        return set_value(s, name, ATCONFIG_DWORD, std::string_view(), static_cast<uint32_t>(value), changed);
    });
}

int m_set_integer_value_rec(atconfig_t* cfg, atconfig_handle_t* base, const at_string_t* path,
                            const at_string_t* name, int value) {
    if (!name) return fail(ZELKAT_ERR_INVALIDARG, "Invalid key name");
    return on_section_below(cfg, base, path, true, [&](atconfig_section_t* s, bool& changed) {
        return set_value(s, name, ATCONFIG_DWORD, std::string_view(), static_cast<uint32_t>(value), changed);
    });
}

int m_set_binary_value(atconfig_t* cfg, atconfig_handle_t* h, const at_string_t* name, const unsigned char* data,
                       int len) {
    if (!name || !data || len <= 0) return fail(ZELKAT_ERR_INVALIDARG, "Invalid input parameters");
    // The view only borrows the caller's bytes; set_value copies them into the node before the
    // call returns.
    std::string_view bytes(reinterpret_cast<const char*>(data), static_cast<size_t>(len));
    return on_section(cfg, h, true, [&](atconfig_section_t* s, bool& changed) {
        return set_value(s, name, ATCONFIG_BINARY, bytes, 0, changed);
    });
}

int m_set_binary_value_rec(atconfig_t* cfg, atconfig_handle_t* base, const at_string_t* path,
                           const at_string_t* name, const unsigned char* data, int len) {
    if (!name || !data || len <= 0) return fail(ZELKAT_ERR_INVALIDARG, "Invalid input parameters");
    std::string_view bytes(reinterpret_cast<const char*>(data), static_cast<size_t>(len));
    return on_section_below(cfg, base, path, true, [&](atconfig_section_t* s, bool& changed) {
        return set_value(s, name, ATCONFIG_BINARY, bytes, 0, changed);
    });
}

int m_is_section_key_exists(atconfig_t* cfg, atconfig_handle_t* base, const at_string_t* path) {
    // The empty act is enough, because the lookup around it already fails for a missing section.
    // An empty path finds base and so answers 0.
    int rc = on_section_below(cfg, base, path, false, [](atconfig_section_t*, bool&) { return AT_OK; });
    return rc == AT_OK ? 0 : 1;
}

int m_get_source_name(atconfig_t* cfg, at_string_t* out) {
    if (!cfg->store) return fail(ZELKAT_ERR_INVALIDARG, "Invalid store data");
    if (!out) return fail(ZELKAT_ERR_INVALIDARG, "Invalid parameters");
    return at_strcpy(out, &cfg->store->path);
}

// Takes the same file lock that with_file uses, but does not refresh the tree; that is left to the
// next operation. Each successful call needs a matching m_unlock_config.
int m_lock_config(atconfig_t* cfg) {
    if (!cfg->store) return fail(ZELKAT_ERR_INVALIDARG, "invalid config");
    int rc = atconfig_lockfile::acquire(&cfg->store->lock, true);
    return rc == AT_OK ? rc : fail(rc, "Failed to lock configuration");
}

int m_unlock_config(atconfig_t* cfg) {
    if (!cfg->store) return fail(ZELKAT_ERR_INVALIDARG, "invalid config");
    return atconfig_lockfile::release(&cfg->store->lock);
}

int m_take_snapshot(atconfig_t*, void*, void*) { return AT_OK; }

// Used both by finalize and by initialization that fails early. The null pointer left behind makes
// a second call return at once.
void free_store(atconfig_t* cfg) {
    atconfig_file_store_t* fs = cfg->store;
    if (!fs) return;
    atconfig_lockfile::close(&fs->lock);
    at_strfini(&fs->path);
    delete fs;
    cfg->store = nullptr;
}

int m_initialize(atconfig_t* cfg, const at_string_t* path, const at_string_t* lock_path) {
    if (!has_text(path) || path->length == 0 || !has_text(lock_path) || lock_path->length == 0)
        return fail(ZELKAT_ERR_INVALIDARG, "Invalid input parameters");
    auto* fs = new (std::nothrow) atconfig_file_store_t;
    if (!fs || at_strcpy(&fs->path, path) != AT_OK) {
        delete fs;
        return fail(ZELKAT_ERR_NOMEM, "Unable to allocate memory for store info");
    }
    // The temporary file sits beside the target so that the rename stays within one file system,
    // which rename requires.
    fs->tmp_path.assign(path->data, path->length);
    fs->tmp_path += ".tmp";
    std::string_view p = view(path);
    size_t slash = p.rfind('/');
    // The directory to sync after a rename: /etc/a.conf gives /etc, /a.conf gives /, and a bare
    // a.conf gives the current directory.
    fs->dir_path = slash == std::string_view::npos ? "." : (slash == 0 ? "/" : std::string(p.substr(0, slash)));
    cfg->store = fs;

    // The two paths are compared as text, so different spellings of the same file count as
    // separate files.
    bool is_config = view(lock_path) == p;
    if (atconfig_lockfile::open(&fs->lock, std::string(view(lock_path)), is_config) != AT_OK) {
        free_store(cfg);
        return fail(ZELKAT_ERR_NOMEM, "Unable to alloc config flock");
    }
    cfg->root = atconfig_tree::new_root();
    if (!cfg->root) {
        free_store(cfg);
        return fail(AT_E_CONFIG_ROOT, "Fail to create root section, initialization failed");
    }
    int rc = atconfig_lockfile::acquire(&fs->lock, false);
    if (rc == AT_OK) {
        rc = load_config(cfg, false);
        atconfig_lockfile::release(&fs->lock);
    }
    // On this path the store, the root and the lock stay attached to cfg, and m_finalize is what
    // releases them.
    if (rc == ZELKAT_ERR_NOTFOUND || rc == ZELKAT_ERR_OPENFILE)
        return fail(AT_E_CONFIG_LOAD, "Failed to load config data");
    if (rc != AT_OK) {
        atconfig_lockfile::close(&fs->lock);
        return rc;
    }
    return AT_OK;
}

int m_finalize(atconfig_t* cfg) {
    free_store(cfg);
    if (cfg->root) atconfig_tree::remove_subtree(cfg->root);
    cfg->root = nullptr;
    return AT_OK;
}

}  // namespace

// Set it before other threads use a store, as the pointer is read without synchronization. The
// before-rename stage runs when the temporary file is complete and synced but the old file is
// still in place.
extern "C" void atconfig_file_set_write_hook(void (*hook)(const char*)) { g_write_hook = hook; }

int atconfig_file_version(atconfig_t* cfg, uint64_t* out) {
    // A file whose status is the one last loaded or written needs no
    // reload, so its version is read without the file's lock: a reader
    // asking at each connection pays one watched status check.
    atconfig_file_store_t* fs = cfg->store;
    at_stat_t st;
    if (fs && fs->version != 0 && at_os_watched_stat_i(fs->path.data, 1, &st) == AT_OK && !file_changed(fs, st)) {
        *out = fs->version;
        return AT_OK;
    }
    // The status moved or could not be checked, so the full pattern runs: the refresh inside
    // reloads a changed file and draws a new version, which is then read under the lock.
    return with_file(cfg, false, [&](bool&) {
        *out = cfg->store->version;
        return AT_OK;
    });
}

// Gives code outside this file access to the hook, which is otherwise private here.
void atconfig_file_run_hook(const char* stage) {
    if (g_write_hook) g_write_hook(stage);
}

extern "C" int atconfig_get_file_methods(atconfig_methods_t* m) {
    if (!m) return ZELKAT_ERR_INVALIDARG;
    m->initialize = m_initialize;
    m->finalize = m_finalize;
    m->refresh = m_refresh;
    m->commit_changes = m_commit_changes;
    m->merge_configs = m_merge_configs;
    m->is_recursive_keyname = m_is_recursive_keyname;
    m->get_rootsection = m_get_rootsection;
    m->get_section = m_get_section;
    m->release_section = m_release_section;
    m->remove_section = m_remove_section;
    m->remove_value = m_remove_value;
    m->enumerate_sections = m_enumerate_sections;
    m->get_string_value = m_get_string_value;
    m->get_string_value_rec = m_get_string_value_rec;
    m->get_integer_value = m_get_integer_value;
    m->get_integer_value_rec = m_get_integer_value_rec;
    m->get_binary_value = m_get_binary_value;
    m->get_binary_value_rec = m_get_binary_value_rec;
    m->set_string_value = m_set_string_value;
    m->set_string_value_rec = m_set_string_value_rec;
    m->set_integer_value = m_set_integer_value;
    m->set_integer_value_rec = m_set_integer_value_rec;
    m->set_binary_value = m_set_binary_value;
    m->set_binary_value_rec = m_set_binary_value_rec;
    m->enumerate_values = m_enumerate_values;
    m->is_section_key_exists = m_is_section_key_exists;
    // The same function as get_section, so both entries follow the same rules for paths, creation
    // and references.
    m->traverse_sections = m_get_section;
    m->get_source_name = m_get_source_name;
    m->lock_config = m_lock_config;
    m->unlock_config = m_unlock_config;
    m->take_snapshot = m_take_snapshot;
    return AT_OK;
}
