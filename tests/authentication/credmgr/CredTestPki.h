// Certificates made at test time: small RSA keys, a test CA, credentials of
// principals with the library's subject layout, all with fixed times so no
// test depends on the wall clock. The library's clock is pinned to kNow.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include "TestSupport.h"
#include "at_cert.h"
#include "at_memory.h"
#include "at_string.h"
#include "atconfig.h"
#include "credmgr.h"
#include "certstore.h"
#include "credmgr_types.h"
#include "credmgr_utils.h"

namespace credtest {

// 2030-01-01 00:00:00 UTC.
constexpr time_t kNow = 1893456000;
// Has the shape at_cert_set_clock takes; certificates are dated relative to the same kNow, so
// expiry results do not change from day to day.
inline time_t fixedClock() { return kNow; }
constexpr long kDay = 86400;

// Owns a library string for one scope. Copying is deleted because two destructors would otherwise
// finish the same data.
struct Str {
    at_string_t s{nullptr, 0};
    Str() = default;
    explicit Str(const char* t) { at_strinit(&s, t); }
    explicit Str(const std::string& t) { at_strinit(&s, t.c_str()); }
    ~Str() { at_strfini(&s); }
    Str(const Str&) = delete;
    Str& operator=(const Str&) = delete;
    // Goes by the stored length rather than the first NUL; unset data reads as an empty string.
    std::string str() const { return s.data ? std::string(s.data, s.length) : std::string(); }
};

inline int setString(atconfig_t* cfg, const char* name, const std::string& value,
                     const char* section = CREDMGR_SECTION)
{
    Str p(section), n(name), v(value);
    return atconfig_set_string_value_rec(cfg, nullptr, &p.s, &n.s, &v.s);
}

inline int setInt(atconfig_t* cfg, const char* name, int value, const char* section = CREDMGR_SECTION)
{
    Str p(section), n(name);
    return atconfig_set_integer_value_rec(cfg, nullptr, &p.s, &n.s, value);
}

struct KeyFree { void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); } };
struct CertFree { void operator()(X509* c) const { X509_free(c); } };
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
using Cert = std::unique_ptr<X509, CertFree>;

// One shared small key keeps the tests fast; keys are not what is tested.
inline EVP_PKEY* sharedKey()
{
    // Made at the first call and kept until the process ends, so callers that hand a key away must
    // take their own reference with newRef.
    static EVP_PKEY* k = EVP_RSA_gen(1024);
    return k;
}

inline Key newRef(EVP_PKEY* k)
{
    // The extra reference is what the returned Key gives up in its deleter, which leaves the
    // shared key alive.
    EVP_PKEY_up_ref(k);
    return Key(k);
}

inline X509_NAME* subjectOf(const std::string& cn, const std::string& ou, const std::string& o)
{
    X509_NAME* n = X509_NAME_new();
    auto add = [&](const char* f, const std::string& v) {
        // An empty value adds no entry at all, which is how a test gets a subject with a part
        // missing.
        if (!v.empty())
            X509_NAME_add_entry_by_txt(n, f, MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(v.c_str()), -1,
                                       -1, 0);
    };
    add("CN", cn);
    add("OU", ou);
    add("O", o);
    return n;
}

// By default valid from one day before kNow to thirty days after it. issuer is borrowed and must
// outlive the makeCert call.
struct CertSpec {
    std::string cn, ou, o;
    time_t not_before = kNow - kDay;
    time_t not_after = kNow + 30 * kDay;
    long serial = 1;
    bool ca = false;
    X509* issuer = nullptr;   // self-signed when null
};

inline Cert makeCert(const CertSpec& s)
{
    X509* x = X509_new();
    // The field counts from zero: 2 means X.509 version 3, which extensions need.
    X509_set_version(x, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(x), s.serial);
    X509_NAME* n = subjectOf(s.cn, s.ou, s.o);
    X509_set_subject_name(x, n);
    // Only the name comes from the issuer. Each certificate made here carries and is signed by the
    // shared key, so the signature still verifies against an issuer made the same way.
    X509_set_issuer_name(x, s.issuer ? X509_get_subject_name(s.issuer) : n);
    X509_NAME_free(n);
    ASN1_TIME_set(X509_getm_notBefore(x), s.not_before);
    ASN1_TIME_set(X509_getm_notAfter(x), s.not_after);
    X509_set_pubkey(x, sharedKey());
    X509_EXTENSION* bc = X509V3_EXT_conf_nid(nullptr, nullptr, NID_basic_constraints,
                                             s.ca ? "critical,CA:true" : "critical,CA:false");
    X509_add_ext(x, bc, -1);
    X509_EXTENSION_free(bc);
    // Signing comes last because the signature covers the fields and extensions set above.
    X509_sign(x, sharedKey(), EVP_sha256());
    return Cert(x);
}

// A chain as the stores take it; the certificates get an extra reference.
inline STACK_OF(X509)* chainOf(std::initializer_list<X509*> certs)
{
    STACK_OF(X509)* c = sk_X509_new_null();
    for (X509* x : certs) {
        X509_up_ref(x);
        sk_X509_push(c, x);
    }
    return c;
}

// Drops one reference per certificate, the one that chainOf added, and then the stack.
struct ChainFree { void operator()(STACK_OF(X509)* c) const { sk_X509_pop_free(c, X509_free); } };
struct ListFree { void operator()(STACK_OF_STACK_OF_X509* l) const { sk_STACK_OF_STACK_OF_X509_free(l); } };
using Chain = std::unique_ptr<STACK_OF(X509), ChainFree>;
using List = std::unique_ptr<STACK_OF_STACK_OF_X509, ListFree>;

inline std::string pemOf(X509* x)
{
    BIO* b = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(b, x);
    char* d = nullptr;
    long n = BIO_get_mem_data(b, &d);
    // d points into the memory of the BIO, so the text is copied out before BIO_free.
    std::string out(d, size_t(n));
    BIO_free(b);
    return out;
}

inline std::string hashOf(X509_NAME* n)
{
    Str h;
    certstore_name_hash(n, &h.s);
    return h.str();
}

inline std::string userHash(const char* type, const char* domain, const char* name)
{
    zelkat_userinfo_t u{{const_cast<char*>(type), const_cast<char*>(domain)}, const_cast<char*>(name), nullptr};
    X509_NAME* n = nullptr;
    create_X509_name(&u, &n);
    std::string h = hashOf(n);
    X509_NAME_free(n);
    return h;
}

inline int modeOf(const std::string& path)
{
    struct stat st;
    // Permission bits with the set-id and sticky bits; -1 marks a path that cannot be examined.
    return stat(path.c_str(), &st) == 0 ? int(st.st_mode & 07777) : -1;
}

inline bool exists(const std::string& path)
{
    return access(path.c_str(), F_OK) == 0;
}

inline std::vector<std::string> dirNames(const std::string& dir)
{
    std::vector<std::string> out;
    std::string text;
    // -A lists names that begin with a dot but not "." and ".."; the output is then cut at
    // newlines, and a last line without one still counts.
    zebtest::runProgram({"/bin/ls", "-A", dir}, &text);
    size_t start = 0;
    while (start < text.size()) {
        size_t nl = text.find('\n', start);
        if (nl == std::string::npos)
            nl = text.size();
        if (nl > start)
            out.push_back(text.substr(start, nl - start));
        start = nl + 1;
    }
    return out;
}

// A store-details record over dir (freed by the caller with at_free).
inline zelkat_store_details_t* detailsFor(const std::string& dir)
{
    Str d(dir);
    zelkat_store_details_t* out = nullptr;
    make_store_details(&d.s, &out);
    return out;
}

struct StoreFree { void operator()(zelkat_certstore_t* s) const { certstore_free(s); } };
using Store = std::unique_ptr<zelkat_certstore_t, StoreFree>;

inline Store openStore(const std::string& dir, int kind, int tolerance = 0)
{
    zelkat_store_details_t* d = detailsFor(dir);
    Store s(certstore_new(nullptr, d, kind, tolerance));
    at_free(d);
    return s;
}

inline int chainCount(STACK_OF_STACK_OF_X509* l)
{
    // Keeps a missing list (-1) apart from an empty one (0).
    return l ? sk_STACK_OF_X509_num(l) : -1;
}

inline X509* leaf(STACK_OF_STACK_OF_X509* l, int i)
{
    // The leaf is the first certificate of a chain. The pointer is borrowed from the list and must
    // not be freed.
    return sk_X509_value(sk_STACK_OF_X509_value(l, i), 0);
}

} // namespace credtest
