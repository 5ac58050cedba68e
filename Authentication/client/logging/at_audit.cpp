/*
 * Records administrative actions as numbered events, one text line each, through a replaceable
 * storage driver. yub_auditStart works out identity, level, store and destination from the
 * settings and opens a context. The event functions then choose an event number from the outcome
 * of the action, emit fetches its table row, and adi_auditWrite filters by level, builds the line
 * and passes it to the driver under the context's lock. An action refused for lack of permission
 * is recorded as event 63 instead of its own event. Without a live context the event functions
 * write nothing.
 */
#include "at_audit.h"

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdio.h>
#include <string.h>
#include <strings.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <string>

#include "at_memory.h"
#include "at_os.h"
#include "at_status.h"
#include "at_trace.h"
#include "at_utils.h"

namespace {

// Put into a context by adi_auditInit and cleared by adi_auditFini; live() tests it before a
// context is used.
constexpr unsigned kMarker = 0x41554454;   // "AUDT"
constexpr int kTextMax = 127;

// Rows 1..70; the rows this library writes carry their full data, the
// others are written only at level high with their name as the text.
struct Row {
    // id selects the entry of g_events that the row overwrites. nargs must equal the number of %s
    // and %d in message, because makeMessage fetches exactly as many arguments as it is told.
    int id;
    int severity;
    int min_level;
    const char* message;
    int nargs;
};

// The position is the event number, with 0 unused: entry 16 is "AT_STOP". Inserting a name in the
// middle would shift all later events.
const char* const kNames[71] = {
    nullptr, "AT_INIT_FAIL", "AT_LOGON_BADUSER", "AT_LOGON_BADPWD", "AT_LOGON_DISABLE_ACNT",
    "AT_LOGON_EXPIRED_CERT", "AT_LOGON_LOCKED_ACNT", "AT_LOGON_INVDOMAIN", "AT_LOGON_INVBROKER",
    "AT_LOGON_LOCKOUT_ACNT", "AT_LOGON_FAILED", "AD_ENABLE_FAIL", "AD_CHANGE_LEVEL", "AD_DISABLE", "AT_SRV_START",
    "AT_CONFIG_SRV", "AT_STOP", "AT_SETCREDSTORE", "AT_SETCREDSTORE_DENIED", "AT_SETCREDSTORE_FAIL",
    "AT_SETEXPINTERVALS", "AT_SETEXPINTERVALS_FAIL", "AT_SETTREL", "AT_SETTREL_FAIL", "AT_SETPD", "AT_SETPD_FAIL",
    "AT_SETPDR", "AT_SETPDR_FAIL", "AT_SETSECLEVEL", "AT_SETSECLEVEL_FAIL", "AT_ADM_SETUPTRUST",
    "AT_ADM_SETUPTRUST_FAIL", "AT_LOGON", "AT_LOGOFF", "AT_PRIV_LOGON", "AT_CHANGEPWD", "AT_CHANGEPWD_FAIL",
    "AT_CREATEACNT", "AT_CREATEACNT_FAIL", "AT_MODACNT", "AT_MODACNT_FAIL", "AT_RMVACNT", "AT_RMACNT_FAIL",
    "AT_RENEWCRED_EXP", "AT_RENEWCRED_INVC", "AT_RENEWCRED_INVA", "AT_ADDLDAP_DENIED", "AT_RMVLDAP_DENIED",
    "AT_ADDLDAP", "AT_RMVLDAP", "AT_ADDLDAP_RWERR", "AT_RMVLDAP_RWERR", "AT_RENEWACNT", "AT_DELBDM",
    "AT_DELBDM_FAIL", "AT_RMVTRUST", "AT_RMVTRUST_FAIL", "AT_BKUP", "AT_BKUP_FAIL", "AT_VALIDATEGRP",
    "AT_VALIDATEGRP_FAIL", "AT_VALIDATEACNT", "AT_VALIDATEACNT_FAIL", "AT_SECURITY_PERM", "AT_DELETE_PD",
    "AT_DELETE_PD_FAILED", "AT_CREATE_PD", "AT_CREATE_PD_FAILED", "AT_MOD_CONF_FAILED", "AT_MOD_PLUGIN",
    "AT_MOD_PLUGIN_FAILED",
};

// The placeholders fix the order and type of the values passed to emit: event 24 wants two strings
// and then an int. Changing a message here means changing its callers too.
const Row kRows[] = {
    {15, 3, 1, "AT Broker's configuration is modified.", 0},
    {17, 0, 1, "Credential Store is set to %s at %s %s obfuscation", 3},
    {19, 0, 1, "An attempt to set credstore failed with system error %d", 1},
    {24, 0, 1, "Credential expiry of the %s's domain %s is set to %d seconds", 3},
    {25, 0, 1, "An attempt to set credential expiry for %s's domain %s failed.", 2},
    {28, 0, 1, "Security level of AT broker is set to %s", 1},
    {29, 0, 1, "An attempt to change security level to %s failed.", 1},
    {30, 0, 1, "Broker %s is added as a trusted point at security level %s", 2},
    {31, 0, 1, "An attempt to setup trust to broker %s at security level %s failed.", 2},
    {35, 2, 2, "Password changed for account name %s in domain %s.", 2},
    {36, 2, 2, "An attempt to change passwd for account %s in domain %s failed.", 2},
    {37, 2, 2, "Account %s is created in domain %s.", 2},
    {38, 2, 2, "An attemp to create account %s in domain %s failed.", 2},
    {39, 2, 2, "Account %s in domain %s is modified.", 2},
    {40, 2, 2, "An attempt to modify account %s in domain %s failed.", 2},
    {41, 2, 2, "Account %s is removed from domain %s", 2},
    {42, 2, 2, "An attempt to remove account %s from domain %s failed.", 2},
    {53, 2, 2, "Broker Domain Entry (broker=%s, domain=%s) is deleted from the %s broker domain map.", 3},
    {54, 2, 2, "An attempt to delete broker domain entry (broker=%s, domain=%s) failed.", 2},
    {55, 2, 2, "Trusted credential issued to %s is removed from the trusted list.", 1},
    {56, 2, 2, "An attempt to remove trusted broker %s failed.", 1},
    {63, 1, 1, "An attempt to execute administrative operations (%s) by a non privilege user.", 1},
    {64, 2, 2, "PD Domain %s is deleted.", 1},
    {65, 1, 1, "An attempt to delete PD Domain %s failed.", 1},
    {66, 3, 2, "PD Domain %s is created.", 1},
    {67, 2, 2, "An attempt to create PD Domain %s failed.", 1},
    {68, 2, 2, "An attempt to modify broker config failed.", 0},
    {69, 2, 2, "Plugin %s is modified.", 1},
    {70, 2, 2, "An attempt to modify plugin %s failed.", 1},
};

// Filled by build_events behind g_events_once, so it should be read through get_eventInfo and not
// directly.
adi_event_t g_events[71];
pthread_once_t g_events_once = PTHREAD_ONCE_INIT;
// Stands in for event numbers outside the table, so a caller always gets a row with a usable
// message and no arguments.
const adi_event_t kBugEvent = {"AT_UNKNOWN_EVENT", 0, 3, "Audit code bug", 0};

void build_events() {
    // Every event first gets its name as text with level 3, and the rows of kRows then overwrite
    // theirs. Event 16 keeps "AT_STOP" at level 3, while 17 gets its message at level 1. The order
    // of the two loops matters.
    for (int id = 1; id <= 70; ++id) g_events[id] = {kNames[id], 0, 3, kNames[id], 0};
    for (const Row& r : kRows) g_events[r.id] = {kNames[r.id], r.severity, r.min_level, r.message, r.nargs};
}

// Process-wide identity of the last start, for trust set-up lines.
char g_identity[128];

// ----- drivers ------------------------------------------------------------------

// The audit file is never reached through a symbolic link, and its mode is
// set on the open descriptor, not by path.
void* init_file(unsigned, unsigned, const char*, const char* destination) {
    int fd = -1;
    // O_APPEND puts each write at the current end of the file, also when another process writes to
    // it. O_CLOEXEC keeps the descriptor out of programs started later.
    if (at_os_open2_nr(destination, O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600, &fd) != 0)
        return nullptr;
    struct stat st;
    // A pipe or device under this name is refused. The fchmod also narrows the mode of a file that
    // existed before, which the mode given at opening does not touch.
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || fchmod(fd, 0600) != 0) {
        close(fd);
        return nullptr;
    }
    FILE* f = fdopen(fd, "a");
    if (!f) close(fd);
    return f;
}

// Returns the characters taken, including the line feed: 51 for a line of 50. A missing handle
// gives -2, which trace_result reports as a failure.
int write_file(void* handle, int, int, const char* line) {
    auto* f = static_cast<FILE*>(handle);
    if (!f) return -2;
    size_t n = fwrite(line, 1, strlen(line), f);
    n += fwrite("\n", 1, 1, f);
    // Without the flush, lines would wait in the stream's buffer and be lost if the process ended
    // abruptly.
    fflush(f);
    return static_cast<int>(n);
}

void close_file(void* handle) {
    if (handle) fclose(static_cast<FILE*>(handle));
}

const char kSyslogIdent[] = "Kestrove Authentication";

void* init_syslog(unsigned, unsigned, const char*, const char*) {
    // openlog may keep the pointer rather than copy the text, so the name must be static. It is
    // returned as the handle only because a null handle means failure; write_syslog does not look
    // at it.
    openlog(kSyslogIdent, LOG_NDELAY, LOG_AUTH);
    return const_cast<char*>(kSyslogIdent);
}

int write_syslog(void*, int, int, const char* line) {
    // The line is passed as an argument and not as the format, so a percent sign in a name is
    // printed as it is.
    syslog(LOG_AUTH | LOG_CRIT, "%s\n", line);
    return static_cast<int>(strlen(line));
}

void close_syslog(void*) { closelog(); }

void* init_db(unsigned, unsigned, const char*, const char*) { return nullptr; }
int write_db(void*, int, int, const char*) { return 0; }
void close_db(void*) {}

// adi_auditInit uses the store number as index, so the position of each driver must equal its
// ADI_STORE_ constant.
const adi_driver_t kDrivers[] = {
    {ADI_STORE_FILE, init_file, write_file, close_file},
    {ADI_STORE_DB, init_db, write_db, close_db},
    {ADI_STORE_SYSLOG, init_syslog, write_syslog, close_syslog},
};

// ----- the line ------------------------------------------------------------------

// Attribute values that name a secret are never printed.
bool secret_name(const char* name) {
    static const char* const words[] = {"passw", "passphrase", "secret", "privatekey", "private key", "pwd"};
    std::string lower(name);
    // tolower is undefined for negative values other than EOF, and char may be signed, hence the
    // cast for bytes above 127.
    for (char& c : lower) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    for (const char* w : words)
        if (lower.find(w) != std::string::npos) return true;
    // "EncryptionKey", "SharedKeys": key material, unlike "KeyStoreDirectory".
    for (const char* end : {"key", "keys"}) {
        // Tests only the end of the name. The length is checked first, because size() - n would
        // wrap around for a name shorter than the ending.
        size_t n = strlen(end);
        if (lower.size() >= n && lower.compare(lower.size() - n, n, end) == 0) return true;
    }
    return false;
}

std::string attr_text(const adi_attr_t& a) {
    char buf[64];
    // Type 0 is text, 1 a signed and 2 an unsigned number, 5 a truth value where only 1 counts as
    // TRUE. Any other type yields an empty value, so the line shows the name, an equals sign and
    // nothing more.
    switch (a.type) {
    case 0:
        // The mask has a fixed length, so it does not give away how long the value is.
        if (secret_name(a.name)) return "********";
        return std::string(a.value.text ? a.value.text : "").substr(0, kTextMax);
    case 1:
        snprintf(buf, sizeof buf, "%ld", a.value.num);
        return buf;
    case 2:
        snprintf(buf, sizeof buf, "%lu", a.value.unum);
        return buf;
    case 5:
        return a.value.num == 1 ? "TRUE" : "FALSE";
    default:
        return std::string();
    }
}

// Items 1 to 11 of the line, at most ADI_PREFIX_SIZE - 1 characters.
std::string build_prefix(const adi_audit_ctx_t* ctx, const adi_attrs_t* attrs, int event, int severity,
                         const char* source) {
    char user[kTextMax + 1];
    // A blank keeps the user's place in the line filled when the name cannot be found.
    if (utils_get_effective_user_name(user, sizeof user) != 0) strcpy(user, " ");
    char head[ADI_PREFIX_SIZE];
    // The fields are product, originator, process, thread, identity, sequence and user, ended by a
    // colon and a blank. The thread id is cut to the width of unsigned.
    snprintf(head, sizeof head, "%u,%u,%u,%u,%s,%d,%s: ", ctx->product, ctx->originator,
             static_cast<unsigned>(getpid()), static_cast<unsigned>(pthread_self()), ctx->identity, ctx->sequence,
             user);
    std::string out(head);
    const size_t limit = ADI_PREFIX_SIZE - 1;
    if (out.size() > limit) out.resize(limit);
    std::string src = source ? source : "";
    // The 10 leaves room for the numbers and commas: event 70 with severity 3 adds "70,3," and one
    // more comma after the source, 6 characters. If that does not fit, the line keeps only its
    // head.
    if (out.size() + src.size() + 10 > limit) return out;
    char mid[64];
    snprintf(mid, sizeof mid, "%d,%d,", event, severity);
    out += mid;
    out += src;
    out += ",";
    if (!attrs) return out;
    // At most the first 19 attributes are printed, even if the list holds more.
    int n = attrs->count < 19 ? attrs->count : 19;
    for (int i = 0; i < n; ++i) {
        const adi_attr_t& a = attrs->entries[i];
        std::string item = std::string(a.name ? a.name : "").substr(0, kTextMax) + "=" + attr_text(a) + ",";
        // The attribute that would pass the limit is cut to fill the remaining space exactly, and
        // those after it are dropped. With 10 characters left, an item of 25 contributes its first
        // 10.
        if (out.size() + item.size() > limit) {
            out += item.substr(0, limit - out.size());
            break;
        }
        out += item;
    }
    return out;
}

// Only a negative result is a failure. An event left out because of the level returns 0 and is
// traced as 0 bytes written.
void trace_result(const char* who, int event, int rc) {
    if (rc < 0)
        yublog_msg(1, "%s failed. Event=%d,Err=%d", who, event, rc);
    else
        yublog_msg(3, "%s,event %d wrote %d bytes", who, event, rc);
}

// The gate of the event functions: a context must exist, carry the marker and have an open driver
// handle. Stopped or never started auditing therefore makes them return at once.
bool live(const adi_audit_ctx_t* ctx) { return ctx && ctx->marker == kMarker && ctx->handle; }

// Writes the event's line with its table row; the level check and the
// sequence live in adi_auditWrite.
template <class... Args>
void emit(adi_audit_ctx_t* ctx, const char* who, int event, const char* source, const adi_attrs_t* attrs,
          Args... args) {
    // Level, severity, argument count and message come from the row; the caller supplies only the
    // values. These pass through a variable argument list without type checks, so they must be
    // const char* or int as the message demands.
    const adi_event_t* e = get_eventInfo(event);
    int rc = adi_auditWrite(ctx, attrs, event, e->min_level, e->severity, source, e->nargs, e->message, args...);
    trace_result(who, event, rc);
}

// Tells a denied action from one that failed. Status 3 counts as a denial only where the caller
// asks for it, as the plugin and domain events do.
bool refused(int status, bool also_three) {
    return status == ADI_STATUS_NO_PERMISSION || (also_three && status == 3);
}

// Copies by length, so the data need not end in a zero byte. A missing string becomes an empty
// one.
std::string text_of(const at_string_t* s) { return (s && s->data) ? std::string(s->data, s->length) : std::string(); }

}  // namespace

extern "C" {

const adi_event_t* get_eventInfo(int id) {
    // Builds the table on first use, exactly once even if several threads arrive together.
    pthread_once(&g_events_once, build_events);
    // Number 0 is answered with event 1; numbers below 0 or above 70 get the fixed error row, so
    // the result is never null.
    if (id == 0) return &g_events[1];
    if (id < 0 || id > 70) return &kBugEvent;
    return &g_events[id];
}

const char* conv_level_str(int level) {
    switch (level) {
    case 0:
        return "low";
    case 1:
        return "medium";
    case 2:
        return "high";
    default:
        return "invalid";
    }
}

// Returns 1 and leaves out alone if a name or an argument is missing. Name and text are taken over
// as pointers, so the configuration attribute must outlive the writing of the line. Types other
// than 1 and 2 are treated as text.
int get_fm_config_attr(adi_attr_t* out, const at_config_attr_t* in) {
    if (!out || !in || !in->name) return 1;
    out->name = in->name;
    out->type = (in->type == 1 || in->type == 2) ? in->type : 0;
    if (out->type == 0)
        out->value.text = in->value.text;
    else
        out->value.num = in->value.num;
    return 0;
}

// A small formatter that knows only %s and %d, without widths. It walks the template alone, so a
// percent sign inside an inserted value is not read as a placeholder. The caller releases the
// result with at_free; null means too many arguments or no memory.
char* makeMessage(const char* tmpl, int count, const char* prefix, va_list args) {
    if (count > ADI_MAX_ARGUMENTS) return nullptr;
    std::string out = prefix ? prefix : "";
    int used = 0;
    va_list ap;
    // Reading from a copy leaves the caller's list where it was; each va_copy needs its own
    // va_end.
    va_copy(ap, args);
    for (const char* p = tmpl ? tmpl : ""; *p; ++p) {
        // Testing used against count stops va_arg from fetching an argument that was not passed.
        // Placeholders beyond count are copied as they stand: with count 1, "%s at %s" and "file"
        // give "file at %s".
        if (p[0] == '%' && (p[1] == 's' || p[1] == 'd') && used < count) {
            if (p[1] == 's') {
                const char* s = va_arg(ap, const char*);
                // Each string value adds at most 127 characters, and a null pointer adds none.
                out += std::string(s ? s : "").substr(0, kTextMax);
            } else {
                out += std::to_string(va_arg(ap, int));
            }
            ++used;
            ++p;
            continue;
        }
        out.push_back(*p);
    }
    va_end(ap);
    auto* block = static_cast<char*>(at_alloc(out.size() + 1));
    if (block) memcpy(block, out.c_str(), out.size() + 1);
    return block;
}

int adi_auditInit(adi_audit_ctx_t** out, unsigned originator, const char* identity, const adi_start_params_t* params) {
    if (!out || !params) return -7;
    // The block must start zeroed, because handle is tested below even when the lock could not be
    // made and init was not called.
    auto* ctx = static_cast<adi_audit_ctx_t*>(at_calloc(sizeof(adi_audit_ctx_t), nullptr));
    if (!ctx) return -7;
    ctx->marker = kMarker;
    ctx->originator = originator;
    ctx->product = params->product;
    snprintf(ctx->identity, sizeof ctx->identity, "%s", identity ? identity : "");
    ctx->level = params->level;
    int store = params->store;
    // Any store number other than file or database falls back to syslog, so the index stays within
    // kDrivers.
    ctx->driver = &kDrivers[(store == ADI_STORE_FILE || store == ADI_STORE_DB) ? store : ADI_STORE_SYSLOG];
    zelkat_lock_args_t largs = {};
    largs.kind = ZELKAT_LOCK_THREAD_KIND;
    ctx->lock = lock_new(&largs);
    if (ctx->lock)
        ctx->handle = ctx->driver->init(ctx->product, originator, ctx->identity, params->destination);
    // Catches both a missing lock and a driver that could not open. *out is set only on success,
    // so after -7 the caller's slot still holds what it held before.
    if (!ctx->handle) {
        lock_delete(ctx->lock);
        at_free(ctx);
        return -7;
    }
    *out = ctx;
    return 0;
}

int adi_auditWrite(adi_audit_ctx_t* ctx, const adi_attrs_t* attrs, int event, int min_level, int severity,
                   const char* source, int count, const char* tmpl, ...) {
    if (!live(ctx)) return -2;
    // Filtering comes before any formatting. With level 1 only rows of min_level 1 pass; with
    // level 0 none does, as the table's levels start at 1. The 0 returned means nothing written,
    // not an error.
    if (ctx->level < min_level) return 0;
    std::string prefix = build_prefix(ctx, attrs, event, severity, source);
    va_list ap;
    va_start(ap, tmpl);
    char* line = makeMessage(tmpl, count, prefix.c_str(), ap);
    va_end(ap);
    // Too many arguments count as nothing written and give 0; a failed allocation gives -1.
    if (!line) return count > ADI_MAX_ARGUMENTS ? 0 : -1;
    // One change, one line: a name that carries a line feed cannot start a
    // record of its own.
    char* to = line;
    // The line is shortened in place: to never runs ahead of from, so no second buffer is needed.
    // "a\nb" becomes "ab".
    for (const char* from = line; *from; ++from)
        if (*from != '\n') *to++ = *from;
    *to = '\0';
    ZELKAT_WLOCK(ctx->lock);
    ctx->current_line = line;
    int rc = ctx->driver->write(ctx->handle, event, severity, line);
    // The number moves on only when the driver took something, so a failed write leaves no gap in
    // the sequence.
    if (rc > 0) ++ctx->sequence;
    ctx->current_line = nullptr;
    ZELKAT_RELEASE(ctx->lock);
    at_free(line);
    return rc;
}

// Clears the caller's slot first, so a repeated stop finds null and returns. It does not take the
// context's lock, so no other thread may still be writing when it is called.
void adi_auditFini(adi_audit_ctx_t** pctx) {
    if (!pctx) return;
    adi_audit_ctx_t* ctx = *pctx;
    *pctx = nullptr;
    if (!ctx || ctx->marker != kMarker) return;
    ctx->driver->close(ctx->handle);
    lock_delete(ctx->lock);
    if (ctx->current_line) at_free(ctx->current_line);
    ctx->marker = 0;
    at_free(ctx);
}

void yub_auditStart(adi_audit_ctx_t** slot, const yub_audit_settings_t* s) {
    if (!slot || !s) {
        yublog_msg(1, "Audit: off cuz atadmin context is NULL");
        return;
    }
    // A second start while auditing runs changes nothing; new settings need yub_auditStop first.
    if (live(*slot)) return;

    std::string host;
    int port = 0;
    bool localhost = false;
    // The executable's name wins over the issuing host, and only the issuing host brings a port of
    // its own. If neither is given, the identity uses localhost.
    if (s->broker_exe_name) {
        host = s->broker_exe_name;
    } else if (s->issuing_host) {
        host = s->issuing_host;
        port = s->issuing_port > 0 ? s->issuing_port : 0;
    } else {
        localhost = true;
    }
    // Without a port so far, the acceptor setting chooses between two groups, each tried as
    // current, then updated, then default. With no names, no ports and the acceptor not disabled,
    // the identity becomes "localhost:2821"; with it disabled, "localhost:1556".
    if (port == 0) {
        if (s->disable_ip_acceptor > 0)
            port = s->current_trel_port > 0 ? s->current_trel_port
                                            : (s->updated_trel_port > 0 ? s->updated_trel_port : 1556);
        else
            port = s->current_broker_port > 0 ? s->current_broker_port
                                              : (s->updated_broker_port > 0 ? s->updated_broker_port : 2821);
    }
    char identity[128];
    if (localhost)
        snprintf(identity, sizeof identity, "localhost:%d", port);
    else
        snprintf(identity, sizeof identity, "%s:%d", host.c_str(), port);
    // Kept outside the context because yub_auditSetupTrust needs it for a broker given without a
    // host.
    snprintf(g_identity, sizeof g_identity, "%s", identity);

    adi_start_params_t params = {};
    params.product = s->product_id >= 0 ? static_cast<unsigned>(s->product_id) : ADI_DEFAULT_PRODUCT;
    const char* level = s->audit_level;
    // The comparison ignores case, so "HIGH" gives 3. A missing or unknown word gives 2, which
    // lets through the rows of min_level 1 and 2 but not those that show only their name.
    params.level = !level ? 2 : !strcasecmp(level, "low") ? 1 : !strcasecmp(level, "off") ? 0
                                : !strcasecmp(level, "high") ? 3 : 2;
    const char* store = s->audit_store;
    params.store = !store ? ADI_STORE_SYSLOG : !strcasecmp(store, "filelog") ? ADI_STORE_FILE
                                 : !strcasecmp(store, "dblog") ? ADI_STORE_DB : ADI_STORE_SYSLOG;
    // Without a destination the file lives in the configuration directory,
    // never relative to whatever the working directory happens to be.
    std::string dest;
    if (s->audit_dest) {
        dest = s->audit_dest;
    } else {
        // The fallback path below is a file name and of no use to a database, so a database
        // without a destination is turned into syslog.
        if (params.store == ADI_STORE_DB) params.store = ADI_STORE_SYSLOG;
        dest = std::string(s->config_dir ? s->config_dir : "/var/ZELKat") + "/atad.log";
    }
    // Points into dest, which must therefore live until adi_auditInit has returned.
    params.destination = dest.c_str();
    yublog_msg(1, "Audit: %s, level: %d, type: %d", identity, params.level, params.store);
    // A failed start is only traced and not reported to the caller.
    if (adi_auditInit(slot, ADI_ORIGINATOR, identity, &params) != 0) yublog_msg(1, "Audit: init failed");
}

void yub_auditStop(adi_audit_ctx_t** slot) { adi_auditFini(slot); }

int adi_setServiceContext(adi_audit_ctx_t*, void*, void*) { return ZELKAT_ERR_NOTSUPPORTED; }

void yub_setAuditInfo(adi_audit_ctx_t* ctx, void*, void* a, void* b) {
    if (adi_setServiceContext(ctx, a, b) != 0 && live(ctx)) yublog_msg(1, "Audit: setcontext failed");
}

// Both an event of its own and the common way out for refused actions, with operation naming what
// was tried. Its row has min_level 1, so refusals are recorded from the lowest level that writes
// anything.
void yub_auditSecurityPermission(adi_audit_ctx_t* ctx, const char* operation) {
    if (!live(ctx) || !operation) return;
    emit(ctx, "auditSecurityPermission", 63, "Authorization", nullptr, operation);
}

void yub_auditSetPluginAttribs(adi_audit_ctx_t* ctx, const char* plugin_name, const void* plugin_attrs, int status,
                               const at_config_attr_t* changes, int count) {
    if (!live(ctx) || !plugin_attrs || !plugin_name) return;
    if (refused(status, true)) return yub_auditSecurityPermission(ctx, "SetPluginAttributes");
    adi_attrs_t attrs = {};
    if (status == 0 && changes) {
        // count advances only after a successful conversion, so an attribute without a name leaves
        // no hole: the next one takes its place. The loop also stops when the array is full.
        for (int i = 0; i < count && attrs.count < ADI_MAX_ATTRIBUTES; ++i)
            if (get_fm_config_attr(&attrs.entries[attrs.count], &changes[i]) == 0) ++attrs.count;
    }
    emit(ctx, "auditSetPluginAttribs", status == 0 ? 69 : 70, "Plugin Management", status == 0 ? &attrs : nullptr,
         plugin_name);
}

void yub_auditConfigChanged(adi_audit_ctx_t* ctx, const at_config_attr_t* old_attr, const at_config_attr_t* new_attr,
                            int status) {
    if (!live(ctx) || !old_attr || !new_attr) return;
    if (refused(status, false)) return yub_auditSecurityPermission(ctx, "ModifyBrokerConfig");
    adi_attrs_t attrs = {};
    // The old and new values are shown together or not at all, old first. If either cannot be
    // converted, the event is written without attributes.
    if (get_fm_config_attr(&attrs.entries[0], old_attr) == 0 && get_fm_config_attr(&attrs.entries[1], new_attr) == 0)
        attrs.count = 2;
    emit(ctx, "auditConfigChanged", status == 0 ? 15 : 68, "ATconfig", attrs.count ? &attrs : nullptr);
}

void yub_auditRmTrust(adi_audit_ctx_t* ctx, const char* subject, int status) {
    if (!live(ctx) || !subject) return;
    if (refused(status, false)) return yub_auditSecurityPermission(ctx, "RemoveTrust");
    emit(ctx, "auditRmTrust", status == 0 ? 55 : 56, "systrust", nullptr, subject);
}

void yub_auditSetStore(adi_audit_ctx_t* ctx, const at_audit_store_t* store, int status) {
    if (!live(ctx) || !store) return;
    if (refused(status, false)) return yub_auditSecurityPermission(ctx, "SetCredStore");
    // A failure uses row 19, whose single %d takes the status itself.
    if (status != 0) return emit(ctx, "auditSetStore", 19, "ATConfig_CredStore", nullptr, status);
    const char* kind = store->type == 0 ? "file" : store->type == 2 ? "NT_registry" : "memory";
    const char* where = store->type == 0 ? (store->dir ? store->dir : "") : kind;
    emit(ctx, "auditSetStore", 17, "ATConfig_CredStore", nullptr, kind, where, store->obfuscated ? "with" : "without");
}

void yub_auditSecLevel(adi_audit_ctx_t* ctx, int level, int status) {
    if (!live(ctx)) return;
    if (refused(status, false)) return yub_auditSecurityPermission(ctx, "SetSecurityLevel");
    emit(ctx, "auditSecLevel", status == 0 ? 28 : 29, "SetSecurityLevel", nullptr, conv_level_str(level));
}

void yub_auditSetupTrust(adi_audit_ctx_t* ctx, const zelkat_brokerinfo_t* broker, int level, int status) {
    if (!live(ctx) || !broker) return;
    if (refused(status, false)) return yub_auditSecurityPermission(ctx, "SetupTrust");
    char text[300];
    // A broker without a host is written under the identity saved by the last start.
    if (broker->host)
        snprintf(text, sizeof text, "%s:%d", broker->host, broker->port);
    else
        snprintf(text, sizeof text, "%s", g_identity);
    emit(ctx, "auditSetupTrus", status == 0 ? 30 : 31, "systrust", nullptr, text, conv_level_str(level));
}

void yub_auditDelDomain(adi_audit_ctx_t* ctx, const zelkat_brokerinfo_t* broker, const zelkat_domaininfo_t* domain,
                        int global, int status) {
    if (!live(ctx) || !broker || !domain) return;
    if (refused(status, false)) return yub_auditSecurityPermission(ctx, "DeleteDomainFromBrokerDomainMap");
    char btext[300] = "";
    if (broker->host) snprintf(btext, sizeof btext, "%s:%d", broker->host, broker->port);
    char dtext[300] = "";
    // Name and type give "name:type", a type alone stands by itself, and without a type the text
    // stays empty.
    if (domain->domainname && domain->domaintype)
        snprintf(dtext, sizeof dtext, "%s:%s", domain->domainname, domain->domaintype);
    else if (!domain->domainname && domain->domaintype)
        snprintf(dtext, sizeof dtext, "%s", domain->domaintype);
    // Success and failure need separate calls because their rows differ in arguments: 53 takes the
    // scope as a third string, 54 only broker and domain.
    if (status == 0)
        emit(ctx, "auditDelDomain", 53, "DBMap", nullptr, btext, dtext, global ? "global" : "local");
    else
        emit(ctx, "auditDelDomain", 54, "DBMap", nullptr, btext, dtext);
}

void yub_auditDelPDDomain(adi_audit_ctx_t* ctx, const at_string_t* domain, int status) {
    if (!live(ctx) || !domain) return;
    if (refused(status, true)) return yub_auditSecurityPermission(ctx, "DeletePDDomain");
    // The temporary string lives until the end of the whole statement, so its c_str() remains
    // valid while emit runs.
    emit(ctx, "auditDelPDDomain", status == 0 ? 64 : 65, "PDR", nullptr, text_of(domain).c_str());
}

void yub_auditCreatePDDomain(adi_audit_ctx_t* ctx, const at_string_t* domain, int status) {
    if (!live(ctx) || !domain) return;
    if (refused(status, true)) return yub_auditSecurityPermission(ctx, "CreatePDDomain");
    emit(ctx, "auditCreatePDDomain", status == 0 ? 66 : 67, "PDR", nullptr, text_of(domain).c_str());
}

// The shared end of the principal events. Callers have already checked the context and the domain.
// The principal comes before the domain, as rows 35 to 42 expect, although the public functions
// for deletion, password change and creation take them the other way round.
static void principal_event(adi_audit_ctx_t* ctx, const char* who, const char* op, int ok, int failed,
                            const std::string& principal, const at_string_t* domain, int status) {
    if (refused(status, true)) return yub_auditSecurityPermission(ctx, op);
    emit(ctx, who, status == 0 ? ok : failed, "PD_domain", nullptr, principal.c_str(), text_of(domain).c_str());
}

void yub_auditDelPrpl(adi_audit_ctx_t* ctx, const at_string_t* domain, const at_string_t* principal, int status) {
    if (!live(ctx) || !domain || !principal) return;
    principal_event(ctx, "auditDelPrpl", "RemovePrincipal", 41, 42, text_of(principal), domain, status);
}

void yub_auditChangePwd(adi_audit_ctx_t* ctx, const at_string_t* domain, const at_string_t* principal, int status) {
    if (!live(ctx) || !domain || !principal) return;
    principal_event(ctx, "auditChangePwd", "ChangePassword", 35, 36, text_of(principal), domain, status);
}

void yub_auditCreatePrpl(adi_audit_ctx_t* ctx, const at_string_t* domain, const at_string_t* principal, int status) {
    if (!live(ctx) || !domain || !principal) return;
    principal_event(ctx, "auditCreatePrpl", "CreatePrincipal", 37, 38, text_of(principal), domain, status);
}

void yub_auditUpdatePrpl(adi_audit_ctx_t* ctx, const char* principal, const at_string_t* domain,
                         const void* principal_attrs, int status) {
    if (!live(ctx) || !domain || !principal_attrs) return;
    // Here the principal is plain text and may be null; the event is then written with an empty
    // name instead of being dropped.
    principal_event(ctx, "auditUpdatePrpl", "ModifyPrincipal", 39, 40, principal ? principal : "", domain, status);
}

void yub_auditSetPD(adi_audit_ctx_t* ctx, int repository_kind, const at_string_t* domain, const int* expiry,
                    int status) {
    if (!live(ctx) || !domain || !expiry) return;
    if (refused(status, true)) return yub_auditSecurityPermission(ctx, "SetPD");
    static const char* const kinds[] = {"rb", "ab", "cluster", "local"};
    // Numbers outside 0 to 3 get the word "invalid", so the array is not read past its ends.
    const char* kind = (repository_kind >= 0 && repository_kind <= 3) ? kinds[repository_kind] : "invalid";
    // Row 24 ends in a %d for the expiry, passed by value; row 25 has no place for it. Kind 1,
    // domain "d" and 3600 give "Credential expiry of the ab's domain d is set to 3600 seconds".
    if (status == 0)
        emit(ctx, "auditSetPD", 24, "PD_domain", nullptr, kind, text_of(domain).c_str(), *expiry);
    else
        emit(ctx, "auditSetPD", 25, "PD_domain", nullptr, kind, text_of(domain).c_str());
}

}  // extern "C"
