// Start-up and stop of zebd: environment, logging, command line, registries,
// host configuration, the single-instance lock files, the banner, the main
// loop and the teardown; and the -stop client.
//
// Lock files under $ZEB_LOG/lock (whole-file record locks):
//   .zebdtrylock1  exclusive, waiting, during the set-up only: orders daemons
//                  started at the same moment
//   .zebdtrylock2  tested (taken without waiting and released), then held
//   .zebdlock      held for the daemon's life
//   .zebdargs      "TYPE arguments\n" then the program path and " \n"
#include <fcntl.h>
#include <signal.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <clocale>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "ArgValue.h"
#include "Cluster.h"
#include "CommandLayer.h"
#include "Dependency.h"
#include "FaultPolicy.h"
#include "HTTPTransport.h"
#include "HashTable.h"
#include "HostConfig.h"
#include "Log.h"
#include "Memory.h"
#include "MsgStruct.h"
#include "NVList.h"
#include "PlatformLog.h"
#include "PrintFormatter.h"
#include "QuillonService.h"
#include "ServiceGroup.h"
#include "Subtask.h"
#include "TAQAssert.h"
#include "TAQEnv.h"
#include "TAQProcess.h"
#include "TAQThread.h"
#include "TAQUtils.h"
#include "Task.h"
#include "VirtualMachine.h"
#include "ZEBMsgStruct.h"
#include "zebd.h"

s32 processing = 0;
u32 stop_req_time = 0;

namespace {

const char* const ENGINE_VERSION = "6.2.0.000";
const char* const PSTAMP = "6.2.0.000-2014-10-17_09.53.25";
const int MAX_ARGS = 1025;

// -1 stands for not open. The two lock descriptors stay at file scope and are left open after
// set-up, because closing a descriptor of a file drops the record locks the process holds on it.
// zebdargs_fd waits here from setup_locking until put_args writes through it.
int zebdargs_fd = -1;
int trylock2_fd = -1;
int zebdlock_fd = -1;

// putenv keeps the text: each entry lives for the process.
void put_env(const char* name, const std::string& value)
{
    std::string entry = std::string(name) + "=" + value;
    TAQPutenv(strdup(entry.c_str()));
}

// A variable that is set but empty counts as set. The value is copied, so a later putenv cannot
// change what the caller holds.
std::string env_or(const char* name, const char* dflt)
{
    const char* v = std::getenv(name);
    return v != nullptr ? v : dflt;
}

// A value already in the environment wins, even an empty one, so the defaults apply just where the
// caller of zebd said nothing.
void set_default(const char* name, const std::string& value)
{
    if (std::getenv(name) == nullptr)
        put_env(name, value);
}

Log* open_console_log(const char* name, FILE* fp, s32 flags)
{
    Log* log = new Log();
    log->open(name, fp, flags);
    return log;
}

// Until the process log is open, a fatal start-up message would reach only
// syslog, which may not even be there: it goes to standard error as well.
bool process_log_open = false;
// The hooks as they stood before watch_platform_messages replaced the writer; platform_message
// forwards to them.
zebplat::LogHooks platform_hooks;

// The stderr log is opened on first use and kept for later messages. The callers pass a message
// built or duplicated for this call alone, since the same text also goes elsewhere.
void startup_error(s32 sev, const char* who, s32 id, MsgStruct* msg)
{
    static Log* err = nullptr;
    if (err == nullptr)
        err = open_console_log("zebd-err", stderr, 0x20012);
    err->write_app(sev, who, __FILE__, __LINE__, LOG_FREE_MSG, LOG_CATEGORY, id, msg);
    std::fflush(stderr);
}

// Severities count as graver the lower their number, so this takes SEV_ERR and whatever lies below
// it. Once initLogging has set process_log_open it stays false, and standard error gets no more
// copies.
bool fatal_before_log(s32 sev) { return !process_log_open && sev <= SEV_ERR; }

// The platform layer's administrative messages (the diagnostics directory's
// among them) take the same way.
void platform_message(zebplat::LogKind kind, s32 sev, s32 cat, s32 number, const char* func, const char* file,
                      u32 line, MsgStruct* msg)
{
    // The duplicate is needed because msg itself still goes on to the saved hook below.
    if (kind == zebplat::LogKind::Admin && fatal_before_log(sev))
        startup_error(sev, func, number, msg->deep_dup());
    platform_hooks.writeMessage(kind, sev, cat, number, func, file, line, msg);
}

// Call this once, after Log::init. If a second call were to get platform_message back from
// logHooks, it would save it as its own forwarding target and recurse without end. With no writer
// installed the hooks stay as they are, so platform_message never forwards to a null pointer.
void watch_platform_messages()
{
    platform_hooks = zebplat::logHooks();
    if (platform_hooks.writeMessage == nullptr)
        return;
    zebplat::LogHooks hooks = platform_hooks;
    hooks.writeMessage = platform_message;
    zebplat::setLogHooks(hooks);
}

// An administrative message: syslog and the process log, each with its own copy.
void admin(s32 sev, const char* who, s32 id, const char* fmt, const char* arg = nullptr, int err = 0)
{
    // arg and err are passed whatever fmt uses, so a format must take the text first as %s and the
    // number second as %d, or leave them off from the end: id 11086 uses just the text, id 30056
    // neither.
    Log::admin_msg(sev, who, __FILE__, __LINE__, LOG_CATEGORY, id, Log::process_args(fmt, arg, err));
    if (fatal_before_log(sev))
        startup_error(sev, who, id, Log::process_args(fmt, arg, err));
    if (_unified_log_function__ != nullptr)
        _unified_log_function__->write_app(sev, who, __FILE__, __LINE__, LOG_FREE_MSG, LOG_CATEGORY, id,
                                           Log::process_args(fmt, arg, err));
}

// Returns true when dir is a directory at the end, whether it was there before or not, and false
// when the path names something else or a parent cannot be made.
bool make_dir(const std::string& dir)
{
    struct stat st;
    if (::stat(dir.c_str(), &st) == 0)
        return S_ISDIR(st.st_mode);
    // Each missing parent in turn, as mkdir -p would.
    for (size_t i = 1; i <= dir.size(); ++i) {
        // Stops at each slash and at the end. For "/a/b/" it tries "/a" at i = 2, "/a/b" at i = 4
        // and "/a/b/" at i = 5, where EEXIST is accepted. Starting at 1 passes over the empty name
        // before the leading slash.
        if (i < dir.size() && dir[i] != '/')
            continue;
        std::string part = dir.substr(0, i);
        if (::mkdir(part.c_str(), 0755) != 0 && errno != EEXIST)
            return false;
    }
    // EEXIST is also what mkdir reports for a plain file of that name, so only this test proves
    // that a directory is there.
    return ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

int open_lock_file(const std::string& path)
{
    // Truncation can be refused with EAGAIN where another process has the file under a mandatory
    // lock; the second open then takes the file as it stands. O_CLOEXEC keeps the descriptor out
    // of programs the daemon executes. On failure the result is negative and errno is left for the
    // caller's message.
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0 && errno == EAGAIN)
        fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    return fd;
}

// Returns 0 once the lock is held, otherwise -1 with errno set. The zeroed start and length cover
// the whole file, however long it grows. A signal restarts a waiting call only; the test without
// waiting reports its first result.
int lock_file(int fd, bool wait)
{
    struct flock fl;
    std::memset(&fl, 0, sizeof fl);
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    int rc;
    do
        rc = ::fcntl(fd, wait ? F_SETLKW : F_SETLK, &fl);
    while (rc != 0 && errno == EINTR && wait);
    return rc;
}

void unlock_file(int fd)
{
    struct flock fl;
    std::memset(&fl, 0, sizeof fl);
    fl.l_type = F_UNLCK;
    fl.l_whence = SEEK_SET;
    (void)::fcntl(fd, F_SETLK, &fl);
}

// err is taken by value at the call, before the logging below can change errno. The callers run
// after initLogging, so the message reaches the process log too and the logger has to be stopped
// before the exit.
[[noreturn]] void lock_failure(s32 id, const char* fmt, const std::string& path, int err)
{
    admin(SEV_ERR, "setup_locking", id, fmt, path.c_str(), err);
    Log::stop_logger();
    TAQExit(1, nullptr);
}

void setProductEnv()
{
    set_default("ZEB_HOME", "/opt/ZELKzeb");
    set_default("ZEB_CONF", "/etc/ZELKzeb");
    set_default("TAQONE_NUMTHREADS", "2");
    // Reads ZEB_HOME after its default is in place, so a ZEB_HOME of /srv/zeb moves the triggers
    // to /srv/zeb/bin/triggers.
    set_default("TAQONE_TRIGGERS_DIR", env_or("ZEB_HOME", "/opt/ZELKzeb") + "/bin/triggers");
}

void setLogEnv()
{
    set_default("ZEB_LOG", "/var/ZELKzeb");
    std::setlocale(LC_ALL, "");
    Log::init("TAQ", "R-16", "zebd");
    watch_platform_messages();
    // Both logs exist unopened from here on. initLogging opens the first and drops the second in
    // its favour, while stop_zebd opens both on the terminal.
    _unified_log_function__ = new Log();
    _unified_logerr_function__ = new Log();
    std::string base = env_or("ZEB_LOG", "/var/ZELKzeb");
    for (const std::string& dir : {base + "/log/", base + "/lock"})
        if (!make_dir(dir)) {
            admin(SEV_ERR, "setLogEnv", 11086, "Exiting because the %s directory cannot be created.", dir.c_str());
            TAQExit(1, nullptr);
        }
}

void setDiagEnv()
{
    // The default follows ZEB_LOG, so setLogEnv has to run first.
    set_default("ZEB_DIAG", env_or("ZEB_LOG", "/var/ZELKzeb"));
    char dir[4096];
    if (TAQUtils::create_diag_dirs("zebd", dir, sizeof dir) != 0)
        TAQExit(1, nullptr);
    put_env("PWD", dir);
    Log::register_for_ffdc(FFDC_ROLE_QIRV, nullptr, nullptr, false);
}

void setFFDCEnv()
{
    // The mere presence of the variable disables the capture; a value of 0 or an empty one does so
    // too.
    if (std::getenv("TAQONE_DISABLE_FFDC_ON_BOOT") != nullptr)
        Log::disable_ffdc();
    else
        Log::enable_ffdc();
}

// Runs after setup_locking, so an instance turned away by the locks leaves no banner in the log.
void log_banner(int argc, char** argv)
{
    ZEB_LOG(SEV_INFO, LOG_CATEGORY, 30042, "\n=== New ZEB Engine Instance [%d] ============================\n",
            (int)getpid());
    ZEB_LOG(SEV_INFO, LOG_CATEGORY, 30043, "Quillon Services Daemon started");
    if (argc > 1) {
        std::string args;
        for (int i = 1; i < argc; ++i) {
            if (i > 1)
                args += " ";
            args += argv[i];
        }
        // The joined arguments are cut to 4095 characters before they are logged.
        if (args.size() > 4095)
            args.resize(4095);
        ZEB_LOG(SEV_INFO, LOG_CATEGORY, 30044, "Quillon Services Daemon startup arguments = %s", args.c_str());
    }
    char version[64];
    TAQUtils::get_product_version_string(version, sizeof version);
    ZEB_LOG(SEV_INFO, LOG_CATEGORY, 30045, "Quillon Services Daemon package version = %s", ENGINE_VERSION);
    ZEB_LOG(SEV_INFO, LOG_CATEGORY, 30046, "Quillon Services Daemon version = %s", version);
    ZEB_LOG(SEV_INFO, LOG_CATEGORY, 30047, "Quillon Services Daemon pstamp = %s", PSTAMP);
    TAQUtils::log_limits();
    HashTable::init();
}

// Also the way out when MAIN fails in FaultPolicy::init or finds no usable node name; the exit
// status is 0 on each of these paths. The hash tables, set up before the registries, are destroyed
// after them.
[[noreturn]] void teardown()
{
    BusinessObject::destroy_objects = true;
    FaultPolicy::destroy();
    Dependency::destroy();
    QuillonService::destroy();
    ServiceGroup::destroy();
    Cluster::destroy();
    VirtualMachine::destroy();
    Task::destroy();
    Subtask::destroy();
    Log::stop_logger();
    exit_grace();
    // Logged while the process log object still exists; after the deletes below admin would have
    // no process log to write to.
    admin(SEV_NOTE, "MAIN", 30056, "Quillon Services Daemon exited gracefully");
    // After initLogging both pointers name the same object, so the comparison prevents a second
    // delete.
    if (_unified_logerr_function__ != _unified_log_function__)
        delete static_cast<Log*>(_unified_logerr_function__);
    delete static_cast<Log*>(_unified_log_function__);
    _unified_log_function__ = nullptr;
    _unified_logerr_function__ = nullptr;
    Log::destroy();
    HashTable::destroy();
    TAQExit(0, nullptr);
}

}  // namespace

void exit_grace() { processing = 0; }

// Given to Memory::block by MAIN. It gives up the processor for a moment and ignores its argument.
void pm_block_func(int) { TAQThreadYield(); }

// The order matters. Inherited descriptors are closed first, since the same call made later would
// also close files opened by the steps after it. The product and log variables must stand before
// the diagnostics step, which derives its directory from ZEB_LOG.
void setEnv()
{
    TAQCloseAllFilesExceptStd();
    setProductEnv();
    setLogEnv();
    setDiagEnv();
    setFFDCEnv();
}

// A positive id prints the message on standard error, then the usage on standard output, and exits
// with 1. With id 0, as for -help, the format is not read, only the usage appears and the status
// is 0.
void zebd_usage(s32 sev, s32 id, const char* fmt, ...)
{
    if (id > 0) {
        Log* err = open_console_log("zebd-err", stderr, 0x20012);
        va_list ap;
        va_start(ap, fmt);
        MsgStruct* ms = Log::vprocess_args(fmt, ap);
        va_end(ap);
        err->write_app(sev, "zebd_usage", __FILE__, __LINE__, LOG_FREE_MSG, LOG_CATEGORY, id, ms);
    }
    Log* out = open_console_log("zebd", stdout, 0x12);
    out->write_app(SEV_INFO, "zebd_usage", __FILE__, __LINE__, LOG_FREE_MSG, LOG_CATEGORY, 30001,
                   Log::process_args("Usage:"));
    std::fputs("\tzebd \n\tzebd -help\n\tzebd -version\n", stdout);
    std::fflush(stdout);
    std::fflush(stderr);
    TAQExit(id > 0 ? 1 : 0, nullptr);
}

void zebd_version()
{
    Log* out = open_console_log("zebd", stdout, 0x12);
    char product[64];
    TAQUtils::get_product_version_string(product, sizeof product);
    char built[128];
    struct tm tmv;
    time_t t = (time_t)ZEBD_BUILD_TIME;
    // %c follows the locale that setLogEnv selected, so the form of the date depends on the user's
    // environment.
    std::strftime(built, sizeof built, "%c", localtime_r(&t, &tmv));
    auto line = [&](s32 id, MsgStruct* ms) {
        out->write_app(SEV_INFO, "zebd_version", __FILE__, __LINE__, LOG_FREE_MSG, LOG_CATEGORY, id, ms);
    };
    line(30004, Log::process_args("Quillon Services version information:"));
    line(30005, Log::process_args("\tEngine Version\t\t%s\n", ENGINE_VERSION));
    line(30006, Log::process_args("\tProduct Version\t\t%s\n", product));
    line(30007, Log::process_args("\tProtocol Version\t%d.%d\n", 1, 0));
    line(30008, Log::process_args("\tBuild Date\t\t%s\n", built));
    line(30009, Log::process_args("\tPSTAMP\t\t\t%s\n", PSTAMP));
    std::fflush(stdout);
    TAQExit(0, nullptr);
}

// Returns the mode word, 0 or ZEBD_MODE_FOREGROUND, and only when the daemon is to start; the
// other outcomes end the process. The whole command line is checked first, then the user, then the
// actions, so a bad option is reported even to a user who is not root, while -help and -version
// need root as well.
s32 zebd_process_args(int argc, char** argv)
{
    if (argc > MAX_ARGS)
        zebd_usage(SEV_ERR, 30304, "Argument count limit exceeded");
    s32 mode = 0;
    int count = 0;
    bool help = false, version = false, stop = false;
    for (int i = 1; i < argc; ++i) {
        // The cast matters where plain char is signed: a byte such as 0xC3 would be negative there
        // and pass the test.
        for (const char* p = argv[i]; *p != '\0'; ++p)
            if ((unsigned char)*p > 127)
                zebd_usage(SEV_ERR, 30012,
                           "Cannot complete the task because one or more arguments are invalid. Enter valid English "
                           "arguments.");
        if (argv[i][0] != '-') {
            // A leading % marks a plain word and is removed in place. For "%-x" the length is 3,
            // so "-x" and its terminator move down one; the word is not looked up as an option,
            // and log_banner later shows it without the %.
            if (argv[i][0] == '%')
                std::memmove(argv[i], argv[i] + 1, std::strlen(argv[i]));
            continue;
        }
        switch (argvalue(argv[i])) {
        case ARG_HELP:
            help = true;
            break;
        case ARG_VERSION:
            version = true;
            break;
        case ARG_STOP:
            stop = true;
            break;
        case ARG_FOREGROUND:
            mode |= ZEBD_MODE_FOREGROUND;
            break;
        // Accepted without effect on the mode, but it still counts as an option, so it cannot be
        // combined with -help or -version.
        case ARG_DONOT_USE_VIP:
            break;
        default:
            zebd_usage(SEV_ERR, 30528, "Unknown option: %s", argv[i]);
        }
        ++count;
    }
    if (getuid() != 0) {
        Log* out = open_console_log("zebd", stdout, 0x12);
        out->write_app(SEV_ERR, "zebd_process_args", __FILE__, __LINE__, LOG_FREE_MSG, LOG_CATEGORY, 30016,
                       Log::process_args("Command failed. The user must be %s.", "root"));
        std::fflush(stdout);
        TAQExit(1, nullptr);
    }
    if (help) {
        // count covers options only: "-help -foreground" is refused, whereas "-help word" prints
        // the usage.
        if (count > 1)
            zebd_usage(SEV_ERR, 30018, "Invalid number of arguments specified");
        zebd_usage(SEV_INFO, 0, "%s", "");
    }
    if (version) {
        if (count > 1)
            zebd_usage(SEV_ERR, 30019, "Invalid number of arguments specified");
        zebd_version();
    }
    if (stop) {
        // argc is compared here rather than count, so -stop has to stand entirely alone, without
        // even a plain word. stop_zebd does not return, which leaves the usage error for the other
        // cases.
        if (argc == 2)
            stop_zebd(nullptr);
        zebd_usage(SEV_ERR, 30015, "Invalid arguments");
    }
    return mode;
}

// Called after the arguments are handled, since usage, version and stop print through terminal
// logs of their own and exit. In the background case the process is daemonized before the log is
// opened and the logger started.
void initLogging(s32 mode)
{
    Log* log = static_cast<Log*>(_unified_log_function__);
    if ((mode & ZEBD_MODE_FOREGROUND) != 0) {
        // Whoever watches a daemon in the foreground sees each line as it is written.
        std::setvbuf(stdout, nullptr, _IOLBF, 0);
        log->open("zebd", stdout, 0);
    } else {
        TAQDaemonize();
        log->open("zebd", nullptr, 0);
    }
    log->set_cache_enabled();
    process_log_open = true;
    Log::start_logger();
    if (_unified_logerr_function__ != _unified_log_function__)
        delete static_cast<Log*>(_unified_logerr_function__);
    // From here ordinary and error messages share one log, so code that deletes them must compare
    // the pointers first.
    _unified_logerr_function__ = _unified_log_function__;
}

// Has to follow initLogging: record locks belong to the process that takes them and are not
// inherited across fork, so locks taken before daemonizing could be lost. It returns true or does
// not return at all.
bool setup_locking()
{
    std::string dir = env_or("ZEB_LOG", "/var/ZELKzeb") + "/lock";
    std::string lock = dir + "/.zebdlock", args = dir + "/.zebdargs", try1 = dir + "/.zebdtrylock1",
                try2 = dir + "/.zebdtrylock2";
    const char* const open_failed =
        "The Quillon Services Daemon is exiting. The Quillon Services Daemon failed to open the file '%s' with "
        "error number '%d'.";
    const char* const lock_failed = "Exiting because %s cannot be locked. Error=%d.";
    int fd1 = open_lock_file(try1);
    if (fd1 < 0)
        lock_failure(30022, open_failed, try1, errno);
    trylock2_fd = open_lock_file(try2);
    if (trylock2_fd < 0)
        lock_failure(30022, open_failed, try2, errno);
    // Of two daemons started together, one waits here. When the first lets go of this lock it
    // already holds .zebdtrylock2, so the second fails the test below and exits with 30025.
    if (lock_file(fd1, true) != 0)
        lock_failure(30024, lock_failed, try1, errno);
    if (lock_file(trylock2_fd, false) != 0) {
        admin(SEV_ERR, "setup_locking", 30025,
              "Exiting because another instance of the Quillon Services Daemon may be running.");
        Log::stop_logger();
        TAQExit(1, nullptr);
    }
    // The gap between this release and the next lock is covered by .zebdtrylock1, still held, so
    // another starting daemon cannot slip in. That lock goes when fd1 is closed, after
    // .zebdtrylock2 is held for good.
    unlock_file(trylock2_fd);
    if (lock_file(trylock2_fd, true) != 0)
        lock_failure(30024, lock_failed, try2, errno);
    ::close(fd1);
    zebdlock_fd = open_lock_file(lock);
    if (zebdlock_fd < 0)
        lock_failure(30022, open_failed, lock, errno);
    if (lock_file(zebdlock_fd, true) != 0)
        lock_failure(30024, lock_failed, lock, errno);
    // Opening truncates the file. Doing so only now, with the daemon's lock held, keeps a refused
    // second start from emptying the record of the running daemon.
    zebdargs_fd = open_lock_file(args);
    if (zebdargs_fd < 0)
        lock_failure(30022, open_failed, args, errno);
    return true;
}

// Needs the descriptor left by setup_locking. MAIN skips it in the foreground, which leaves the
// file empty. Only argv[0] is recorded, as in "TYPE arguments\n/opt/ZELKzeb/bin/zebd \n"; the
// options given are not.
void put_args(char** argv)
{
    std::string path = env_or("ZEB_LOG", "/var/ZELKzeb") + "/lock/.zebdargs";
    std::string first = std::string("TYPE ") + "arguments" + "\n";
    std::string second = std::string(argv[0]) + " \n";
    for (const std::string* text : {&first, &second}) {
        ssize_t n = ::write(zebdargs_fd, text->data(), text->size());
        // A short write counts as a failure. The daemon carries on with a warning and a closed
        // descriptor, and the file may hold part of the text.
        if (n != (ssize_t)text->size()) {
            ZEB_LOG(SEV_WARN, LOG_CATEGORY, 30010, "Cannot write '%s' to %s", text->c_str(), path.c_str());
            ::close(zebdargs_fd);
            zebdargs_fd = -1;
            return;
        }
    }
}

// Runs inside zebd_process_args, before initLogging, so the logs made by setLogEnv are still
// unopened. It sends the request, prints the errors in the answer and exits with the status the
// answer carries, or with 1 when no request can be built or no reply arrives.
void stop_zebd(VList*)
{
    // The client prints on the terminal it was started from.
    static_cast<Log*>(_unified_log_function__)->open("zebd", stdout, 0x12);
    static_cast<Log*>(_unified_logerr_function__)->open("zebd-err", stderr, 0x20012);
    zeb_cli_init();
    char* request = get_operation_JSON(false, argname(ARG_STOP), "Daemon", nullptr, nullptr, nullptr, nullptr);
    if (request == nullptr) {
        _unified_logerr_function__->write_app(SEV_WARN, "stop_zebd", __FILE__, __LINE__, LOG_FREE_MSG, LOG_CATEGORY,
                                              30301, Log::process_args("Error creating request"));
        TAQExit(1, nullptr);
    }
    ZEBMsgStruct* reply = do_command(request, nullptr);
    delete[] request;
    if (reply == nullptr) {
        _unified_logerr_function__->write_app(SEV_ERR, "stop_zebd", __FILE__, __LINE__, LOG_FREE_MSG, LOG_CATEGORY,
                                              30302, Log::process_args("Cannot connect to ZEB daemon"));
        TAQExit(1, nullptr);
    }
    NVList* answer = msg_to_nvlist(reply);
    if (answer != nullptr) {
        PrintFormatter printer(answer, nullptr, "ErrorMessages", nullptr);
        printer.print_errors();
    }
    // Read before the answer is freed, as the exit needs it after the wait.
    s32 status = get_exit_code(answer);
    delete answer;
    delete reply;
    // Flushed ahead of the wait so that the user sees the answer at once.
    std::fflush(stdout);
    // The daemon leaves its loop more than 5 seconds after it acknowledged.
    ::sleep(10);
    TAQExit(status, nullptr);
}

// Environment, arguments and logging come first, then the registries, the configuration and the
// locks, and only then the main loop. When the loop returns, teardown ends the process.
void MAIN(int argc, char** argv)
{
    setEnv();
    s32 mode = zebd_process_args(argc, argv);
    HostConfig::init_env_vars();
    initLogging(mode);
    HashTable::init();
    Cluster::init();
    ServiceGroup::init();
    QuillonService::init();
    VirtualMachine::init();
    Dependency::init();
    Task::init();
    Subtask::init();
    HTTPTransport::init("/var/ZELKzeb/log/.http_send_file", 5634);
    if (!FaultPolicy::init())
        teardown();
    TAQSigset(SIGSEGV, TAQSegvHandler);
    TAQSigset(SIGABRT, TAQAbrtHandler);
    TAQSigset(SIGBUS, TAQBusHandler);
    HostConfig* hc = HostConfig::init(HostConfig::get_local_config_path(0, nullptr), false);
    hc->refresh_config();
    hc->set_zebd_mode(mode);
    setup_locking();
    log_banner(argc, argv);
    char* node = TAQUtils::get_system();
    // A missing, empty or "localhost" name, in whatever case, stops the start. The array is freed
    // on both paths, and delete[] accepts the null one.
    if (node == nullptr || node[0] == '\0' || strcasecmp(node, "localhost") == 0) {
        ZEB_LOG(SEV_WARN, LOG_CATEGORY, 30053, "Quillon Services Daemon node name retrieval failed");
        delete[] node;
        teardown();
    }
    admin(SEV_NOTE, "MAIN", 30054, "Quillon Services Daemon starting on: %s", node);
    delete[] node;
    TAQSigignore(SIGPOLL);
    // With SIGPIPE ignored, a write to a connection the peer has closed fails with EPIPE instead
    // of ending the daemon.
    TAQSigignore(SIGPIPE);
    TAQSighold(SIGUSR1);
    if ((mode & ZEBD_MODE_FOREGROUND) == 0)
        put_args(argv);
    Memory::block(pm_block_func);
    run_as_server_mt(mode, 0, nullptr);
    teardown();
}
