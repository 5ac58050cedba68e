// What the tests against the stand-in broker look at, shared by the tests of
// the protocol object and of the exports: the users it knows, its
// transcript by connection, and the certificates and files a logon leaves.
#pragma once

#include <dirent.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "StandinBroker.h"

namespace standin {

// alice (password p"w, groups a,b), websrv (a proxy credential) and the
// group staff, all of unixpwd/dom; extra: further user records.
inline std::string users_config(const std::string& extra = "")
{
    return std::string(R"({"users": [
  {"type":"unixpwd","domain":"dom","name":"alice","password":"p\"w","kind":"credential","groups":"a,b",
   "fullname":"Ann","comment":"","locked":false,"validate_locked":true,"idtype":"int","id":"501","validate_groups":"a,b,"},
  {"type":"unixpwd","domain":"dom","name":"websrv","password":"wpw","kind":"canproxy"}
  )") + extra + R"(],
  "groups": [{"type":"unixpwd","domain":"dom","name":"staff","fullname":"Staff","comment":"","idtype":"text",
              "id":"g-50"}]})";
}

// The challenge callbacks of a logon: each prompt is recorded, and the
// stand-in's challenge "n1" is answered "r1" (anything else "r?").
struct TokenContext {
    std::vector<std::string> prompts;
};

inline int token_fn(void* ctx, const char* prompt, int length, char** answer, int* answer_length)
{
    auto* t = static_cast<TokenContext*>(ctx);
    t->prompts.emplace_back(prompt ? std::string(prompt, size_t(length)) : std::string());
    *answer = strdup(t->prompts.back() == "n1" ? "r1" : "r?");
    *answer_length = int(strlen(*answer));
    return 0;
}

inline void token_release(void*, char* answer)
{
    free(answer);
}

inline X509* cert_of(const std::string& pem)
{
    BIO* b = BIO_new_mem_buf(pem.data(), int(pem.size()));
    X509* x = PEM_read_bio_X509(b, nullptr, nullptr, nullptr);
    BIO_free(b);
    return x;
}

// The certificate blocks of a PEM text, in order.
inline std::vector<std::string> pem_blocks(const std::string& text)
{
    std::vector<std::string> out;
    const std::string end = "-----END CERTIFICATE-----\n";
    for (size_t pos = 0;;) {
        size_t b = text.find("-----BEGIN CERTIFICATE-----", pos);
        if (b == std::string::npos)
            return out;
        size_t e = text.find(end, b);
        if (e == std::string::npos)
            return out;
        out.push_back(text.substr(b, e + end.size() - b));
        pos = e + end.size();
    }
}

// The lower-case subject hash of the first certificate, as file names use it.
inline std::string hash_of(const std::string& pem)
{
    X509* x = cert_of(pem);
    if (!x)
        return std::string();
    char name[16];
    snprintf(name, sizeof name, "%08lx", X509_NAME_hash_ex(X509_get_subject_name(x), nullptr, nullptr, nullptr));
    X509_free(x);
    return name;
}

// The subject hash of /CN=name/OU=domain/O=type.
inline std::string hash_of_user(const std::string& name, const std::string& domain = "dom",
                                const std::string& type = "unixpwd")
{
    X509_NAME* n = X509_NAME_new();
    for (auto& e : {std::make_pair("CN", &name), std::make_pair("OU", &domain), std::make_pair("O", &type)})
        X509_NAME_add_entry_by_txt(n, e.first, MBSTRING_UTF8,
                                   reinterpret_cast<const unsigned char*>(e.second->c_str()), -1, -1, 0);
    char out[16];
    snprintf(out, sizeof out, "%08lx", X509_NAME_hash_ex(n, nullptr, nullptr, nullptr));
    X509_NAME_free(n);
    return out;
}

inline std::string serial_of(const std::string& pem)
{
    X509* x = cert_of(pem);
    if (!x)
        return std::string();
    BIGNUM* bn = ASN1_INTEGER_to_BN(X509_get0_serialNumber(x), nullptr);
    char* hex = BN_bn2hex(bn);
    std::string out = hex ? hex : "";
    OPENSSL_free(hex);
    BN_free(bn);
    X509_free(x);
    return out;
}

// The public key of the first certificate, as a "PUBLIC KEY" PEM block.
inline std::string public_key_of(const std::string& pem)
{
    X509* x = cert_of(pem);
    if (!x)
        return std::string();
    BIO* b = BIO_new(BIO_s_mem());
    PEM_write_bio_PUBKEY(b, X509_get0_pubkey(x));
    char* d = nullptr;
    long n = BIO_get_mem_data(b, &d);
    std::string out(d, size_t(n));
    BIO_free(b);
    X509_free(x);
    return out;
}

// The names of the stored certificate files of a directory, sorted.
inline std::vector<std::string> files_in(const std::string& dir)
{
    std::vector<std::string> out;
    DIR* d = opendir(dir.c_str());
    if (!d)
        return out;
    while (dirent* e = readdir(d)) {
        std::string n = e->d_name;
        if (n != "." && n != ".." && n.find(".0") != std::string::npos)
            out.push_back(n);
    }
    closedir(d);
    std::sort(out.begin(), out.end());
    return out;
}

// The notes of the transcript's client-defect lines.
inline std::vector<std::string> errors_of(const StandinBroker& sb)
{
    std::vector<std::string> out;
    for (const Event& e : sb.events("error"))
        out.push_back(e.note);
    return out;
}

// The packets (type, payload) the broker received on one connection.
inline std::vector<std::pair<int, std::string>> packets_of(const StandinBroker& sb, int conn)
{
    std::vector<std::pair<int, std::string>> out;
    for (const Event& e : sb.events("in"))
        if (e.conn == conn)
            out.emplace_back(e.type, e.payload);
    return out;
}

inline int last_conn(const StandinBroker& sb)
{
    int conn = 0;
    for (const Event& e : sb.events("accept"))
        conn = std::max(conn, e.conn);
    return conn;
}

} // namespace standin
