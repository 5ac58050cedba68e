/*
 * Reads answers and passwords without echo, wipes secrets from memory, masks password arguments in
 * argv and turns digit text into bounded numbers. Hidden input comes through get_input, which
 * fills the caller's buffer from standard input, or through readPassword, which uses the
 * controlling terminal and returns a new array. Both hold an EchoOff while reading. Its saved
 * settings and descriptor are static so that the signal handler can reach them, so two such
 * objects must not be alive at once.
 */
#include "CliHelpers.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <termios.h>
#include <unistd.h>

#include <new>

void wipeBuffer(void* p, size_t n)
{
    // explicit_bzero, unlike memset, is not dropped by the optimizer when the buffer is not read
    // again.
    if (p && n) explicit_bzero(p, n);
}

void wipeString(std::string& s)
{
    // Must precede clear(), after which size() is 0 and nothing would be wiped.
    if (!s.empty()) explicit_bzero(&s[0], s.size());
    s.clear();
}

// Accepts plain digits, so a sign or a space fails. On failure out is left untouched.
bool toLongChecked(const std::string& text, long minimum, long maximum, long& out)
{
    if (text.empty()) return false;
    long value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        int digit = c - '0';
        // Tests before multiplying, as signed overflow is undefined. With a 64-bit long,
        // 922337203685477580 followed by 7 just fits LONG_MAX; followed by 8 the limit drops to
        // 922337203685477579 and the text is refused.
        if (value > (LONG_MAX - digit) / 10) return false;
        value = value * 10 + digit;
    }
    if (value < minimum || value > maximum) return false;
    out = value;
    return true;
}

bool toIntChecked(const std::string& text, int& out)
{
    long v;
    // The INT_MAX bound makes the cast below lossless.
    if (!toLongChecked(text, 0, INT_MAX, v)) return false;
    out = static_cast<int>(v);
    return true;
}

namespace {

// One byte from fd; false at end of input or on an error.
bool readByte(int fd, char& c)
{
    for (;;) {
        // Reading single bytes without a buffer leaves input after the newline for the next
        // reader.
        ssize_t n = read(fd, &c, 1);
        if (n == 1) return true;
        if (n < 0 && errno == EINTR) continue;
        return false;
    }
}

// Terminal echo off on one descriptor while the object lives; the saved
// settings come back on every path, also when a signal ends the process.
class EchoOff {
public:
    explicit EchoOff(int fd);
    ~EchoOff();

private:
    static void onSignal(int sig);
    static const int kSignals[6];
    static volatile sig_atomic_t active;
    static int savedFd;
    static struct termios saved;
    // Previous signal actions, index for index with kSignals; the destructor puts them back.
    struct sigaction old_[6];
    bool on_ = false;
};

const int EchoOff::kSignals[6] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGTSTP, SIGPIPE};
volatile sig_atomic_t EchoOff::active = 0;
int EchoOff::savedFd = -1;
struct termios EchoOff::saved;

EchoOff::EchoOff(int fd)
{
    struct termios t;
    // When fd is not a terminal, such as a pipe, on_ stays false, nothing is changed and reading
    // still works.
    if (tcgetattr(fd, &t) != 0) return;
    saved = t;
    savedFd = fd;
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = onSignal;
    sigemptyset(&sa.sa_mask);
    for (int i = 0; i < 6; ++i) sigaction(kSignals[i], &sa, &old_[i]);
    // Set after the settings are saved and the handlers installed, but before echo goes off, so a
    // signal at any later moment finds something to restore.
    active = 1;
    t.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHOE | ECHOK | ECHONL);
    tcsetattr(fd, TCSAFLUSH, &t);
    on_ = true;
}

EchoOff::~EchoOff()
{
    if (!on_) return;
    // Echo returns while the handlers are still in place; swapping the order would leave a gap in
    // which a signal could leave the terminal silent.
    tcsetattr(savedFd, TCSAFLUSH, &saved);
    active = 0;
    for (int i = 0; i < 6; ++i) sigaction(kSignals[i], &old_[i], nullptr);
}

void EchoOff::onSignal(int sig)
{
    if (active) tcsetattr(savedFd, TCSANOW, &saved);
    active = 0;
    // With the default action back, raising the signal again lets it take its normal effect, so
    // the parent sees the true cause.
    signal(sig, SIG_DFL);
    raise(sig);
}

void writeAll(int fd, const char* text, size_t n)
{
    while (n > 0) {
        ssize_t w = write(fd, text, n);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return;
        text += w;
        n -= static_cast<size_t>(w);
    }
}

}  // namespace

std::string readAnswerWord()
{
    const size_t kMax = 64;
    std::string word;
    bool tooLong = false;
    char c;
    bool any = false;
    // Reads on to the newline even past kMax, so the surplus is not taken as the next answer.
    while (readByte(0, c)) {
        any = true;
        if (c == '\n') break;
        if (word.size() < kMax)
            word.push_back(c);
        else
            tooLong = true;
    }
    // End of input without a single byte counts as "no"; an overlong line gives an empty word.
    if (!any) return "no";
    if (tooLong) return "";
    size_t b = word.find_first_not_of(" \t\r");
    size_t e = word.find_last_not_of(" \t\r");
    return b == std::string::npos ? std::string() : word.substr(b, e - b + 1);
}

std::string printablePrompt(const char* text, size_t length)
{
    std::string out;
    out.reserve(length);
    for (size_t i = 0; i < length; ++i) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        // Keeps control bytes such as ESC from steering the terminal: ESC followed by "[2J" prints
        // as "?[2J". The length does not change.
        bool control = (c < 0x20 || c == 0x7f) && c != '\n' && c != '\t';
        out.push_back(control ? '?' : static_cast<char>(c));
    }
    return out;
}

int get_input(char* buffer, int count)
{
    int stored = 0;
    bool newline = false;
    {
        EchoOff echo(0);
        char c;
        // Stops with room left for the terminator. With count 8, six characters and a newline
        // succeed; a seventh fills the limit before the newline is read and gives -1.
        while (stored < count - 1 && readByte(0, c)) {
            if (c == '\n') {
                newline = true;
                break;
            }
            buffer[stored++] = c;
        }
    }
    if (newline) {
        buffer[stored] = '\0';
        printf("\n");
        return stored;
    }
    // Wipes the partial input, also when input ended without a newline.
    wipeBuffer(buffer, static_cast<size_t>(count));
    printf("\nError: Input long\n");
    return -1;
}

// Returns an array the caller must wipe and release with delete[], or null when there is no
// terminal, no input, an overlong line or no memory.
char* readPassword(const char* prompt)
{
    const size_t kMax = 1023;
    int fd = open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return nullptr;
    if (prompt) writeAll(fd, prompt, strlen(prompt));
    char line[kMax + 1];
    size_t n = 0;
    bool tooLong = false, any = false, newline = false;
    {
        EchoOff echo(fd);
        char c;
        // Consumes the whole line even when it is too long; such a line is refused, not cut to
        // 1023 characters.
        while (readByte(fd, c)) {
            any = true;
            if (c == '\n') {
                newline = true;
                break;
            }
            if (n < kMax)
                line[n++] = c;
            else
                tooLong = true;
        }
    }
    if (newline) writeAll(fd, "\n", 1);
    // Comes after the inner block, because the EchoOff destructor still needs the open descriptor.
    close(fd);
    char* out = nullptr;
    // Pressing Enter alone sets any and yields an empty password, whereas end of input at once
    // yields null.
    if (any && !tooLong) {
        out = new (std::nothrow) char[n + 1];
        if (out) {
            memcpy(out, line, n);
            out[n] = '\0';
        }
    }
    wipeBuffer(line, sizeof line);
    return out;
}

namespace {

struct SecretOptions {
    const char* command;
    const char* options[8];       // whose value is a password
    const char* principalText[2]; // whose middle part is a password
};

// Every option that carries a password, per command.
const SecretOptions kSecretOptions[] = {
    {"authenticate", {"-s", "--password"}, {"-u", "--userinfo"}},
    {"showcred", {}, {"-u", "--userinfo"}},
    {"deletecred", {}, {"-u", "--userinfo"}},
    {"renewcredential", {}, {"-u", "--userinfo"}},
    {"changepasswd",
     {"-c", "--currentpasswd", "-n", "--newpasswd", "-r", "--repeatednewpasswd"},
     {"-u", "--userinfo"}},
    {"resetpasswd", {"-n", "--newpasswd", "-r", "--repeatednewpasswd"}, {"-u", "--userinfo"}},
    {"createpd", {"-s", "--domain_admin_password"}, {}},
    {"addprpl", {"-s", "--password"}, {"-u", "--userinfo"}},
    {"createpkg", {"-s", "--password"}, {"-u", "--userinfo"}},
    {"addldapdomain", {"-w", "--admin_user_password"}, {}},
};

bool listed(const char* const* names, size_t count, const char* token)
{
    // Unused slots of the table are null and end the search early.
    for (size_t i = 0; i < count && names[i]; ++i)
        if (strcmp(names[i], token) == 0) return true;
    return false;
}

void overwrite(char* from, char* to)
{
    // Works on the argument's own bytes, so the password must have been copied before this.
    for (char* p = from; p < to; ++p) *p = '*';
}

// The middle part of "name/middle@domain" (the last "@" closes it).
void scrubMiddle(char* text)
{
    char* stop = strpbrk(text, "/@");
    if (!stop || *stop != '/') return;
    char* at = strrchr(text, '@');
    if (at && at > stop) overwrite(stop + 1, at);
}

bool isValue(const char* next)
{
    return next && next[0] != '-';
}

}  // namespace

void scrubPasswordArguments(const char* command, int argc, char** argv)
{
    for (const SecretOptions& entry : kSecretOptions) {
        if (strcmp(entry.command, command) != 0) continue;
        // Starts behind the program and command names; i + 1 < argc ensures that a value follows.
        for (int i = 2; i + 1 < argc; ++i) {
            if (!isValue(argv[i + 1])) continue;
            if (listed(entry.options, 8, argv[i]))
                overwrite(argv[i + 1], argv[i + 1] + strlen(argv[i + 1]));
            else if (listed(entry.principalText, 2, argv[i]))
                scrubMiddle(argv[i + 1]);
            else
                continue;
            // Steps over the masked value so that it is not examined as an option itself.
            ++i;
        }
    }
}
