// zebcred: logs a cluster on at the broker and leaves its "tul" credential in
// the profile's store, where zebd finds it at start-up; or writes that
// credential as PEM files for other TLS clients, such as curl.
//
//   zebcred --broker HOST:PORT --uuid CLUSTER_UUID --root-sha1 HEX
//           [--domain zeb_domain] [--data-dir DIR] [--home-dir DIR] < password
//   zebcred --client-files OUT_DIR [--domain zeb_domain] [--data-dir DIR] [--home-dir DIR]
//   zebcred --help
//
// The password is the first line of standard input, so that it never shows
// in a process list. The broker's root is trusted only when its SHA-1 digest
// is the one given: a first-use trust would accept any broker on the path.
//
// --client-files makes OUT_DIR (mode 0700, it must not exist yet) holding
// cert.pem, the credential's certificates as the store keeps them, and
// key.pem, its private key. The store enciphers that key under a pass phrase
// derived from the user's name, which any holder of the file can derive too:
// the file's mode is its real protection, and key.pem (0600) keeps the same.
// Exit status: 0 done, 1 a library call or a file failed (said on stderr),
// 2 usage.
#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/pem.h>
#include <openssl/sha.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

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
    bool help = false;
    std::string client_files;  // the PEM files' directory: the export mode
    std::string broker_host;
    int broker_port = 0;
    std::string uuid;
    std::string domain = "zeb_domain";
    std::string root_sha1;  // 40 hex digits
    std::string data_dir;
    std::string home_dir;
};

const char kUsage[] =
    "usage: zebcred --broker HOST:PORT --uuid CLUSTER_UUID --root-sha1 HEX [--domain DOMAIN] [--data-dir DIR]\n"
    "               [--home-dir DIR] < password\n"
    "       zebcred --client-files OUT_DIR [--domain DOMAIN] [--data-dir DIR] [--home-dir DIR]\n"
    "       zebcred --help\n"
    "Logs the cluster CLUSTER_UUID on at the broker with the password on standard input and keeps its\n"
    "credential in the library profile (DOMAIN: zeb_domain, or zeb_domain@<broker>), trusting the broker\n"
    "whose root certificate has the SHA-1 digest HEX. --client-files writes that credential as\n"
    "OUT_DIR/cert.pem and OUT_DIR/key.pem for other TLS clients. --data-dir is the profile's data\n"
    "directory (zeb.conf's yub_data_dir); the library is found through YUB_USE_LIBPATH.\n";

int usage(const char* why)
{
    std::fprintf(stderr, "zebcred: %s\n%s", why, kUsage);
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
        if (name == "--help" || name == "-h") {
            o->help = true;
            return nullptr;
        }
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
        } else if (name == "--client-files") {
            o->client_files = value;
        } else {
            return "unknown option";
        }
    }
    if (!o->client_files.empty()) {
        if (!o->broker_host.empty() || !o->uuid.empty() || !o->root_sha1.empty())
            return "--client-files takes no --broker, --uuid or --root-sha1";
    } else if (o->broker_host.empty() || o->uuid.empty() || o->root_sha1.empty()) {
        return "--broker, --uuid and --root-sha1 are required";
    }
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

bool file_failed(const std::string& what, const std::string& path)
{
    std::fprintf(stderr, "zebcred: %s %s: %s\n", what.c_str(), path.c_str(), std::strerror(errno));
    return false;
}

// A new file of the user's only; never one that is there already, nor
// through a link.
bool write_new_file(const std::string& path, const std::string& text)
{
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        return file_failed("cannot create", path);
    size_t off = 0;
    while (off < text.size()) {
        ssize_t n = ::write(fd, text.data() + off, text.size() - off);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            ::close(fd);
            return file_failed("cannot write", path);
        }
        off += (size_t)n;
    }
    return ::close(fd) == 0 || file_failed("cannot write", path);
}

// The key store's pass phrase: the SHA-1 digest of the effective user's
// name followed by one zero byte.
int key_pass_phrase(char* buf, int size, int, void*)
{
    const passwd* pw = ::getpwuid(::geteuid());
    if (pw == nullptr || size < SHA_DIGEST_LENGTH + 1)
        return 0;
    SHA1(reinterpret_cast<const unsigned char*>(pw->pw_name), std::strlen(pw->pw_name),
         reinterpret_cast<unsigned char*>(buf));
    buf[SHA_DIGEST_LENGTH] = '\0';
    return SHA_DIGEST_LENGTH + 1;
}

// The private key of the profile's key store as unenciphered PKCS#8 PEM.
bool private_key_pem(const std::string& profile_dir, std::string* pem)
{
    const std::string path = profile_dir + "/certstore/keystore/PrivKeyFile.pem";
    FILE* f = std::fopen(path.c_str(), "re");
    if (f == nullptr)
        return file_failed("cannot read", path);
    EVP_PKEY* key = PEM_read_PrivateKey(f, nullptr, key_pass_phrase, nullptr);
    std::fclose(f);
    if (key == nullptr) {
        std::fprintf(stderr, "zebcred: %s cannot be deciphered\n", path.c_str());
        return false;
    }
    BIO* bio = BIO_new(BIO_s_secmem());
    bool ok = bio != nullptr && PEM_write_bio_PKCS8PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
    EVP_PKEY_free(key);
    char* data = nullptr;
    long n = ok ? BIO_get_mem_data(bio, &data) : 0;
    if (n > 0)
        pem->assign(data, (size_t)n);
    BIO_free(bio);
    return ok && n > 0;
}

int fail_status(const char* call, int rc, zelkat_handle_t h)
{
    zelkAtTerminate(h);
    return fail(call, rc);
}

int write_client_files(zelkat_handle_t h, const Options& o)
{
    zelkat_userinfo_t user;
    std::memset(&user, 0, sizeof user);
    user.domain.domaintype = const_cast<char*>("tul");
    user.domain.domainname = const_cast<char*>(o.domain.c_str());
    zelkat_credential_t* creds = nullptr;
    int count = 0;
    int rc = zelkAtGetCredentials(h, &user, nullptr, &creds, &count);
    if (rc != 0 || creds == nullptr || count <= 0)
        return fail_status("zelkAtGetCredentials", rc, h);
    std::string certs = creds[0];
    zelkAtFree(creds);
    char* conf = nullptr;
    rc = zelkAtGetLocalConfigFileName(h, &conf);
    if (rc != 0 || conf == nullptr)
        return fail_status("zelkAtGetLocalConfigFileName", rc, h);
    std::string profile_dir = conf;
    zelkAtFree(conf);
    zelkAtTerminate(h);
    profile_dir.erase(profile_dir.rfind('/') == std::string::npos ? 0 : profile_dir.rfind('/'));

    std::string key;
    if (!private_key_pem(profile_dir, &key))
        return 1;
    bool ok = (::mkdir(o.client_files.c_str(), 0700) == 0 || file_failed("cannot make", o.client_files)) &&
              write_new_file(o.client_files + "/cert.pem", certs) && write_new_file(o.client_files + "/key.pem", key);
    OPENSSL_cleanse(&key[0], key.size());
    if (!ok)
        return 1;
    std::printf("%s/cert.pem and %s/key.pem written\n", o.client_files.c_str(), o.client_files.c_str());
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    Options o;
    if (const char* why = parse(argc, argv, &o))
        return usage(why);
    if (o.help) {
        std::fputs(kUsage, stdout);
        return 0;
    }
    zelkat_profile_t profile{o.home_dir.empty() ? nullptr : &o.home_dir[0],
                             o.data_dir.empty() ? nullptr : &o.data_dir[0], nullptr, nullptr};
    if (!o.client_files.empty()) {
        zelkat_handle_t h = nullptr;
        int rc = zelkAtInitEx(nullptr, &h, &profile, 0);
        return rc != 0 ? fail("zelkAtInitEx", rc) : write_client_files(h, o);
    }
    unsigned char digest[20];
    if (!parse_hex20(o.root_sha1, digest))
        return usage("--root-sha1 takes 40 hexadecimal digits");
    std::string password;
    if (!read_password(&password))
        return usage("no password on standard input");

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
