// Helpers of the catalogue tests: the generated test catalogues and scratch copies of them.
#pragma once

#include "TestSupport.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <unistd.h>

namespace i18ntest {

// Root of the catalogues built from data/ (root/messages/<lang>/...).
inline std::string catalogueRoot()
{
    return I18N_TEST_CATALOGUES;
}

// Copies the generated catalogues of the given languages under dir/messages/.
inline void copyLanguages(const std::string& dir, std::initializer_list<const char*> langs)
{
    namespace fs = std::filesystem;
    fs::create_directories(dir + "/messages");
    for (const char* lang : langs)
        fs::copy(catalogueRoot() + "/messages/" + lang, dir + "/messages/" + lang, fs::copy_options::recursive);
}

// Big-endian 32-bit word as four bytes.
inline std::string be32(uint32_t v)
{
    std::string s(4, '\0');
    s[0] = (char)(v >> 24);
    s[1] = (char)(v >> 16);
    s[2] = (char)(v >> 8);
    s[3] = (char)v;
    return s;
}

// What fn prints on standard output.
inline std::string captureStdout(const std::function<void()>& fn)
{
    fflush(stdout);
    char path[] = "/tmp/i18nstdoutXXXXXX";
    int fd = mkstemp(path);
    if (fd < 0)
        return "";
    unlink(path);
    int saved = dup(1);
    dup2(fd, 1);
    fn();
    fflush(stdout);
    dup2(saved, 1);
    close(saved);
    std::string out;
    char buf[4096];
    ssize_t n;
    off_t at = 0;
    while ((n = pread(fd, buf, sizeof buf, at)) > 0) {
        out.append(buf, (size_t)n);
        at += n;
    }
    close(fd);
    return out;
}

}  // namespace i18ntest
