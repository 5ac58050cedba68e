/* The smallest fair server for the same exchange: one epoll loop that reads a
 * request up to the end of its Content-Length body, writes a fixed reply
 * (read from a file at start) and closes. Usage: epoll_server port replyfile */
#define _GNU_SOURCE
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

/* A single thread runs the epoll loop and finds each connection's state by using its descriptor
   number as the index into conns. A connection is polled for input until complete() accepts its
   request, then the shared reply goes out from where the last write stopped, and drop() ends it.
   The reply is loaded before the socket listens, so the loop only ever reads it. */
enum { MAX_CONNS = 65536, BUF = 65536 };
static char* reply;
static long reply_len;
struct conn { char in[BUF]; long got; long sent; };
static struct conn* conns[MAX_CONNS];

/* Rescans from the start of the buffer on each call. With the blank line at offset 96 and a
   Content-Length of 20, the request is complete once got reaches 96 + 4 + 20 = 120. */
static int complete(const struct conn* c)
{
    const char* end = memmem(c->in, (size_t)c->got, "\r\n\r\n", 4);
    if (end == NULL) return 0;
    const char* cl = memmem(c->in, (size_t)(end - c->in), "Content-Length:", 15);
    long body = cl != NULL ? atol(cl + 15) : 0;
    return c->got >= (end + 4 - c->in) + body;
}

static void drop(int ep, int fd)
{
    epoll_ctl(ep, EPOLL_CTL_DEL, fd, NULL);
    close(fd);
    /* The slot is cleared because the kernel can hand the same descriptor number to a later
       accept. */
    free(conns[fd]);
    conns[fd] = NULL;
}

int main(int argc, char** argv)
{
    if (argc != 3) return 2;
    FILE* f = fopen(argv[2], "rb");
    if (f == NULL) return 1;
    fseek(f, 0, SEEK_END);
    reply_len = ftell(f);
    rewind(f);
    reply = malloc((size_t)reply_len + 1);
    if (fread(reply, 1, (size_t)reply_len, f) != (size_t)reply_len) return 1;
    fclose(f);
    int ls = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0), one = 1;
    setsockopt(ls, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    struct sockaddr_in a = {.sin_family = AF_INET, .sin_port = htons((unsigned short)atoi(argv[1])),
                            .sin_addr.s_addr = htonl(INADDR_LOOPBACK)};
    if (bind(ls, (struct sockaddr*)&a, sizeof a) != 0 || listen(ls, 1024) != 0) return 1;
    int ep = epoll_create1(0);
    struct epoll_event ev = {.events = EPOLLIN, .data.fd = ls}, evs[64];
    epoll_ctl(ep, EPOLL_CTL_ADD, ls, &ev);
    for (;;) {
        int n = epoll_wait(ep, evs, 64, -1);
        for (int i = 0; i < n; i++) {
            int fd = evs[i].data.fd;
            if (fd == ls) {
                int c;
                /* Takes all pending connections; the listening socket is non-blocking, so accept4
                   fails instead of waiting once none are left. */
                while ((c = accept4(ls, NULL, NULL, SOCK_NONBLOCK)) >= 0) {
                    if (c >= MAX_CONNS) { close(c); continue; }
                    conns[c] = calloc(1, sizeof(struct conn));
                    struct epoll_event ce = {.events = EPOLLIN, .data.fd = c};
                    epoll_ctl(ep, EPOLL_CTL_ADD, c, &ce);
                }
                continue;
            }
            struct conn* c = conns[fd];
            /* A connection resumed for writing already has its whole request, so it skips the
               read. */
            if (!complete(c)) {
                ssize_t r = read(fd, c->in + c->got, (size_t)(BUF - 1 - c->got));
                if (r <= 0) { drop(ep, fd); continue; }
                c->got += r;
                /* A request that fills the buffer (65535 bytes) is answered even if incomplete. */
                if (!complete(c) && c->got < BUF - 1) continue;
            }
            ssize_t w = write(fd, reply + c->sent, (size_t)(reply_len - c->sent));
            if (w > 0) c->sent += w;
            if (w < 0 || c->sent == reply_len) { drop(ep, fd); continue; }
            /* Reached after a partial write: wait for room to send the rest. */
            struct epoll_event oe = {.events = EPOLLOUT, .data.fd = fd};
            epoll_ctl(ep, EPOLL_CTL_MOD, fd, &oe);
        }
    }
}
