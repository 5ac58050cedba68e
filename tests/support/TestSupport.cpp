/*
 * Runs test code in a forked child with its own mount namespace, where tmpfs, bind and overlay
 * mounts can cover system directories without the machine seeing them. Both public runners hand a
 * setup step to runInChild, which forks, makes the mounts private, runs the setup, binds the
 * program trees back and calls the body, whose return value becomes the child's exit status.
 * linkedEtc and enterPrivateRoot mount in the calling process itself, so they belong inside such a
 * body. The file, process and shell helpers report failure through their return value, while a
 * TempDir that cannot be created aborts the process.
 */
#include "TestSupport.h"

#include "ProgramTrees.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace zebtest {

namespace {

// Callback of nftw: a non-zero return ends the walk, so the first entry that cannot be removed
// stays, and its parents with it.
int removeEntry(const char* path, const struct stat*, int, struct FTW*) {
    return ::remove(path);
}

// Folds a wait status into one number as a shell does: exit 7 gives 7, death by SIGTERM (15) gives
// 143. A child that exits with 143 by itself looks the same.
int statusOf(int wstatus) {
    if (WIFEXITED(wstatus)) return WEXITSTATUS(wstatus);
    if (WIFSIGNALED(wstatus)) return 128 + WTERMSIG(wstatus);
    return -1;
}

// A wait interrupted by a signal is repeated. The -1 of other errors cannot be mistaken for an
// exit status, since those run from 0 to 255.
int waitChild(pid_t pid) {
    int wstatus = 0;
    while (::waitpid(pid, &wstatus, 0) < 0) {
        if (errno != EINTR) return -1;
    }
    return statusOf(wstatus);
}

// Makes each level in turn: "/opt/a" tries "/opt", then "/opt/a". Searching from pos + 1 keeps the
// leading slash from counting as a separator.
bool mkdirs(const std::string& path) {
    std::string partial;
    size_t pos = 0;
    while (pos != std::string::npos) {
        pos = path.find('/', pos + 1);
        partial = path.substr(0, pos);
        if (partial.empty()) continue;
        if (::mkdir(partial.c_str(), 0755) != 0 && errno != EEXIST) return false;
    }
    return true;
}

// The comparison is textual and wants a separator after the prefix: "/opt" covers "/opt/x" but not
// "/optical". An entry ending in a slash, such as "/", brings its own separator. Links and ".."
// are not resolved.
bool belowEarlierTmpfs(const std::vector<std::string>& dirs, size_t index) {
    for (size_t i = 0; i < index; ++i) {
        const std::string& parent = dirs[i];
        if (dirs[index].size() > parent.size() && dirs[index].compare(0, parent.size(), parent) == 0 &&
            (parent.back() == '/' || dirs[index][parent.size()] == '/'))
            return true;
    }
    return false;
}

// In the child: a mount namespace whose changes never propagate back.
bool enterPrivateNamespace() {
    if (::unshare(CLONE_NEWNS) != 0) {
        std::perror("unshare(CLONE_NEWNS)");
        return false;
    }
    // The new namespace starts with copies of the mounts that still belong to the originals' peer
    // groups. Where "/" is shared, a mount made here would show up outside too, so this has to
    // come before the first mount.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        std::perror("mount --make-rprivate /");
        return false;
    }
    return true;
}

// The body works on a copy of the test's memory: variables it sets and gtest failures it records
// are lost to the parent, and only the low 8 bits of its result come back. Status 125 means that
// the namespace, the setup or the trees failed before the body ran, so a body should not return
// it.
template <typename Setup>
int runInChild(Setup setup, const std::function<int()>& body) {
    // Text still buffered at the fork would be written twice, once by each process.
    std::fflush(nullptr);
    pid_t pid = ::fork();
    if (pid < 0) return -1;
    if (pid == 0) {
        if (!enterPrivateNamespace()) ::_exit(125);
        // The mounts may cover the trees the body's programs come from.
        TreeHold trees;
        // The hold is taken before setup, because a covered path no longer leads to its tree, and
        // restored after it, because setup's mounts would cover the trees again.
        if (!setup() || !trees.restore()) ::_exit(125);
        int rc = body();
        // _exit flushes nothing, so the body's output is written here. It also skips the exit
        // handlers and static destructors, which are the parent's to run.
        std::fflush(nullptr);
        ::_exit(rc);
    }
    return waitChild(pid);
}

}  // namespace

// An empty TMPDIR counts as unset. mkdtemp fills in the X's in place, hence the writable,
// terminated copy, and creates the directory with mode 0700.
TempDir::TempDir(const std::string& prefix) {
    const char* base = std::getenv("TMPDIR");
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/" + prefix + ".XXXXXX";
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    if (::mkdtemp(buf.data()) == nullptr) {
        std::perror("mkdtemp");
        std::abort();
    }
    path_ = buf.data();
}

// FTW_DEPTH delivers a directory after its contents, since only an empty one can be removed, and
// FTW_PHYS removes links instead of following them. The walk does not stop at mount points, so
// nothing that must survive may still be mounted below the path.
TempDir::~TempDir() {
    ::nftw(path_.c_str(), removeEntry, 16, FTW_DEPTH | FTW_PHYS);
}

// The order of the list matters: {"/opt", "/opt/x/sub"} covers /opt and then makes x and sub on
// that tmpfs. With the two swapped, the missing directory comes first and the child ends with 125.
int runInPrivateMounts(const std::vector<std::string>& tmpfsDirs, const std::function<int()>& body) {
    return runInChild(
        [&] {
            for (size_t i = 0; i < tmpfsDirs.size(); ++i) {
                const std::string& dir = tmpfsDirs[i];
                // Creating a missing directory would write the real file system;
                // only do it below a tmpfs mounted just before.
                struct stat st;
                if (::stat(dir.c_str(), &st) != 0 && !belowEarlierTmpfs(tmpfsDirs, i)) {
                    std::fprintf(stderr, "%s does not exist and is not below a listed directory\n", dir.c_str());
                    return false;
                }
                if (!mkdirs(dir)) {
                    std::fprintf(stderr, "cannot create %s: %s\n", dir.c_str(), std::strerror(errno));
                    return false;
                }
                if (::mount("zebtest", dir.c_str(), "tmpfs", 0, "mode=0755") != 0) {
                    std::fprintf(stderr, "cannot mount tmpfs on %s: %s\n", dir.c_str(), std::strerror(errno));
                    return false;
                }
            }
            return true;
        },
        body);
}

// Targets are expected to exist: mkdirs makes a missing one on whatever file system holds it, and
// there it outlives the child. Later pairs see the binds of earlier ones.
int runWithBindMounts(const std::vector<std::pair<std::string, std::string>>& binds,
                      const std::function<int()>& body) {
    return runInChild(
        [&] {
            for (const auto& [source, target] : binds) {
                if (!mkdirs(target) ||
                    ::mount(source.c_str(), target.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0) {
                    std::fprintf(stderr, "cannot bind %s on %s: %s\n", source.c_str(), target.c_str(),
                                 std::strerror(errno));
                    return false;
                }
            }
            return true;
        },
        body);
}

// A missing file and an empty one give the same result, so a test that must tell them apart needs
// a check of its own.
std::string readFile(const std::string& path) {
    std::string out;
    FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) return out;
    char buf[8192];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
    std::fclose(f);
    return out;
}

bool writeFile(const std::string& path, const std::string& content) {
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) return false;
    bool ok = std::fwrite(content.data(), 1, content.size(), f) == content.size();
    // The stream is closed even after a short write, and the result of closing counts, because
    // buffered data may fail to reach the disk only then.
    return std::fclose(f) == 0 && ok;
}

// A name without a slash is looked up in PATH. 127 means that the program could not be run, or
// that it exited with 127 itself.
int runProgram(const std::vector<std::string>& argv, std::string* output) {
    int pipefd[2] = {-1, -1};
    // The flag keeps both pipe ends out of the program; the copies dup2 makes on 1 and 2 do not
    // inherit it.
    if (output && ::pipe2(pipefd, O_CLOEXEC) != 0) return -1;
    std::fflush(nullptr);
    pid_t pid = ::fork();
    if (pid < 0) return -1;
    if (pid == 0) {
        if (output) {
            ::dup2(pipefd[1], 1);
            ::dup2(pipefd[1], 2);
        }
        std::vector<char*> args;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        ::execvp(args[0], args.data());
        ::_exit(127);
    }
    // The parent drops its write end first, or the read would never see the end. It reads before
    // it waits, because a child facing a full pipe would block and never exit.
    if (output) {
        ::close(pipefd[1]);
        output->clear();
        char buf[4096];
        ssize_t n;
        while ((n = ::read(pipefd[0], buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR)) {
            if (n > 0) output->append(buf, static_cast<size_t>(n));
        }
        ::close(pipefd[0]);
    }
    return waitChild(pid);
}

// The command's exit status is dropped, so a failed command and a silent one look alike.
std::string shellOutput(const std::string& commandLine) {
    std::string out;
    FILE* p = ::popen(commandLine.c_str(), "r");
    if (!p) return out;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    ::pclose(p);
    return out;
}

// Within single quotes the shell takes everything literally except the quote itself, so each quote
// closes the word, adds an escaped one and reopens it: it's becomes 'it'\''s'.
std::string shellWord(const std::string& text) {
    std::string word = "'";
    for (char c : text) word += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return word + "'";
}

// The real /etc is bound below scratch before the tmpfs hides it, as the links need a path that
// still leads there. scratch must be absolute, since it becomes part of the links, and must not
// hold a realetc yet. Writing through a link still changes the real file; only new names stay on
// the tmpfs.
bool linkedEtc(const std::string& scratch, const std::vector<std::string>& newDirs) {
    std::string real = scratch + "/realetc";
    if (::mkdir(real.c_str(), 0755) != 0) return false;
    if (::mount("/etc", real.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0) return false;
    if (::mount("zebtest", "/etc", "tmpfs", 0, "mode=0755") != 0) return false;
    DIR* d = ::opendir(real.c_str());
    if (!d) return false;
    while (dirent* e = ::readdir(d)) {
        std::string name = e->d_name;
        if (name == "." || name == "..") continue;
        if (::symlink((real + "/" + name).c_str(), ("/etc/" + name).c_str()) != 0) {
            ::closedir(d);
            return false;
        }
    }
    ::closedir(d);
    // Full paths such as "/etc/x", parents first. A name the real /etc already has is a link by
    // now, and mkdir fails on it.
    for (const std::string& dir : newDirs)
        if (::mkdir(dir.c_str(), 0755) != 0) return false;
    return true;
}

namespace {

// Returns false so that a step can report and leave in one expression. It prints errno, so nothing
// may come between the failed call and this one.
bool rootStepFailed(const char* step, const std::string& what) {
    std::fprintf(stderr, "private root: %s %s: %s\n", step, what.c_str(), std::strerror(errno));
    return false;
}

bool mirrorRootEntry(const std::string& name, const std::string& root, const std::string& layers,
                     const std::vector<std::string>& overlaid) {
    const std::string source = "/" + name, target = root + "/" + name;
    struct stat st;
    if (::lstat(source.c_str(), &st) != 0) return rootStepFailed("lstat", source);
    if (S_ISLNK(st.st_mode)) {
        char link[4096];
        // readlink adds no terminator, so one byte is kept for it. The link's text is copied
        // unchanged, and a relative link then leads into the new root.
        ssize_t n = ::readlink(source.c_str(), link, sizeof link - 1);
        if (n < 0) return rootStepFailed("readlink", source);
        link[n] = '\0';
        return ::symlink(link, target.c_str()) == 0 || rootStepFailed("symlink", target);
    }
    // Files lying at the real root are not carried over.
    if (!S_ISDIR(st.st_mode)) return true;
    if (::mkdir(target.c_str(), st.st_mode & 07777) != 0) return rootStepFailed("mkdir", target);
    bool overlay = false;
    // Only the exact path of a top-level directory matches: "/etc" does, "/etc/" and "/etc/x" do
    // not.
    for (const std::string& dir : overlaid) overlay = overlay || dir == source;
    if (!overlay)
        return ::mount(source.c_str(), target.c_str(), nullptr, MS_BIND | MS_REC, nullptr) == 0 ||
               rootStepFailed("bind", target);
    // An overlay needs its upper and work directories on one file system, hence the siblings below
    // layers. With kept layers they remain from an earlier run, so EEXIST is no error.
    const std::string upper = layers + "/" + name, work = layers + "/" + name + ".work";
    for (const std::string& dir : {upper, work})
        if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) return rootStepFailed("mkdir", dir);
    // The kernel splits this string at commas, so the path of the layers must not contain one.
    const std::string options = "lowerdir=" + source + ",upperdir=" + upper + ",workdir=" + work;
    return ::mount("overlay", target.c_str(), "overlay", 0, options.c_str()) == 0 ||
           rootStepFailed("overlay on", target);
}

// Stops at the first failing step and leaves the mounts made so far to the caller, which detaches
// the mount point in either case.
bool pivotIntoMirror(const std::string& mountPoint, const std::vector<std::string>& overlaid,
                     const std::string& keptLayers, const char* cwd) {
    const std::string root = mountPoint + "/root", layers = keptLayers.empty() ? mountPoint + "/layers" : keptLayers;
    if (::mkdir(root.c_str(), 0755) != 0 || (keptLayers.empty() && ::mkdir(layers.c_str(), 0700) != 0))
        return rootStepFailed("mkdir", root);
    // The new root must be a mount of its own.
    if (::mount(root.c_str(), root.c_str(), nullptr, MS_BIND, nullptr) != 0) return rootStepFailed("bind", root);
    DIR* d = ::opendir("/");
    if (!d) return rootStepFailed("opendir", "/");
    std::vector<std::string> names;
    while (dirent* e = ::readdir(d)) {
        std::string name = e->d_name;
        if (name != "." && name != "..") names.push_back(name);
    }
    ::closedir(d);
    for (const std::string& name : names)
        if (!mirrorRootEntry(name, root, layers, overlaid)) return false;
    if (::chdir(root.c_str()) != 0) return rootStepFailed("chdir", root);
    // With "." for both arguments the old root ends up stacked on the new one, so no directory is
    // needed to hold it, and the next step can detach it through ".".
    if (::syscall(SYS_pivot_root, ".", ".") != 0) return rootStepFailed("pivot_root", root);
    if (::umount2(".", MNT_DETACH) != 0) return rootStepFailed("detach the old root", "/");
    // The same directory, now reached through the new root.
    if (::chdir(cwd) != 0 && ::chdir("/") != 0) return rootStepFailed("chdir", cwd);
    return true;
}

}  // namespace

bool enterPrivateRoot(const std::string& mountPoint, const std::vector<std::string>& overlaid,
                      const std::string& keptLayers) {
    char cwd[4096];
    // Taken before anything is mounted, since the pivot moves the process out of this directory.
    if (::getcwd(cwd, sizeof cwd) == nullptr) return rootStepFailed("getcwd", "");
    if (::mount("zebroot", mountPoint.c_str(), "tmpfs", 0, "mode=0755") != 0)
        return rootStepFailed("tmpfs on", mountPoint);
    bool entered = pivotIntoMirror(mountPoint, overlaid, keptLayers, cwd);
    // Left mounted, or seen again through the bound directories, the mount
    // point would hold the mirror and through it the machine's directories:
    // a removal of the scratch tree must find it empty, whatever happened.
    if (::umount2(mountPoint.c_str(), MNT_DETACH) != 0) return rootStepFailed("detach", mountPoint);
    return entered;
}

}  // namespace zebtest
