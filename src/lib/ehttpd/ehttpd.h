// The embedded web server as its program sees it: build the context, open the
// ports, register handlers, and run one poll pass per main-loop pass.
#pragma once

struct ehttpd_ctx;

// Flag bits of a handler call.
const unsigned ARG_END_OF_OUTPUT = 1;      // set by the handler: reply complete
const unsigned ARG_CONNECTION_CLOSING = 2; // last call of an unfinished handler
const unsigned ARG_MORE_POST_DATA = 4;     // fewer body bytes than Content-Length so far
const unsigned ARG_INPUT_FULL = 8;         // the input buffer is full

struct ubuf {
    char* buf;
    int len;
    int num_bytes;
};

struct ehttpd_arg {
    void* priv;       // the connection
    void* state;      // the handler's own, kept between calls
    void* user_data;  // given at registration
    ubuf in;          // body bytes available; num_bytes = consumed
    ubuf out;         // free output space; num_bytes = written
    unsigned flags;
};

typedef void (*ehttpd_callback)(ehttpd_arg* arg);

// argc and argv are ignored; config_file may be null (defaults only).
ehttpd_ctx* init_from_argc_argv(const char* config_file, int argc, char** argv);
void open_listening_ports(ehttpd_ctx* ctx);
int ehttpd_poll(ehttpd_ctx* ctx, int milliseconds);
// Calls the handlers still running, outside a poll: a reply the program has
// just made is written in the same main-loop pass when the socket takes it.
void ehttpd_run_handlers(ehttpd_ctx* ctx);
// The program has rewritten an access file: the next request reads it again
// (files are otherwise checked at most once a second).
void ehttpd_access_files_changed();
void ehttpd_register_uri(ehttpd_ctx* ctx, const char* uri, ehttpd_callback callback, void* data);

int ehttpd_printf(ehttpd_arg* arg, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
int ehttpd_printf_str(ehttpd_arg* arg, const char* str);
// "REQUEST_METHOD", "REQUEST_URI", "QUERY_STRING", "REMOTE_USER", "REMOTE_ADDR".
const char* ehttpd_get_env(ehttpd_arg* arg, const char* name);
// The request's Content-Length, 0 when absent.
long ehttpd_content_length(ehttpd_arg* arg);
