/*
 * Asks for a line of text on the controlling terminal, visibly or with echo off. Both prompts
 * follow one path: open the terminal, save its attributes, switch to character-wise input, show
 * the prompt, read up to the line feed, then put the saved attributes back before closing. The
 * saved attributes are the base for the changed ones and the only way back, so saving must come
 * first.
 */
#include "TAQTerminal.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "PlatformStr.h"

s32 save_settings(s32 fd, struct termios* saved) { return ::tcgetattr(fd, saved) == 0 ? 0 : 1; }

// Works on a copy, so saved stays fit for restore_settings. Without ICANON the terminal does no
// line editing, and a backspace arrives as an ordinary character.
s32 modify_settings(s32 fd, const struct termios* saved, bool echo) {
    struct termios t = *saved;
    t.c_lflag &= ~(tcflag_t)ICANON;
    if (echo)
        t.c_lflag |= ECHO;
    else
        t.c_lflag &= ~(tcflag_t)ECHO;
    // A read blocks until one byte is there, with no timer, which suits the single-byte loop of
    // readLine.
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 0;
    return ::tcsetattr(fd, TCSANOW, &t) == 0 ? 0 : 1;
}

s32 restore_settings(s32 fd, const struct termios* saved) { return ::tcsetattr(fd, TCSANOW, saved) == 0 ? 0 : 1; }

namespace {

// fmt must hold exactly one int conversion, which receives e.
void setErrText(char* errstr, u32 errsize, const char* fmt, int e) {
    if (errstr && errsize > 0) std::snprintf(errstr, errsize, fmt, e);
}

// Reads characters up to a line feed; stores at most max of them.
void readLine(int fd, char* line, size_t max) {
    size_t n = 0;
    char c;
    for (;;) {
        ssize_t r = ::read(fd, &c, 1);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0 || c == '\n') break;
        // Characters beyond max are still read but dropped, so the rest of an overlong line does
        // not turn up as the answer to the next prompt.
        if (n < max) line[n++] = c;
    }
    line[n] = '\0';
}

}  // namespace

s32 TAQGetUserInput(const char* prompt, char* errstr, u32 errsize, const char* defaultstr, char* out,
                    s32 outsize) {
    int fd = ::open("/dev/tty", O_RDWR);
    if (fd < 0) {
        // Kept at once, because later library calls may change errno.
        int e = errno;
        setErrText(errstr, errsize, "Could not get port id, errno = %d\n", e);
        return e;
    }
    struct termios saved;
    if (save_settings(fd, &saved) != 0 || modify_settings(fd, &saved, true) != 0) {
        int e = errno;
        ::close(fd);
        return e ? e : EIO;
    }
    if (prompt) std::fputs(prompt, stderr);
    std::fflush(stderr);
    char line[TAQ_MAX_TEXT];
    readLine(fd, line, sizeof line - 1);
    // The default replaces an empty line only; a line of blanks counts as an answer.
    const char* answer = (line[0] == '\0' && defaultstr) ? defaultstr : line;
    if (out && outsize > 0) zebplat::boundedCopy(out, answer, (size_t)outsize);
    // EIO stands in if errno is 0, so a failed restore cannot be returned as success.
    int rc = restore_settings(fd, &saved) == 0 ? 0 : (errno ? errno : EIO);
    std::memset(line, 0, sizeof line);
    ::close(fd);
    return rc;
}

char* newgetpass(const char* prompt, char* errstr, u32 errsize, s32* err) {
    int fd = ::open("/dev/tty", O_RDWR);
    if (fd < 0) {
        if (err) *err = errno;
        setErrText(errstr, errsize, "Could not get port id, errno = %d\n", errno);
        return nullptr;
    }
    struct termios saved;
    if (save_settings(fd, &saved) != 0) {
        if (err) *err = errno;
        setErrText(errstr, errsize, "save_settings ioctl failure, errno = %d\n", errno);
        ::close(fd);
        return nullptr;
    }
    // Echo goes off before the prompt appears, so nothing typed in reply to it is shown.
    if (modify_settings(fd, &saved, false) != 0) {
        if (err) *err = errno;
        setErrText(errstr, errsize, "modif_settings ioctl failure, errno = %d\n", errno);
        ::close(fd);
        return nullptr;
    }
    if (prompt) std::fputs(prompt, stderr);
    std::fflush(stderr);
    char line[1024];
    readLine(fd, line, sizeof line - 1);
    char* answer = ::strdup(line);
    std::memset(line, 0, sizeof line);
    // A failed restore makes the whole call fail: the answer is overwritten, freed and replaced by
    // null.
    if (restore_settings(fd, &saved) != 0) {
        if (err) *err = errno;
        setErrText(errstr, errsize, "restore_settings ioctl failure, errno = %d\n", errno);
        if (answer) {
            std::memset(answer, 0, std::strlen(answer));
            std::free(answer);
        }
        answer = nullptr;
    }
    ::close(fd);
    return answer;
}

// Gives 0 or -1, with the error number in err when a terminal step failed. The heap copy from
// newgetpass is owned here and is cleared before it is freed.
s32 TAQGetPass(const char* prompt, char* password, u32 size, char* errstr, u32 errsize, s32* err) {
    char* answer = newgetpass(prompt, errstr, errsize, err);
    if (!answer) return -1;
    if (password && size > 0) zebplat::boundedCopy(password, answer, size);
    std::memset(answer, 0, std::strlen(answer));
    std::free(answer);
    return 0;
}
