/* The least an HTTP server can do for one request per connection: accept,
 * read the head and the body its Content-Length declares, write a fixed
 * reply, close. The yardstick for the system calls of a plain request.
 * usage: epoll_server PORT REPLY_FILE */
#define _GNU_SOURCE /* memmem */
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

struct client {
    int fd;
    size_t len;
    char buf[8192];
};

/* Whole when the head has ended and the declared body has come. */
static int complete(const struct client* c)
{
    const char* end = memmem(c->buf, c->len, "\r\n\r\n", 4);
    if (end == NULL)
        return 0;
    size_t head = (size_t)(end - c->buf) + 4;
    const char* cl = memmem(c->buf, head, "Content-Length:", 15);
    size_t body = cl != NULL ? (size_t)strtoul(cl + 15, NULL, 10) : 0;
    return c->len >= head + body || c->len == sizeof c->buf;
}

int main(int argc, char** argv)
{
    if (argc < 3)
        return 2;
    FILE* f = fopen(argv[2], "rb");
    if (f == NULL)
        return 2;
    static char reply[1 << 20];
    size_t reply_len = fread(reply, 1, sizeof reply, f);
    fclose(f);
    int ls = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    int one = 1;
    setsockopt(ls, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    struct sockaddr_in a = {0};
    a.sin_family = AF_INET;
    a.sin_port = htons((unsigned short)atoi(argv[1]));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(ls, (struct sockaddr*)&a, sizeof a) != 0 || listen(ls, 128) != 0)
        return 1;
    int ep = epoll_create1(0);
    struct epoll_event ev = {EPOLLIN, {.ptr = NULL}};
    epoll_ctl(ep, EPOLL_CTL_ADD, ls, &ev);
    struct epoll_event evs[256];
    for (;;) {
        int n = epoll_wait(ep, evs, 256, -1);
        for (int i = 0; i < n; ++i) {
            struct client* c = evs[i].data.ptr;
            if (c == NULL) {
                for (;;) {
                    int s = accept4(ls, NULL, NULL, SOCK_NONBLOCK);
                    if (s < 0)
                        break;
                    c = malloc(sizeof *c);
                    c->fd = s;
                    c->len = 0;
                    struct epoll_event cev = {EPOLLIN, {.ptr = c}};
                    epoll_ctl(ep, EPOLL_CTL_ADD, s, &cev);
                }
                continue;
            }
            ssize_t r = recv(c->fd, c->buf + c->len, sizeof c->buf - c->len, 0);
            if (r > 0)
                c->len += (size_t)r;
            if (r > 0 && !complete(c))
                continue;
            if (r < 0 && errno == EAGAIN)
                continue;
            if (r > 0)
                send(c->fd, reply, reply_len, MSG_NOSIGNAL);
            close(c->fd);
            free(c);
        }
    }
}
