// What reaches the credential manager from outside: credential and trust
// files (PEM text), peers' certificates (DER) with their private extensions
// and subject names, and credential file names in a store directory.
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <string>

#include <openssl/err.h>
#include <openssl/x509.h>

#include "at_cert.h"
#include "at_memory.h"
#include "at_string.h"
#include "certstore.h"

namespace {

void readEverything(X509* x)
{
    at_string_t s{nullptr, 0};
    int (*readers[])(const X509*, at_string_t*) = {get_cert_type, get_groups,       get_gss_name,    get_uuid_name,
                                                   get_auth_plugin_name, get_serial_number, get_expiry_time,
                                                   get_issuer_name};
    for (auto r : readers) {
        if (r(x, &s) == 0 && s.data && strlen(s.data) != s.length)
            __builtin_trap();   // a text is cut at its first NUL, never longer
        at_strfini(&s);
    }
    if (get_subject_name(x, &s) == 0 && s.data) {
        at_string_t t{nullptr, 0}, d{nullptr, 0}, p{nullptr, 0};
        for (int flags : {0, 1}) {
            int rc = get_prpl_details(s.data, &t, &d, &p, flags);
            if (rc != 0 && (t.data || d.data || p.data))
                __builtin_trap();   // a failure clears every output
        }
        at_strfini(&t);
        at_strfini(&d);
        at_strfini(&p);
    }
    at_strfini(&s);
    at_string_t t{nullptr, 0}, d{nullptr, 0}, p{nullptr, 0};
    for (int flags : {0, 1}) {
        int rc = get_prpl_details_X509(X509_get_subject_name(x), &t, &d, &p, flags);
        if (rc != 0 && (t.data || d.data || p.data))
            __builtin_trap();   // a failure clears every output
        for (at_string_t* v : {&t, &d, &p})
            if (v->data && strlen(v->data) != v->length)
                __builtin_trap();   // a value holding a NUL is refused, never cut
    }
    at_strfini(&t);
    at_strfini(&d);
    at_strfini(&p);
    int ca = 0;
    get_is_CA(x, &ca);
    is_auth_broker(x);
    is_web_credential(x);
    is_can_proxy(x);
    is_can_accept_proxy(x);
    is_rb_auth_broker(x);
    has_expired(x, 600);
    unsigned char fp[20];
    get_hash(x, fp);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static bool registered = register_OIDs() == 0;
    (void)registered;

    STACK_OF(X509)* certs = nullptr;
    int objects = 0;
    if (pem_to_certs(reinterpret_cast<const char*>(data), int(size), &certs, &objects) == 0 && certs) {
        for (int i = 0; i < sk_X509_num(certs); ++i)
            readEverything(sk_X509_value(certs, i));
        char* text = nullptr;
        if (to_zelkat_credential_t(certs, &text, nullptr) == 0 && text) {
            STACK_OF(X509)* again = nullptr;
            to_STACK_OF_X509(text, &again);
            if (sk_X509_num(certs) > 0 && (!again || sk_X509_num(again) != sk_X509_num(certs)))
                __builtin_trap();   // what we write we read back whole
            sk_X509_pop_free(again, X509_free);
            at_free(text);
        }
        sk_X509_pop_free(certs, X509_free);
    }

    const unsigned char* p = data;
    X509* der = d2i_X509(nullptr, &p, long(size));
    if (der) {
        readEverything(der);
        X509_free(der);
    }

    std::string text(reinterpret_cast<const char*>(data), size);
    at_string_t t{nullptr, 0}, d{nullptr, 0}, n{nullptr, 0};
    get_prpl_details(text.c_str(), &t, &d, &n, 0);
    get_prpl_details(text.c_str(), &t, &d, &n, 1);
    at_strfini(&t);
    at_strfini(&d);
    at_strfini(&n);
    certstore_fname_parts_t parts;
    if (certstore_split_fname(text.c_str(), &parts) == 0)
        certstore_fname_parts_fini(&parts);
    ERR_clear_error();
    return 0;
}
