/*
 * Checks how a path below /opt/ZELKat is rewritten to the directory where the product really lies.
 * The cases follow the order in which sources are tried: a library path, then a home directory,
 * then the locator file under /etc, then /opt/ZELKat itself when the locator names nothing. Each
 * test body runs inside with_private_etc, which gives it an empty /etc and a cleared environment,
 * and reports back through an integer status. map_path wraps the call under test, so a body
 * compares a return value, a status and a string.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "TestSupport.h"
#include "at_os_path.h"
#include "at_status.h"

namespace {

struct Mapped {
    int ok;
    int status;
    std::string path;
};

Mapped map_path(int kind, const char* path, const zelkat_profile_t* dirs = nullptr, size_t size = 4096)
{
    // The buffer holds exactly size bytes, so tests can probe the limit. The path is read back
    // only on success and ends at the first NUL.
    std::string buf(size, '\0');
    int status = 0;
    int ok = zelkat_rmm_method_make_path_ex(kind, path, dirs, size, buf.data(), &status);
    return {ok, status, ok ? std::string(buf.c_str()) : std::string()};
}

void clear_env()
{
    unsetenv("YUB_USE_LIBPATH");
    unsetenv("YUB_HOME_DIR");
}

// Runs body with a private, empty /etc (and so no locator file unless the
// body writes one); failures inside come back as a non-zero status.
int with_private_etc(const std::function<int()>& body)
{
    return zebtest::runInPrivateMounts({"/etc"}, [&] {
        // Variables inherited from the caller's shell would otherwise outrank the locator file and
        // change the results.
        clear_env();
        return body();
    });
}

bool write_locator(const std::string& content)
{
    // The private /etc starts empty, so the directory must be made first. A later call has to
    // replace the earlier content, because the first matching line wins.
    return system("mkdir -p /etc/tul/joq") == 0 && zebtest::writeFile(ZELKAT_LOCATOR_FILE, content);
}

// Returns 1 from the enclosing body at the first failure, so it fits only in functions returning
// int. The outer EXPECT_EQ then sees a status other than 0.
#define CHILD_EXPECT(cond) \
    do { if (!(cond)) { fprintf(stderr, "failed: %s (line %d)\n", #cond, __LINE__); return 1; } } while (0)

TEST(InstallPath, LibraryPathWins)
{
    EXPECT_EQ(with_private_etc([] {
        // With both variables set the library path wins, and only the last component of the input
        // is kept: /x/lib plus libq_t.so.
        setenv("YUB_USE_LIBPATH", "/x/lib", 1);
        setenv("YUB_HOME_DIR", "/h", 1);
        Mapped m = map_path(0, "/opt/ZELKat/lib/libq_t.so");
        CHILD_EXPECT(m.ok == 1 && m.path == "/x/lib/libq_t.so");
        // Not under the install directory: still fine with a library path.
        m = map_path(3, "/elsewhere/libz.so");
        CHILD_EXPECT(m.ok == 1 && m.path == "/x/lib/libz.so");
        return 0;
    }), 0);
}

TEST(InstallPath, HomeDirectoryKeepsFirstAndLastComponent)
{
    EXPECT_EQ(with_private_etc([] {
        setenv("YUB_HOME_DIR", "/h/", 1);
        Mapped m = map_path(0, "/opt/ZELKat/lib/libq_t.so");
        CHILD_EXPECT(m.ok == 1 && m.path == "/h/lib/libq_t.so");
        // The middle components a/b are dropped: lib is the first one below the install directory
        // and libx.so the last.
        m = map_path(4, "/opt/ZELKat/lib/a/b/libx.so");
        CHILD_EXPECT(m.ok == 1 && m.path == "/h/lib/libx.so");
        // A doubled slash does not count as an empty component.
        m = map_path(0, "/opt/ZELKat/lib//libzelkat4L_t.so");
        CHILD_EXPECT(m.ok == 1 && m.path == "/h/lib/libzelkat4L_t.so");
        // The mapped path stops at the first space, so the extra words vanish.
        m = map_path(0, "/opt/ZELKat/bin/tool extra words");
        CHILD_EXPECT(m.ok == 1 && m.path == "/h/bin/tool");
        // Without a library path the input must lie under /opt/ZELKat, as there is no prefix to
        // replace otherwise.
        m = map_path(0, "/usr/lib/libq.so");
        CHILD_EXPECT(m.ok == 0 && m.status == ZELKAT_ERR_INVALIDARG);
        // Kind 3 never uses the home directory: no locator file here.
        m = map_path(3, "/opt/ZELKat/lib/libq_t.so");
        CHILD_EXPECT(m.ok == 0 && m.status == ZELKAT_ERR_NOTFOUND);
        return 0;
    }), 0);
}

TEST(InstallPath, RecordMembersComeBeforeTheEnvironment)
{
    EXPECT_EQ(with_private_etc([] {
        setenv("YUB_USE_LIBPATH", "/env/lib", 1);
        zelkat_profile_t dirs{};
        dirs.yub_use_libpath = const_cast<char*>("/rec/lib");
        Mapped m = map_path(0, "/opt/ZELKat/lib/libq_t.so", &dirs);
        CHILD_EXPECT(m.ok == 1 && m.path == "/rec/lib/libq_t.so");
        // An empty member counts as no directory at all.
        dirs.yub_use_libpath = const_cast<char*>("");
        // YUB_USE_LIBPATH is still set to /env/lib here, so a home directory in the record beats
        // even a library path from the environment.
        dirs.yub_home_dir = const_cast<char*>("/rh");
        m = map_path(0, "/opt/ZELKat/lib/libq_t.so", &dirs);
        CHILD_EXPECT(m.ok == 1 && m.path == "/rh/lib/libq_t.so");
        return 0;
    }), 0);
}

TEST(InstallPath, LocatorFileDecides)
{
    EXPECT_EQ(with_private_etc([] {
        // A missing locator file is an error, unlike a file that lacks the key, which gives the
        // default below.
        Mapped m = map_path(0, "/opt/ZELKat/lib/libq_t.so");
        CHILD_EXPECT(m.ok == 0 && m.status == ZELKAT_ERR_NOTFOUND);
        // The commented line and the other key are skipped, the first real match beats /second,
        // and its trailing slash is not doubled.
        CHILD_EXPECT(write_locator("# ProductInstallDir=/commented\nOther=1\nProductInstallDir=/srv/zk/\n"
                                   "ProductInstallDir=/second\n"));
        // Unlike the home directory, the locator keeps the middle component a.
        m = map_path(3, "/opt/ZELKat/lib/a/libq_t.so");
        CHILD_EXPECT(m.ok == 1 && m.path == "/srv/zk/lib/a/libq_t.so");
        CHILD_EXPECT(write_locator("ProductInstallDir /spaced\n"));
        m = map_path(0, "/opt/ZELKat/lib/libq_t.so");
        CHILD_EXPECT(m.ok == 1 && m.path == "/spaced/lib/libq_t.so");
        // No such line: the default install directory.
        CHILD_EXPECT(write_locator("Something=else\n"));
        m = map_path(0, "/opt/ZELKat/lib/libq_t.so");
        CHILD_EXPECT(m.ok == 1 && m.path == "/opt/ZELKat/lib/libq_t.so");
        CHILD_EXPECT(write_locator("ProductInstallDir=\n"));
        m = map_path(0, "/opt/ZELKat/lib/libq_t.so");
        CHILD_EXPECT(m.ok == 1 && m.path == "/opt/ZELKat/lib/libq_t.so");
        // The prefix must end at a component boundary: /opt/ZELKatX merely begins with the same
        // letters.
        m = map_path(0, "/opt/ZELKatX/lib");
        CHILD_EXPECT(m.ok == 0 && m.status == ZELKAT_ERR_INVALIDARG);
        return 0;
    }), 0);
}

TEST(InstallPath, LocatorLinesAreReadWhole)
{
    EXPECT_EQ(with_private_etc([] {
        // An install directory longer than 2047 characters is refused, not cut.
        std::string dir = "/" + std::string(2100, 'd');
        CHILD_EXPECT(write_locator("ProductInstallDir=" + dir + "\n"));
        // The 8192 byte buffer leaves ample room, so the refusal comes from the limit on the
        // directory and not from the output size.
        Mapped m = map_path(0, "/opt/ZELKat/lib/libq_t.so", nullptr, 8192);
        CHILD_EXPECT(m.ok == 0 && m.status == ZELKAT_ERR_NOMEM);
        // One slash plus 2046 letters makes 2047 characters, the longest directory accepted.
        dir = "/" + std::string(2046, 'd');
        CHILD_EXPECT(write_locator("ProductInstallDir=" + dir + "\n"));
        m = map_path(0, "/opt/ZELKat/lib/libq_t.so", nullptr, 8192);
        CHILD_EXPECT(m.ok == 1 && m.path == dir + "/lib/libq_t.so");
        // The tail of a long comment line is still part of the comment.
        CHILD_EXPECT(write_locator("#" + std::string(2047, 'x') + "ProductInstallDir=/tail\n"));
        // The key follows 2048 characters of comment. A reader taking the line in pieces of that
        // size could mistake the tail for a new line and return /tail.
        m = map_path(0, "/opt/ZELKat/lib/libq_t.so", nullptr, 8192);
        CHILD_EXPECT(m.ok == 1 && m.path == "/opt/ZELKat/lib/libq_t.so");
        return 0;
    }), 0);
}

TEST(InstallPath, SizesAndKinds)
{
    EXPECT_EQ(with_private_etc([] {
        setenv("YUB_HOME_DIR", "/home/longer/dir", 1);
        Mapped m = map_path(1, "/opt/ZELKat/lib/x");
        CHILD_EXPECT(m.ok == 0 && m.status == ZELKAT_ERR_INVALIDARG);
        const char* p = "/opt/ZELKat/lib/x";
        // The input is 17 characters long, and 17 bytes leave no room for its NUL.
        m = map_path(0, p, nullptr, strlen(p));          // the template must fit
        CHILD_EXPECT(m.ok == 0 && m.status == ZELKAT_ERR_NOMEM);
        const char* want = "/home/longer/dir/lib/x";
        // The result has 22 characters, so 22 bytes fail and 23 succeed.
        m = map_path(0, p, nullptr, strlen(want));   // no room for the NUL
        CHILD_EXPECT(m.ok == 0 && m.status == ZELKAT_ERR_NOMEM);
        m = map_path(0, p, nullptr, strlen(want) + 1);
        CHILD_EXPECT(m.ok == 1 && m.path == want);
        std::string long_home(3000, 'h');
        setenv("YUB_HOME_DIR", ("/" + long_home).c_str(), 1);
        // The home directory is 3001 characters long and is refused although the result would fit
        // in 8192 bytes.
        m = map_path(0, p, nullptr, 8192);
        CHILD_EXPECT(m.ok == 0 && m.status == ZELKAT_ERR_NOMEM);
        char buf[64];
        int status = 0;
        CHILD_EXPECT(zelkat_rmm_method_make_path(0, nullptr, sizeof buf, buf, &status) == 0 &&
                     status == ZELKAT_ERR_INVALIDARG);
        return 0;
    }), 0);
}

} // namespace
