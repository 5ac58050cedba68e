// Logon, web logon, renewal, trust set-up and service registration: the
// requests that give a principal its credential and keep the trust it
// needs. Each makes its own proxy and connection.
#include "at_protocol_logon.h"

#include <string.h>

#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "at_cert.h"
#include "at_client_ssl.h"
#include "at_client_transport.h"
#include "at_protocol_exchange.h"
#include "at_dbm.h"
#include "at_error.h"
#include "at_localhost.h"
#include "at_plugin.h"
#include "at_memory.h"
#include "at_protocol_status.h"
#include "at_protocol_trel.h"
#include "at_records.h"
#include "at_trace.h"
#include "credmgr.h"
#include "keystore.h"

#define PR_SRC "at_client_protocol"
#define PR_ERROR(func, status, text) at_error_put(AT_ERRLIB_PROTOCOL, (func), (status), PR_SRC, __LINE__, (text))

namespace {

// Codes for the func argument of at_error_put. credential_renew uses two: one for its connection
// steps, one for the rest.
constexpr int kFnAuthenticate = 3;
constexpr int kFnWebAuthenticate = 4;
constexpr int kFnRenew = 5;
constexpr int kFnSetupTrust = 6;
constexpr int kFnRenewSteps = 7;
constexpr int kFnConnectAuth = 8;
constexpr int kFnRootSearch = 10;
constexpr int kFnBrokerCert = 11;

// How many issuers the root search follows before it gives up.
constexpr int kMaxChainLinks = 10;

// A null type matches nothing, so callers needn't test for it; the comparison is case-sensitive.
bool is_type(const char* type, const char* want)
{
    return type && strcmp(type, want) == 0;
}

// "tul" with the domain "root" or "root@...": the broker's own logon.
bool is_root_logon(const zelkat_userinfo_t* u)
{
    // The five characters compared include the '@': "root@host" matches, "rootless" does not.
    const char* d = u->domain.domainname;
    return is_type(u->domain.domaintype, "tul") && d && (strcmp(d, "root") == 0 || strncmp(d, "root@", 5) == 0);
}

// Frees the chain and its certificates at scope exit; first() is borrowed from it. The unnamed
// namespace keeps this type apart from those of the same name in other sources.
struct Stack {
    STACK_OF(X509)* s = nullptr;
    ~Stack() { sk_X509_pop_free(s, X509_free); }
    X509* first() const { return s && sk_X509_num(s) > 0 ? sk_X509_value(s, 0) : nullptr; }
};

// Owns one reference to a key. SentKey borrows the pointer, so the Key has to live longer.
struct Key {
    EVP_PKEY* k = nullptr;
    ~Key() { EVP_PKEY_free(k); }
};

struct Text {
    at_string_t s{nullptr, 0};
    ~Text() { at_strfini(&s); }
    const char* c() const { return s.data ? s.data : ""; }
};

// Finalizes the proxy at scope exit, failed steps included. The transport is reached through the
// proxy, so don't use it after that.
struct Proxy {
    at_client_proxy_t* p = nullptr;
    ~Proxy()
    {
        if (p)
            p->ops->finalize(p);
    }
};

// Owns the command made by the fill_ methods until the request is over.
struct Command {
    at_protocol_cmd_t* c = nullptr;
    ~Command() { at_protocol_cmd_free(c); }
};

zelkat_credmgr_t* credmgr_of(zelkat_handle_t handle)
{
    return handle && at_client_get_cred_mgr_ctx ? at_client_get_cred_mgr_ctx(handle) : nullptr;
}

// The public key to certify: the broker pair for a root logon or a broker
// credential, else the user pair. *missing is set when the store has none.
int public_key(zelkat_keystore_t* ks, bool broker_pair, EVP_PKEY** out)
{
    // The same choice has to be made for the private key: authenticate uses its root flag for both
    // halves, so they come from one pair.
    return broker_pair ? ks->method->get_AB_pubkey(ks, out) : ks->method->get_pubkey(ks, out);
}

// The SubjectPublicKeyInfo DER a public key text carries; empty when it
// holds no such block.
std::string der_of(const char* pem)
{
    std::string der;
    // A length of -1 makes OpenSSL take the text up to its NUL. The BIO reads the caller's text in
    // place, so pem must stay valid until BIO_free.
    BIO* bio = BIO_new_mem_buf(pem, -1);
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long len = 0;
    // Takes the first PEM block, and that only if its label is "PUBLIC KEY"; any other label
    // leaves the result empty.
    if (bio && PEM_read_bio(bio, &name, &header, &data, &len) == 1 && strcmp(name, PEM_STRING_PUBLIC) == 0)
        der.assign(reinterpret_cast<const char*>(data), size_t(len));
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
    BIO_free(bio);
    // A text that isn't PEM queues OpenSSL errors, which would otherwise turn up in a later,
    // unrelated check.
    ERR_clear_error();
    return der;
}

// The same key texts go out logon after logon: the DER of the last few is
// kept by their text.
std::mutex g_sent_lock;
// Read and changed under g_sent_lock alone.
std::vector<std::pair<std::string, std::string>> g_sent;   // text, DER; most recent last
constexpr size_t kSentKept = 4;

// Looks the text up and decodes it on a miss. An empty result is kept too, so a text without a key
// block isn't parsed anew while its entry lasts.
std::string sent_der(const char* pem)
{
    {
        // The lock ends with this block, so decoding runs without it. Two threads may then add the
        // same text, which costs no more than a slot. Results are returned by value because
        // another thread may erase the entry.
        std::lock_guard<std::mutex> g(g_sent_lock);
        for (const auto& e : g_sent)
            if (e.first == pem)
                return e.second;
    }
    std::string der = der_of(pem);
    std::lock_guard<std::mutex> g(g_sent_lock);
    // Makes room before adding, so the list stays at four. A hit doesn't move its entry: the one
    // added first goes first.
    if (g_sent.size() >= kSentKept)
        g_sent.erase(g_sent.begin());
    g_sent.emplace_back(pem, der);
    return der;
}

// The key sent, with the SubjectPublicKeyInfo DER its text carries.
struct SentKey {
    // Borrowed, not owned: the caller's Key must outlive this object.
    EVP_PKEY* key;
    std::string der;

    SentKey(EVP_PKEY* k, const char* pem) : key(k), der(sent_der(pem)) {}
    // Leads into der, so it is valid as long as this object is.
    const unsigned char* spki() const { return reinterpret_cast<const unsigned char*>(der.data()); }
    long spki_len() const { return long(der.size()); }
};

// The reply's chain; a leaf holding exactly the key bytes sent is read
// without building its key (certifies() needs only the bytes).
int issued_chain(const char* reply, const SentKey& sent, Stack* chain)
{
    // A null reply is read as an empty text.
    return to_issued_chain(reply ? reply : "", sent.spki(), sent.spki_len(), &chain->s);
}

bool certifies(X509* leaf, const SentKey& sent)
{
    // Comparing bytes needs no key object, which a leaf read by to_issued_chain may not have.
    if (is_same_spki(leaf, sent.spki(), sent.spki_len()))
        return true;
    // The same key can be encoded in other bytes, so a mismatch above is settled by comparing the
    // keys themselves. EVP_PKEY_eq also has negative results for keys it can't compare; only 1
    // counts.
    EVP_PKEY* got = X509_get0_pubkey(leaf);
    return got && EVP_PKEY_eq(got, sent.key) == 1;
}

// A chain the broker issued is kept only when its leaf certifies the key
// just sent and is not expired beyond the tolerance; a renewal's leaf must
// also name the old credential's subject.
int check_issued_chain(const Stack& chain, const SentKey& sent, int tolerance, const X509_NAME* subject, int func)
{
    // The order decides the status. A missing leaf, a foreign key and a foreign subject give
    // AT_PROXY_E_NO_CERT, and expiry is looked at last with its own status.
    X509* leaf = chain.first();
    if (!leaf) {
        PR_ERROR(func, AT_PROXY_E_NO_CERT, "no certificate in the broker's reply");
        return AT_PROXY_E_NO_CERT;
    }
    if (!certifies(leaf, sent)) {
        PR_ERROR(func, AT_PROXY_E_NO_CERT, "issued certificate does not hold the public key sent");
        return AT_PROXY_E_NO_CERT;
    }
    // A logon passes no subject, so this test applies to renewals.
    if (subject && X509_NAME_cmp(X509_get_subject_name(leaf), subject) != 0) {
        PR_ERROR(func, AT_PROXY_E_NO_CERT, "renewed certificate names another principal");
        return AT_PROXY_E_NO_CERT;
    }
    // The tolerance allows for clocks that differ; it comes from tolerance_of and is 0 if none can
    // be read.
    if (has_expired(leaf, tolerance)) {
        PR_ERROR(func, AT_PROTO_E_CERT_EXPIRED, "user cert is expired");
        return AT_PROTO_E_CERT_EXPIRED;
    }
    return 0;
}

// The root a certificate chains to within the handle's trust (the trusted
// directories of its SSL context, which verified the broker), with the
// given certificates as the only intermediates; null when it does not
// verify. Validity is left to the callers: expiry has its own tolerance.
X509* trusted_root_of(X509_STORE* store, X509* cert, STACK_OF(X509)* intermediates)
{
    X509_STORE_CTX* v = X509_STORE_CTX_new();
    X509* root = nullptr;
    if (v && X509_STORE_CTX_init(v, store, cert, intermediates) == 1) {
        // Set after the init and before the verification, so that an expired certificate still
        // leads to its root.
        X509_VERIFY_PARAM_set_flags(X509_STORE_CTX_get0_param(v), X509_V_FLAG_NO_CHECK_TIME);
        STACK_OF(X509)* built = X509_verify_cert(v) == 1 ? X509_STORE_CTX_get0_chain(v) : nullptr;
        if (built && sk_X509_num(built) > 0) {
            // A verified chain runs from the certificate to its root, so the last entry is the
            // root. The chain belongs to the context freed below; the extra reference keeps the
            // root for the caller, who must free it.
            root = sk_X509_value(built, sk_X509_num(built) - 1);
            X509_up_ref(root);
        }
    }
    X509_STORE_CTX_free(v);
    ERR_clear_error();
    return root;
}

// The signed part of a certificate's encoding, as it was read.
bool signed_part(X509* cert, std::string* out)
{
    // A certificate is a SEQUENCE whose first element is the signed part, again a SEQUENCE. The
    // first header is skipped to reach that element, the second is read to learn its length.
    unsigned char* der = nullptr;
    const int n = i2d_X509(cert, &der);
    const unsigned char* p = der;
    long len = 0;
    int tag = 0, cls = 0;
    // ASN1_get_object sets bit 0x80 on a malformed header and moves p past a good one.
    bool ok = n > 0 && !(ASN1_get_object(&p, &len, &tag, &cls, n) & 0x80) && tag == V_ASN1_SEQUENCE;
    const unsigned char* tbs = p;
    ok = ok && !(ASN1_get_object(&p, &len, &tag, &cls, long(n - (tbs - der))) & 0x80) && tag == V_ASN1_SEQUENCE;
    // The signature covers the element's header too, so the copy starts at tbs, not at p. With a
    // header of 4 bytes and a content of 600 it takes 604 bytes.
    if (ok)
        out->assign(reinterpret_cast<const char*>(tbs), size_t(p + len - tbs));
    OPENSSL_free(der);
    return ok;
}

// Whether the issuer's key made the leaf's signature, whatever its kind
// (PKCS #1, RSA-PSS with its parameters, Ed25519 with no digest). The new
// leaf is read without its own key (to_issued_chain), in a library context
// that holds no algorithms, so the leaf's own verification cannot run; its
// signed bytes, as read, are checked here in the default context.
bool signed_by(X509* leaf, X509* issuer)
{
    EVP_PKEY* key = X509_get0_pubkey(issuer);
    const ASN1_BIT_STRING* sig = nullptr;
    const X509_ALGOR* alg = nullptr;
    X509_get0_signature(&sig, &alg, leaf);
    std::string tbs;
    // The algorithm stands twice in a certificate, inside and outside the signed part. The outer
    // one is used below, so it has to agree with the one the signature covers.
    if (!key || !sig || !alg || X509_ALGOR_cmp(alg, X509_get0_tbs_sigalg(leaf)) != 0 || !signed_part(leaf, &tbs))
        return false;
    // A SEQUENCE held as ANY is encoded as the bytes it holds.
    ASN1_STRING* bytes = ASN1_STRING_type_new(V_ASN1_SEQUENCE);
    ASN1_TYPE* signed_bytes = ASN1_TYPE_new();
    bool ok = bytes && signed_bytes && ASN1_STRING_set(bytes, tbs.data(), int(tbs.size())) == 1;
    if (ok) {
        ASN1_TYPE_set(signed_bytes, V_ASN1_SEQUENCE, bytes);
        bytes = nullptr;   // the type owns it now
        // ASN1_ANY makes the verification encode signed_bytes back into exactly the bytes taken
        // from the leaf. The null library context is OpenSSL's default one.
        ok = ASN1_item_verify_ex(ASN1_ITEM_rptr(ASN1_ANY), alg, sig, signed_bytes, nullptr, key, nullptr, nullptr) == 1;
    }
    // After the hand-over bytes is null, so the string isn't freed twice; if ASN1_STRING_set
    // failed it is still owned here.
    ASN1_STRING_free(bytes);
    ASN1_TYPE_free(signed_bytes);
    return ok;
}

// A certificate that can issue others: a CA by its basic constraints, or,
// without them, by a key usage that signs certificates or as a version 1
// self-issued one (what the SSL library accepts as issuers). Read from the
// extensions themselves, which a leaf read without its key still has.
bool is_issuer_kind(X509* cert)
{
    // foreign_issue asks this in both directions: the leaf must not be such a certificate unless a
    // CA is expected, and its issuer must be one.
    int crit = 0;
    auto* bc = static_cast<BASIC_CONSTRAINTS*>(X509_get_ext_d2i(cert, NID_basic_constraints, &crit, nullptr));
    // X509_get_ext_d2i sets crit to -1 when the extension is absent. Null with another value means
    // it is there but unreadable or repeated.
    if (bc || crit != -1) {
        const bool ca = !bc || bc->ca;   // present but unreadable counts as a CA
        BASIC_CONSTRAINTS_free(bc);
        return ca;
    }
    auto* ku = static_cast<ASN1_BIT_STRING*>(X509_get_ext_d2i(cert, NID_key_usage, &crit, nullptr));
    // Bit 5 of the key usage is keyCertSign. As above, a key usage that is present but unreadable
    // counts as signing.
    const bool signs = ku ? ASN1_BIT_STRING_get_bit(ku, 5) : crit != -1;
    ASN1_BIT_STRING_free(ku);
    // X509_get_version counts from zero, so 0 means version 1, which has no extensions to ask.
    return signs || (X509_get_version(cert) == 0 && is_root(cert));
}

// Whether the leaf names the principal its credential is stored for; a
// logon that named no domain takes the broker's. A "pam" logon takes the
// broker's principal too: its PAM stack may map the name given, and the
// broker certifies the mapped one.
bool names_principal(X509* leaf, const zelkat_userinfo_t* stored_as)
{
    // A shallow copy: the pointers replaced below are those of the copy, and the caller's record
    // is left as it was.
    zelkat_userinfo_t want = *stored_as;
    const bool no_domain = !want.domain.domainname || !*want.domain.domainname;
    const bool mapped = is_type(want.domain.domaintype, "pam");
    Text ou, cn;
    if (no_domain || mapped) {
        // Null is passed for the parts that aren't wanted. A part taken from the leaf will match
        // itself, so the comparison below rests on the parts the caller did give.
        get_prpl_details_X509(X509_get_subject_name(leaf), nullptr, no_domain ? &ou.s : nullptr,
                              mapped ? &cn.s : nullptr, 1);
        if (no_domain)
            want.domain.domainname = ou.s.data;
        if (mapped)
            want.name = cn.s.data;
    }
    X509_NAME* expected = nullptr;
    // Builds the subject this principal should have and compares whole names, so a leaf with
    // additional or missing name parts is refused too.
    const bool same = create_X509_name(&want, &expected) == 0 &&
                      X509_NAME_cmp(X509_get_subject_name(leaf), expected) == 0;
    X509_NAME_free(expected);
    ERR_clear_error();
    return same;
}

// Why the broker's reply holds no credential issued for this caller, or
// null: its subject must name the principal (when one is given), it may
// not be a CA unless the caller's broker pair was certified, and its own
// chain must lead to the root the broker's certificate chains to.
const char* foreign_issue(zelkat_handle_t handle, at_client_transport_t* t, const Stack& chain,
                          const zelkat_userinfo_t* stored_as, bool ca_expected)
{
    // The caller has run check_issued_chain, so the chain has a leaf. The tests go from the leaf's
    // own content to its signature and then to its root, and the first that fails gives the
    // reason.
    X509* leaf = chain.first();
    // A renewal passes null, as check_issued_chain has already compared the leaf's subject with
    // the old one.
    if (stored_as && !names_principal(leaf, stored_as))
        return "issued certificate names another principal";
    if (!ca_expected && is_issuer_kind(leaf))
        return "issued certificate is a CA certificate";
    // The issuer must stand right after the leaf in the reply; it isn't searched for further up.
    X509* issuer = sk_X509_num(chain.s) > 1 ? sk_X509_value(chain.s, 1) : nullptr;
    // A matching name proves little, since names can be chosen freely; the signature ties the leaf
    // to this issuer.
    if (!issuer || X509_NAME_cmp(X509_get_issuer_name(leaf), X509_get_subject_name(issuer)) != 0 ||
        !is_issuer_kind(issuer) || !signed_by(leaf, issuer))
        return "issued certificate comes without the certificate that signed it";
    // A reference of our own, released at the end of the method. The peer's chain used further
    // down is borrowed.
    X509* peer = t ? t->ops->get_peer_cert(t) : nullptr;
    const char* why = nullptr;
    if (peer && X509_cmp(issuer, peer) == 0) {
        // Signed by the broker's own certificate, which the connection
        // verified against the profile's trust: the broker's root is the
        // leaf's.
    } else {
        SSL_CTX* ctx = nullptr;
        X509_STORE* store = at_client_get_ssl_ctx && at_client_get_ssl_ctx(handle, nullptr, 0, &ctx) == 0 && ctx
                                ? SSL_CTX_get_cert_store(ctx)
                                : nullptr;
        // Both roots are found with the same store but separate intermediates: the broker's with
        // what the connection presented, the leaf's with what the reply brought along.
        X509* broker_root = store && peer ? trusted_root_of(store, peer, t->ops->get_peer_cert_chain(t)) : nullptr;
        STACK_OF(X509)* above = store ? sk_X509_new_null() : nullptr;
        // Starts at 2 because 0 is the leaf and 1 the issuer being verified. For leaf, issuer, A
        // and B the stack holds A and B.
        for (int i = 2; above && i < sk_X509_num(chain.s); ++i)
            sk_X509_push(above, sk_X509_value(chain.s, i));
        X509* root = above ? trusted_root_of(store, issuer, above) : nullptr;
        // Frees the stack alone; its certificates still belong to the chain.
        sk_X509_free(above);
        // The order matters: without a store neither root exists, and the reason should name the
        // first cause. Two equal roots leave the reason null.
        why = !store   ? "no trust to check the issued certificate against"
              : !root  ? "issued certificate does not chain to a trusted root"
              : !broker_root || X509_cmp(root, broker_root) != 0
                  ? "issued certificate chains to another root than the broker's"
                  : nullptr;
        X509_free(root);
        X509_free(broker_root);
    }
    X509_free(peer);
    return why;
}

// Turns the reason into a log line and a status. It has to run before store_certificate_chain,
// because what it refuses must not reach the store.
int check_issued_for(zelkat_handle_t handle, at_client_transport_t* t, const Stack& chain,
                     const zelkat_userinfo_t* stored_as, bool ca_expected, int func)
{
    const char* why = foreign_issue(handle, t, chain, stored_as, ca_expected);
    ERR_clear_error();
    if (!why)
        return 0;
    yublog_msg(1, "%s(%d) %s; not stored\n", PR_SRC, __LINE__, why);
    PR_ERROR(func, AT_PROTO_E_INVALID_CRED, why);
    return AT_PROTO_E_INVALID_CRED;
}

int tolerance_of(zelkat_credmgr_t* cm)
{
    int t = 0;
    // A failed lookup means no tolerance, the strictest reading.
    if (cm->method->get_clock_skew_tolerance(cm, &t) != 0)
        t = 0;
    return t;
}

// Makes a candidate the proxy's broker (and that of its logon copy) and
// resolves its port-exchange coordinates.
int use_candidate(zelkat_handle_t handle, at_client_proxy_t* p, const zelkat_brokerinfo_t* b)
{
    // Copied before anything is released, so without memory the proxy keeps its former broker.
    zelkat_brokerinfo_t* copy = at_brokerinfo_dup(b);
    if (!copy) {
        PR_ERROR(kFnConnectAuth, AT_PROTO_E_NO_MEMORY, "Unable to alloc zelkat_brokerinfo_t");
        return AT_PROTO_E_NO_MEMORY;
    }
    at_brokerinfo_free(p->auth_info->brokerinfo);
    p->auth_info->brokerinfo = copy;
    at_brokerinfo_free(p->broker);
    // The steps below can fail before a new broker is set; null keeps the proxy from pointing at
    // the freed one.
    p->broker = nullptr;
    Text host, id;
    int port = 0;
    // An empty host is passed on as no broker at all. connect_candidates relies on this for its
    // last resort.
    int rc = get_trel_info(credmgr_of(handle), b->host && *b->host ? b : nullptr, &host.s, &port, &id.s);
    if (rc != 0)
        return rc;
    p->ops->set_trel_info(p, port, id.c());
    rc = p->ops->set_host(p, &host.s);
    if (rc != 0)
        return rc;
    // Comes last: the port exchange's port, id and host are in place when the broker is set.
    return p->ops->set_brokerinfo(p, b);
}

// Tries the brokers in order; the first that connects is kept.
int try_candidates(zelkat_handle_t handle, at_client_proxy_t* p, const zelkat_brokerinfo_t* list, int count,
                   const char* credential, int* last)
{
    // Has three results: 0 when connected, -1 when no candidate could be reached, and any other
    // value for a set-up error, which ends the search at once. An empty list gives -1 and leaves
    // *last alone.
    for (int i = 0; i < count; ++i) {
        int rc = use_candidate(handle, p, &list[i]);
        if (rc != 0)
            return rc;
        *last = p->ops->connect_to_server(p, handle, 1, credential);
        if (*last == 0)
            return 0;
        yublog_msg(3, "broker %s:%d could not be reached", list[i].host ? list[i].host : "", list[i].port);
    }
    return -1;
}

// Finds a broker for a proxy that has none: first those the local configuration maps to the user's
// domain, then those of the global one, then this host's own.
int connect_candidates(zelkat_handle_t handle, at_client_proxy_t* p, const char* credential)
{
    zelkat_credmgr_t* cm = credmgr_of(handle);
    const zelkat_userinfo_t* u = p->auth_info->userinfo;
    zelkat_domaininfo_t dom{u ? u->domain.domaintype : nullptr, u ? u->domain.domainname : nullptr};
    // The result if no candidate is tried at all; otherwise the status of the last failed
    // connection replaces it.
    int last = AT_TRANSPORT_E_CONNECT;
    // Pass 0 takes the local configuration, pass 1 the global one; marks also tells
    // at_dbm_get_brokers_per_domain which of the two it reads.
    for (int marks = 0; marks < 2; ++marks) {
        atconfig_t* cfg = cm ? (marks ? cm->global_config : cm->local_config) : nullptr;
        zelkat_brokerinfo_t* list = nullptr;
        int count = 0;
        // A failed lookup is treated as an empty list, so the search goes on.
        if (cfg && at_dbm_get_brokers_per_domain(marks, cfg, &dom, &list, &count) != 0)
            count = 0;
        ERR_clear_error();
        // Looks at the global list alone, so this host's broker is also tried after local
        // candidates that could not be reached.
        if (marks == 1 && count == 0) {
            // Nothing mapped: this host's own broker (or its port exchange).
            at_free(list);
            zelkat_brokerinfo_t none{const_cast<char*>(""), 0};
            int rc = use_candidate(handle, p, &none);
            return rc != 0 ? rc : p->ops->connect_to_server(p, handle, 1, credential);
        }
        int rc = try_candidates(handle, p, list, count, credential, &last);
        at_free(list);
        if (rc == 0)
            return 0;
        // Not a matter of reachability, so another broker would not help.
        if (rc != -1)
            return rc;
    }
    return last;
}

// A proxy for the caller's broker (or none yet), holding a copy of the
// logon's arguments.
int logon_proxy(zelkat_handle_t handle, zelkat_authinfo1_t* info, int func, Proxy* out)
{
    // Stored in the caller's Proxy at once, so it is finalized even if set_authinfo fails.
    out->p = get_proxy_obj(handle, info->brokerinfo);
    // With no broker given the proxy is still made; connect_and_send_auth then searches for one.
    if (!out->p) {
        PR_ERROR(func, AT_PROTO_E_NO_MEMORY, "Unable to get proxy object");
        return AT_PROTO_E_NO_MEMORY;
    }
    return out->p->ops->set_authinfo(out->p, info);
}

// The Authenticate command for the logon; an absent type is "unixpwd".
int logon_command(zelkat_authinfo1_t* info, zelkat_userinfo_t* user, int func, Command* cmd)
{
    // Fills *user with a shallow copy of the caller's record, whose texts must outlive it, and
    // makes the command from that copy. A command made before a later check fails is still freed
    // by the caller's Command.
    if (!info || !info->userinfo) {
        PR_ERROR(func, AT_PROTO_E_INVALID_ARG, "Invalid userinfo for Authenticate call");
        return AT_PROTO_E_INVALID_ARG;
    }
    *user = *info->userinfo;
    // The default goes into the copy, so the caller's record keeps its null type. It is a literal
    // and must not be freed.
    if (!user->domain.domaintype)
        user->domain.domaintype = const_cast<char*>("unixpwd");
    int rc = fill_auth_cmd(user, &cmd->c);
    if (rc != 0)
        return rc;
    if (!is_userinfo_valid(user)) {
        PR_ERROR(func, AT_PROTO_E_INVALID_ARG, "Invalid userinfo for Authenticate call");
        return AT_PROTO_E_INVALID_ARG;
    }
    return 0;
}

// The proxy's copy of the logon record, with the type made explicit.
int logon_record(zelkat_authinfo1_t* info, zelkat_userinfo_t* user, zelkat_authinfo1_t* out)
{
    *out = *info;
    // Points at the caller's local user, so the record may not outlive it.
    out->userinfo = user;
    return 0;
}

} // namespace

extern "C" {

// Brings a proxy to the point where the principal is logged on: connect, choose the authentication
// type, run its exchange. After 0 the connection stays open for the next request, a public key in
// authenticate and request 16 in web_authenticate.
int connect_and_send_auth(zelkat_handle_t handle, at_client_proxy_t* proxy, at_protocol_cmd_t* cmd,
                          zelkat_credential_t credential)
{
    if (!proxy || !proxy->auth_info || !cmd) {
        PR_ERROR(kFnConnectAuth, AT_PROTO_E_INVALID_ARG, "Invalid proxy object");
        return AT_PROTO_E_INVALID_ARG;
    }
    // A broker already set is the one connection tried; the search runs only without one.
    int rc = proxy->broker ? proxy->ops->connect_to_server(proxy, handle, 1, credential)
                           : connect_candidates(handle, proxy, credential);
    if (rc != 0) {
        PR_ERROR(kFnConnectAuth, rc, "Failed to connect to the server");
        return rc;
    }
    rc = proxy->ops->set_authtype(proxy, handle, cmd->authtype);
    if (rc != 0) {
        PR_ERROR(kFnConnectAuth, rc, "Failed to set the authorization type");
        return rc;
    }
    // Lent, not copied: the plug-in then uses the proxy's own logon data. It has to be there
    // before the exchange below starts.
    if (proxy->auth && !proxy->auth->auth_info)
        proxy->auth->auth_info = proxy->auth_info;
    rc = proxy->ops->communicate_security_context(proxy, handle, cmd->command);
    if (rc != 0)
        PR_ERROR(kFnConnectAuth, rc, "Failed to communicate the security context");
    return rc;
}

// Logs a principal on and stores its credential: send the public key, receive the chain, check it,
// store it. Nothing is stored unless both checks pass, and *out is set only on success.
int authenticate(zelkat_handle_t handle, zelkat_authinfo1_t* info, zelkat_credential_t* out)
{
    zelkat_userinfo_t user{};
    Command cmd;
    int rc = logon_command(info, &user, kFnAuthenticate, &cmd);
    if (rc != 0)
        return rc;
    const bool local = is_type(user.domain.domaintype, "localhost");
    // A localhost logon uses the shared credential manager and returns below without a broker
    // connection or a key.
    zelkat_credmgr_t* cm = local ? (at_client_get_shared_cred_mgr_ctx ? at_client_get_shared_cred_mgr_ctx(handle)
                                                                      : nullptr)
                                 : credmgr_of(handle);
    if (!cm) {
        PR_ERROR(kFnAuthenticate, AT_PROTO_E_INVALID_ARG, "credmanager context");
        return AT_PROTO_E_INVALID_ARG;
    }
    zelkat_authinfo1_t record;
    logon_record(info, &user, &record);
    if (local) {
        yublog_msg(3, "localhost logon of %s in %s", user.name ? user.name : "",
                   user.domain.domainname ? user.domain.domainname : "");
        return at_localhost_validate(handle, &record, cmd.c, cm, out);
    }
    zelkat_keystore_t* ks = cm->method->get_keystore(cm);
    if (!ks) {
        PR_ERROR(kFnAuthenticate, AT_PROTO_E_INVALID_ARG, "key store context");
        return AT_PROTO_E_INVALID_ARG;
    }
    const bool root = is_root_logon(&user);
    Key pub, priv;
    // The private key is fetched just to see that the store has it; a certificate for a key
    // without its private half could not be used.
    if (public_key(ks, root, &pub.k) != 0 ||
        (root ? ks->method->get_AB_privkey(ks, &priv.k) : ks->method->get_privkey(ks, &priv.k)) != 0 || !pub.k ||
        !priv.k) {
        PR_ERROR(kFnAuthenticate, AT_PROTO_E_NOT_FOUND, "Unable to find rsa public / private key from keystore");
        return AT_PROTO_E_NOT_FOUND;
    }
    Text pem;
    rc = RSA_to_at_string_t(pub.k, &pem.s);
    if (rc != 0) {
        PR_ERROR(kFnAuthenticate, rc, "Failed to convert public key from RSA to string");
        return rc;
    }
    Proxy proxy;
    rc = logon_proxy(handle, &record, kFnAuthenticate, &proxy);
    // No credential is passed: the logon is what will produce one.
    if (rc == 0)
        rc = connect_and_send_auth(handle, proxy.p, cmd.c, nullptr);
    if (rc != 0)
        return rc;
    // The broker certifies the key it was sent, so the key has to go out before the certificate is
    // asked for.
    rc = proxy.p->ops->send_public_key(proxy.p, handle, pem.c());
    char* reply = nullptr;
    if (rc == 0)
        rc = proxy.p->ops->retrieve_certificate(proxy.p, handle, &reply);
    Stack chain;
    // Borrows pub and takes the key bytes from the same text that was sent, so the reply is
    // compared with exactly that.
    const SentKey sent(pub.k, pem.c());
    if (rc == 0)
        rc = issued_chain(reply, sent, &chain);
    if (rc == 0)
        rc = check_issued_chain(chain, sent, tolerance_of(cm), nullptr, kFnAuthenticate);
    // The reply is a bare pointer with no owner object, so each failure from here on frees it by
    // hand.
    if (rc != 0) {
        at_free(reply);
        return rc;
    }
    // A "pam" logon without a name stores the credential under the
    // principal the broker certified.
    zelkat_userinfo_t as_stored = user;
    Text dtype, dname, principal;
    if (!user.name) {
        rc = get_prpl_details_X509(X509_get_subject_name(chain.first()), &dtype.s, &dname.s, &principal.s, 1);
        if (rc != 0) {
            at_free(reply);
            return rc;
        }
        // Borrowed from principal, which is declared outside this block so that the name is still
        // valid when the record is made and stored.
        if (is_type(user.domain.domaintype, "pam"))
            as_stored.name = principal.s.data;
    }
    zelkat_userinfo_t* updated = nullptr;
    rc = get_updated_userinfo(&as_stored, &updated);
    // Checked against the same record the credential is stored under, so the subject and the store
    // entry can't differ. A root logon may receive a CA certificate.
    if (rc == 0)
        rc = check_issued_for(handle, proxy.p->transport, chain, updated, root, kFnAuthenticate);
    if (rc == 0)
        rc = cm->method->store_certificate_chain(cm, updated, proxy.p->broker, chain.s, nullptr);
    at_userinfo_free(updated);
    if (rc != 0) {
        at_free(reply);
        return rc;
    }
    // The reply's text itself becomes the credential; the caller owns it from here.
    if (out)
        *out = reply;
    else
        at_free(reply);
    yublog_msg(3, "authenticate succeeded");
    return 0;
}

// Logs on like authenticate but then asks for a web credential with request 16. It sends no key
// and stores nothing, and the text goes to the caller as received.
int web_authenticate(zelkat_handle_t handle, zelkat_authinfo1_t* info, zelkat_credential_t* out)
{
    // Refused before anything is built, because a localhost logon has no broker to ask.
    if (info && info->userinfo && is_type(info->userinfo->domain.domaintype, "localhost")) {
        PR_ERROR(kFnWebAuthenticate, AT_PROTO_E_INVALID_DOMTYPE,
                 "localhost is an invalid domain type for WebAuthenticate");
        return AT_PROTO_E_INVALID_DOMTYPE;
    }
    zelkat_userinfo_t user{};
    Command cmd;
    int rc = logon_command(info, &user, kFnWebAuthenticate, &cmd);
    if (rc != 0)
        return rc;
    zelkat_authinfo1_t record;
    logon_record(info, &user, &record);
    Proxy proxy;
    rc = logon_proxy(handle, &record, kFnWebAuthenticate, &proxy);
    // A failed logon ends the call before request 16 goes out.
    if (rc == 0)
        rc = connect_and_send_auth(handle, proxy.p, cmd.c, nullptr);
    if (rc != 0)
        return rc;
    char* web = nullptr;
    rc = proxy.p->ops->send_and_recv_packet(proxy.p, handle, 16, &web);
    if (rc != 0) {
        PR_ERROR(kFnWebAuthenticate, rc, "Failed to send / recv the web credential data after authentication to AB");
        return rc;
    }
    if (out)
        *out = web;
    else
        at_free(web);
    return 0;
}

// Exchanges a credential for a new one for the same principal. The old one authenticates the
// connection, supplies the user and the subject to compare with, and is named to the store when
// the new chain goes in.
int credential_renew(zelkat_handle_t handle, zelkat_credential_t old, zelkat_brokerinfo_t* broker,
                     zelkat_credential_t* out)
{
    Stack old_chain;
    if (!old || to_STACK_OF_X509(old, &old_chain.s) != 0 || !old_chain.first()) {
        yublog_msg(1, "%s(%d) Failed to convert into chain \n", PR_SRC, __LINE__);
        PR_ERROR(kFnRenew, AT_PROTO_E_INVALID_CRED, "cert error");
        return AT_PROTO_E_INVALID_CRED;
    }
    // Decides two things later: which key pair is certified and whether the issued certificate may
    // be a CA.
    const bool broker_cert = is_auth_broker(old_chain.first()) == 1;
    zelkat_credential_details_t* details = nullptr;
    // Without the tolerant flag, so an old credential that lacks its type extension can't be
    // renewed.
    int rc = extract_info(handle, old, &details, nullptr, 0);
    if (rc != 0)
        return rc;
    // Frees the details at every return. It is declared before the proxy and so released after it.
    struct Free {
        void* p;
        ~Free() { at_free(p); }
    } hold{details};
    zelkat_credmgr_t* cm = credmgr_of(handle);
    zelkat_brokerinfo_t* target = nullptr;
    rc = fill_brokerinfo(cm ? cm->local_config : (at_client_get_config ? at_client_get_config(handle) : nullptr),
                         cm ? cm->global_config : nullptr, details->userinfo, broker, &target);
    // Success without a broker is treated like a failure, as there would be nobody to ask.
    if (rc != 0 || !target) {
        at_brokerinfo_free(target);
        PR_ERROR(kFnRenew, AT_PROTO_E_NO_BROKER, "Unable to find brokerinfo");
        return AT_PROTO_E_NO_BROKER;
    }
    // Keeps the broker record until the proxy, declared later, has been finalized.
    struct FreeBroker {
        zelkat_brokerinfo_t* b;
        ~FreeBroker() { at_free(b); }
    } hold_broker{target};
    Proxy proxy;
    proxy.p = get_proxy_obj(handle, target);
    if (!proxy.p) {
        PR_ERROR(kFnRenew, AT_PROTO_E_NO_MEMORY, "Unable to get proxy object");
        return AT_PROTO_E_NO_MEMORY;
    }
    rc = proxy.p->ops->set_brokerinfo(proxy.p, target);
    Command cmd;
    if (rc == 0)
        rc = fill_renew_cmd(details->userinfo, &cmd.c);
    if (rc != 0)
        return rc;
    // Presents the old credential, unlike the logon, which connects without one.
    rc = proxy.p->ops->connect_to_server(proxy.p, handle, 1, old);
    if (rc != 0) {
        PR_ERROR(kFnRenewSteps, rc, "Failed to connect to the server");
        return rc;
    }
    rc = proxy.p->ops->set_authtype(proxy.p, handle, cmd.c->authtype);
    if (rc != 0) {
        PR_ERROR(kFnRenewSteps, rc, "Failed to set the authorization type");
        return rc;
    }
    // The renewal has its own exchange; the connection and the authentication type must be set up
    // first.
    rc = proxy.p->ops->communicate_security_context_renew(proxy.p, handle, cmd.c->command);
    if (rc != 0) {
        PR_ERROR(kFnRenewSteps, rc, "Failed to communicate the security context");
        return rc;
    }
    if (!cm) {
        PR_ERROR(kFnRenew, AT_PROTO_E_INVALID_ARG, "Invalid credmanager context");
        return AT_PROTO_E_INVALID_ARG;
    }
    zelkat_keystore_t* ks = cm->method->get_keystore(cm);
    if (!ks) {
        PR_ERROR(kFnRenew, AT_PROTO_E_INVALID_ARG, "Invalid key store context");
        return AT_PROTO_E_INVALID_ARG;
    }
    Key pub;
    // A broker's credential renews the broker pair, any other the user pair. No private key is
    // needed, as only the public one is sent.
    if (public_key(ks, broker_cert, &pub.k) != 0 || !pub.k) {
        PR_ERROR(kFnRenew, AT_PROTO_E_NOT_FOUND, "Unable to find rsa public key from keystore");
        return AT_PROTO_E_NOT_FOUND;
    }
    Text pem;
    rc = RSA_to_at_string_t(pub.k, &pem.s);
    if (rc != 0) {
        PR_ERROR(kFnRenew, rc, "Failed to convert public key from RSA to string");
        return rc;
    }
    rc = proxy.p->ops->send_public_key(proxy.p, handle, pem.c());
    if (rc != 0)
        return rc;
    char* reply = nullptr;
    rc = proxy.p->ops->retrieve_certificate(proxy.p, handle, &reply);
    if (rc != 0) {
        PR_ERROR(kFnRenew, rc, "Failed to receive the certificate from the server");
        return rc;
    }
    Stack chain;
    const SentKey sent(pub.k, pem.c());
    rc = issued_chain(reply, sent, &chain);
    // A reply that converts without an error but holds no certificate becomes a failure here,
    // before the leaf is used.
    if (rc == 0 && !chain.first())
        rc = AT_PROXY_E_NO_CERT;
    if (rc != 0) {
        PR_ERROR(kFnRenew, rc, "Failed to convert the received certificate to stack of X509");
        at_free(reply);
        return rc;
    }
    // Passing the old subject makes sure that the new certificate names the same principal.
    rc = check_issued_chain(chain, sent, tolerance_of(cm), X509_get_subject_name(old_chain.first()), kFnRenew);
    if (rc == 0)
        rc = check_issued_for(handle, proxy.p->transport, chain, nullptr, broker_cert, kFnRenew);
    // The last argument is the old leaf; a first logon passes null there.
    if (rc == 0)
        rc = cm->method->store_certificate_chain(cm, details->userinfo, proxy.p->broker, chain.s,
                                                 old_chain.first());
    if (rc != 0) {
        PR_ERROR(kFnRenew, rc, "credential_renew");
        at_free(reply);
        return rc;
    }
    if (out)
        *out = reply;
    else
        at_free(reply);
    return 0;
}

// The root of the presented chain: issuers are followed by name, and each
// link must carry a signature its issuer's key verifies.
int find_peer_root(at_client_transport_t* t, X509** root)
{
    // An own reference, freed below. current is merely borrowed, either from it or from the
    // presented chain.
    X509* peer = t->ops->get_peer_cert(t);
    if (!peer) {
        PR_ERROR(kFnRootSearch, AT_PROTO_E_INVALID_ARG, "peer itself null");
        return AT_PROTO_E_INVALID_ARG;
    }
    STACK_OF(X509)* presented = t->ops->get_peer_cert_chain(t);
    X509* current = peer;
    int rc = AT_PROTO_E_NO_ROOT;
    // Round 0 looks at the peer and each further round at the next issuer, so a root up to ten
    // issuers above the peer is found. The bound also ends a chain whose names run in a circle.
    for (int links = 0; links <= kMaxChainLinks; ++links) {
        if (X509_NAME_cmp(X509_get_subject_name(current), X509_get_issuer_name(current)) == 0) {
            EVP_PKEY* own = X509_get0_pubkey(current);
            // A certificate that names itself as issuer ends the search either way: if its own key
            // doesn't verify it there is no root.
            if (!own || X509_verify(current, own) != 1)
                break;
            // The caller gets its own reference, because the peer is freed below and the presented
            // chain belongs to the transport.
            X509_up_ref(current);
            *root = current;
            rc = 0;
            break;
        }
        X509* issuer = nullptr;
        for (int i = 0; presented && i < sk_X509_num(presented) && !issuer; ++i) {
            X509* c = sk_X509_value(presented, i);
            // Takes the first certificate with the wanted name. The comparison with current keeps
            // a certificate from being its own issuer.
            if (c != current && X509_NAME_cmp(X509_get_subject_name(c), X509_get_issuer_name(current)) == 0)
                issuer = c;
        }
        EVP_PKEY* key = issuer ? X509_get0_pubkey(issuer) : nullptr;
        if (!key || X509_verify(current, key) != 1)
            break;
        current = issuer;
    }
    X509_free(peer);
    ERR_clear_error();
    if (rc != 0)
        PR_ERROR(kFnRootSearch, rc, "Unable to find the peer's root cert");
    return rc;
}

// Fetches the broker's root and certificate over a connection without a credential, then lets the
// credential manager decide whether to add them as trust points.
int setup_trust(zelkat_handle_t handle, zelkat_brokerinfo_t* broker, int* level, zelkat_handling_info_t* handling,
                zelkat_credential_t* out)
{
    zelkat_credmgr_t* cm = credmgr_of(handle);
    if (!cm) {
        PR_ERROR(kFnSetupTrust, AT_PROTO_E_INVALID_ARG, "Invalid credmanager context");
        return AT_PROTO_E_INVALID_ARG;
    }
    if (!cm->method->get_keystore(cm)) {
        PR_ERROR(kFnSetupTrust, AT_PROTO_E_INVALID_ARG, "Invalid key store context");
        return AT_PROTO_E_INVALID_ARG;
    }
    int security = 0;
    int rc = 0;
    if (level)
        security = *level;
    else if ((rc = cm->method->get_security_level(cm, &security)) != 0)
        return rc;
    const int tolerance = tolerance_of(cm);

    X509* root = nullptr;
    // These two outlive the block below, so the connection is finished before any trust is
    // changed.
    char* broker_text = nullptr;
    {
        Proxy proxy;
        proxy.p = get_proxy_obj(handle, broker);
        if (!proxy.p) {
            PR_ERROR(kFnSetupTrust, AT_PROTO_E_NO_MEMORY, "Unable to get proxy object");
            return AT_PROTO_E_NO_MEMORY;
        }
        proxy.p->ops->set_brokerinfo(proxy.p, broker);
        if (!proxy.p->transport) {
            PR_ERROR(kFnSetupTrust, AT_PROTO_E_INVALID_ARG, "Unable to get client transport from proxyt");
            return AT_PROTO_E_INVALID_ARG;
        }
        rc = proxy.p->ops->connect_to_server(proxy.p, handle, 0, nullptr);
        if (rc != 0) {
            // Whatever the cause, the caller sees one status for a broker that could not be
            // reached.
            rc = AT_TRANSPORT_E_CONNECT;
            PR_ERROR(kFnSetupTrust, rc, "Failed to connect to the server");
        }
        if (rc == 0)
            rc = find_peer_root(proxy.p->transport, &root);
        if (rc == 0)
            rc = proxy.p->ops->get_brokers_cert(proxy.p, handle, &broker_text);
        // Common exit of the three steps above. Hold doesn't own the root and the text yet, so
        // they are freed by hand.
        if (rc != 0) {
            PR_ERROR(kFnBrokerCert, rc, "Failed to gets brokers public key");
            X509_free(root);
            at_free(broker_text);
            return rc;
        }
    }
    // Takes over both from the block above and releases them at every return from here on.
    struct Hold {
        X509* root;
        char* text;
        ~Hold()
        {
            X509_free(root);
            at_free(text);
        }
    } hold{root, broker_text};

    if (has_expired(root, tolerance)) {
        PR_ERROR(kFnSetupTrust, AT_PROTO_E_CERT_EXPIRED, "Peer root cert is expired");
        return AT_PROTO_E_CERT_EXPIRED;
    }

    // Hashes the caller gives are always checked; the level decides only
    // when the caller gives none.
    const int caller_type = handling ? handling->trust_type : 0;
    // A count without the hashes themselves is treated as 0, so root_hashes is not read when it is
    // null.
    const int caller_count = handling && handling->root_hashes ? handling->count : 0;
    int first_done = 0;
    int type = caller_type;
    int count = 0;
    // Example: two hashes and a trust type other than 3 give count 2 at every level. Without
    // hashes, level 0 gives type 3, and level 1 does so if the flag read from the manager is set;
    // otherwise the caller's type stays, with count 0.
    if (caller_type != 3 && caller_count > 0) {
        count = caller_count;
        // The flag doesn't affect this choice; it is read because its value is handed to
        // set_is_first_broker_flag after success.
        if (security == 1 && cm->method->get_is_first_broker_flag(cm, &first_done) != 0)
            first_done = 0;
    } else if (security == 0) {
        type = 3;
    } else if (security == 1) {
        if (cm->method->get_is_first_broker_flag(cm, &first_done) != 0)
            first_done = 0;
        if (first_done != 0)
            type = 3;
        else
            count = caller_count;
    } else if (security == 2) {
        count = caller_count;
    }
    ERR_clear_error();

    char* root_text = nullptr;
    rc = to_zelkat_credential_t_from_X509(root, &root_text, nullptr);
    if (rc != 0)
        return rc;
    struct FreeText {
        char* t;
        ~FreeText() { at_free(t); }
    } hold_root{root_text};
    Stack root_list, broker_list;
    root_list.s = sk_X509_new_null();
    if (!root_list.s || !sk_X509_push(root_list.s, root)) {
        PR_ERROR(kFnSetupTrust, AT_PROTO_E_NO_MEMORY, "setup_trust");
        return AT_PROTO_E_NO_MEMORY;
    }
    // Both the list and hold free the root, so it needs a second reference. It is taken after the
    // push worked, as a failed push leaves the list without the root.
    X509_up_ref(root);
    rc = to_STACK_OF_X509(broker_text, &broker_list.s);
    if (rc != 0)
        return rc;

    int added = 0;
    // The result for the root alone decides the outcome.
    rc = cm->method->add_trustpoint_from_chain(cm, root_list.s, const_cast<const unsigned char**>(
                                                                      count > 0 ? handling->root_hashes : nullptr),
                                               count, type, &added);
    if (broker_list.s) {
        int ignored = 0;
        // The broker's own chain is offered under the same hashes and type, but its status and
        // count are ignored.
        cm->method->add_trustpoint_from_chain(cm, broker_list.s,
                                              const_cast<const unsigned char**>(count > 0 ? handling->root_hashes
                                                                                          : nullptr),
                                              count, type, &ignored);
    }
    // No error but nothing added isn't success; it is reported below as AT_PROTO_E_HASH_MISMATCH.
    if (rc == 0 && added > 0) {
        ERR_clear_error();
        cm->method->set_is_first_broker_flag(cm, first_done);
        if (out) {
            *out = at_alloc_string(root_text);
            if (!*out) {
                PR_ERROR(kFnSetupTrust, AT_PROTO_E_NO_MEMORY, "Unable to alloc root_strs ");
                return AT_PROTO_E_NO_MEMORY;
            }
        }
        return 0;
    }
    if (rc == 0)
        rc = AT_PROTO_E_HASH_MISMATCH;
    // On refusal the caller still gets what was refused, the root's text followed by the broker's,
    // and has to free it although the call failed. After success *out holds the root alone.
    if (out) {
        size_t a = strlen(root_text), b = strlen(broker_text);
        // One byte more for the NUL, which the second copy brings along with b + 1: texts of 5 and
        // 3 characters take 9 bytes. Without memory *out is null and the status stays as it was.
        char* both = static_cast<char*>(at_alloc(a + b + 1));
        if (both) {
            memcpy(both, root_text, a);
            memcpy(both + a, broker_text, b + 1);
        }
        *out = both;
    }
    return rc;
}

// Registers or unregisters a service with the broker found for the credential's user,
// authenticated by that credential.
int send_register_unregister(zelkat_handle_t handle, zelkat_credential_t credential, zelkat_brokerinfo_t* broker,
                             at_register_info_t* reg)
{
    if (!credential || !broker || !reg) {
        PR_ERROR(kFnRenew, AT_PROTO_E_INVALID_ARG, "credential or brokerinfo NULL");
        return AT_PROTO_E_INVALID_ARG;
    }
    zelkat_credential_details_t* details = nullptr;
    int rc = extract_info(handle, credential, &details, nullptr, 0);
    if (rc != 0)
        return rc;
    zelkat_credmgr_t* cm = credmgr_of(handle);
    zelkat_brokerinfo_t* target = nullptr;
    rc = fill_brokerinfo(cm ? cm->local_config : (at_client_get_config ? at_client_get_config(handle) : nullptr),
                         cm ? cm->global_config : nullptr, details->userinfo, broker, &target);
    // Freed before the status is tested, so both paths release it; the details served only to find
    // the broker.
    at_free(details);
    if (rc != 0)
        return rc;
    Proxy proxy;
    proxy.p = get_proxy_obj(handle, target);
    if (!proxy.p) {
        at_free(target);
        PR_ERROR(kFnRenew, AT_PROTO_E_NO_MEMORY, "Unable to get proxy object");
        return AT_PROTO_E_NO_MEMORY;
    }
    rc = proxy.p->ops->set_brokerinfo(proxy.p, target);
    at_free(target);
    if (rc != 0)
        return rc;
    Command cmd;
    // The flag in the record alone chooses between the two commands; both go out under request 30.
    rc = reg->unregister ? fill_unregister_cmd(reg, &cmd.c) : fill_register_cmd(reg, &cmd.c);
    if (rc != 0)
        return rc;
    at_string_t reply{nullptr, 0};
    rc = connect_send_and_recv_cmd(handle, proxy.p, 30, cmd.c, 1, credential, &reply);
    // The reply's text is dropped; callers get the status alone.
    at_strfini(&reply);
    return rc;
}

} // extern "C"
