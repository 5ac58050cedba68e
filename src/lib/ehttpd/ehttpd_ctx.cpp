// The context: options read from the configuration file and the security
// set-up the server needs before it opens its ports.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <clocale>
#include <cstdlib>
#include <cstring>

#include "ehttpd_internal.h"
#include "tul_string.h"

// Builds the server context from built-in defaults and a configuration file, then logs in to the
// security layer. Every option travels as text: table defaults fill a scratch array, lines of the
// file replace entries, and a setter per row turns the final text into context state. The security
// set-up must come after that, because it reads the directories the options have just stored.
// init_from_argc_argv is the way in, and the lock helpers serve the other sources too.
time_t current_time;

namespace {

typedef void (*setter)(ehttpd_ctx* ctx, void* field, const char* value);

// ofs is the byte offset of the target field in ehttpd_ctx, so one setter can serve many fields of
// its type. A null def means the setter runs only if the file names the option.
struct opt {
    const char* name;
    setter set;
    size_t ofs;
    const char* def;
};

void set_str(ehttpd_ctx*, void* field, const char* value)
{
    // The context starts zeroed, so the first free sees null; after that the field owns its copy.
    char** p = static_cast<char**>(field);
    std::free(*p);
    *p = my_strdup(value);
}

// Text that does not start with a number gives 0, so "list_directories yes" turns the listing
// option off.
void set_int(ehttpd_ctx*, void* field, const char* value)
{
    *static_cast<int*>(field) = std::atoi(value);
}

void set_long(ehttpd_ctx*, void* field, const char* value)
{
    *static_cast<long*>(field) = std::atol(value);
}

// The realm is always the host name, whatever the option says.
void set_realm(ehttpd_ctx*, void* field, const char*)
{
    char host[256];
    std::memset(host, 0, sizeof host);
    ::gethostname(host, sizeof host);
    // gethostname may leave a cut name unterminated, so the last byte is forced to zero.
    host[sizeof host - 1] = '\0';
    char** p = static_cast<char**>(field);
    std::free(*p);
    *p = my_strdup(host);
}

void set_log_file(ehttpd_ctx*, void* field, const char* value)
{
    FILE* fp = std::fopen(value, "a");
    if (fp == nullptr)
        elog(E_FATAL, nullptr, "cannot open log file %s: %s", value, std::strerror(errno));
    *static_cast<FILE**>(field) = fp;
}

// The access log keeps its path and length for its rotation.
void set_access_log(ehttpd_ctx* ctx, void* field, const char* value)
{
    // Stores the stream through field, which the option table points at ctx->access_log; the lines
    // below rely on that.
    set_log_file(ctx, field, value);
    buffer_access_log(ctx->access_log);
    std::free(ctx->access_log_path);
    ctx->access_log_path = my_strdup(value);
    struct stat st;
    // The file is opened for append and may already hold lines, so the count starts at its present
    // size.
    ctx->access_log_len = ::fstat(::fileno(ctx->access_log), &st) == 0 ? (long)st.st_size : 0;
}

void set_mime(ehttpd_ctx*, void*, const char* value)
{
    FILE* fp = std::fopen(value, "r");
    if (fp == nullptr)
        elog(E_FATAL, nullptr, "set_mime_types: fopen(%s): %s", value, std::strerror(errno));
    char line[512];
    while (std::fgets(line, sizeof line, fp) != nullptr) {
    }
    std::fclose(fp);
}

#define OFS(field) offsetof(ehttpd_ctx, field)

// Setters run in this order, whatever the order in the file. auth_realm needs a non-null default:
// without one, set_realm would be skipped whenever the file omits the option. mime_types has no
// field, and its setter ignores the offset.
const opt options[] = {
    {"document_root", set_str, OFS(document_root), nullptr},
    {"index_files", set_str, OFS(index_files), "index.html, index.htm, index.pl, index.cgi"},
    {"listen_ports", set_str, OFS(ports), "5634"},
    {"list_directories", set_int, OFS(dirlist), "1"},
    {"cgi_extensions", set_str, OFS(cgi_extensions), ".cgi .pl .php"},
    {"cgi_interpreter", set_str, OFS(cgi_interpreter), nullptr},
    {"cgi_envvar", set_str, OFS(cgi_vars), nullptr},
    {"ssi_extensions", set_str, OFS(ssi_extensions), ".shtml .shtm"},
    {"auth_realm", set_realm, OFS(auth_realm), "realm"},
    {"access_log", set_access_log, OFS(access_log), nullptr},
    {"error_log", set_log_file, OFS(error_log), nullptr},
    {"pid_file", set_str, OFS(pid_file), nullptr},
    {"mime_types", set_mime, 0, nullptr},
    {"yub_home", set_str, OFS(yub_home), nullptr},
    {"var_dir", set_str, OFS(var_dir), nullptr},
    {"put_auth", set_str, OFS(put_auth_file), nullptr},
    {"aliases", set_str, OFS(aliases), nullptr},
    {"namespaces", set_str, OFS(namesps), nullptr},
    {"io_buf_size", set_int, OFS(io_buf_size), "16384"},
    {"inetd_mode", set_int, OFS(inetd_mode), nullptr},
    {"daemon_mode", set_int, OFS(daemon_mode), nullptr},
    {"noauth", set_int, OFS(noauth), nullptr},
    {"runtime_uid", set_str, OFS(uid), nullptr},
    // Bounds of a request: its body, and its connection's idle time.
    {"max_body_size", set_long, OFS(max_body), "8388608"},
    {"connection_expiry", set_int, OFS(expiry), "300"},
    // The access log's size before it rotates, as the process log's.
    {"access_log_max_size", set_long, OFS(access_log_max), "33554432"},
    // Connections held at once (none: from the descriptor limit) and from one address.
    {"max_connections", set_int, OFS(max_conns), nullptr},
    {"max_connections_per_address", set_int, OFS(max_conns_per_addr), "256"},
    {nullptr, nullptr, 0, nullptr},
};
const int NUM_OPTIONS = sizeof options / sizeof options[0] - 1;

const opt* find_option(int, const char* name)
{
    for (const opt* o = options; o->name != nullptr; ++o)
        if (std::strcmp(o->name, name) == 0)
            return o;
    return nullptr;
}

// tmpvars runs parallel to options, so the row's index is also the slot. Freeing first lets a file
// line replace the default, and a repeated name keeps its last value.
void set_option(const opt* o, const char* val, char** tmpvars)
{
    int i = (int)(o - options);
    std::free(tmpvars[i]);
    tmpvars[i] = my_strdup(val);
}

// One "name value # comment" line; fatal when it is not one.
void read_line(char* line, char** tmpvars)
{
    size_t n = std::strlen(line);
    if (n > 0 && line[n - 1] == '\n')
        line[--n] = '\0';
    char* p = line;
    while (*p == ' ' || *p == '\t')
        ++p;
    char* name = p;
    while (*p != '\0' && *p != ' ' && *p != '\t')
        ++p;
    char* name_end = p;
    while (*p == ' ' || *p == '\t')
        ++p;
    char* value = p;
    // "io_buf_size 32768 # big" gives the value "32768 ": the blank before the # stays, which atoi
    // ignores but a string option keeps.
    char* value_end = std::strchr(value, '#');
    if (value_end == nullptr)
        value_end = value + std::strlen(value);
    // Rejects an empty name, a name with nothing after it, and a value that is only a comment, as
    // in "pid_file #x".
    if (name_end == name || name_end == value || value_end == value)
        elog(E_FATAL, nullptr, "init_ctx: bad line: [%s]", line);
    *name_end = '\0';
    *value_end = '\0';
    const opt* o = find_option(0, name);
    if (o == nullptr)
        elog(E_FATAL, nullptr, "set_option: unknown variable [%s]", name);
    set_option(o, value, tmpvars);
}

void read_config(const char* config_file, char** tmpvars)
{
    // No file is not an error: the defaults already in tmpvars stand.
    FILE* fp = config_file != nullptr ? std::fopen(config_file, "r") : nullptr;
    if (fp == nullptr)
        return;
    char line[2048];
    while (std::fgets(line, sizeof line, fp) != nullptr) {
        // Only a # in the first column or a bare newline is skipped. An indented # reaches
        // read_line and is taken as an option name.
        if (line[0] == '#' || line[0] == '\n')
            continue;
        read_line(line, tmpvars);
    }
    std::fclose(fp);
}

// The environment keeps its own copy; longer values are cut as the
// assignment's 1024-byte buffer would cut them.
void put_env(const char* name, const char* value)
{
    char buf[1024];
    int n = my_snprintf(buf, sizeof buf, "%s=%s", name, value);
    // name_len counts the '=' too: for YUB_HOME_DIR it is 13, so the value starts at buf + 13.
    size_t name_len = std::strlen(name) + 1;
    ::setenv(name, (size_t)n >= name_len ? buf + name_len : "", 1);
}

void free_userinfo(zelkat_userinfo_t* u)
{
    if (u == nullptr)
        return;
    std::free(u->domain.domaintype);
    std::free(u->domain.domainname);
    std::free(u->name);
    std::free(u->passwd);
    std::free(u);
}

void free_security_info(security_info* s)
{
    if (s == nullptr)
        return;
    std::free(s->lh_domain);
    free_userinfo(s->user);
    std::free(s->broker);
    std::free(s);
}

// Fills a new record before it replaces ctx->sec, so the old one is freed only after the log-in
// and the domain query.
void set_security_info(ehttpd_ctx* ctx)
{
    security_info* s = static_cast<security_info*>(std::calloc(1, sizeof(security_info)));
    zelkat_userinfo_t* u = static_cast<zelkat_userinfo_t*>(std::calloc(1, sizeof(zelkat_userinfo_t)));
    if (s == nullptr || u == nullptr)
        elog(E_FATAL, nullptr, "Cannot get credential for service");
    u->domain.domaintype = my_strdup("localhost");
    s->user = u;
    if (zelkAtAuthenticate(ctx->at_handle, u, nullptr, &s->cred) != 0)
        elog(E_FATAL, nullptr, "Cannot get credential for service");
    zelkat_domaininfo_t* domains = nullptr;
    int count = 0;
    if (zelkAtGetDomainInfos(ctx->at_handle, nullptr, &domains, &count) != 0 || count == 0)
        elog(E_FATAL, nullptr, "Cannot get list of domains");
    // Copied because the domain array is released on the next line; only its first entry is used.
    s->lh_domain = my_strdup(domains[0].domainname != nullptr ? domains[0].domainname : "");
    zelkAtFree(domains);
    free_security_info(ctx->sec);
    ctx->sec = s;
}

// The directories are exported first so that they are in the environment when zelkAtInit runs, and
// set_security_info needs the handle that call fills in.
void init_security(ehttpd_ctx* ctx)
{
    if (ctx->yub_home == nullptr) {
        std::fputs("yub home dir not specified\n", stderr);
        std::exit(1);
    }
    put_env("YUB_HOME_DIR", ctx->yub_home);
    if (ctx->var_dir == nullptr)
        ctx->var_dir = my_strdup("/var/opt/ZELKkolqh");
    put_env("KOLQ_VAR_DIR", ctx->var_dir);
    char data_dir[1024];
    my_snprintf(data_dir, sizeof data_dir, "%s/sec", ctx->var_dir);
    put_env("YUB_DATA_DIR", data_dir);
    int rc = zelkAtInit(nullptr, &ctx->at_handle);
    if (rc != 0) {
        std::fprintf(stderr, "Error initializing ZELK AT%d\n", rc);
        std::exit(1);
    }
    set_security_info(ctx);
}

void initialize_context(ehttpd_ctx* ctx, const char* config_file, int, char**, char** tmpvars)
{
    std::setlocale(LC_ALL, "");
    current_time = ::time(nullptr);
    init_critical_section(&ctx->mutex);
    // List heads must point at themselves before use: the zeroed context holds null links, which
    // ll_add_tail would follow.
    ll_init(&ctx->connections);
    ll_init(&ctx->registered_uris);
    ll_init(&ctx->expiry_order);
    ll_init(&ctx->busy);
    ll_init(&ctx->unrouted);
    for (int i = 0; i < NUM_OPTIONS; ++i)
        if (options[i].def != nullptr)
            tmpvars[i] = my_strdup(options[i].def);
    read_config(config_file, tmpvars);
    // An option with neither a default nor a file line keeps the zero from calloc. Slots are freed
    // and cleared as they are used, so no text in tmpvars outlives this loop.
    for (int i = 0; i < NUM_OPTIONS; ++i) {
        if (tmpvars[i] == nullptr)
            continue;
        options[i].set(ctx, reinterpret_cast<char*>(ctx) + options[i].ofs, tmpvars[i]);
        std::free(tmpvars[i]);
        tmpvars[i] = nullptr;
    }
    // As the process log: nothing below 64 KiB.
    if (ctx->access_log_max < 65536)
        ctx->access_log_max = 65536;
    // Without a document_root option the current directory is used, or "." when getcwd fails, for
    // example on a path too long for cwd.
    if (ctx->document_root == nullptr) {
        char cwd[2048];
        ctx->document_root = my_strdup(::getcwd(cwd, sizeof cwd) != nullptr ? cwd : ".");
    }
    init_security(ctx);
    init_auth_info(ctx);
}

}  // namespace

// Recursive, so a thread that holds the lock may enter again; it must leave as many times as it
// entered.
void init_critical_section(os_critical_section_t* cs)
{
    pthread_mutexattr_t a;
    pthread_mutexattr_init(&a);
    pthread_mutexattr_settype(&a, PTHREAD_MUTEX_RECURSIVE);
    pthread_mutex_init(cs, &a);
    pthread_mutexattr_destroy(&a);
}

void enter_critical_section(os_critical_section_t* cs) { pthread_mutex_lock(cs); }
void leave_critical_section(os_critical_section_t* cs) { pthread_mutex_unlock(cs); }

ehttpd_ctx* init_from_argc_argv(const char* config_file, int argc, char** argv)
{
    ehttpd_ctx* ctx = static_cast<ehttpd_ctx*>(std::calloc(1, sizeof(ehttpd_ctx)));
    if (ctx == nullptr)
        return nullptr;
    // All null at the start, because set_option frees a slot before filling it.
    char* tmpvars[NUM_OPTIONS + 1] = {};
    initialize_context(ctx, config_file, argc, argv, tmpvars);
    return ctx;
}
