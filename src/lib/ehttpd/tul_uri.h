// Security URIs: an authentication principal and the broker that vouches for
// it in one string,
//   scheme "://" [broker [":" port]] "/" [user] "/" [domain name] "/" [domain type]
// with scheme "tulss" (auth_type 1), "https" (2) or "kolq" (3); any other
// text (without a leading "os://") is a bare user name (auth_type 0).
#pragma once

#include "TAQPlatformTypes.h"

// A slice of the parsed text; an absent part has a null ptr and length 0.
struct tul_utstring {
    const char* ptr;
    size_t len;
};

struct tul_security_info {
    const char* url;
    int auth_type;
    tul_utstring user;
    const char* password;  // never set by the parser
    tul_utstring broker;
    s16 port;  // 0 when absent and whenever the broker begins with "localhost"
    tul_utstring domain_name;
    tul_utstring domain_type;
};

struct tul_domain_info {
    const char* url;
    tul_utstring domain;
    s16 port;
    tul_utstring qualifier;  // the text before the first ":"
};

tul_security_info* tul_uri_to_security(const char* uri, tul_security_info* info);
tul_domain_info* tul_uri_to_domain(const char* uri, tul_domain_info* info);
// New strings below are malloc'ed; the caller frees them.
char* tul_security_to_uri(int protocol, const char* broker, int port, const char* user, const char* domain_name,
                          const char* domain_type);
int tul_isequal_sec_uri(const char* uri1, const char* uri2, int flags);
// The primary broker named in the resolver file (file, else $KOLQ_RESOLV,
// else /etc/default/kolq_resolv.conf), or null.
char* get_default_user(const char* file);
char* tul_sec_overlay(const char* default_uri, const char* user_uri);
