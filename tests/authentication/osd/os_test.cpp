/*
 * Runs the at_os_ functions, the path creation calls and create_BIO against real files, and checks
 * both the returned status and what is left on disk. The fixture gives each test its own temporary
 * directory and empties the OpenSSL error queue afterwards, so expected failures do not reach the
 * next test. Calls that take an at_string_t get it from Str, while others take a plain C path.
 * Results come in different styles: many calls return a ZELKAT_ status, the _nr variants return an
 * errno value, and at_os_write_all returns -1 and sets errno.
 */
#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <csignal>
#include <set>
#include <thread>
#include <string>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <openssl/bio.h>
#include <openssl/err.h>

#include "ChildProcess.h"
#include "TestSupport.h"
#include "at_memory.h"
#include "at_os.h"
#include "at_status.h"
#include "at_vector.h"

namespace {

// Owns an at_string_t for calls that want a pointer to one. It must outlive the call and must not
// be copied, as both copies would finalise the same string.
struct Str {
    at_string_t s{nullptr, 0};
    explicit Str(const std::string& t) { at_strinit(&s, t.c_str()); }
    ~Str() { at_strfini(&s); }
};

// The mask drops the file type and keeps the permission, setuid, setgid and sticky bits. The
// zeroed struct makes a path that cannot be examined give 0.
mode_t mode_of(const std::string& p)
{
    struct stat st{};
    stat(p.c_str(), &st);
    return st.st_mode & 07777;
}

class OsLayer : public ::testing::Test {
protected:
    void TearDown() override { ERR_clear_error(); }
    zebtest::TempDir dir{"authbase-os"};
};

TEST_F(OsLayer, ClosedStandardDescriptorIsFilledBeforeAnOpen)
{
    std::string file = dir.file("f");
    ASSERT_TRUE(zebtest::writeFile(file, "x"));
    // The standard descriptors are closed in a child, so the test runner keeps its own output. The
    // child leaves through _exit, which skips the parent's exit handlers and stdio buffers, and
    // its exit code tells which check failed.
    pid_t pid = fork();
    if (pid == 0) {
        // open returns the lowest free number, so without a countermeasure the next file would
        // become descriptor 2 and receive whatever is written to stderr.
        close(2);
        int fd = -1;
        if (at_os_open_r(file.c_str(), O_RDONLY, &fd) != 0)
            _exit(1);
        if (fd == 2)
            _exit(2);                     // the library file landed on stderr
        if (fcntl(2, F_GETFD) < 0)
            _exit(3);                     // descriptor 2 should hold /dev/null now
        FILE* f = nullptr;
        // The same trap for streams, this time with stdout as the gap.
        close(1);
        if (at_os_fopen_r(file.c_str(), "r", &f) != 0 || fileno(f) <= 2)
            _exit(4);
        _exit(0);
    }
    EXPECT_EQ(authbase_test::waitExit(pid), 0);
}

TEST_F(OsLayer, DescriptorsAndStreamsAreCloseOnExec)
{
    std::string file = dir.file("f");
    ASSERT_TRUE(zebtest::writeFile(file, "x"));
    int fd = -1;
    ASSERT_EQ(at_os_open_r(file.c_str(), O_RDONLY, &fd), 0);
    EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC);
    FILE* f = nullptr;
    ASSERT_EQ(at_os_fopen_r(file.c_str(), "r", &f), 0);
    EXPECT_TRUE(fcntl(fileno(f), F_GETFD) & FD_CLOEXEC);
    // Not inherited across exec: a shell sees neither descriptor.
    std::string cmd = "test -e /proc/self/fd/" + std::to_string(fd) + " || test -e /proc/self/fd/" +
                      std::to_string(fileno(f)) + " && exit 1; exit 0";
    // In the shell, || and && have equal rank and group from the left, so finding either
    // descriptor leads to exit 1, and 0 means that neither was inherited.
    EXPECT_EQ(zebtest::runProgram({"/bin/sh", "-c", cmd}), 0);
    close(fd);
    EXPECT_EQ(at_os_fclose_i(f), 0);
}

TEST_F(OsLayer, OpenFailuresMapToStatuses)
{
    // Starts at a plausible number, so the -1 below proves that a failed open resets the output.
    int fd = 5;
    EXPECT_EQ(at_os_open_r(dir.file("missing").c_str(), O_RDONLY, &fd), ZELKAT_ERR_NOTFOUND);
    EXPECT_EQ(fd, -1);
    // The _nr variant hands back the errno value, where the _r variant above translated it into a
    // status.
    EXPECT_EQ(at_os_open_nr(dir.file("missing").c_str(), O_RDONLY, &fd), ENOENT);
    FILE* f = nullptr;
    EXPECT_EQ(at_os_fopen_r(dir.file("missing").c_str(), "r", &f), ZELKAT_ERR_NOTFOUND);
    EXPECT_EQ(at_os_fopen_nr(dir.file("missing").c_str(), "r", &f), ENOENT);
    EXPECT_EQ(f, nullptr);
    EXPECT_EQ(at_os_open2_r(dir.file("new").c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600, &fd), 0);
    close(fd);
    // O_EXCL makes the second open fail because the file exists; that is reported as
    // ZELKAT_ERR_OPENFILE, unlike a missing file.
    EXPECT_EQ(at_os_open2_r(dir.file("new").c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600, &fd), ZELKAT_ERR_OPENFILE);
}

TEST_F(OsLayer, MkdirStatRenameChmod)
{
    std::string d = dir.file("d");
    EXPECT_EQ(at_os_mkdir_i(d.c_str()), 0);
    EXPECT_EQ(mode_of(d), 0700u);
    EXPECT_EQ(at_os_mkdir_i(d.c_str()), 0);   // existing is fine
    // Only one level is created, so a missing parent is an error here; create_path is the call
    // that fills in parents.
    EXPECT_EQ(at_os_mkdir_i(dir.file("no/such").c_str()), ZELKAT_ERR_MKDIR);
    at_stat_t st;
    EXPECT_EQ(at_os_stat_i(d.c_str(), &st), 0);
    EXPECT_EQ(at_os_stat_i(dir.file("missing").c_str(), &st), ZELKAT_ERR_NOTFOUND);
    Str a(dir.file("a")), b(dir.file("b"));
    ASSERT_TRUE(zebtest::writeFile(dir.file("a"), "1"));
    EXPECT_EQ(at_os_rename(&a.s, &b.s), 0);
    // The first rename moved the file away, so the source is missing now.
    EXPECT_EQ(at_os_rename(&a.s, &b.s), ZELKAT_ERR_RENAME);
    EXPECT_EQ(at_os_chmod_i(dir.file("b").c_str(), 0640), 0);
    EXPECT_EQ(mode_of(dir.file("b")), 0640u);
    EXPECT_EQ(at_os_chmod_i(dir.file("missing").c_str(), 0600), ZELKAT_ERR_INVALIDARG);
    // The two numbers together select the mode: 3 with 1 gives 0700, 3 with 3 gives 0744, and 2
    // with 1 is not supported.
    EXPECT_EQ(at_os_set_file_perms(dir.file("b").c_str(), 3, 1), 0);
    EXPECT_EQ(mode_of(dir.file("b")), 0700u);
    EXPECT_EQ(at_os_set_file_perms(dir.file("b").c_str(), 3, 3), 0);
    EXPECT_EQ(mode_of(dir.file("b")), 0744u);
    EXPECT_EQ(at_os_set_file_perms(dir.file("b").c_str(), 2, 1), ZELKAT_ERR_NOTSUPPORTED);
    EXPECT_EQ(at_os_set_file_perms(nullptr, 3, 1), ZELKAT_ERR_INVALIDARG);
    EXPECT_EQ(at_os_setacl(dir.file("b").c_str()), 0);
    EXPECT_EQ(mode_of(dir.file("b")), 0600u);
    chmod(d.c_str(), 0755);
    // A directory keeps the owner's execute bit, which is needed to enter it, so it ends at 0700
    // where a regular file gets 0600.
    EXPECT_EQ(at_os_setacl(d.c_str()), 0);
    EXPECT_EQ(mode_of(d), 0700u);
}

TEST_F(OsLayer, CreatePathMakesEveryMissingLevel)
{
    std::string base = dir.file("a");
    ASSERT_EQ(mkdir(base.c_str(), 0755), 0);
    // Both b and c are missing, so one call has to create two levels, parent first.
    Str p(base + "/b/c");
    EXPECT_EQ(create_path(&p.s), 0);
    EXPECT_EQ(mode_of(base + "/b"), 0700u);
    EXPECT_EQ(mode_of(base + "/b/c"), 0700u);
    EXPECT_EQ(mode_of(base), 0755u);     // existing levels are left alone
    create_path_args_t args{};
    at_strinit(&args.path, (base + "/m").c_str());
    // The mode is chosen by the caller here, where create_path used 0700.
    args.mode = 0750;
    EXPECT_EQ(create_path_with_mode(&args), 0);
    EXPECT_EQ(mode_of(base + "/m"), 0750u);
    at_strfini(&args.path);
    Str empty("");
    EXPECT_EQ(create_path(&empty.s), ZELKAT_ERR_INVALIDARG);
}

TEST_F(OsLayer, ListFilesFiltersByPrefixAndSkipsEmptyFilesAndDirectories)
{
    zebtest::writeFile(dir.file("abc1"), "x");
    zebtest::writeFile(dir.file("abc2"), "y");
    // Contains the prefix, but not at the start, so the filtered listing must leave it out.
    zebtest::writeFile(dir.file("xabc"), "z");
    zebtest::writeFile(dir.file("abc_empty"), "");
    mkdir(dir.file("abcdir").c_str(), 0700);
    Str d(dir.path());
    Str prefix("abc");
    // With 0 the vector receives full paths, with 1 bare file names.
    for (int names_only : {0, 1}) {
        at_vector_t* v = nullptr;
        ASSERT_EQ(at_vector_new(&v), 0);
        ASSERT_EQ(at_os_list_files(&d.s, &prefix.s, v, names_only), 0);
        // A set is used because a directory is read in no fixed order.
        std::set<std::string> got;
        for (int i = 0; i < at_vector_size(v); ++i)
            got.insert(static_cast<at_string_t*>(at_vector_get(v, i))->data);
        std::set<std::string> want = names_only ? std::set<std::string>{"abc1", "abc2"}
                                                : std::set<std::string>{dir.file("abc1"), dir.file("abc2")};
        EXPECT_EQ(got, want);
        sk_zelkat_string_t_free(v);
    }
    at_vector_t* v = nullptr;
    ASSERT_EQ(at_vector_new(&v), 0);
    ASSERT_EQ(at_os_list_files(&d.s, nullptr, v, 1), 0);
    // Without a prefix xabc counts too, while the empty file and the subdirectory are still left
    // out.
    EXPECT_EQ(at_vector_size(v), 3);   // abc1, abc2, xabc
    Str missing(dir.file("missing"));
    EXPECT_EQ(at_os_list_files(&missing.s, nullptr, v, 1), ZELKAT_ERR_NOTFOUND);
    EXPECT_EQ(at_os_list_files(&d.s, nullptr, nullptr, 1), ZELKAT_ERR_INVALIDARG);
    sk_zelkat_string_t_free(v);
}

// An entry that names nothing by the time it is looked at (a link to
// nothing, or a file another process renamed away since it was read) is
// no file of the directory: it does not fail the listing.
TEST_F(OsLayer, ListFilesSkipsEntriesThatNameNothing)
{
    zebtest::writeFile(dir.file("abc1"), "x");
    ASSERT_EQ(symlink(dir.file("gone").c_str(), dir.file("abc_dangling").c_str()), 0);
    Str d(dir.path());
    at_vector_t* v = nullptr;
    ASSERT_EQ(at_vector_new(&v), 0);
    ASSERT_EQ(at_os_list_files(&d.s, nullptr, v, 1), 0);
    // Only abc1 remains: the dangling link has a name in the directory, but no file behind it.
    ASSERT_EQ(at_vector_size(v), 1);
    EXPECT_STREQ(static_cast<at_string_t*>(at_vector_get(v, 0))->data, "abc1");
    sk_zelkat_string_t_free(v);
}

TEST_F(OsLayer, EmptyAndRemoveDirectoryTrees)
{
    std::string top = dir.file("top");
    mkdir(top.c_str(), 0700);
    mkdir((top + "/sub").c_str(), 0700);
    zebtest::writeFile(top + "/sub/f", "1");
    zebtest::writeFile(top + "/g", "2");
    std::string outside = dir.file("outside");
    zebtest::writeFile(outside, "keep");
    // The link leads out of the tree, so following it during the clean-up would destroy a file
    // that does not belong to it.
    ASSERT_EQ(symlink(outside.c_str(), (top + "/link").c_str()), 0);
    EXPECT_EQ(at_os_emptydir_i(top.c_str()), 0);
    // emptydir removes the contents and keeps the directory itself; rmdir below removes both, even
    // though the directory is not empty.
    EXPECT_EQ(access(top.c_str(), F_OK), 0);
    EXPECT_EQ(access((top + "/sub").c_str(), F_OK), -1);
    EXPECT_EQ(zebtest::readFile(outside), "keep");   // a link is removed, not followed
    zebtest::writeFile(top + "/h", "3");
    EXPECT_EQ(at_os_rmdir_i(top.c_str()), 0);
    EXPECT_EQ(access(top.c_str(), F_OK), -1);
    EXPECT_EQ(at_os_emptydir_i(""), ZELKAT_ERR_INVALIDARG);
    EXPECT_EQ(at_os_emptydir_i(dir.file("missing").c_str()), ZELKAT_ERR_NOTFOUND);
}

TEST_F(OsLayer, ReadWholeFile)
{
    std::string content(10000, 'q');
    // A zero byte in the middle shows that the length comes from size and not from the first
    // terminator.
    content[5000] = '\0';
    zebtest::writeFile(dir.file("big"), content);
    Str p(dir.file("big"));
    char* out = nullptr;
    int size = 0;
    ASSERT_EQ(at_os_read_file(&p.s, &out, &size), 0);
    EXPECT_EQ(size, 10000);
    EXPECT_EQ(std::string(out, size), content);
    // The buffer has one byte more than size, set to zero, so text can be used as a C string.
    EXPECT_EQ(out[size], '\0');
    at_free(out);
    zebtest::writeFile(dir.file("empty"), "");
    Str e(dir.file("empty"));
    // An empty file is a success with size 0, and the buffer is released in the same way.
    ASSERT_EQ(at_os_read_file(&e.s, &out, &size), 0);
    EXPECT_EQ(size, 0);
    at_free(out);
    Str m(dir.file("missing"));
    // A missing file gives ZELKAT_ERR_OPENFILE here, not the ZELKAT_ERR_NOTFOUND of at_os_open_r.
    EXPECT_EQ(at_os_read_file(&m.s, &out, &size), ZELKAT_ERR_OPENFILE);
    EXPECT_EQ(at_os_read_file(nullptr, &out, &size), ZELKAT_ERR_INVALIDARG);
}

// Does nothing but must exist: the default action of SIGALRM ends the process, and an ignored
// signal would not interrupt a write.
void on_alarm(int) {}

// A timer signal without restart cuts blocking writes into a pipe short (or
// fails them with EINTR) while the reader drains it slowly: every byte must
// still arrive, once and in order.
TEST_F(OsLayer, WriteAllCompletesShortAndInterruptedWrites)
{
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    // 1 MiB is far more than a pipe holds by default, so the writer has to block again and again.
    std::string data(1 << 20, '\0');
    // The pattern shifts by one every 251 bytes, so it does not simply repeat every 256: byte 0 is
    // 0, but byte 256 is 1793 mod 256 = 1. A lost or repeated block therefore shows up in the
    // comparison.
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = char(i * 7 + i / 251);
    std::string got;
    struct sigaction sa{}, old{};
    sa.sa_handler = on_alarm;
    sigemptyset(&sa.sa_mask);
    // Without SA_RESTART the kernel does not resume the interrupted write by itself, which leaves
    // that to at_os_write_all.
    sa.sa_flags = 0;
    ASSERT_EQ(sigaction(SIGALRM, &sa, &old), 0);
    std::thread reader([&] {
        sigset_t block;
        sigemptyset(&block);
        sigaddset(&block, SIGALRM);
        // The timer signal goes to the process, and any thread that has not blocked it may receive
        // it. Blocking it here steers it to the writing thread.
        pthread_sigmask(SIG_BLOCK, &block, nullptr);
        char buf[3000];
        for (;;) {
            ssize_t n = read(fds[0], buf, sizeof buf);
            if (n <= 0)
                break;
            got.append(buf, size_t(n));
            usleep(20);
        }
    });
    struct itimerval every{{0, 500}, {0, 500}}, stop{};
    setitimer(ITIMER_REAL, &every, nullptr);
    int rc = at_os_write_all(fds[1], data.data(), data.size());
    // The timer has to stop before the old handler returns below, or a late SIGALRM could end the
    // process.
    setitimer(ITIMER_REAL, &stop, nullptr);
    // Closing the write end gives the reader its end of file; joining before this would wait for
    // ever.
    close(fds[1]);
    reader.join();
    close(fds[0]);
    sigaction(SIGALRM, &old, nullptr);
    EXPECT_EQ(rc, 0);
    // Compared as a truth value so that a failure prints two lengths and not a megabyte of data.
    EXPECT_TRUE(got == data) << "got " << got.size() << " of " << data.size() << " bytes";
}

TEST_F(OsLayer, WriteAllReportsFailure)
{
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    close(fds[0]);
    // With no reader left the write raises SIGPIPE, whose default action ends the process;
    // ignored, it becomes the EPIPE error checked below.
    void (*old)(int) = signal(SIGPIPE, SIG_IGN);
    errno = 0;
    EXPECT_EQ(at_os_write_all(fds[1], "x", 1), -1);
    EXPECT_EQ(errno, EPIPE);
    signal(SIGPIPE, old);
    close(fds[1]);
    EXPECT_EQ(at_os_write_all(fds[1], "x", 1), -1);
    EXPECT_EQ(errno, EBADF);
}

TEST_F(OsLayer, SameFile)
{
    zebtest::writeFile(dir.file("f"), "x");
    symlink(dir.file("f").c_str(), dir.file("l").c_str());
    int out = -1;
    EXPECT_EQ(at_os_is_same_file(dir.file("f").c_str(), dir.file("l").c_str(), &out), 0);
    EXPECT_EQ(out, 1);
    // The two spellings differ as text but name one file, so comparing the strings is not enough.
    EXPECT_EQ(at_os_is_same_file((dir.path() + "/./f").c_str(), dir.file("f").c_str(), &out), 0);
    EXPECT_EQ(out, 1);
    zebtest::writeFile(dir.file("g"), "x");
    // Same content but separate files: identity counts, not the bytes.
    EXPECT_EQ(at_os_is_same_file(dir.file("f").c_str(), dir.file("g").c_str(), &out), 0);
    EXPECT_EQ(out, 0);
    // Neither path exists, yet equal names still count as the same file.
    EXPECT_EQ(at_os_is_same_file("nowhere/a", "nowhere/a", &out), 0);
    EXPECT_EQ(out, 1);
    EXPECT_EQ(at_os_is_same_file(nullptr, "a", &out), ZELKAT_ERR_INVALIDARG);
}

TEST_F(OsLayer, OwnerCheck)
{
    zebtest::writeFile(dir.file("f"), "x");
    // Expects files made by the test to belong to root, so the test has to run as root; the chown
    // below needs that as well.
    EXPECT_EQ(at_os_check_owner(dir.file("f").c_str(), "root"), 0);
    ASSERT_EQ(chown(dir.file("f").c_str(), 1, 1), 0);
    EXPECT_EQ(at_os_check_owner(dir.file("f").c_str(), "root"), ZELKAT_ERR_CREDENTIAL);
    EXPECT_EQ(at_os_check_owner(dir.file("missing").c_str(), "root"), ZELKAT_ERR_NOTFOUND);
}

// ---- create_BIO ----

int bio_open(const std::string& path, int flags, BIO** bio)
{
    create_bio_args_t a{};
    at_strinit(&a.path, path.c_str());
    a.flags = flags;
    a.bio = bio;
    int rc = create_BIO(&a);
    at_strfini(&a.path);
    return rc;
}

TEST_F(OsLayer, BioWriteNewIsExclusiveUnlessTruncating)
{
    std::string p = dir.file("bio");
    BIO* b = nullptr;
    ASSERT_EQ(bio_open(p, AT_BIO_WRITE_NEW, &b), 0);
    BIO_puts(b, "first");
    BIO_free(b);
    EXPECT_EQ(mode_of(p), 0600u);
    // The file exists now, so a plain WRITE_NEW must fail, set the output to null and leave
    // "first" untouched.
    EXPECT_EQ(bio_open(p, AT_BIO_WRITE_NEW, &b), ZELKAT_ERR_OPENFILE);
    EXPECT_EQ(b, nullptr);
    EXPECT_EQ(zebtest::readFile(p), "first");
    ASSERT_EQ(bio_open(p, AT_BIO_WRITE_NEW | AT_BIO_TRUNCATE, &b), 0);
    BIO_puts(b, "2");
    // Freeing the BIO closes the file and flushes what was written, so it has to come before the
    // file is read back.
    BIO_free(b);
    EXPECT_EQ(zebtest::readFile(p), "2");
}

TEST_F(OsLayer, BioAppendAndRead)
{
    std::string p = dir.file("bio");
    BIO* b = nullptr;
    EXPECT_EQ(bio_open(p, AT_BIO_APPEND, &b), ZELKAT_ERR_NOTFOUND);   // must exist
    ASSERT_EQ(bio_open(p, AT_BIO_APPEND_CREATE, &b), 0);
    BIO_puts(b, "a");
    BIO_free(b);
    ASSERT_EQ(bio_open(p, AT_BIO_APPEND, &b), 0);
    BIO_puts(b, "b");
    BIO_free(b);
    ASSERT_EQ(bio_open(p, 0, &b), 0);
    char buf[8] = {};
    // One byte less than the buffer is asked for, so the zeroed last byte always ends the string;
    // the two appends left 2 bytes to read.
    EXPECT_EQ(BIO_read(b, buf, sizeof buf - 1), 2);
    EXPECT_STREQ(buf, "ab");
    BIO_free(b);
}

TEST_F(OsLayer, BioPermissions)
{
    std::string p = dir.file("shared");
    zebtest::writeFile(p, "x");
    // Set explicitly, so the starting mode does not depend on the umask.
    chmod(p.c_str(), 0644);
    BIO* b = nullptr;
    // Reading leaves the permissions alone.
    ASSERT_EQ(bio_open(p, 0, &b), 0);
    BIO_free(b);
    EXPECT_EQ(mode_of(p), 0644u);
    // Writing without the keep flags makes the file owner-only.
    ASSERT_EQ(bio_open(p, AT_BIO_APPEND | AT_BIO_KEEP_PERMS, &b), 0);
    BIO_free(b);
    EXPECT_EQ(mode_of(p), 0644u);
    // Opening is enough to tighten the mode from 0644 to 0600; nothing is written.
    ASSERT_EQ(bio_open(p, AT_BIO_APPEND, &b), 0);
    BIO_free(b);
    EXPECT_EQ(mode_of(p), 0600u);
}

TEST_F(OsLayer, BioFailures)
{
    BIO* b = nullptr;
    EXPECT_EQ(bio_open(dir.file("missing"), 0, &b), ZELKAT_ERR_NOTFOUND);
    // Peeking leaves the entry in the queue, so its attached text can still be fetched below.
    unsigned long e = ERR_peek_last_error();
    // The reason code in the OpenSSL queue is the same number as the returned status.
    EXPECT_EQ(ERR_GET_REASON(e), ZELKAT_ERR_NOTFOUND);
    const char* data = nullptr;
    int flags = 0;
    ERR_peek_last_error_data(&data, &flags);
    // The text attached to the error is the system's message for ENOENT.
    EXPECT_STREQ(data, "No such file or directory");
    EXPECT_EQ(bio_open("", 0, &b), ZELKAT_ERR_INVALIDARG);
    create_bio_args_t a{};
    // The zeroed struct has neither a path nor a place to store the BIO.
    EXPECT_EQ(create_BIO(&a), ZELKAT_ERR_INVALIDARG);
    // A memory BIO has no file behind it, so the empty path refused above is accepted here.
    ASSERT_EQ(bio_open("", AT_BIO_MEMORY, &b), 0);
    EXPECT_EQ(BIO_puts(b, "mem"), 3);
    BIO_free(b);
}

} // namespace
