// The programs the tests run, the libraries they load and the data they read
// come from the source and build trees, which lie wherever the checkout was
// made. A test that mounts over a directory above them, or runs a program as
// a user who cannot search a directory above them, would lose them; these
// keep the trees at their own paths in the test's private mount namespace.
#pragma once

#include <sys/types.h>

#include <string>
#include <utility>
#include <vector>

namespace zebtest {

// The source tree and the build tree.
const std::vector<std::string>& programTrees();
// The root of the message catalogues the build makes (for ZEB_MESSAGES_DIR).
const char* messageCatalogues();

// Made in a private mount namespace before its mounts change: holds the
// trees (and extra directories, such as a scratch directory) open, so that
// restore() can bind each back at its own path once the new mounts hide it.
class TreeHold {
public:
    explicit TreeHold(const std::vector<std::string>& extra = {});
    ~TreeHold();
    TreeHold(const TreeHold&) = delete;
    TreeHold& operator=(const TreeHold&) = delete;

    // A hidden directory gets its mount point made on the tmpfs (or
    // overlay) that now covers it; where it is neither, the real file system
    // would be written instead, so restore() fails. False, with a line on stderr,
    // when a directory could not be held or bound back.
    bool restore();

private:
    std::vector<std::pair<std::string, int>> held_;
    bool complete_ = true;
};

// In a private mount namespace, for a process about to become uid:gid with
// no supplementary groups: each directory above one of trees that this user
// cannot search is covered by a tmpfs that holds only the way down to the
// trees. False, with a line on stderr, when a tree stays out of the user's
// reach (its own mode shuts the user out).
bool makeReachable(const std::vector<std::string>& trees, uid_t uid, gid_t gid);

// In a forked child about to run a program as uid:gid: a mount namespace of
// its own in which the trees are reachable, then that user and group with
// no supplementary groups. False, with a line on stderr, when a step fails.
bool becomeUser(uid_t uid, gid_t gid);

}  // namespace zebtest
