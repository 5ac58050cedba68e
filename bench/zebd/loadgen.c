/* One request per connection, each read to the end of the connection, as
 * zebd's clients do (its replies carry no Content-Length): N connections in
 * flight at once over epoll, for a time or a count of replies, shared among
 * P processes (default 1) so that one client process is not what limits a
 * server's rate.
 * A reply counts only when it is the expected one: a status line
 * "HTTP/1.1 200" and, after the head, exactly the bytes of BODY_FILE (when
 * given); any other reply, a quick 401 or 413 included, is an error.
 * usage: loadgen PORT CONNECTIONS SECONDS REQUEST_FILE [MAX_REPLIES [PROCESSES [BODY_FILE]]]
 * (MAX_REPLIES -1: none)
 * prints: replies R errors E seconds S rate R/S */
#define _GNU_SOURCE /* memmem */
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

struct slot {
    int fd;
    size_t sent;
    size_t got;
    char* reply;  /* the first reply_room bytes of the reply */
};

static char* request;
static size_t request_len;
static char* body;  /* the expected body, or NULL: any body */
static size_t body_len;
static size_t reply_room;
static struct sockaddr_in target;

static double now(void)
{
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec + t.tv_nsec / 1e9;
}

static int open_one(int ep, struct slot* s)
{
    s->fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    s->sent = s->got = 0;
    if (s->fd < 0)
        return -1;
    if (connect(s->fd, (struct sockaddr*)&target, sizeof target) != 0 && errno != EINPROGRESS) {
        close(s->fd);
        return -1;
    }
    struct epoll_event ev = {EPOLLOUT | EPOLLIN, {.ptr = s}};
    return epoll_ctl(ep, EPOLL_CTL_ADD, s->fd, &ev);
}

/* Whether the got bytes of the reply are the expected ones. */
static int expected_reply(const struct slot* s)
{
    static const char status[] = "HTTP/1.1 200";
    if (s->got > reply_room || s->got < sizeof status - 1 || memcmp(s->reply, status, sizeof status - 1) != 0)
        return 0;
    if (body == NULL)
        return 1;
    const char* end = memmem(s->reply, s->got, "\r\n\r\n", 4);
    if (end == NULL)
        return 0;
    end += 4;
    return (size_t)(s->reply + s->got - end) == body_len && memcmp(end, body, body_len) == 0;
}

struct result {
    long replies;
    long errors;
    double seconds;
};

/* conns connections in flight until the time or the count of replies is up. */
static struct result drive(int conns, double seconds, long max_replies)
{
    int ep = epoll_create1(0);
    struct slot* slots = calloc((size_t)conns, sizeof *slots);
    for (int i = 0; i < conns; ++i)
        slots[i].reply = malloc(reply_room);
    long replies = 0, errors = 0, started = 0, in_flight = 0;
    for (int i = 0; i < conns; ++i, ++started) {
        if (open_one(ep, &slots[i]) != 0)
            ++errors;
        else
            ++in_flight;
    }
    struct epoll_event evs[256];
    static char buf[65536];
    double t0 = now(), end = t0 + seconds;
    // With a count, the run ends once the last connection has ended, whatever
    // came back: a server that fails every request does not hold it up.
    while (now() < end && in_flight > 0 && (max_replies < 0 || replies < max_replies)) {
        int n = epoll_wait(ep, evs, 256, 100);
        for (int i = 0; i < n; ++i) {
            struct slot* s = evs[i].data.ptr;
            int done = 0, failed = 0;
            if (s->sent < request_len && (evs[i].events & EPOLLOUT)) {
                ssize_t w = send(s->fd, request + s->sent, request_len - s->sent, MSG_NOSIGNAL);
                if (w > 0) {
                    s->sent += (size_t)w;
                    if (s->sent == request_len) {
                        struct epoll_event ev = {EPOLLIN, {.ptr = s}};
                        epoll_ctl(ep, EPOLL_CTL_MOD, s->fd, &ev);
                    }
                } else if (errno != EAGAIN) {
                    failed = 1;
                }
            }
            if (!failed && (evs[i].events & (EPOLLIN | EPOLLHUP | EPOLLERR))) {
                for (;;) {
                    /* Past the room, the bytes only count: the reply is too long. */
                    int kept = s->got < reply_room;
                    ssize_t r = kept ? recv(s->fd, s->reply + s->got, reply_room - s->got, 0)
                                     : recv(s->fd, buf, sizeof buf, 0);
                    if (r > 0) {
                        s->got += (size_t)r;
                        continue;
                    }
                    if (r == 0)
                        done = 1;
                    else if (errno != EAGAIN)
                        failed = 1;
                    break;
                }
            }
            if (done || failed) {
                close(s->fd);
                --in_flight;
                if (done && s->sent == request_len && expected_reply(s))
                    ++replies;
                else
                    ++errors;
                if (max_replies < 0 || started < max_replies) {
                    ++started;
                    if (open_one(ep, s) != 0)
                        ++errors;
                    else
                        ++in_flight;
                }
            }
        }
    }
    struct result r = {replies, errors, now() - t0};
    return r;
}

int main(int argc, char** argv)
{
    if (argc < 5) {
        fprintf(stderr, "usage: loadgen PORT CONNECTIONS SECONDS REQUEST_FILE [MAX_REPLIES [PROCESSES [BODY_FILE]]]\n");
        return 2;
    }
    int conns = atoi(argv[2]);
    double seconds = atof(argv[3]);
    long max_replies = argc > 5 ? atol(argv[5]) : -1;
    int procs = argc > 6 ? atoi(argv[6]) : 1;
    if (procs < 1 || procs > conns)
        procs = conns < 1 ? 1 : conns;
    FILE* f = fopen(argv[4], "rb");
    if (f == NULL)
        return 2;
    request = malloc(1 << 20);
    request_len = fread(request, 1, 1 << 20, f);
    fclose(f);
    reply_room = 4096;  /* a head */
    if (argc > 7) {
        f = fopen(argv[7], "rb");
        if (f == NULL)
            return 2;
        body = malloc(1 << 20);
        body_len = fread(body, 1, 1 << 20, f);
        fclose(f);
        reply_room += body_len;
    } else {
        reply_room += 1 << 20;
    }
    target.sin_family = AF_INET;
    target.sin_port = htons((unsigned short)atoi(argv[1]));
    target.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (procs == 1) {
        struct result r = drive(conns, seconds, max_replies);
        printf("replies %ld errors %ld seconds %.3f rate %.1f\n", r.replies, r.errors, r.seconds,
               r.replies / r.seconds);
        return 0;
    }
    // Each process reports on its own pipe; the count of replies, when
    // given, is shared out as the connections are.
    int pipes[256][2];
    if (procs > 256)
        procs = 256;
    for (int p = 0; p < procs; ++p) {
        int mine = conns / procs + (p < conns % procs ? 1 : 0);
        long max = max_replies < 0 ? -1 : max_replies / procs + (p < max_replies % procs ? 1 : 0);
        if (pipe(pipes[p]) != 0)
            return 1;
        pid_t pid = fork();
        if (pid == 0) {
            struct result r = drive(mine, seconds, max);
            (void)!write(pipes[p][1], &r, sizeof r);
            _exit(0);
        }
        close(pipes[p][1]);
    }
    struct result total = {0, 0, 0};
    for (int p = 0; p < procs; ++p) {
        struct result r = {0, 1, 0};
        if (read(pipes[p][0], &r, sizeof r) != (ssize_t)sizeof r)
            r.errors = 1;
        total.replies += r.replies;
        total.errors += r.errors;
        if (r.seconds > total.seconds)
            total.seconds = r.seconds;
    }
    while (wait(NULL) > 0) {
    }
    printf("replies %ld errors %ld seconds %.3f rate %.1f\n", total.replies, total.errors, total.seconds,
           total.seconds > 0 ? total.replies / total.seconds : 0.0);
    return 0;
}
