// zelkAtExtractInfo on a credential of three certificates (root, broker,
// user), and in the same run a bare OpenSSL loop that parses the same PEM
// text and reads the same fields of its first certificate: subject,
// issuer, serial number, expiry, SHA-1 hash and the private extensions.
// The target is at least half the bare loop's rate. Also: a handle made
// and dropped for a profile that already has one open.
#include <benchmark/benchmark.h>

#include <stdlib.h>
#include <string.h>

#include <memory>
#include <string>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include "TestSupport.h"
#include "at_cert.h"
#include "at_client_handle.h"
#include "at_memory.h"
#include "zelkat_client_api.h"

namespace {

const char* const kPrivateOids[] = {"1.2.3.5", "1.2.3.6", "1.2.3.4", "1.2.3.7", "1.2.3.8"};

// Generated on the first call and kept until the process ends, so the cost of making an RSA key
// falls in the setup and not in a timed loop.
EVP_PKEY* benchKey()
{
    static EVP_PKEY* k = EVP_RSA_gen(2048);
    return k;
}

X509* issue(int type, const char* domain, const char* name, X509* signer)
{
    zelkat_userinfo_t u{{const_cast<char*>("unixpwd"), const_cast<char*>(domain)}, const_cast<char*>(name), nullptr};
    at_string_t groups{nullptr, 0}, gss{nullptr, 0}, uuid{nullptr, 0};
    at_strinit(&groups, "staff,wheel");
    at_strinit(&gss, name);
    at_strinit(&uuid, "1b4e28ba-2fa1-11d2-883f-0016d3cca427");
    X509_NAME* self = nullptr;
    // Without a signer the subject name is built here and handed over as self. With one, self
    // stays null, which X509_NAME_free accepts.
    if (!signer)
        create_X509_name(&u, &self);
    X509* out = nullptr;
    // One reference is added for each of the two benchKey() arguments below, apart from the one
    // the static pointer holds.
    EVP_PKEY_up_ref(benchKey());
    EVP_PKEY_up_ref(benchKey());
    // The lifetime is 86400 * 365 = 31,536,000, the seconds in 365 days.
    make_cert(&u, type, 86400L * 365, &groups, &gss, &uuid, benchKey(), nullptr, signer, nullptr, self, nullptr,
              benchKey(), &out);
    X509_NAME_free(self);
    at_strfini(&groups);
    at_strfini(&gss);
    at_strfini(&uuid);
    return out;
}

// State shared by the benchmarks. The handle stays open for the whole run, and
// BM_HandleForOpenProfile depends on that; dir keeps the temporary directory's owner alive just as
// long.
struct Setup {
    std::unique_ptr<zebtest::TempDir> dir;
    zelkat_handle_t handle = nullptr;
    std::string pem;
};

Setup& setup()
{
    // Built once, by whichever benchmark runs first. The environment is set before zelkAtInit, so
    // the handle is made with the temporary directory already in place.
    static Setup s = [] {
        Setup x;
        x.dir = std::make_unique<zebtest::TempDir>("apibench");
        setenv("YUB_DATA_DIR", x.dir->path().c_str(), 1);
        setenv("YUB_LHC_DIR", (x.dir->path() + "/lhc").c_str(), 1);
        unsetenv("YUB_LOG");
        if (zelkAtInit(nullptr, &x.handle) != 0)
            abort();
        X509* root = issue(AT_CERT_ROOT, "rbdom@rb.example", "root", nullptr);
        X509* broker = issue(AT_CERT_BROKER, "abdom@ab.example", "ab", root);
        X509* user = issue(AT_CERT_CREDENTIAL, "dom.example", "alice", broker);
        BIO* b = BIO_new(BIO_s_mem());
        // The user certificate goes first, so it is the one the bare loop finds at index 0 of its
        // chain.
        for (X509* c : {user, broker, root})
            PEM_write_bio_X509(b, c);
        char* data = nullptr;
        long n = BIO_get_mem_data(b, &data);
        // BIO_get_mem_data returns a pointer into the BIO's own buffer, so the text has to be
        // copied before BIO_free.
        x.pem.assign(data, size_t(n));
        BIO_free(b);
        X509_free(root);
        X509_free(broker);
        X509_free(user);
        return x;
    }();
    return s;
}

void BM_ZelkAtExtractInfo(benchmark::State& state)
{
    Setup& s = setup();
    zelkat_credential_details_t* d = nullptr;
    // One untimed call proves that the extraction works. The timed loop ignores the return code,
    // and without this check it could measure an error path.
    int rc = zelkAtExtractInfo(s.handle, &s.pem[0], &d);
    if (rc != 0) {
        state.SkipWithError(("zelkAtExtractInfo answers " + std::to_string(rc)).c_str());
        return;
    }
    zelkAtFree(d);
    for (auto _ : state) {
        zelkAtExtractInfo(s.handle, &s.pem[0], &d);
        benchmark::DoNotOptimize(d);
        // Freed inside the loop, so the rate includes releasing the details as well as building
        // them.
        zelkAtFree(d);
    }
    state.SetItemsProcessed(state.iterations());
}

std::string nameText(const X509_NAME* n)
{
    char buf[512];
    // The name is cut to fit the buffer, terminating NUL included.
    X509_NAME_oneline(n, buf, sizeof buf);
    return buf;
}

void BM_BareOpenSsl(benchmark::State& state)
{
    Setup& s = setup();
    ASN1_OBJECT* oids[5];
    // The final 1 accepts dotted numbers only, not names. The conversion happens before the loop,
    // so the timing covers just the lookups.
    for (int i = 0; i < 5; ++i)
        oids[i] = OBJ_txt2obj(kPrivateOids[i], 1);
    for (auto _ : state) {
        BIO* b = BIO_new_mem_buf(s.pem.data(), int(s.pem.size()));
        STACK_OF(X509)* chain = sk_X509_new_null();
        // Reading stops when no further PEM block is found. That leaves an error on OpenSSL's
        // queue, which is cleared below so that it does not carry over to the next iteration.
        while (X509* x = PEM_read_bio_X509(b, nullptr, nullptr, nullptr))
            sk_X509_push(chain, x);
        ERR_clear_error();
        // The pointer is borrowed from the chain, as are the names and the expiry read through it,
        // so the chain is freed only after their last use.
        X509* first = sk_X509_value(chain, 0);
        std::string subject = nameText(X509_get_subject_name(first));
        std::string issuer = nameText(X509_get_issuer_name(first));
        BIGNUM* serial = ASN1_INTEGER_to_BN(X509_get0_serialNumber(first), nullptr);
        char* hex = BN_bn2hex(serial);
        BIO* t = BIO_new(BIO_s_mem());
        ASN1_TIME_print(t, X509_get0_notAfter(first));
        unsigned char hash[20];
        unsigned len = 0;
        X509_digest(first, EVP_sha1(), hash, &len);
        std::string ext;
        for (ASN1_OBJECT* o : oids) {
            // The search starts before the first extension with -1, and a negative result means
            // the extension is absent.
            int pos = X509_get_ext_by_OBJ(first, o, -1);
            if (pos >= 0) {
                const ASN1_OCTET_STRING* v = X509_EXTENSION_get_data(X509_get_ext(first, pos));
                // The buffer is reused, so each value found overwrites the previous one; the cost
                // of copying is what counts here.
                ext.assign(reinterpret_cast<const char*>(ASN1_STRING_get0_data(v)), size_t(ASN1_STRING_length(v)));
            }
        }
        benchmark::DoNotOptimize(subject);
        benchmark::DoNotOptimize(issuer);
        benchmark::DoNotOptimize(ext);
        BIO_free(t);
        OPENSSL_free(hex);
        BN_free(serial);
        sk_X509_pop_free(chain, X509_free);
        BIO_free(b);
    }
    for (ASN1_OBJECT* o : oids)
        ASN1_OBJECT_free(o);
    state.SetItemsProcessed(state.iterations());
}

void BM_HandleForOpenProfile(benchmark::State& state)
{
    Setup& s = setup();
    for (auto _ : state) {
        zelkat_handle_t h = nullptr;
        // Getting the same handle back shows that the open profile was found. A different one
        // would mean that this loop times the making of a new handle.
        if (zelkAtInit(nullptr, &h) != 0 || h != s.handle) {
            state.SkipWithError("zelkAtInit did not find the open handle");
            return;
        }
        zelkAtTerminate(h);
    }
    state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_ZelkAtExtractInfo);
BENCHMARK(BM_BareOpenSsl);
BENCHMARK(BM_HandleForOpenProfile);

} // namespace

BENCHMARK_MAIN();
