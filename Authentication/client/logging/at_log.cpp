/*
 * Turns printf-like trace calls into single lines and sends them to a callback, to a rotating set
 * of size-limited files, or to stdout. One process-wide context, made by LOGINIT and freed by
 * LOGFINI, holds the level, limits, stream and lock. A call passes from yublog_msg or
 * zelkAtLogMessage to zelkAtLogList, which filters by level, numbers the line and hands it to
 * write_line. LOGINIT must come first, and nothing is logged until set_log_attribs raises the
 * level above 0.
 */
#include "at_log.h"

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <string>

#include "at_error.h"
#include "at_memory.h"
#include "at_os.h"
#include "at_status.h"
#include "atconfig.h"

namespace {

constexpr int kLogModule = 12;
constexpr const char* kLoggingSection = "Security\\Authentication\\Logging";
constexpr const char* kBrokerSection = "Security\\Authentication\\Authentication Broker";
// The field order matches the prefix built in zelkAtLogList; change the two together.
constexpr const char* kHeader =
    "Local TimeStamp     :eID ,oID,sequenceNum,PID,TID,context,who,severity: message\n";

// Read without a lock by the log calls, which return ZELKAT_ERR_NOTSUPPORTED while it is null.
at_lctx_t* g_lctx = nullptr;
// Set while attributes are applied: log calls from any thread return at once.
std::atomic<int> g_attribs_changing{0};

// Records the error and hands the status back, so a caller can report and return in one statement.
int fail(int status, const char* text) {
    at_error_put(kLogModule, 0, status, __FILE__, __LINE__, text);
    return status;
}

// The cast can drop the high bits of pthread_t, so this number tells threads apart in the log but
// is not the kernel's thread id.
unsigned current_thread() { return static_cast<unsigned>(pthread_self()); }

// ----- formatting -------------------------------------------------------------

bool supported(char c) { return c == 'c' || c == 'd' || c == 'u' || c == 'x' || c == 's'; }

// Takes the va_list by pointer so that an argument consumed here stays consumed for the next
// conversion. An unsupported letter consumes no argument.
void append_conversion(std::string* out, char conv, va_list* args) {
    char buf[32];
    switch (conv) {
    case 'c': {
        char c = static_cast<char>(va_arg(*args, int));
        if (c != '\n') out->push_back(c);
        return;
    }
    case 'd':
        snprintf(buf, sizeof buf, "%d", va_arg(*args, int));
        break;
    case 'u':
        snprintf(buf, sizeof buf, "%u", va_arg(*args, unsigned));
        break;
    case 'x':
        snprintf(buf, sizeof buf, "%x", va_arg(*args, unsigned));
        break;
    case 's': {
        // A text argument cannot start a line of its own either.
        const char* s = va_arg(*args, const char*);
        // An empty text prints as <null> too, the same as a null pointer.
        if (!s || !*s) {
            out->append("<null>");
            return;
        }
        for (; *s; ++s)
            if (*s != '\n') out->push_back(*s);
        return;
    }
    default:
        return;
    }
    out->append(buf);
}

// The message of one log call: only %c %d %u %x %s take arguments; any other
// conversion prints nothing, and the "(", "|" before it and the ")" after it
// go too, so that "(%P|%t)" leaves no trace. Line feeds are dropped so every
// message is one line.
int format_message(const char* format, va_list args, std::string* out) {
    // Conversions in order of appearance: the letter after each "%".
    char convs[AT_LOG_MAX_CONVERSIONS + 1];
    // This first pass rejects a format with too many conversions before any output is made, and
    // lets the second pass look ahead to the next conversion. Just one letter after the percent
    // sign counts: "%5d" is the unsupported conversion "5" followed by a plain "d".
    int count = 0;
    for (const char* p = format; *p; ++p) {
        if (*p != '%') continue;
        if (!p[1]) break;
        if (count == AT_LOG_MAX_CONVERSIONS) return ZELKAT_ERR_INVALIDARG;
        convs[count++] = p[1];
        ++p;
    }
    va_list ap;
    // Works on a copy, so the caller's list stays untouched and the caller still ends it itself.
    va_copy(ap, args);
    // Index of the conversion still to come. In "(%P|%t)" the "(" sees P at 0 and the "|" sees t
    // at 1, both unsupported, so both are dropped; the ")" goes because the conversion just passed
    // was unsupported.
    int next = 0;
    bool last_unsupported = false;
    for (const char* p = format; *p; ++p) {
        char c = *p;
        if (c == '%') {
            if (!p[1]) break;
            ++p;
            append_conversion(out, *p, &ap);
            last_unsupported = !supported(*p);
            ++next;
            continue;
        }
        if (c == '\n') continue;
        if ((c == '(' || c == '|') && next < count && !supported(convs[next])) continue;
        if (c == ')' && next > 0 && last_unsupported) continue;
        out->push_back(c);
    }
    va_end(ap);
    return AT_OK;
}

// ----- writing ------------------------------------------------------------------

int open_stream(at_lctx_t* ctx) {
    int fd = -1;
    // Mode 0600 keeps a newly created log readable by its owner alone, and O_APPEND puts each
    // write at the current end of the file.
    int err = at_os_open2_nr(ctx->file_name.data, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600, &fd);
    if (err != 0) return ZELKAT_ERR_OPENFILE;
    FILE* f = fdopen(fd, "a");
    if (!f) {
        // Without a FILE to own it, the descriptor would leak.
        close(fd);
        return ZELKAT_ERR_OPENFILE;
    }
    // Overwrites the pointer without closing an earlier stream, so callers come here only when
    // ctx->stream is null.
    ctx->stream = f;
    return AT_OK;
}

int put_line(at_lctx_t* ctx, const std::string& line) {
    if (!ctx->stream) return ZELKAT_ERR_INVALIDARG;
    fwrite(line.data(), 1, line.size(), ctx->stream);
    // The size check in fits asks the file system, so bytes left in the stdio buffer would not be
    // counted.
    fflush(ctx->stream);
    return AT_OK;
}

// The limit itself is still allowed: with 1048576, a file of 1048500 bytes takes a line of 76
// bytes, while one of 77 causes a rotation.
bool fits(at_lctx_t* ctx, size_t len) {
    return get_filesize(ctx->file_name.data) + static_cast<long>(len) <= ctx->MaxLogFileSize;
}

// Moves the log file to the number after the newest rotated file and starts
// a fresh one. The rotated file is stamped newer than every other, so that
// rotations within one clock tick still go round in order.
int rotate(at_lctx_t* ctx) {
    if (ctx->stream) fclose(ctx->stream);
    ctx->stream = nullptr;
    int n = ctx->MaxLogFiles > 0 ? ctx->MaxLogFiles : 1;
    std::string base(ctx->file_name.data, ctx->file_name.length);
    // Stays 0 when no rotated file exists, which makes the first target number 1. A missing file
    // keeps time zero and can never win the comparison.
    int newest = 0;
    struct timespec newest_time = {0, 0};
    for (int i = 0; i <= n; ++i) {
        struct stat st;
        struct timespec t = {0, 0};
        if (stat((base + "." + std::to_string(i)).c_str(), &st) == 0) t = st.st_mtim;
        if (t.tv_sec > newest_time.tv_sec || (t.tv_sec == newest_time.tv_sec && t.tv_nsec > newest_time.tv_nsec)) {
            newest_time = t;
            newest = i;
        }
    }
    // Numbers run from 1 to n and wrap: with n = 5, newest 3 gives 4 and newest 5 gives 1, the
    // oldest file, which is then replaced.
    std::string target = base + "." + std::to_string(newest % n + 1);
    unlink(target.c_str());
    // If the rename fails, open_stream below reopens the same file and writing goes on at its end.
    if (rename(base.c_str(), target.c_str()) == 0) {
        struct timespec now;
        clock_gettime(CLOCK_REALTIME, &now);
        // When the clock has not moved past the newest file, take that file's time plus one
        // nanosecond; 999999999 carries over into the next second.
        if (now.tv_sec < newest_time.tv_sec || (now.tv_sec == newest_time.tv_sec && now.tv_nsec <= newest_time.tv_nsec)) {
            now = newest_time;
            if (++now.tv_nsec >= 1000000000L) {
                now.tv_nsec = 0;
                ++now.tv_sec;
            }
        }
        struct timespec times[2] = {now, now};
        utimensat(AT_FDCWD, target.c_str(), times, 0);
    }
    return open_stream(ctx);
}

// Without a file name the line goes to stdout, with no size limit. Otherwise this takes the
// context lock that zelkAtLogList already holds, so the lock must let its holder take it again.
int write_line(at_lctx_t* ctx, const std::string& line) {
    if (!ctx->file_name.data) {
        fwrite(line.data(), 1, line.size(), stdout);
        fflush(stdout);
        return AT_OK;
    }
    int rc;
    ZELKAT_WLOCK(ctx->lock);
    if (fits(ctx, line.size())) {
        rc = put_line(ctx, line);
    } else {
        rc = rotate(ctx);
        // The size is not checked again after a rotation, so a line longer than the whole limit is
        // still written, into the fresh file.
        if (rc == AT_OK) rc = put_line(ctx, line);
    }
    ZELKAT_RELEASE(ctx->lock);
    return rc;
}

}  // namespace

extern "C" {

int get_current_time(char* buffer, int size) {
    if (!buffer || size <= 0) return ZELKAT_ERR_INVALIDARG;
    time_t now = time(nullptr);
    struct tm tm;
    localtime_r(&now, &tm);
    // strftime returns 0 when the text does not fit. In the C locale it needs 21 bytes: 20
    // characters and the terminator.
    if (strftime(buffer, static_cast<size_t>(size), "%b %d %I:%M:%S %Y", &tm) == 0) return ZELKAT_ERR_INVALIDARG;
    return AT_OK;
}

// A missing file counts as 0 bytes, so fits treats it as empty.
long get_filesize(const char* path) {
    struct stat st;
    if (!path || stat(path, &st) != 0) return 0;
    return static_cast<long>(st.st_size);
}

// A second call keeps the existing context. The pointer is tested and set without a lock, so the
// first call must finish before other threads start logging. Level, stream and sequence are not
// set here and rely on zeroed memory.
int LOGINIT(void) {
    if (g_lctx) return AT_OK;
    auto* ctx = static_cast<at_lctx_t*>(at_calloc(sizeof(at_lctx_t), nullptr));
    if (!ctx) return ZELKAT_ERR_NOMEM;
    zelkat_lock_args_t args = {};
    args.kind = ZELKAT_LOCK_THREAD_KIND;
    ctx->lock = lock_new(&args);
    if (!ctx->lock) {
        at_free(ctx);
        return ZELKAT_ERR_NOMEM;
    }
    ctx->MaxLogFiles = 5;
    ctx->MaxLogFileSize = 1048576;
    ctx->pid = static_cast<int>(getpid());
    g_lctx = ctx;
    return AT_OK;
}

// Log calls use the context without holding a reference, so none may still be running when it is
// freed. Clearing g_lctx first turns later calls away.
int LOGFINI(void) {
    at_lctx_t* ctx = g_lctx;
    if (!ctx) return AT_OK;
    g_lctx = nullptr;
    at_strfini(&ctx->file_name);
    if (ctx->stream) fclose(ctx->stream);
    lock_delete(ctx->lock);
    at_free(ctx);
    return AT_OK;
}

at_lctx_t* at_log_get_context(void) { return g_lctx; }

// The holder receives the context even when the result is 0; the result is 1 only once a level
// above 0 has been applied.
int at_log_init_completed(at_lctx_t** holder) {
    if (holder) *holder = g_lctx;
    return (g_lctx && g_lctx->enabled) ? 1 : 0;
}

int zelkAtLogList(at_lctx_t* ctx, int level, const char* format, va_list args) {
    if (!ctx) return ZELKAT_ERR_NOTSUPPORTED;
    // Tested before the lock is taken, so a call made during an attribute change is dropped
    // instead of waiting.
    if (g_attribs_changing.load(std::memory_order_acquire)) return AT_OK;
    // With level 2 set, messages of level 0 to 2 pass and level 3 is dropped with AT_OK.
    if (ctx->level == 0 || level > ctx->level || !format) return AT_OK;

    std::string message;
    int rc = format_message(format, args, &message);
    if (rc != AT_OK) return rc;

    char stamp[128];
    get_current_time(stamp, sizeof stamp);
    // The callback replaces the file: it gets the bare message without prefix or sequence number,
    // and runs outside the lock, so several threads may be in it at once. The record points into
    // local memory and is valid only during the call.
    if (ctx->callback) {
        at_log_cb_record_t rec = {};
        rec.message = &message[0];
        rec.length = static_cast<int>(message.size());
        memcpy(rec.time, stamp, sizeof rec.time);
        rec.thread = current_thread();
        rec.level = level;
        return ctx->callback(&rec);
    }
    // Numbering and writing under the context lock keep the lines in
    // sequence order and give the header to the first line only.
    ZELKAT_WLOCK(ctx->lock);
    int sequence = ctx->sequence++;
    if (sequence == 0) {
        std::string header(kHeader);
        header.append(79, '-');
        header.push_back('\n');
        write_line(ctx, header);
    }
    char prefix[256];
    snprintf(prefix, sizeof prefix, "%s:%d,%d,%d,%u,%u,%s,%s,%d: ", stamp, AT_LOG_EVENT_ID, AT_LOG_OBJECT_ID,
             sequence, static_cast<unsigned>(ctx->pid), current_thread(), "debug", "YUB2", level);
    std::string line(prefix);
    line += message;
    line.push_back('\n');
    rc = write_line(ctx, line);
    ZELKAT_RELEASE(ctx->lock);
    return rc;
}

__attribute__((visibility("default"))) int yublog_msg(int level, const char* format, ...) {
    at_lctx_t* ctx = g_lctx;
    if (!ctx) return ZELKAT_ERR_NOTSUPPORTED;
    va_list ap;
    va_start(ap, format);
    int rc = zelkAtLogList(ctx, level, format, ap);
    va_end(ap);
    return rc;
}

// Applies the same level test as zelkAtLogList, so callers can skip costly arguments. It does not
// look at g_attribs_changing, so 1 does not promise a line.
int yublog_enabled(int level) {
    const at_lctx_t* ctx = g_lctx;
    return ctx && ctx->level != 0 && level <= ctx->level ? 1 : 0;
}

// The first argument is ignored; the message goes to the process-wide context.
__attribute__((visibility("default"))) int zelkAtLogMessage(void*, int level, const char* format, ...) {
    at_lctx_t* ctx = g_lctx;
    if (!ctx) return ZELKAT_ERR_NOTSUPPORTED;
    va_list ap;
    va_start(ap, format);
    int rc = zelkAtLogList(ctx, level, format, ap);
    va_end(ap);
    return rc;
}

// Section kind 1 is the logging section, 2 the broker section; value kind 0 is an int, any other
// an at_string_t, and value_in or value_out must point to that type. A null store or another
// section kind returns 1. A string read here is released by the caller.
int get_set_log_attrib(atconfig_t* store, int set, int section_kind, int value_kind, const char* name,
                       const void* value_in, void* value_out) {
    if (!store || (section_kind != 1 && section_kind != 2)) return 1;
    at_string_t path = {nullptr, 0}, key = {nullptr, 0};
    at_strinit(&path, section_kind == 1 ? kLoggingSection : kBrokerSection);
    at_strinit(&key, name);
    int rc;
    if (set && section_kind == 2) {
        // The broker section is never made here.
        rc = atconfig_is_section_key_exists(store, nullptr, &path) == 0 ? AT_OK : ZELKAT_ERR_NOTFOUND;
        if (rc == AT_OK)
            rc = value_kind == 0
                     ? atconfig_set_integer_value_rec(store, nullptr, &path, &key, *static_cast<const int*>(value_in))
                     : atconfig_set_string_value_rec(store, nullptr, &path, &key,
                                                     static_cast<const at_string_t*>(value_in));
    } else if (set) {
        rc = value_kind == 0
                 ? atconfig_set_integer_value_rec(store, nullptr, &path, &key, *static_cast<const int*>(value_in))
                 : atconfig_set_string_value_rec(store, nullptr, &path, &key,
                                                 static_cast<const at_string_t*>(value_in));
    } else {
        rc = value_kind == 0 ? atconfig_get_integer_value_rec(store, nullptr, &path, &key, static_cast<int*>(value_out))
                             : atconfig_get_string_value_rec(store, nullptr, &path, &key,
                                                             static_cast<at_string_t*>(value_out));
    }
    at_strfini(&path);
    at_strfini(&key);
    return rc;
}

// A positive decimal number, else 0.
static long positive_decimal(const at_string_t* s) {
    if (!s->data || s->length == 0) return 0;
    char* end = nullptr;
    // strtol sets errno only on failure, so an old value would look like an overflow. Text such as
    // "12x" stops before the end and gives 0.
    errno = 0;
    long v = strtol(s->data, &end, 10);
    if (errno != 0 || *end != '\0' || v <= 0) return 0;
    return v;
}

// Hands out the process-wide context and, given a store, refreshes the two file limits from it.
// Missing or non-positive values leave the current limits in place. The level and file name are
// not read here.
int load_log_attribs(at_lctx_t** holder, atconfig_t* store, at_lctx_t** out) {
    at_lctx_t* ctx = g_lctx;
    if (!ctx) return fail(ZELKAT_ERR_NOMEM, "no log context");
    if (store) {
        ZELKAT_WLOCK(ctx->lock);
        at_string_t v = {nullptr, 0};
        if (get_set_log_attrib(store, 0, 1, 1, "MaxLogFiles", nullptr, &v) == AT_OK) {
            long n = positive_decimal(&v);
            if (n > 0) ctx->MaxLogFiles = static_cast<int>(n);
        }
        at_strfini(&v);
        if (get_set_log_attrib(store, 0, 1, 1, "MaxLogFileSize", nullptr, &v) == AT_OK) {
            long n = positive_decimal(&v);
            if (n > 0) ctx->MaxLogFileSize = n;
        }
        at_strfini(&v);
        ZELKAT_RELEASE(ctx->lock);
    }
    if (holder) *holder = ctx;
    if (out) *out = ctx;
    return AT_OK;
}

static int save_string(atconfig_t* store, const char* name, const char* text) {
    at_string_t v = {nullptr, 0};
    at_strinit(&v, text);
    int rc = get_set_log_attrib(store, 1, 1, 1, name, &v, nullptr);
    at_strfini(&v);
    return rc;
}

// Applies one attribute; the caller holds the context lock. Type 0 is text, 1 and 2 are integers.
// A null or unknown name is skipped with AT_OK, and the result of saving does not affect the
// status.
static int apply_attrib(at_lctx_t* ctx, atconfig_t* store, zelkat_log_attr_t* a, at_log_callback_t callback,
                        int save) {
    if (!a->name) return AT_OK;
    bool integer = a->type == 1 || a->type == 2;
    if (strcmp(a->name, "LogFileName") == 0) {
        if (a->type != 0) return fail(ZELKAT_ERR_INVALIDARG, "LogFileName must be a string");
        int rc = at_strassign(&ctx->file_name, a->value.str);
        if (rc != AT_OK) return rc;
        if (!ctx->stream && ctx->file_name.data) {
            rc = open_stream(ctx);
            if (rc != AT_OK) return fail(rc, "Unable to open log file");
        }
        if (save && store) save_string(store, "LogFileName", a->value.str);
    } else if (strcmp(a->name, "LogLevel") == 0) {
        if (!integer) return fail(ZELKAT_ERR_INVALIDARG, "LogLevel must be an integer");
        if (a->value.num < 0) return fail(ZELKAT_ERR_INVALIDARG, "LogLevel below 0");
        // The clamp writes into the caller's array: a level of 7 comes back as 4.
        if (a->value.num > 4) a->value.num = 4;
        ctx->level = static_cast<int>(a->value.num);
        ctx->enabled = ctx->level > 0;
        if (save && store) {
            int level = ctx->level;
            get_set_log_attrib(store, 1, 1, 0, "LogLevel", &level, nullptr);
        }
    } else if (strcmp(a->name, "MaxLogFiles") == 0) {
        if (!integer) return fail(ZELKAT_ERR_INVALIDARG, "MaxLogFiles must be an integer");
        if (a->value.num < 1) return fail(ZELKAT_ERR_INVALIDARG, "MaxLogFiles below 1");
        ctx->MaxLogFiles = static_cast<int>(a->value.num);
        // Stored as text because load_log_attribs reads the limits back as strings; LogLevel is
        // stored as an integer.
        if (save && store) save_string(store, "MaxLogFiles", std::to_string(static_cast<int>(a->value.num)).c_str());
    } else if (strcmp(a->name, "MaxLogFileSize") == 0) {
        if (!integer) return fail(ZELKAT_ERR_INVALIDARG, "MaxLogFileSize must be an integer");
        ctx->MaxLogFileSize = a->value.num;
        if (save && store) save_string(store, "MaxLogFileSize", std::to_string(a->value.num).c_str());
    } else if (strcmp(a->name, "SetCallBack") == 0) {
        // The function comes from the callback parameter, not from the attribute's value; passing
        // null sends output back to the file or stdout.
        ctx->callback = callback;
    }
    return AT_OK;
}

int set_log_attribs(at_lctx_t** holder, atconfig_t* store, zelkat_log_attr_t* attrs, int count,
                    at_log_callback_t callback, int save) {
    at_lctx_t* ctx = holder ? *holder : nullptr;
    // With no context supplied, the process-wide one is used and its limits are loaded first, so
    // the attributes below override stored values.
    if (!ctx) {
        int rc = load_log_attribs(holder, store, &ctx);
        if (rc != AT_OK) return rc;
    }
    ZELKAT_WLOCK(ctx->lock);
    g_attribs_changing.store(1, std::memory_order_release);
    int rc = AT_OK;
    // Stops at the first failure; attributes applied before it stay in force.
    for (int i = 0; attrs && i < count && rc == AT_OK; ++i) rc = apply_attrib(ctx, store, &attrs[i], callback, save);
    ZELKAT_RELEASE(ctx->lock);
    g_attribs_changing.store(0, std::memory_order_release);
    return rc;
}

}  // extern "C"
