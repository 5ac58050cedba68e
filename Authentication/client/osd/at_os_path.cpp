#include "at_os_path.h"

#include <ctype.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "at_os.h"
#include "at_status.h"

namespace {

constexpr size_t kMaxDir = 2047;
constexpr size_t kMaxRest = 1023;
const char kInstallPrefix[] = ZELKAT_DEFAULT_INSTALL_DIR "/";

const char* nonempty(const char* s)
{
    return (s && *s) ? s : nullptr;
}

// The part of the path after "/opt/ZELKat/" (cut at the first white space
// when asked); false when the path does not begin with the default install
// directory or the rest does not fit.
bool rest_of_install_path(const char* path, bool cut_at_space, char* rest, size_t rest_size, int* status)
{
    size_t plen = sizeof(kInstallPrefix) - 1;
    if (strncmp(path, kInstallPrefix, plen) != 0) {
        *status = AT_E_INVALID_ARG;
        return false;
    }
    const char* r = path + plen;
    size_t n = 0;
    while (r[n] && !(cut_at_space && isspace(static_cast<unsigned char>(r[n]))))
        ++n;
    if (n >= rest_size) {
        *status = AT_E_NO_MEMORY;
        return false;
    }
    memcpy(rest, r, n);
    rest[n] = '\0';
    return true;
}

// Keeps only the first and the last component: "lib/a/b/x.so" -> "lib/x.so".
void keep_first_and_last(char* rest)
{
    char* first = strchr(rest, '/');
    if (!first)
        return;
    char* last = strrchr(rest, '/');
    if (last != first)
        memmove(first, last, strlen(last) + 1);
}

void drop_one_trailing_slash(char* dir)
{
    size_t n = strlen(dir);
    if (n > 0 && dir[n - 1] == '/')
        dir[n - 1] = '\0';
}

bool write_result(const char* dir, const char* rest, size_t size, char* buffer, int* status)
{
    size_t need = strlen(dir) + 1 + strlen(rest) + 1;
    if (need > size) {
        *status = AT_E_NO_MEMORY;
        return false;
    }
    snprintf(buffer, size, "%s/%s", dir, rest);
    return true;
}

// "ProductInstallDir" of the locator file; the default when the file cannot
// be read or names none. The caller has checked that the file exists.
int read_install_dir(char* out, size_t out_size)
{
    snprintf(out, out_size, "%s", ZELKAT_DEFAULT_INSTALL_DIR);
    FILE* f = nullptr;
    if (at_os_fopen_r(ZELKAT_LOCATOR_FILE, "r", &f) != AT_OK)
        return AT_OK;
    // Lines are read whole: a long one must be neither cut short nor taken
    // for several lines.
    char* line = nullptr;
    size_t line_size = 0;
    int rc = AT_OK;
    while (getline(&line, &line_size, f) >= 0) {
        if (line[0] == '#')
            continue;
        char* save = nullptr;
        char* key = strtok_r(line, " =", &save);
        if (!key || strcmp(key, "ProductInstallDir") != 0)
            continue;
        char* value = strtok_r(nullptr, " =", &save);
        if (value)
            value[strcspn(value, "\r\n")] = '\0';
        if (value && *value) {
            if (strlen(value) > kMaxDir)
                rc = AT_E_NO_MEMORY;
            else
                snprintf(out, out_size, "%s", value);
        }
        break;
    }
    free(line);
    fclose(f);
    return rc;
}

} // namespace

extern "C" {

int zelkat_rmm_method_make_path_ex(int kind, const char* path, const zelkat_profile_t* dirs, size_t size,
                                   char* buffer, int* status)
{
    int dummy = 0;
    if (!status)
        status = &dummy;
    if (kind != 0 && kind != 3 && kind != 4) {
        *status = AT_E_INVALID_ARG;
        return 0;
    }
    if (!path || !buffer) {
        *status = AT_E_INVALID_ARG;
        return 0;
    }
    if (strlen(path) >= size) {
        *status = AT_E_NO_MEMORY;
        return 0;
    }

    const char* libpath = nonempty(dirs && dirs->yub_use_libpath ? dirs->yub_use_libpath : getenv("YUB_USE_LIBPATH"));
    const char* home = nullptr;
    if (kind != 3)
        home = nonempty(dirs && dirs->yub_home_dir ? dirs->yub_home_dir : getenv("YUB_HOME_DIR"));

    if (libpath) {
        const char* slash = strrchr(path, '/');
        char last[kMaxRest + 1];
        snprintf(last, sizeof last, "%s", slash ? slash + 1 : path);
        return write_result(libpath, last, size, buffer, status) ? 1 : 0;
    }

    char dir[kMaxDir + 1];
    char rest[kMaxRest + 1];
    if (home) {
        if (strlen(home) > kMaxDir) {
            *status = AT_E_NO_MEMORY;
            return 0;
        }
        snprintf(dir, sizeof dir, "%s", home);
        drop_one_trailing_slash(dir);
        if (!rest_of_install_path(path, true, rest, sizeof rest, status))
            return 0;
        keep_first_and_last(rest);
        return write_result(dir, rest, size, buffer, status) ? 1 : 0;
    }

    if (access(ZELKAT_LOCATOR_FILE, F_OK) != 0) {
        *status = AT_E_NOT_FOUND;
        return 0;
    }
    int rc = read_install_dir(dir, sizeof dir);
    if (rc != AT_OK) {
        *status = rc;
        return 0;
    }
    drop_one_trailing_slash(dir);
    if (!rest_of_install_path(path, false, rest, sizeof rest, status))
        return 0;
    return write_result(dir, rest, size, buffer, status) ? 1 : 0;
}

int zelkat_rmm_method_make_path(int kind, const char* path, size_t size, char* buffer, int* status)
{
    return zelkat_rmm_method_make_path_ex(kind, path, nullptr, size, buffer, status);
}

} // extern "C"
