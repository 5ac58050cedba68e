// Helpers shared by the test suites: scratch directories and private mount
// namespaces for code that works on fixed system paths.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace zebtest {

// A fresh directory under $TMPDIR (or /tmp), removed with its contents when
// the object goes out of scope.
class TempDir {
public:
    explicit TempDir(const std::string& prefix = "zebtest");
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

// Runs body in a forked child that has its own mount namespace with an empty
// tmpfs over each directory in tmpfsDirs, in order (the source and build
// trees stay where they are, see ProgramTrees.h). A directory must exist
// or lie below one listed before it (it is then created on that tmpfs), so
// the machine's real directories are never written.
// Returns the child's exit status, 128 + signal number when it was killed,
// or -1 when the namespace could not be set up.
int runInPrivateMounts(const std::vector<std::string>& tmpfsDirs, const std::function<int()>& body);

// Like runInPrivateMounts, but bind-mounts each source directory over its
// target (pairs of source, target) instead of an empty tmpfs.
int runWithBindMounts(const std::vector<std::pair<std::string, std::string>>& binds,
                      const std::function<int()>& body);

// Reads a whole file; empty string when it cannot be read.
std::string readFile(const std::string& path);
// Writes a whole file (mode 0644); false on failure.
bool writeFile(const std::string& path, const std::string& content);

// Runs argv as a process and returns its exit status (128 + signal when killed);
// stdout and stderr are captured into *output when given.
int runProgram(const std::vector<std::string>& argv, std::string* output = nullptr);

// Standard output of a command line the test wrote itself, run by the shell
// (tool pipelines over build outputs, such as nm | awk); empty when it
// cannot be started.
std::string shellOutput(const std::string& commandLine);
// text as one word of such a command line, whatever it holds (a path with
// a blank among them).
std::string shellWord(const std::string& text);

// In a child with its own mount namespace: /etc becomes a tmpfs of links to
// the real entries (bound at scratch/realetc), with each of newDirs made on
// it, so files can be added under /etc without touching the machine's.
// False when a step fails.
bool linkedEtc(const std::string& scratch, const std::vector<std::string>& newDirs);

// In a process with its own private mount namespace: the root becomes a
// tmpfs holding the real root's links and its directories (each bound with
// what is mounted below it; each of overlaid an overlay of the real one
// instead), so that a file made directly in "/" or in an overlaid directory
// (such as the host's identity files) stays in the namespace. Processes that
// enter the namespace later see the same root. mountPoint: an empty
// directory, left empty. layers: where the overlays' changes are kept (an
// existing directory, so that later runs see them), else in the tmpfs.
// False, with a line on stderr, when a step fails.
bool enterPrivateRoot(const std::string& mountPoint, const std::vector<std::string>& overlaid = {},
                      const std::string& layers = "");

}  // namespace zebtest
