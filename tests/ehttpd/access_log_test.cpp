// The access log's line per request, field by field, from a connection
// record filled by hand: what is cut where, what stands in for a missing
// value, and the line's bound.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

#include "TestSupport.h"
#include "ehttpd_internal.h"

namespace {

struct Fields {
    const char* user;     // null: none authenticated
    std::string request;  // the head's request line
    const char* op;       // header values; null: absent
    const char* from;
    const char* ns;
    const char* referer;
    const char* agent;
    int status;
    long out_bytes;
    const char* peer;  // IPv4 or IPv6 text
};

vec vec_of(const char* s) { return s != nullptr ? vec{s, (int)std::strlen(s)} : vec{nullptr, 0}; }

// The line log_access writes for f, its newline included.
std::string line_of(const Fields& f, time_t birth)
{
    zebtest::TempDir dir{"access-log"};
    std::string path = dir.file("access.log");
    ehttpd_ctx ctx;
    std::memset(&ctx, 0, sizeof ctx);
    ctx.access_log = std::fopen(path.c_str(), "a");
    if (ctx.access_log == nullptr)
        return "";
    ctx.access_log_max = 1L << 30;
    buffer_access_log(ctx.access_log);
    conn c;
    std::memset(&c, 0, sizeof c);
    c.ctx = &ctx;
    c.method = 1;
    c.birth_time = birth;
    std::string user = f.user != nullptr ? f.user : "";
    c.user_name = f.user != nullptr ? &user[0] : nullptr;
    std::string request = f.request;
    c.request = &request[0];
    c.ch.operation.v_vec = vec_of(f.op);
    c.ch.obi.v_vec = vec_of(f.from);
    c.ch.prod_namespace.v_vec = vec_of(f.ns);
    c.ch.referer.v_vec = vec_of(f.referer);
    c.ch.useragent.v_vec = vec_of(f.agent);
    c.status = f.status;
    c.out_bytes = f.out_bytes;
    if (std::strchr(f.peer, ':') != nullptr) {
        c.sa.sin6.sin6_family = AF_INET6;
        ::inet_pton(AF_INET6, f.peer, &c.sa.sin6.sin6_addr);
    } else {
        c.sa.sin.sin_family = AF_INET;
        ::inet_pton(AF_INET, f.peer, &c.sa.sin.sin_addr);
    }
    log_access(ctx.access_log, &c);
    flush_access_log(&ctx);
    std::string out = zebtest::readFile(path);
    std::fclose(ctx.access_log);
    return out;
}

std::string when(time_t t)
{
    struct tm tmv;
    ::localtime_r(&t, &tmv);
    char text[64];
    std::strftime(text, sizeof text, "%d/%b/%Y:%H:%M:%S", &tmv);
    return text;
}

}  // namespace

TEST(AccessLogLine, EachFieldInItsPlace)
{
    const time_t birth = 1700000000;
    const std::string t = " [" + when(birth) + " +0000] ";
    const std::string long_op(300, 'o');
    const std::string long_request = "POST /ZEB HTTP/1.1" + std::string(2000, 'r');
    struct Case {
        Fields f;
        std::string want;
    } cases[] = {
        {{"root", "POST /ZEB HTTP/1.1", nullptr, nullptr, nullptr, nullptr, nullptr, 0, 182, "127.0.0.1"},
         "127.0.0.1 - root" + t + "\"POST /ZEB HTTP/1.1 op=unknown from=- namespace=kolq\" 0 182 - -\n"},
        {{nullptr, "POST /ZEB HTTP/1.1", "-state", "192.0.2.5", "ns1", "r", "zebsvc", 403, 99, "2001:db8::7"},
         "2001:db8::7 - -" + t +
             "\"POST /ZEB HTTP/1.1 op=-state from=192.0.2.5 namespace=ns1\" 403 0 \"r\" \"zebsvc\"\n"},
        // Values a client sends are cut: each header at 256, the request at 1024.
        {{"dom\\alice", long_request, long_op.c_str(), nullptr, nullptr, nullptr, long_op.c_str(), -1, 5,
          "::ffff:198.51.100.9"},
         "198.51.100.9 - dom\\alice" + t + "\"" + long_request.substr(0, 1024) + " op=" + long_op.substr(0, 256) +
             " from=- namespace=kolq\" -1 0 - \"" + long_op.substr(0, 256) + "\"\n"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.want, line_of(c.f, birth));
}

TEST(AccessLogLine, ALineEndsAtItsBound)
{
    // Only a requester's name is not cut: the line is, at 32767 characters.
    const std::string huge(40000, 'u');
    Fields f{huge.c_str(), "POST /ZEB HTTP/1.1", nullptr, nullptr, nullptr, nullptr, nullptr, 0, 1, "192.0.2.1"};
    std::string line = line_of(f, 1700000000);
    ASSERT_EQ(32768u, line.size());
    EXPECT_EQ("192.0.2.1 - " + huge.substr(0, 32767 - 12) + "\n", line);
}
