// zebcred: logs a cluster on at the broker and leaves its "tul" credential in
// the profile's store, where zebd finds it at start-up.
//
//   zebcred --broker HOST:PORT --uuid CLUSTER_UUID --root-sha1 HEX
//           [--domain zeb_domain] [--data-dir DIR] [--home-dir DIR]
//
// The password is the first line of standard input, so that it never shows
// in a process list. The broker's root is trusted only when its SHA-1 digest
// is the one given: a first-use trust would accept any broker on the path.
// Exit status: 0 done, 1 a library call failed (its status printed), 2 usage.
#include <openssl/crypto.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

#include "zelkat_api.h"

namespace {

struct Options {
    std::string broker_host;
    int broker_port = 0;
    std::string uuid;
    std::string domain = "zeb_domain";
    std::string root_sha1;  // 40 hex digits
    std::string data_dir;
    std::string home_dir;
};

int usage(const char* why)
{
    std::fprintf(stderr,
                 "zebcred: %s\nusage: zebcred --broker HOST:PORT --uuid CLUSTER_UUID --root-sha1 HEX "
                 "[--domain DOMAIN] [--data-dir DIR] [--home-dir DIR] < password\n",
                 why);
    return 2;
}

bool parse_port(const std::string& text, int* port)
{
    if (text.empty() || text.size() > 5 || text.find_first_not_of("0123456789") != std::string::npos)
        return false;
    long n = std::strtol(text.c_str(), nullptr, 10);
    if (n < 1 || n > 65535)
        return false;
    *port = (int)n;
    return true;
}

bool parse_hex20(const std::string& text, unsigned char out[20])
{
    if (text.size() != 40 || text.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos)
        return false;
    for (int i = 0; i < 20; ++i)
        out[i] = (unsigned char)std::strtoul(text.substr(2 * (size_t)i, 2).c_str(), nullptr, 16);
    return true;
}

// Every name is its own word followed by its value; a value never starts
// with "--", so a forgotten value is not mistaken for the next option.
const char* parse(int argc, char** argv, Options* o)
{
    for (int i = 1; i < argc; ++i) {
        std::string name = argv[i];
        if (i + 1 >= argc || std::strncmp(argv[i + 1], "--", 2) == 0)
            return "an option without its value";
        std::string value = argv[++i];
        if (name == "--broker") {
            size_t colon = value.rfind(':');
            if (colon == std::string::npos || colon == 0 || !parse_port(value.substr(colon + 1), &o->broker_port))
                return "--broker takes HOST:PORT";
            o->broker_host = value.substr(0, colon);
        } else if (name == "--uuid") {
            o->uuid = value;
        } else if (name == "--domain") {
            o->domain = value;
        } else if (name == "--root-sha1") {
            o->root_sha1 = value;
        } else if (name == "--data-dir") {
            o->data_dir = value;
        } else if (name == "--home-dir") {
            o->home_dir = value;
        } else {
            return "unknown option";
        }
    }
    if (o->broker_host.empty() || o->uuid.empty() || o->root_sha1.empty())
        return "--broker, --uuid and --root-sha1 are required";
    if (o->domain.empty())
        return "--domain is empty";
    return nullptr;
}

bool read_password(std::string* password)
{
    if (!std::getline(std::cin, *password))
        return false;
    if (!password->empty() && password->back() == '\r')
        password->pop_back();
    return !password->empty();
}

int fail(const char* call, int rc)
{
    std::fprintf(stderr, "zebcred: %s failed: status %d (0x%x)\n", call, rc, (unsigned)rc);
    return 1;
}

// Trust the broker's root when its digest is the given one.
int setup_trust(zelkat_handle_t h, zelkat_brokerinfo_t* broker, const unsigned char digest[20])
{
    unsigned char copy[20];
    std::memcpy(copy, digest, sizeof copy);
    unsigned char* hashes[1] = {copy};
    zelkat_handling_info_t handling{0, hashes, 1};
    int level = 2;
    zelkat_credential_t root = nullptr;
    int rc = zelkAtSetupTrust(h, broker, &level, &handling, &root);
    zelkAtFree(root);
    return rc;
}

int logon(zelkat_handle_t h, zelkat_brokerinfo_t* broker, const Options& o, std::string& password)
{
    zelkat_userinfo_t user;
    std::memset(&user, 0, sizeof user);
    user.domain.domaintype = const_cast<char*>("tul");
    user.domain.domainname = const_cast<char*>(o.domain.c_str());
    user.name = const_cast<char*>(o.uuid.c_str());
    user.passwd = &password[0];
    zelkat_credential_t cred = nullptr;
    int rc = zelkAtAuthenticate(h, &user, broker, &cred);
    OPENSSL_cleanse(&password[0], password.size());
    zelkAtFree(cred);
    return rc;
}

}  // namespace

int main(int argc, char** argv)
{
    Options o;
    if (const char* why = parse(argc, argv, &o))
        return usage(why);
    unsigned char digest[20];
    if (!parse_hex20(o.root_sha1, digest))
        return usage("--root-sha1 takes 40 hexadecimal digits");
    std::string password;
    if (!read_password(&password))
        return usage("no password on standard input");

    zelkat_profile_t profile{o.home_dir.empty() ? nullptr : &o.home_dir[0],
                             o.data_dir.empty() ? nullptr : &o.data_dir[0], nullptr, nullptr};
    zelkat_handle_t h = nullptr;
    int rc = zelkAtInitEx(nullptr, &h, &profile, 0);
    if (rc != 0) {
        OPENSSL_cleanse(&password[0], password.size());
        return fail("zelkAtInitEx", rc);
    }
    zelkat_brokerinfo_t broker{&o.broker_host[0], o.broker_port};
    rc = setup_trust(h, &broker, digest);
    if (rc != 0) {
        OPENSSL_cleanse(&password[0], password.size());
        zelkAtTerminate(h);
        return fail("zelkAtSetupTrust", rc);
    }
    rc = logon(h, &broker, o, password);
    zelkAtTerminate(h);
    if (rc != 0)
        return fail("zelkAtAuthenticate", rc);
    std::printf("credential of %s (tul, %s) stored\n", o.uuid.c_str(), o.domain.c_str());
    return 0;
}
