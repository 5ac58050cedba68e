/*
 * Turns a path of the default install tree into the real one. make_install_path tries a library
 * directory first, then a home directory, then the install directory from the locator file; the
 * first one present decides, and a failure there does not move on to the next. Each branch joins
 * its directory and the remaining path through write_result, which checks the size. A separate
 * check lets the loader refuse, when running as root, a file or directory that others could
 * change.
 */
#include "zelkat_install_path.h"

#include <ctype.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

namespace atloader {

namespace {

constexpr int kInvalidArg = 0x6002;
constexpr int kNoMemory = 0x6003;
constexpr int kNotFound = 0x6016;
constexpr size_t kMaxDir = 2047;
constexpr size_t kMaxRest = 1023;
const char kInstallPrefix[] = ZELKAT_INSTALL_DIR "/";

const char* nonempty(const char* s)
{
    return (s && *s) ? s : nullptr;
}

// An empty string in the record still keeps the environment from being asked, and then counts as
// no directory.
const char* member_or_env(const char* member, const char* env_name)
{
    return nonempty(member ? member : secure_getenv(env_name));
}

// For "/" this leaves an empty string, and write_result puts the slash back.
void drop_one_trailing_slash(std::string& dir)
{
    if (!dir.empty() && dir.back() == '/')
        dir.pop_back();
}

// The part after "/opt/ZELKat/" (cut at the first white space when asked);
// false with *status when the template lies elsewhere or the rest is too long.
bool rest_of_install_path(const char* path, bool cut_at_space, std::string& rest, int* status)
{
    size_t plen = sizeof(kInstallPrefix) - 1;
    if (strncmp(path, kInstallPrefix, plen) != 0) {
        *status = kInvalidArg;
        return false;
    }
    const char* r = path + plen;
    size_t n = 0;
    // With cut_at_space the path ends at its first white space; only the home directory branch
    // asks for this.
    while (r[n] && !(cut_at_space && isspace(static_cast<unsigned char>(r[n]))))
        ++n;
    if (n > kMaxRest) {
        *status = kNoMemory;
        return false;
    }
    rest.assign(r, n);
    return true;
}

// "lib/a/b/x.so" -> "lib/x.so"
std::string first_and_last(const std::string& rest)
{
    // The entry library's "lib//libzelkat4L_t.so" has slashes at 3 and 4, so it becomes
    // "lib/libzelkat4L_t.so". With a single slash or none the text is returned unchanged.
    size_t first = rest.find('/');
    size_t last = rest.rfind('/');
    if (first == std::string::npos || first == last)
        return rest;
    return rest.substr(0, first) + rest.substr(last);
}

// "ProductInstallDir" of the locator file, or the default install directory.
// Lines are read whole: a long one is neither cut short nor taken for several.
int read_install_dir(std::string& dir)
{
    dir = ZELKAT_INSTALL_DIR;
    FILE* f = fopen(ZELKAT_LOCATOR_PATH, "re");
    if (!f)
        return 0;
    char* line = nullptr;
    size_t line_size = 0;
    int rc = 0;
    while (getline(&line, &line_size, f) >= 0) {
        if (line[0] == '#')
            continue;
        char* save = nullptr;
        // Splits at blanks and equal signs, so "ProductInstallDir = /usr/zel" and the form without
        // blanks read alike. A value ends at its first blank.
        char* key = strtok_r(line, " =", &save);
        if (!key || strcmp(key, "ProductInstallDir") != 0)
            continue;
        char* value = strtok_r(nullptr, " =", &save);
        if (value)
            value[strcspn(value, "\r\n")] = '\0';
        if (value && *value) {
            if (strlen(value) > kMaxDir)
                rc = kNoMemory;
            else
                dir = value;
        }
        // The first line with the key decides, even if its value is empty and the default stays.
        break;
    }
    free(line);
    fclose(f);
    return rc;
}

int write_result(const std::string& dir, const std::string& rest, size_t size, char* buffer, int* status)
{
    // Counts the slash and the terminator: "/h" and "lib/x.so" need 2 + 1 + 8 + 1 = 12 bytes.
    if (dir.size() + 1 + rest.size() + 1 > size) {
        *status = kNoMemory;
        return 0;
    }
    snprintf(buffer, size, "%s/%s", dir.c_str(), rest.c_str());
    return 1;
}

bool root_only(const struct stat& st)
{
    return st.st_uid == 0 && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

}  // namespace

int make_install_path(int kind, const char* path, const zelkat_profile_t* dirs, size_t size, char* buffer,
                      int* status)
{
    int dummy = 0;
    // Lets the code below set a status without testing for NULL each time.
    if (!status)
        status = &dummy;
    if ((kind != 0 && kind != 3 && kind != 4) || !path || !buffer) {
        *status = kInvalidArg;
        return 0;
    }
    if (strlen(path) >= size) {
        *status = kNoMemory;
        return 0;
    }

    const char* libpath = member_or_env(dirs ? dirs->yub_use_libpath : nullptr, "YUB_USE_LIBPATH");
    const char* home = kind == 3 ? nullptr : member_or_env(dirs ? dirs->yub_home_dir : nullptr, "YUB_HOME_DIR");

    if (libpath) {
        // Only the file name is kept under a library directory, so the template's own tree is not
        // checked here.
        const char* slash = strrchr(path, '/');
        return write_result(libpath, slash ? slash + 1 : path, size, buffer, status);
    }

    std::string rest;
    if (home) {
        if (strlen(home) > kMaxDir) {
            *status = kNoMemory;
            return 0;
        }
        std::string dir = home;
        drop_one_trailing_slash(dir);
        if (!rest_of_install_path(path, true, rest, status))
            return 0;
        return write_result(dir, first_and_last(rest), size, buffer, status);
    }

    // The locator file must exist even though its content may leave the default directory in
    // force.
    if (access(ZELKAT_LOCATOR_PATH, F_OK) != 0) {
        *status = kNotFound;
        return 0;
    }
    std::string dir;
    int rc = read_install_dir(dir);
    if (rc != 0) {
        *status = rc;
        return 0;
    }
    drop_one_trailing_slash(dir);
    if (!rest_of_install_path(path, false, rest, status))
        return 0;
    return write_result(dir, rest, size, buffer, status);
}

bool trusted_for_root(const char* path)
{
    if (geteuid() != 0)
        return true;
    struct stat file_st;
    if (stat(path, &file_st) != 0 || !S_ISREG(file_st.st_mode) || !root_only(file_st))
        return false;
    std::string dir = path;
    size_t slash = dir.rfind('/');
    // "/lib/x.so" gives "/lib", "/x.so" gives "/", and a bare "x.so" gives ".".
    dir = slash == std::string::npos ? "." : slash == 0 ? "/" : dir.substr(0, slash);
    struct stat dir_st;
    return stat(dir.c_str(), &dir_st) == 0 && S_ISDIR(dir_st.st_mode) && root_only(dir_st);
}

}  // namespace atloader
