// The web server's records, shared by its source files.
#pragma once

#include <pthread.h>
#include <sys/socket.h>
#include <time.h>

#include <cstddef>
#include <cstdio>

#include "ehttpd.h"
#include "tul_map.h"
#include "tul_vector.h"
#include "v6sock.h"
#include "zelkat_api.h"

struct llhead {
    llhead* prev;
    llhead* next;
};

inline void ll_init(llhead* h) { h->prev = h->next = h; }
inline bool ll_empty(const llhead* h) { return h->next == h; }
inline void ll_add_tail(llhead* h, llhead* n)
{
    n->prev = h->prev;
    n->next = h;
    h->prev->next = n;
    h->prev = n;
}
inline void ll_del(llhead* n)
{
    n->prev->next = n->next;
    n->next->prev = n->prev;
    n->prev = n->next = n;
}
#define LL_ENTRY(ptr, type, member) ((type*)((char*)(ptr) - offsetof(type, member)))

typedef pthread_mutex_t os_critical_section_t;
void init_critical_section(os_critical_section_t* cs);
void enter_critical_section(os_critical_section_t* cs);
void leave_critical_section(os_critical_section_t* cs);

struct conn;

struct security_info {
    char* lh_domain;
    zelkat_userinfo_t* user;
    zelkat_brokerinfo_t* broker;
    zelkat_credential_t cred;
};

struct ehttpd_ctx {
    llhead connections;
    llhead registered_uris;
    FILE* access_log;
    FILE* error_log;
    char* pid_file;
    char* put_auth_file;
    char* document_root;
    char* index_files;
    char* aliases;
    char* namesps;
    int noauth;
    tul_map* nsmap;
    char* cgi_vars;
    char* cgi_extensions;
    char* cgi_interpreter;
    char* ssi_extensions;
    char* auth_realm;
    char* uid;
    char* ports;
    int dirlist;
    int io_buf_size;
    int inetd_mode;
    int daemon_mode;
    zelkat_handle_t at_handle;
    char* yub_home;
    char* var_dir;
    security_info* sec;
    os_critical_section_t mutex;
    long max_body;  // larger Content-Length values are refused
    int expiry;     // seconds without a transfer before a connection closes
    // A pass advances only the connections that can move: those whose
    // socket is ready, those with work of their own (busy) and the expired
    // ones, found at the head of the list ordered by expiry.
    llhead expiry_order;
    llhead busy;
    conn** slot_conn;  // the connection whose client stream holds a poll slot
    int slot_conn_size;
    unsigned long pass;
    // The access log rotates by size through three generations, as the
    // process log does.
    char* access_log_path;
    long access_log_max;
    long access_log_len;
    int access_log_reopen;  // rotated, but the new file could not be made yet
    // Descriptor bounds: the connections held at once (0: from the process's
    // descriptor limit, less a reserve for the program's own files and
    // clients) and from one address. The connections that may be closed when
    // room is needed (no verified peer, no whole request head read) are
    // listed by their last transfer, oldest first.
    int max_conns;
    int max_conns_per_addr;
    int nconns;
    int peak_conns;  // most held since freed memory was last given back
    llhead unrouted;
    struct addr_counts* per_addr;
};

// A text slice or a number of a parsed header.
struct vec {
    const char* ptr;
    int len;
};
struct variant {
    vec v_vec;
    long v_big_int;
};

struct headers {
    variant cl;
    variant auth;
    variant useragent;
    variant referer;
    variant obu;
    variant obi;
    variant operation;
    variant prod_namespace;
    variant user;
};

struct io_buf {
    char* buf;
    int size;
    int head;   // end of the data
    int tail;   // start of the data
    long total; // bytes added since the last clear
};

struct stream;
struct io_ops {
    const char* name;
    int (*read)(stream* s, void* buf, size_t len);
    int (*write)(stream* s, const void* buf, size_t len);
    void (*close)(stream* s);
};

struct embedded_chan {
    void* state;
    ehttpd_callback func;
    void* data;
};

union chan_t {
    int sock;
    embedded_chan emb;
};

const unsigned STREAM_HEADERS_PARSED = 1;
const unsigned STREAM_SECURED = 2;
const unsigned STREAM_CLOSED = 16;
const unsigned STREAM_KEEP = 32;
const unsigned STREAM_ALWAYS_READY = 64;
const unsigned STREAM_UNREAD = 128;  // accepted in this pass, not read yet
const unsigned STREAM_CORKED = 256;  // the reply's end waits for the connection's end

struct conn;
struct stream {
    conn* c;
    chan_t chan;
    int poll_index;
    io_buf io;
    const io_ops* io_class;
    int nread_last;
    int headers_len;
    long content_len;
    unsigned flags;
};

struct zelkat_ctx {
    zelkat_connhandle_t session;
    zelkat_credential_t credential;
    zelkat_credential_t peer_credential;
};

struct nspace;

struct conn {
    llhead link;
    llhead exp_link;
    llhead busy_link;
    unsigned long seen_pass;
    ehttpd_ctx* ctx;
    v6sockaddr sa;
    socklen_t sa_len;
    time_t birth_time;
    time_t expire_time;
    int status;
    int method;
    char* uri;
    char* user_name;
    unsigned long major_version;
    unsigned long minor_version;
    char* request;
    char* headers;
    char* query;
    nspace* ns;
    ::headers ch;
    stream loc;
    stream rem;
    zelkat_ctx at_ctx;
    vec role;
    tul_vector* perms;
    tul_vector* groups;
    int groups_read;  // the account's groups are looked up only when a role needs them
    int do_close;
    long out_bytes;  // bytes a handler placed in the output buffer
    llhead unrouted_link;
    // After a reply that left part of the declared body unread: the rest is
    // read and dropped (up to drain_left bytes, until drain_until) before
    // the close, so that the kernel does not reset the connection and lose
    // the reply.
    long drain_left;
    time_t drain_until;
    int draining;
    int handler_wrote;  // the handler's last call gave output: call it again soon
};

struct nspace {
    vec document_root;
    vec namesp;
    struct authz* az;
};

struct authz {
    time_t checked;          // second of the last status check
    unsigned long checked_gen;
    time_t t;
    long t_nsec;
    ino_t ino;
    off_t size;
    const char* name;
    tul_map* set[2];  // 0 group names, 1 user names
};

enum { ROLE_PUB, ROLE_OPERATOR, ROLE_ADMIN, ROLE_AGENT, ROLE_STGOPR, ROLE_SYSTEM, ROLE_COUNT };

struct registered_uri {
    llhead link;
    char* uri;
    ehttpd_callback callback;
    void* callback_data;
};

extern const io_ops io_socket;
extern const io_ops io_zelkat;
extern const io_ops io_embedded;
extern const char* const known_http_methods[];

// The server's clock, set at each poll pass.
extern time_t current_time;

// Report kinds.
const int E_FATAL = 1;
const int E_LOG = 2;
void elog(int flags, conn* c, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
void log_access(FILE* fp, const conn* c);
// The access log keeps its lines until flush_access_log, called at the end of
// each call that serves connections.
void buffer_access_log(FILE* fp);
void flush_access_log(ehttpd_ctx* ctx);

void ehttpd_add_socket(ehttpd_ctx* ctx, int sock, int is_ssl, int is_unsecure);
// As ehttpd_add_socket; with peer, for a socket accepted already non-blocking
// and close-on-exec from that address.
void add_socket(ehttpd_ctx* ctx, int sock, int is_ssl, int is_unsecure, const v6sockaddr* peer, socklen_t peer_len);
void process_connection(conn* c);
// Advances the connections that can move in this pass.
void advance_connections(ehttpd_ctx* ctx);
// Keeps the descriptor that lets a connection be refused when none is left.
void reserve_spare_descriptor();
// Accepts what the listening socket fd holds, within the descriptor bounds;
// false when a pending connection could be neither taken nor refused.
bool accept_connections(ehttpd_ctx* ctx, int fd, int is_ssl, int is_unsecure);
// Bumped whenever the program rewrites an access file itself.
extern unsigned long access_files_gen;
void send_server_error(conn* c, int status, const char* reason);
void send_server_error_with_header(conn* c, int status, const char* header, const char* body);
void stop_stream(stream* s);
int get_headers_len(const char* buf, int len);

int check_authorization(conn* c, const char* path);
int base64_decode(unsigned char* dest, int destlen, const char* src, int srclen);
int base64_encode(char* dest, int destlen, const unsigned char* src, int srclen);

void init_auth_info(ehttpd_ctx* ctx);
void figure_out_namespace(conn* c);
void get_role_from_uri(conn* c, int proxy);
int get_role_number(vec segment);
int is_authorized(conn* c);
// Fills c->groups with the log-in groups of c->user_name, once.
void read_groups(conn* c);
void free_authz(authz* az);

registered_uri* is_registered_uri(ehttpd_ctx* ctx, const char* uri);
int match_regexp(const char* pattern, const char* text);
void setup_embedded_stream(conn* c, ehttpd_callback callback, void* data);

// io buffer helpers
inline char* io_space(io_buf* i) { return i->buf + i->head; }
inline int io_space_len(const io_buf* i) { return i->size - i->head; }
inline char* io_data(io_buf* i) { return i->buf + i->tail; }
inline int io_data_len(const io_buf* i) { return i->head - i->tail; }
inline void io_clear(io_buf* i) { i->head = i->tail = 0, i->total = 0; }
inline void io_inc_head(io_buf* i, int n)
{
    i->head += n;
    i->total += n;
}
inline void io_inc_tail(io_buf* i, int n)
{
    i->tail += n;
    if (i->tail == i->head)
        i->head = i->tail = 0;
}
