// One POST of a JSON body to one URI over a non-blocking socket, driven as a
// state machine: each connect, read or write step makes one system call and
// records where it stands. The answer is everything the peer sends until it
// ends the connection. The secure subclass supplies the four hooks.
#pragma once

#include <cstddef>

#include "TAQStrBuffer.h"
#include "zeb_types.h"

class HTTPClient {
public:
    enum ST {
        INVALID = 0,
        INIT = 1,
        CONNECTING = 2,
        FAILED = 3,
        CONNECTED = 4,
        SSL_CONNECTING = 5,
        SSL_CONNECTED = 6,
        SSL_CLOSING = 7,
        SSL_CLOSED = 8,
        DONE = 9
    };
    enum METHOD {
        VERB_POST = 0,
        VERB_GET = 1,
        VERB_HEAD = 2,
        VERB_PUT = 3,
        VERB_DELETE = 4,
        VERB_TRACE = 5,
        VERB_CONNECT = 6
    };
    static constexpr size_t BUF_SIZE = 4096;
    static constexpr u32 DEFAULT_DEADLINE = 300;

    explicit HTTPClient(const char* uri);
    HTTPClient(const HTTPClient&) = delete;
    HTTPClient& operator=(const HTTPClient&) = delete;

    virtual void do_ssl_connect() {}
    virtual void do_ssl_close() {}
    virtual int ssl_write(const void*, unsigned) { return 0; }
    virtual int ssl_read(void*, unsigned) { return 0; }
    virtual ~HTTPClient();
    // True while the request is not completely sent: the poll callers ask
    // for writability only then.
    virtual bool write_needed();

    void set_post_data(const char* s);
    void do_connect();
    void do_read();
    void do_write();
    bool blocking_rw(const char* msg);

    char* get_response_headers();
    char* get_response_data();
    void get_response_data(char* buf, unsigned size);

    s32 get_fd() const { return m_sock; }
    const char* get_addr() const { return m_addr; }
    ST get_state() const { return m_state; }
    bool set_log(bool on) { return m_logging = on; }
    int close_conn();

    // Every client ends within a deadline from its creation, whatever the
    // peer does: seconds, 300 unless set.
    void set_deadline(u32 seconds) { m_deadline = seconds; }
    u32 get_deadline() const { return m_deadline; }
    // When the deadline has passed and the client has not finished: closes
    // the connection, logs it and fails the client; true then.
    bool check_deadline();

    static const char* state_name(ST st);

    // Called just before the socket closes, while its descriptor is still
    // open: a poll set must drop it then, or a child holding a copy keeps it
    // registered under a slot that a new connection may take.
    void set_close_hook(void (*hook)(void*), void* arg)
    {
        m_close_hook = hook;
        m_close_arg = arg;
    }

protected:
    bool is_secure() const;
    void close_socket();
    void log_text(const char* what) const;

    s32 m_sock;  // -1 while there is none
    bool m_logging;
    char m_addr[BUF_SIZE];
    char m_uri[BUF_SIZE];
    char m_in_uri[BUF_SIZE];
    char m_proto[BUF_SIZE];
    TAQStrBuffer m_recv_buf;
    s32 m_port;
    ST m_state;
    METHOD m_method;
    char* m_post_data;
    char hdr_buf[BUF_SIZE];
    char send_buf[BUF_SIZE];
    size_t hdr_ptr;
    size_t data_ptr;
    size_t send_ptr;
    size_t send_tail_ptr;
    bool sent_hdrs;
    bool sent_data;
    u32 m_started;  // monotonic seconds at creation
    u32 m_deadline;
    void (*m_close_hook)(void*) = nullptr;
    void* m_close_arg = nullptr;

private:
    void parse_uri(const char* uri);
    bool parse_port();
    void do_init();
    bool do_pre();
    void fill_window();
    void end_connection();
    void connection_lost(s32 id, const char* fmt);
    const char* body_split(size_t* header_len) const;
};
