// Certificate field readers, names, conversions between PEM text,
// certificates and credentials, and the making of certificates.
#include "at_cert.h"

#include <ctype.h>
#include <string.h>

#include <list>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/provider.h>
#include <openssl/rand.h>

#include "at_lock.h"
#include "at_memory.h"
#include "at_trace.h"
#include "credmgr_status.h"
#include "credmgr_utils.h"

namespace {

// Replaces the system time in at_cert_now when set. has_expired and set_validity both read the
// time there, so they move together.
time_t (*g_clock)(void) = nullptr;

// The outputs of the principal details that were given, emptied.
void clear_details(at_string_t* const (&outs)[3])
{
    for (at_string_t* o : outs)
        if (o)
            at_strfini(o);
}

// The short name of an entry's field, or its dotted number when it has
// none.
std::string field_name(const X509_NAME_ENTRY* e)
{
    const ASN1_OBJECT* obj = X509_NAME_ENTRY_get_object(e);
    const int nid = OBJ_obj2nid(obj);
    const char* sn = nid != NID_undef ? OBJ_nid2sn(nid) : nullptr;
    if (sn)
        return sn;
    char buf[128];
    // OBJ_obj2txt returns the length the full text needs, so 128 or more means the number was cut
    // off. It then becomes "?", as a shortened number could be taken for another OID.
    int n = OBJ_obj2txt(buf, sizeof buf, obj, 1);
    return n > 0 && size_t(n) < sizeof buf ? std::string(buf) : std::string("?");
}

// An entry's value as UTF-8, unescaped; false for a value that is no text
// or holds a NUL.
bool entry_text(const X509_NAME_ENTRY* e, std::string* out)
{
    unsigned char* utf8 = nullptr;
    const int n = ASN1_STRING_to_UTF8(&utf8, X509_NAME_ENTRY_get_data(e));
    // The queued error is dropped so that later code reading the SSL library's error queue does
    // not take it for its own.
    if (n < 0) {
        ERR_clear_error();
        return false;
    }
    out->assign(reinterpret_cast<const char*>(utf8), size_t(n));
    OPENSSL_free(utf8);
    // Names end up as C strings further on, where "root\0x" would read as "root". The text is in
    // *out even when the answer is false.
    return out->find('\0') == std::string::npos;
}

// A value that is no text, as the SSL library's printer dumps it: "#" and
// the hexadecimal DER.
std::string dumped_value(const X509_NAME_ENTRY* e)
{
    const ASN1_STRING* data = X509_NAME_ENTRY_get_data(e);
    // t borrows the string, so nothing in it may be freed. An OCTET STRING holding the one byte FF
    // encodes as 04 01 FF and gives "#0401FF"; if the encoding fails, n is negative and "#" alone
    // remains.
    ASN1_TYPE t;
    t.type = ASN1_STRING_type(data);
    t.value.asn1_string = const_cast<ASN1_STRING*>(data);
    unsigned char* der = nullptr;
    const int n = i2d_ASN1_TYPE(&t, &der);
    std::string out = "#";
    static const char kHex[] = "0123456789ABCDEF";
    for (int i = 0; i < n; ++i) {
        out += kHex[der[i] >> 4];
        out += kHex[der[i] & 15];
    }
    OPENSSL_free(der);
    ERR_clear_error();
    return out;
}

// A NUL-terminated copy of text in a new library block, chained to *parent
// when given.
char* to_block(const char* data, size_t len, void** parent)
{
    // Without a holder block the caller owns the result and frees it with at_free; with one, the
    // text lives until the holder is freed.
    char* block = static_cast<char*>(parent && *parent ? at_chain_alloc(*parent, len + 1) : at_alloc(len + 1));
    if (!block)
        return nullptr;
    memcpy(block, data, len);
    block[len] = '\0';
    return block;
}

// A memory BIO's contents as such a block.
char* bio_to_block(BIO* bio, void** parent)
{
    char* data = nullptr;
    // The data still belongs to the BIO, so the copy has to be made before the BIO is freed.
    long len = BIO_get_mem_data(bio, &data);
    return len < 0 ? nullptr : to_block(data, size_t(len), parent);
}

bool is_certificate_label(const char* name)
{
    return strcmp(name, PEM_STRING_X509) == 0 || strcmp(name, PEM_STRING_X509_OLD) == 0 ||
           strcmp(name, PEM_STRING_X509_TRUSTED) == 0;
}

ASN1_INTEGER* random_serial()
{
    unsigned char bytes[8];
    if (RAND_bytes(bytes, sizeof bytes) != 1)
        return nullptr;
    // Clearing the top bit keeps the DER INTEGER positive without an extra zero byte. A first byte
    // of 80 becomes 00 and then 01, and FF becomes 7F, so the serial has exactly eight content
    // bytes.
    bytes[0] &= 0x7f;
    if (bytes[0] == 0)
        bytes[0] = 1;     // positive and never zero
    BIGNUM* bn = BN_bin2bn(bytes, sizeof bytes, nullptr);
    ASN1_INTEGER* serial = bn ? BN_to_ASN1_INTEGER(bn, nullptr) : nullptr;
    BN_free(bn);
    return serial;
}

// Tries the signer's subject first, then a ready name, then a common name given as text. With a
// signer the other two are ignored, because the issuer must equal the signer's subject for the
// chain to link up. X509_set_issuer_name copies the name, so n is freed here.
int set_issuer(X509* cert, X509* signer, X509_NAME* issuer_name, const at_string_t* issuer_cn)
{
    int ok = 0;
    if (signer) {
        ok = X509_set_issuer_name(cert, X509_get_subject_name(signer));
    } else if (issuer_name) {
        ok = X509_set_issuer_name(cert, issuer_name);
    } else if (issuer_cn && issuer_cn->data && issuer_cn->length) {
        X509_NAME* n = X509_NAME_new();
        ok = n && add_entry_to_X509_NAME(n, "CN", issuer_cn->data) == AT_OK && X509_set_issuer_name(cert, n);
        X509_NAME_free(n);
    } else {
        CM_ERROR(514, ZELKAT_ERR_INVALIDARG, "Invalid input, unable to determin issuer subject name");
        return ZELKAT_ERR_INVALIDARG;
    }
    if (!ok) {
        CM_ERROR(514, ZELKAT_ERR_NOMEM, "Unable to alloc mem for X509_Name");
        return ZELKAT_ERR_NOMEM;
    }
    return AT_OK;
}

// Fits the lifetime inside the signer's, since the chain is no longer valid once the signer has
// expired. The start lies 4500 seconds (75 minutes) back, so a peer whose clock runs less than
// that behind still accepts the certificate. Example: now 100000 and validity 86400 give 95500 to
// 186400; a signer valid from 98000 to 150000 narrows this to its own span.
int set_validity(X509* cert, X509* signer, long validity)
{
    time_t now = at_cert_now();
    time_t earliest = now - 4500;
    time_t latest = now + validity;
    ASN1_TIME* nb = nullptr;
    ASN1_TIME* na = nullptr;
    if (signer) {
        if (has_expired(signer, 0)) {
            CM_ERROR(515, CM_E_SIGNER_EXPIRED, "Invalid Signing Cert");
            return CM_E_SIGNER_EXPIRED;
        }
        const ASN1_TIME* snb = X509_get0_notBefore(signer);
        const ASN1_TIME* sna = X509_get0_notAfter(signer);
        if (snb && X509_cmp_time(snb, &earliest) > 0)
            nb = ASN1_STRING_dup(snb);
        if (sna && X509_cmp_time(sna, &latest) < 0)
            na = ASN1_STRING_dup(sna);
    }
    if (!nb)
        nb = ASN1_TIME_set(nullptr, earliest);
    if (!na)
        na = ASN1_TIME_set(nullptr, latest);
    // Both set1 calls store copies, so the two times are freed here on success and failure alike.
    int ok = nb && na && X509_set1_notBefore(cert, nb) && X509_set1_notAfter(cert, na);
    ASN1_TIME_free(nb);
    ASN1_TIME_free(na);
    if (!ok) {
        CM_ERROR(515, ZELKAT_ERR_NOMEM, "make_cert");
        return ZELKAT_ERR_NOMEM;
    }
    return AT_OK;
}

int set_public_key(X509* cert, EVP_PKEY* pubkey, const at_string_t* pubkey_text)
{
    EVP_PKEY* key = pubkey;
    if (!key && pubkey_text && pubkey_text->data && pubkey_text->length) {
        int rc = to_RSA(pubkey_text, &key);
        if (rc != AT_OK)
            return rc;
    }
    if (!key) {
        CM_ERROR(518, ZELKAT_ERR_INVALIDARG, "Invalid input, unable to determine the public RSA key");
        return ZELKAT_ERR_INVALIDARG;
    }
    int ok = X509_set_pubkey(cert, key);
    // X509_set_pubkey takes a reference of its own. The key read from text is dropped here, but
    // the caller's key is left alone because make_cert releases it.
    if (key != pubkey)
        EVP_PKEY_free(key);
    if (!ok) {
        CM_ERROR(518, ZELKAT_ERR_NOMEM, "Unable to alloc EVP_PKEY");
        return ZELKAT_ERR_NOMEM;
    }
    return AT_OK;
}

int build_cert(X509* cert, const zelkat_userinfo_t* user, int type, long validity, const at_string_t* groups,
               const at_string_t* gss_name, const at_string_t* uuid, EVP_PKEY* pubkey,
               const at_string_t* pubkey_text, X509* signer, X509_NAME* issuer_name, const at_string_t* issuer_cn,
               EVP_PKEY* signing_key)
{
    // The field counts from zero, so 2 means version 3, the version that can carry the extensions
    // added below.
    if (!X509_set_version(cert, 2)) {
        CM_ERROR(512, ZELKAT_ERR_NOMEM, "make_cert");
        return ZELKAT_ERR_NOMEM;
    }
    X509_NAME* subject = nullptr;
    int rc = create_X509_name(user, &subject);
    if (rc != AT_OK)
        return rc;
    int ok = X509_set_subject_name(cert, subject);
    X509_NAME_free(subject);
    if (!ok) {
        CM_ERROR(516, ZELKAT_ERR_NOMEM, "Unable to alloc mem for X509_Name");
        return ZELKAT_ERR_NOMEM;
    }
    ASN1_INTEGER* serial = random_serial();
    ok = serial && X509_set_serialNumber(cert, serial);
    ASN1_INTEGER_free(serial);
    if (!ok) {
        CM_ERROR(513, ZELKAT_ERR_NOMEM, "make_cert");
        return ZELKAT_ERR_NOMEM;
    }
    // The fields have to be in place before X509_sign, because the signature covers them and a
    // later change would invalidate it. The first failure ends the sequence with its own status;
    // make_cert then frees the half-built certificate.
    if ((rc = set_issuer(cert, signer, issuer_name, issuer_cn)) != AT_OK ||
        (rc = set_validity(cert, signer, validity)) != AT_OK ||
        (rc = set_public_key(cert, pubkey, pubkey_text)) != AT_OK ||
        (rc = add_extensions(cert, ZELKAT_CREDENTIAL_VERSION, type, signer, groups, gss_name, uuid)) != AT_OK)
        return rc;
    if (!signing_key) {
        CM_ERROR(519, ZELKAT_ERR_INVALIDARG, "Signing key not passed in args or is invalid");
        return ZELKAT_ERR_INVALIDARG;
    }
    if (X509_sign(cert, signing_key, EVP_sha256()) <= 0) {
        CM_ERROR(519, CM_E_CERT, "Unable to sign the certificate");
        return CM_E_CERT;
    }
    // The fingerprint bytes are dropped and the status is what counts: a certificate that cannot
    // be hashed is reported as a failure.
    unsigned char fp[20];
    return get_hash(cert, fp);
}

} // namespace

extern "C" {

time_t at_cert_now(void)
{
    return g_clock ? g_clock() : time(nullptr);
}

void at_cert_set_clock(time_t (*clock)(void))
{
    g_clock = clock;
}

// Frees the outer list, the chains in it and one reference on each of their certificates, so the
// list must own those references. A certificate that is also referenced elsewhere survives.
void sk_STACK_OF_STACK_OF_X509_free(STACK_OF_STACK_OF_X509* list)
{
    if (!list)
        return;
    for (int i = 0; i < sk_STACK_OF_X509_num(list); ++i)
        sk_X509_pop_free(sk_STACK_OF_X509_value(list, i), X509_free);
    sk_STACK_OF_X509_free(list);
}

// ---- names -----------------------------------------------------------------

int get_str_X509_NAME(const X509_NAME* name, at_string_t* out)
{
    if (out)
        at_strfini(out);
    if (!name || !out) {
        CM_ERROR(527, ZELKAT_ERR_INVALIDARG, "get_str_X509_NAME");
        return ZELKAT_ERR_INVALIDARG;
    }
    std::string text;
    const int count = X509_NAME_entry_count(name);
    for (int i = 0; i < count; ++i) {
        const X509_NAME_ENTRY* e = X509_NAME_get_entry(name, i);
        // Entries of one multi-valued RDN share a set number and are joined by "+". CN=joe and O=x
        // in separate sets give "/CN=joe/O=x", in one set "/CN=joe+O=x".
        const bool same_rdn = i > 0 && X509_NAME_ENTRY_set(e) == X509_NAME_ENTRY_set(X509_NAME_get_entry(name, i - 1));
        text += same_rdn ? '+' : '/';
        text += field_name(e);
        text += '=';
        std::string value;
        if (!entry_text(e, &value)) {
            text += dumped_value(e);
            continue;
        }
        // Control characters stay escaped as the SSL library's printer
        // writes them: the text goes into logs, audit records and displays.
        for (unsigned char c : value) {
            if (c < 0x20 || c == 0x7f) {
                static const char kHex[] = "0123456789ABCDEF";
                text += '\\';
                text += kHex[c >> 4];
                text += kHex[c & 15];
            } else {
                text += char(c);
            }
        }
    }
    // A name without entries becomes "/", so it can be told from an output emptied after an error.
    int rc = at_strassign(out, count ? text.c_str() : "/");
    if (rc != AT_OK)
        CM_ERROR(527, rc, "get_str_X509_NAME");
    return rc;
}

// Reads the name's entries directly, so a "/" or "=" inside a value cannot pass for a separator as
// it might in the one-line text. O goes to domaintype, OU to domainname and CN to principal.
// Values are gathered in locals and copied out at the end, so a failure leaves the outputs empty.
// An output may be null when the caller does not need it.
int get_prpl_details_X509(const X509_NAME* name, at_string_t* domaintype, at_string_t* domainname,
                          at_string_t* principal, int flags)
{
    at_string_t* outs[] = {domaintype, domainname, principal};
    clear_details(outs);
    if (!name) {
        CM_ERROR(523, ZELKAT_ERR_INVALIDARG, "get_prpl_details");
        return ZELKAT_ERR_INVALIDARG;
    }
    // Bit 0 accepts unknown fields and a lacking CN or O; an unreadable O, OU or CN is refused in
    // both modes.
    const bool lenient = flags & 1;
    std::string values[3];
    bool present[3] = {false, false, false};
    int rc = AT_OK;
    for (int i = 0; i < X509_NAME_entry_count(name) && rc == AT_OK; ++i) {
        const X509_NAME_ENTRY* e = X509_NAME_get_entry(name, i);
        const int nid = OBJ_obj2nid(X509_NAME_ENTRY_get_object(e));
        const int slot = nid == NID_organizationName ? 0 : nid == NID_organizationalUnitName ? 1
                                                       : nid == NID_commonName           ? 2
                                                                                         : -1;
        std::string value;
        const bool text = entry_text(e, &value);
        if (slot < 0) {
            if (!lenient) {
                yublog_msg(1, "Unknown tag value in subject name %s=%s\n", field_name(e).c_str(),
                           text ? value.c_str() : dumped_value(e).c_str());
                rc = CM_E_CERT_FIELD;
            }
            continue;
        }
        // A value that is no text (or holds a NUL) names no one.
        if (!text) {
            yublog_msg(1, "Unreadable %s in subject name\n", field_name(e).c_str());
            rc = CM_E_CERT_FIELD;
            break;
        }
        values[slot] = value;   // the last of a field counts, as in the one-line name
        present[slot] = true;
    }
    // Applies to the outputs the caller asked for, and an empty value counts as lacking. A lacking
    // OU is accepted even in strict mode; domainname then stays empty.
    if (rc == AT_OK && !lenient && ((principal && values[2].empty()) || (domaintype && values[0].empty()))) {
        CM_ERROR(523, CM_E_CERT_FIELD, "missing user/domain info");
        return CM_E_CERT_FIELD;
    }
    if (rc != AT_OK) {
        CM_ERROR(523, rc, "get_prpl_details");
        return rc;
    }
    for (int i = 0; i < 3 && rc == AT_OK; ++i)
        if (outs[i] && present[i])
            rc = at_strninit(outs[i], values[i].data(), values[i].size());
    if (rc != AT_OK) {
        clear_details(outs);
        CM_ERROR(523, ZELKAT_ERR_NOMEM, "get_prpl_details");
        return ZELKAT_ERR_NOMEM;
    }
    return AT_OK;
}

int get_subject_name(const X509* cert, at_string_t* out)
{
    // Emptied before the arguments are checked, so a caller that reuses the string does not find
    // an earlier certificate's name after a failure.
    if (out)
        at_strfini(out);
    if (!cert || !out) {
        CM_ERROR(525, ZELKAT_ERR_INVALIDARG, "cert NULL");
        return ZELKAT_ERR_INVALIDARG;
    }
    const X509_NAME* n = X509_get_subject_name(cert);
    if (!n) {
        CM_ERROR(525, CM_E_CERT_FIELD, "missing subject");
        return CM_E_CERT_FIELD;
    }
    return get_str_X509_NAME(n, out);
}

int get_issuer_name(const X509* cert, at_string_t* out)
{
    if (out)
        at_strfini(out);
    if (!cert || !out) {
        CM_ERROR(526, ZELKAT_ERR_INVALIDARG, "cert NULL");
        return ZELKAT_ERR_INVALIDARG;
    }
    const X509_NAME* n = X509_get_issuer_name(cert);
    if (!n) {
        CM_ERROR(526, CM_E_CERT_FIELD, "missing issuer");
        return CM_E_CERT_FIELD;
    }
    return get_str_X509_NAME(n, out);
}

// Does for the one-line text what get_prpl_details_X509 does for a parsed name, with the same two
// modes. The outputs are filled during parsing, so the clear_details at the end is needed to empty
// them after a late failure.
int get_prpl_details(const char* subject, at_string_t* domaintype, at_string_t* domainname, at_string_t* principal,
                     int flags)
{
    at_string_t* outs[] = {domaintype, domainname, principal};
    clear_details(outs);
    if (!subject) {
        CM_ERROR(523, ZELKAT_ERR_INVALIDARG, "get_prpl_details");
        return ZELKAT_ERR_INVALIDARG;
    }
    const bool lenient = flags & 1;
    bool have_cn = false, have_o = false;
    int rc = AT_OK;
    // In each pass tag points at a field's name, eq at its "=" and next at the "=" of the
    // following field, or null at the end. "/O=ldap/OU=a/b/CN=joe" gives O "ldap", then OU "a/b",
    // because the "/" closest before "CN=" is the separator, then CN "joe".
    const char* eq = strchr(subject, '=');
    const char* tag = subject + 1;   // past the leading "/"
    while (eq && rc == AT_OK) {
        // The value ends at the last "/" before the next "=" that has one
        // in between; a "/" inside a value is kept when no "=" follows it.
        const char* next = eq;
        const char* slash = nullptr;
        while ((next = strchr(next + 1, '=')) != nullptr) {
            // Starts afresh for the "=" just found: with no "/" since eq, it belongs to the value.
            // In "/CN=a=b" the second "=" is passed over and the value is "a=b".
            slash = nullptr;
            for (const char* p = next - 1; p > eq; --p)
                if (*p == '/') {
                    slash = p;
                    break;
                }
            if (slash)
                break;
        }
        const char* vend = next ? slash : subject + strlen(subject);
        // True when the text begins with "=": no tag fits before it, and the tag length computed
        // below would be negative.
        if (tag > eq) {
            rc = CM_E_CERT_FIELD;
            break;
        }
        std::string_view t(tag, size_t(eq - tag));
        at_string_t* target = nullptr;
        if (t == "CN") {
            target = principal;
            // An empty value does not count: "/CN=/O=nt" leaves this false and fails in strict
            // mode when a principal was asked for. A repeated CN sets it anew, in step with the
            // last value, which is the one kept.
            have_cn = vend > eq + 1;
        } else if (t == "OU") {
            target = domainname;
        } else if (t == "O") {
            target = domaintype;
            have_o = vend > eq + 1;
        } else if (!lenient) {
            yublog_msg(1, "Unknown tag value in subject name %s\n", subject);
            rc = CM_E_CERT_FIELD;
            break;
        }
        if (target) {
            at_strfini(target);
            if (at_strninit(target, eq + 1, size_t(vend - eq - 1)) != AT_OK) {
                rc = ZELKAT_ERR_NOMEM;
                break;
            }
        }
        if (!next)
            break;
        tag = slash + 1;
        eq = next;
    }
    if (rc == AT_OK && !lenient && ((principal && !have_cn) || (domaintype && !have_o))) {
        CM_ERROR(523, CM_E_CERT_FIELD, "missing user/domain info");
        rc = CM_E_CERT_FIELD;
    } else if (rc != AT_OK) {
        CM_ERROR(523, rc, "get_prpl_details");
    }
    if (rc != AT_OK)
        clear_details(outs);
    return rc;
}

int get_serial_number(const X509* cert, at_string_t* out)
{
    if (out)
        at_strfini(out);
    const ASN1_INTEGER* serial = cert ? X509_get0_serialNumber(cert) : nullptr;
    if (!serial || !out) {
        CM_ERROR(524, CM_E_CERT_FIELD, "Serial number extraction failed");
        return CM_E_CERT_FIELD;
    }
    unsigned char* der = nullptr;
    int len = i2d_ASN1_INTEGER(serial, &der);
    // Covers a failed encoding, which returns a negative length, and makes sure that der[1] exists
    // for the test below.
    if (len < 2) {
        OPENSSL_free(der);
        CM_ERROR(524, CM_E_CERT_FIELD, "Serial number extraction failed");
        return CM_E_CERT_FIELD;
    }
    // Skip the tag and the (short or long form) length.
    int pos = 2;
    // In the long form the low seven bits tell how many length bytes follow. 02 02 00 C8 is short
    // form, so the content starts at 2 and the result is "0x00c8", leading zero included; 02 81 90
    // starts at 3, followed by 144 content bytes.
    if (der[1] & 0x80)
        pos += der[1] & 0x7f;
    if (pos >= len) {
        OPENSSL_free(der);
        return AT_OK;
    }
    std::string text = "0x";
    static const char hex[] = "0123456789abcdef";
    for (int i = pos; i < len; ++i) {
        text += hex[der[i] >> 4];
        text += hex[der[i] & 15];
    }
    OPENSSL_free(der);
    return at_strassign(out, text.c_str());
}

int get_expiry_time(const X509* cert, at_string_t* out)
{
    if (out)
        at_strfini(out);
    const ASN1_TIME* na = cert ? X509_get0_notAfter(cert) : nullptr;
    if (!na || !out) {
        CM_ERROR(528, CM_E_CERT_FIELD, "Invalid cert - Unable to get not after expiry time");
        return CM_E_CERT_FIELD;
    }
    BIO* bio = BIO_new(BIO_s_mem());
    int rc = ZELKAT_ERR_NOMEM;
    if (bio && ASN1_TIME_print(bio, na) > 0) {
        // The BIO's text has no terminator, so it needs this temporary block before at_strassign
        // can read it as a C string.
        char* text = bio_to_block(bio, nullptr);
        if (text) {
            rc = at_strassign(out, text);
            at_free(text);
        }
    }
    BIO_free(bio);
    if (rc != AT_OK)
        CM_ERROR(528, rc, "get_expiry_time");
    return rc;
}

// X509_cmp_time gives -1 for an end time earlier than or equal to the limit, so the exact second
// of expiry counts as expired. With notAfter 1000 and tolerance 300 the certificate passes at 1200
// (limit 900) and is expired at 1300 (limit 1000). A zero or negative tolerance grants nothing,
// and a null certificate yields 0.
int has_expired(const X509* cert, int tolerance)
{
    const ASN1_TIME* na = cert ? X509_get0_notAfter(cert) : nullptr;
    if (!na)
        return 0;
    time_t now = at_cert_now();
    time_t limit = tolerance > 0 ? now - tolerance : now;
    return X509_cmp_time(na, &limit) < 0 ? 1 : 0;
}

int get_hash(const X509* cert, unsigned char out[20])
{
    if (!out || !cert) {
        CM_ERROR(522, ZELKAT_ERR_INVALIDARG, "get_hash");
        return ZELKAT_ERR_INVALIDARG;
    }
    unsigned int len = 0;
    unsigned char md[EVP_MAX_MD_SIZE];
    if (!X509_digest(cert, EVP_sha1(), md, &len) || len != 20) {
        CM_ERROR(522, CM_E_CERT, "Unable to calculate certificate hash");
        return CM_E_CERT;
    }
    // Copied after the digest succeeded, so a failure leaves the caller's buffer untouched.
    memcpy(out, md, 20);
    return AT_OK;
}

// Compares the first certificate of the chain with the first one of the chains in the list; those
// further along are not looked at. Empty chains, null entries and hash failures count as no match,
// so 0 can also mean that no comparison was possible.
int cert_is_in_chain(const STACK_OF_STACK_OF_X509* list, const STACK_OF(X509)* chain)
{
    if (!list || !chain || sk_X509_num(chain) == 0)
        return 0;
    unsigned char want[20];
    if (get_hash(sk_X509_value(chain, 0), want) != AT_OK)
        return 0;
    for (int i = 0; i < sk_STACK_OF_X509_num(list); ++i) {
        STACK_OF(X509)* c = sk_STACK_OF_X509_value(list, i);
        unsigned char have[20];
        if (c && sk_X509_num(c) > 0 && get_hash(sk_X509_value(c, 0), have) == AT_OK &&
            memcmp(want, have, 20) == 0)
            return 1;
    }
    return 0;
}

int convert_to_cannonical_form(const char* domaintype, const char* value, at_string_t* out)
{
    if (!value || !out) {
        at_error_put(1, 509, ZELKAT_ERR_INVALIDARG, __FILE__, __LINE__, "convert_to_cannonical_form");
        return ZELKAT_ERR_INVALIDARG;
    }
    int rc = at_strassign(out, value);
    if (rc != AT_OK)
        return rc;
    // Gives the spellings of an "nt" name one form: "Joe" and "JOE" both become "JOE", while other
    // domain types keep the case as given. The cast is required, since toupper is undefined for
    // negative char values such as bytes of UTF-8 text.
    if (domaintype && strcmp(domaintype, "nt") == 0)
        for (unsigned i = 0; i < out->length; ++i)
            out->data[i] = char(toupper(static_cast<unsigned char>(out->data[i])));
    return AT_OK;
}

int add_entry_to_X509_NAME(X509_NAME* name, const char* field, const char* value)
{
    if (!name || !field || !value || !*value) {
        CM_ERROR(510, ZELKAT_ERR_INVALIDARG, "name or id or value is invalid");
        return ZELKAT_ERR_INVALIDARG;
    }
    // Length -1 takes the value as a C string, position -1 appends, and set 0 starts a new RDN, so
    // the order of the calls fixes the order of the fields in the name.
    if (!X509_NAME_add_entry_by_txt(name, field, MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(value), -1,
                                    -1, 0)) {
        yublog_msg(1, "Unable to add %s - %s to X509Name in %s(%d)\n", field, value, __FILE__, __LINE__);
        CM_ERROR(510, CM_E_CERT, "add_entry_to_X509_NAME");
        return CM_E_CERT;
    }
    return AT_OK;
}

// User "joe" in domain "corp" of type "nt" gives "/CN=JOE/OU=CORP/O=nt"; the type itself is not
// converted. A null domain name is replaced by ZELKAT_LOCALHOST_OU, but an empty one is refused by
// add_entry_to_X509_NAME. The caller owns *out and frees it with X509_NAME_free.
int create_X509_name(const zelkat_userinfo_t* user, X509_NAME** out)
{
    if (out)
        *out = nullptr;
    if (!user || !out || !user->name || !user->domain.domaintype) {
        CM_ERROR(511, ZELKAT_ERR_INVALIDARG, "invalid userinfo or name NULL");
        return ZELKAT_ERR_INVALIDARG;
    }
    const char* type = user->domain.domaintype;
    X509_NAME* n = X509_NAME_new();
    if (!n) {
        CM_ERROR(511, ZELKAT_ERR_NOMEM, "Unable to alloc mem for X509_Name");
        return ZELKAT_ERR_NOMEM;
    }
    at_string_t cn{nullptr, 0}, ou{nullptr, 0};
    const char* dom = user->domain.domainname ? user->domain.domainname : ZELKAT_LOCALHOST_OU;
    int rc = convert_to_cannonical_form(type, user->name, &cn);
    if (rc == AT_OK)
        rc = convert_to_cannonical_form(type, dom, &ou);
    if (rc == AT_OK)
        rc = add_entry_to_X509_NAME(n, "CN", cn.data ? cn.data : "");
    if (rc == AT_OK)
        rc = add_entry_to_X509_NAME(n, "OU", ou.data ? ou.data : "");
    if (rc == AT_OK)
        rc = add_entry_to_X509_NAME(n, "O", type);
    at_strfini(&cn);
    at_strfini(&ou);
    if (rc != AT_OK) {
        X509_NAME_free(n);
        CM_ERROR(511, rc, "create_X509_name");
        return rc;
    }
    *out = n;
    return AT_OK;
}

// ---- conversions -----------------------------------------------------------------

int to_X509(char** credential, X509** out)
{
    if (out)
        *out = nullptr;
    if (!credential || !*credential || !out) {
        CM_ERROR(529, ZELKAT_ERR_INVALIDARG, "to_X509");
        return ZELKAT_ERR_INVALIDARG;
    }
    // Length -1 reads up to the terminator. The BIO works on the caller's memory without copying
    // it, and a single read follows, so the first certificate of a longer text is the one
    // returned.
    BIO* bio = BIO_new_mem_buf(*credential, -1);
    if (!bio) {
        CM_ERROR(529, CM_E_CERT, "Failed to copy certificate from memory buffer");
        return CM_E_CERT;
    }
    *out = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    if (!*out) {
        ERR_clear_error();
        CM_ERROR(529, CM_E_CERT, "Unable to PEM decode the certificate");
        return CM_E_CERT;
    }
    return AT_OK;
}

} // extern "C"

namespace {

// Decoding a certificate is the dearest step of reading a chain, and the
// same broker and CA certificates come back in every reply: the recently
// decoded ones are kept by their DER bytes and handed out as references.
// Certificates read from text are never changed afterwards.
class DecodedCerts {
public:
    // Returns a new reference, which the caller frees, or null. A hit moves its node to the back
    // of order_; splicing relinks the node without copying it, so the iterators and string views
    // in index_ stay valid.
    X509* find(const unsigned char* der, long len)
    {
        std::lock_guard<std::mutex> g(lock_);
        auto it = index_.find(std::string_view(reinterpret_cast<const char*>(der), size_t(len)));
        if (it == index_.end())
            return nullptr;
        order_.splice(order_.end(), order_, it->second);
        return X509_up_ref(it->second->cert) == 1 ? it->second->cert : nullptr;
    }
    // Takes a reference of its own; the caller keeps the one it has. The bytes can be present
    // already when two threads decoded the same certificate at once, and then the first copy
    // stays.
    void keep(const unsigned char* der, long len, X509* cert)
    {
        std::lock_guard<std::mutex> g(lock_);
        std::string key(reinterpret_cast<const char*>(der), size_t(len));
        if (index_.count(key) || X509_up_ref(cert) != 1)
            return;
        if (!registered_) {
            // Before libcrypto's own exit clean-up, which frees the private
            // OIDs the extensions point to: a handler registered later runs
            // first.
            registered_ = atexit(drop_all) == 0;
            if (!registered_) {
                // Without the exit handler the certificate could outlast libcrypto's clean-up, so
                // the reference just taken is given back. registered_ stays false and a later call
                // tries again.
                X509_free(cert);
                return;
            }
        }
        // Room is made before adding, so the list holds at most 32 certificates; a 33rd pushes out
        // the one unused longest.
        if (order_.size() >= kSize)
            drop_oldest();
        order_.push_back(Entry{std::move(key), cert});
        // The view must point into the string stored in the list, because key has been moved from.
        // A list node keeps its address, so the view is good until the node goes.
        index_.emplace(std::string_view(order_.back().der), std::prev(order_.end()));
    }
    void clear()
    {
        std::lock_guard<std::mutex> g(lock_);
        while (!order_.empty())
            drop_oldest();
    }
    static void drop_all();

private:
    struct Entry {
        std::string der;
        X509* cert;
    };
    static constexpr size_t kSize = 32;
    void drop_oldest()
    {
        // The index goes first, as its key is a view into the string that pop_front destroys.
        index_.erase(std::string_view(order_.front().der));
        X509_free(order_.front().cert);
        order_.pop_front();
    }
    std::mutex lock_;
    std::list<Entry> order_;   // least recently used first
    std::unordered_map<std::string_view, std::list<Entry>::iterator> index_;
    bool registered_ = false;
};

DecodedCerts* g_decoded = nullptr;

// Null once the library is being unloaded: nothing is kept any more.
DecodedCerts* decoded_certs()
{
    // The initialiser runs once, even with several threads. g_decoded is what gets returned,
    // because free_decoded_certs sets it to null while made would still point to the deleted
    // object.
    static DecodedCerts* made = g_decoded = new DecodedCerts();
    (void)made;
    return g_decoded;
}

void DecodedCerts::drop_all()
{
    if (g_decoded)
        g_decoded->clear();
}

// At exit the certificates went already (drop_all, before libcrypto's clean-up);
// a library unloaded earlier frees them here, libcrypto still being there.
__attribute__((destructor)) void free_decoded_certs()
{
    if (g_decoded)
        g_decoded->clear();
    delete g_decoded;
    g_decoded = nullptr;
}

// Returns a reference the caller frees, whether from the cache or freshly decoded. d2i_X509 moves
// p past what it read; with bytes left over, der is more than the certificate's encoding, so the
// result is returned but not kept.
X509* decode_cert(const unsigned char* der, long len)
{
    DecodedCerts* certs = decoded_certs();
    if (X509* x = certs ? certs->find(der, len) : nullptr)
        return x;
    const unsigned char* p = der;
    X509* x = d2i_X509(nullptr, &p, len);
    if (x && p == der + len && certs)
        certs->keep(der, len, x);
    return x;
}

// A certificate read in this context builds no public key (it has only the
// "null" provider): building the key is the dearest step of reading one.
// A leaf just issued, new every time, is read so when it holds exactly the
// key bytes sent. Null when the context could not be made or is gone.
std::mutex g_keyless_lock;
OSSL_LIB_CTX* g_keyless = nullptr;
OSSL_PROVIDER* g_keyless_provider = nullptr;
bool g_keyless_tried = false;

void drop_keyless()
{
    std::lock_guard<std::mutex> g(g_keyless_lock);
    // The provider goes before the context it was loaded into. This can run twice, at exit and
    // from the destructor; the second time both pointers are null and the two calls do nothing.
    OSSL_PROVIDER_unload(g_keyless_provider);
    OSSL_LIB_CTX_free(g_keyless);
    g_keyless_provider = nullptr;
    g_keyless = nullptr;
    g_keyless_tried = true;   // never made again
}

OSSL_LIB_CTX* keyless_context()
{
    std::lock_guard<std::mutex> g(g_keyless_lock);
    if (g_keyless_tried)
        return g_keyless;
    // Set before the attempt, so a failure is not repeated: later calls get null and the
    // certificates are decoded in full.
    g_keyless_tried = true;
    OSSL_LIB_CTX* ctx = OSSL_LIB_CTX_new();
    OSSL_PROVIDER* none = ctx ? OSSL_PROVIDER_load(ctx, "null") : nullptr;
    // Freed before libcrypto's own exit clean-up: a handler registered later
    // runs first.
    if (none && atexit(drop_keyless) == 0) {
        g_keyless = ctx;
        g_keyless_provider = none;
    } else {
        // Both calls accept null, so this serves a failed context, provider or handler
        // registration alike.
        OSSL_PROVIDER_unload(none);
        OSSL_LIB_CTX_free(ctx);
        ERR_clear_error();
    }
    return g_keyless;
}

// A library unloaded before exit frees the context here, libcrypto still
// being there.
__attribute__((destructor)) void free_keyless()
{
    drop_keyless();
}

// The leaf without its public key when it holds exactly the key bytes given;
// else null (the caller reads it in full).
X509* decode_keyless(const unsigned char* der, long len, const unsigned char* spki, long spki_len)
{
    OSSL_LIB_CTX* ctx = keyless_context();
    if (!ctx)
        return nullptr;
    const unsigned char* p = der;
    auto* x = reinterpret_cast<X509*>(ASN1_item_d2i_ex(nullptr, &p, len, ASN1_ITEM_rptr(X509), ctx, nullptr));
    // Bytes left after the certificate also send the caller to full decoding, as a different key
    // does. A failed try then clears the error queue, since falling back is no error.
    if (x && p == der + len && is_same_spki(x, spki, spki_len))
        return x;
    X509_free(x);
    ERR_clear_error();
    return nullptr;
}

// The certificates of PEM text; with spki, a first certificate holding
// exactly those key bytes is read without building its key (and not kept).
int read_pem_certs(const char* data, int length, const unsigned char* spki, long spki_len, STACK_OF(X509)** out,
                   int* objects)
{
    if (out)
        *out = nullptr;
    if (objects)
        *objects = 0;
    if (!data || length < 0 || !out) {
        CM_ERROR(508, ZELKAT_ERR_INVALIDARG, "to_STACK_OF_X509");
        return ZELKAT_ERR_INVALIDARG;
    }
    BIO* bio = BIO_new_mem_buf(data, length);
    STACK_OF(X509)* certs = sk_X509_new_null();
    if (!bio || !certs) {
        BIO_free(bio);
        sk_X509_free(certs);
        CM_ERROR(508, ZELKAT_ERR_NOMEM, "Unable to all STACK_OF(X509)");
        return ZELKAT_ERR_NOMEM;
    }
    // Counts PEM blocks of whatever label. A key block, or a certificate that does not decode,
    // raises this count but adds nothing to the stack: one key and two good certificates give 3
    // objects and 2 entries.
    int seen = 0;
    int rc = AT_OK;
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* der = nullptr;
    long der_len = 0;
    while (PEM_read_bio(bio, &name, &header, &der, &der_len) == 1) {
        ++seen;
        if (is_certificate_label(name)) {
            const unsigned char* p = der;
            const bool trusted = strcmp(name, PEM_STRING_X509_TRUSTED) == 0;
            // Tried until the stack has its first certificate. A trusted block is left out because
            // it carries extra data after the certificate and has a decoder of its own; a null
            // result leads to the ordinary decoding below.
            X509* x = spki && !trusted && sk_X509_num(certs) == 0 ? decode_keyless(der, der_len, spki, spki_len)
                                                                   : nullptr;
            if (!x)
                x = trusted ? d2i_X509_AUX(nullptr, &p, der_len) : decode_cert(der, der_len);
            // The stack owns the reference once the push succeeds; otherwise it is dropped here.
            // The loop ends after this block's three buffers are freed, not at once.
            if (x && !sk_X509_push(certs, x)) {
                X509_free(x);
                rc = ZELKAT_ERR_NOMEM;
            }
        }
        OPENSSL_free(name);
        OPENSSL_free(header);
        OPENSSL_free(der);
        name = header = nullptr;
        der = nullptr;
        if (rc != AT_OK)
            break;
    }
    ERR_clear_error();   // the end of the text reads as "no start line"
    BIO_free(bio);
    if (objects)
        *objects = seen;
    // Text without a PEM block is no error: the result is AT_OK with *out null, so callers have to
    // test the pointer too. With blocks but no certificate, *out is an empty stack.
    if (rc != AT_OK || seen == 0) {
        sk_X509_pop_free(certs, X509_free);
        if (rc != AT_OK)
            CM_ERROR(508, rc, "Unable to all STACK_OF(X509)");
        return rc;
    }
    *out = certs;
    return AT_OK;
}

} // namespace

extern "C" {

OSSL_LIB_CTX* at_cert_keyless_context(void)
{
    // Lends the shared context, which drop_keyless frees, so the caller must not free it and has
    // to expect null.
    return keyless_context();
}

int is_same_spki(const X509* cert, const unsigned char* spki, long length)
{
    X509_PUBKEY* key = cert ? X509_get_X509_PUBKEY(cert) : nullptr;
    unsigned char* der = nullptr;
    // Encodes the certificate's key field, algorithm included, and compares it with the bytes
    // given. The key itself need not be built for this, which is why decode_keyless can use it.
    int n = key && spki && length > 0 ? i2d_X509_PUBKEY(key, &der) : -1;
    bool same = n == length && memcmp(der, spki, size_t(n)) == 0;
    OPENSSL_free(der);
    return same ? 1 : 0;
}

int pem_to_certs(const char* data, int length, STACK_OF(X509)** out, int* objects)
{
    return read_pem_certs(data, length, nullptr, 0, out, objects);
}

int to_issued_chain(const char* text, const unsigned char* spki, long spki_len, STACK_OF(X509)** out)
{
    if (out)
        *out = nullptr;
    if (!text || !out) {
        CM_ERROR(508, ZELKAT_ERR_INVALIDARG, "to_STACK_OF_X509");
        return ZELKAT_ERR_INVALIDARG;
    }
    // Null or empty key bytes turn the shortcut off, and the text is read as by to_STACK_OF_X509.
    // Key bytes that differ from the leaf's lead to the same full decoding.
    return read_pem_certs(text, int(strlen(text)), spki && spki_len > 0 ? spki : nullptr, spki_len, out, nullptr);
}

int to_STACK_OF_X509(const char* text, STACK_OF(X509)** out)
{
    if (out)
        *out = nullptr;
    if (!text || !out) {
        CM_ERROR(508, ZELKAT_ERR_INVALIDARG, "to_STACK_OF_X509");
        return ZELKAT_ERR_INVALIDARG;
    }
    return pem_to_certs(text, int(strlen(text)), out, nullptr);
}

// Writes the certificates in stack order into one PEM text. An empty or null chain is a success
// with *out null, so the caller has to test the pointer as well. With *parent set the text is
// freed along with that block; otherwise the caller frees it.
int to_zelkat_credential_t(const STACK_OF(X509)* chain, char** out, void** parent)
{
    if (out)
        *out = nullptr;
    if (!out) {
        CM_ERROR(506, ZELKAT_ERR_INVALIDARG, "to_zelkat_credential_t");
        return ZELKAT_ERR_INVALIDARG;
    }
    if (!chain || sk_X509_num(chain) == 0)
        return AT_OK;
    BIO* bio = BIO_new(BIO_s_mem());
    if (!bio) {
        CM_ERROR(506, ZELKAT_ERR_NOMEM, "Unable to alloc zelkat_credential_t");
        return ZELKAT_ERR_NOMEM;
    }
    for (int i = 0; i < sk_X509_num(chain); ++i)
        if (!PEM_write_bio_X509(bio, sk_X509_value(chain, i))) {
            BIO_free(bio);
            CM_ERROR(506, CM_E_CERT, "Unable to PEM write X509 cert");
            return CM_E_CERT;
        }
    *out = bio_to_block(bio, parent);
    BIO_free(bio);
    if (!*out) {
        CM_ERROR(506, ZELKAT_ERR_NOMEM, "Unable to alloc zelkat_credential_t");
        return ZELKAT_ERR_NOMEM;
    }
    return AT_OK;
}

int to_zelkat_credential_ts(const STACK_OF_STACK_OF_X509* list, zelkat_credential_t** out, int* count)
{
    if (out)
        *out = nullptr;
    if (count)
        *count = 0;
    if (!list || !out || !count) {
        CM_ERROR(507, ZELKAT_ERR_INVALIDARG, "to_zelkat_credential_ts");
        return ZELKAT_ERR_INVALIDARG;
    }
    int n = sk_STACK_OF_X509_num(list);
    if (n <= 0)
        return AT_OK;
    auto* array = static_cast<zelkat_credential_t*>(at_calloc(sizeof(zelkat_credential_t) * size_t(n), nullptr));
    if (!array) {
        CM_ERROR(507, ZELKAT_ERR_NOMEM, "Unable to alloc zelkat_credential_t");
        return ZELKAT_ERR_NOMEM;
    }
    // The texts are chained to the array, so one at_free of the array releases them with it, here
    // after a failure and later for the caller. An empty chain leaves its entry null but still
    // counts.
    void* holder = array;
    for (int i = 0; i < n; ++i) {
        STACK_OF(X509)* chain = sk_STACK_OF_X509_value(list, i);
        int rc = chain ? to_zelkat_credential_t(chain, &array[i], &holder) : ZELKAT_ERR_INVALIDARG;
        if (rc != AT_OK) {
            at_free(array);
            CM_ERROR(507, rc, chain ? "to_zelkat_credential_ts" : "entry in cert_chains is NULL which it shouldn't be");
            return rc;
        }
    }
    *out = array;
    *count = n;
    return AT_OK;
}

int to_zelkat_credential_t_from_X509(const X509* cert, char** out, void** parent)
{
    if (out)
        *out = nullptr;
    if (!cert || !out) {
        CM_ERROR(505, ZELKAT_ERR_INVALIDARG, "to_zelkat_credential_t_from_X509");
        return ZELKAT_ERR_INVALIDARG;
    }
    // A server is shown the same few peer certificates again and again: the
    // text of the last one is kept with its DER bytes, and the same bytes get
    // the same text without encoding it again.
    static at_thread_mutex last_lock;
    static std::string last_der, last_text;
    unsigned char* der = nullptr;
    const int der_len = i2d_X509(cert, &der);
    if (der_len <= 0) {
        CM_ERROR(505, CM_E_CERT, "Unable to PEM write X509 cert");
        return CM_E_CERT;
    }
    // Held until the copy for the caller is made, so another thread cannot replace last_text
    // halfway through.
    std::lock_guard<at_thread_mutex> g(last_lock);
    // last_der starts empty and der_len is above zero here, so the first call finds no match and
    // encodes.
    if (last_der.size() != size_t(der_len) || memcmp(last_der.data(), der, size_t(der_len)) != 0) {
        BIO* bio = BIO_new(BIO_s_mem());
        char* data = nullptr;
        long len = 0;
        if (!bio || !PEM_write_bio(bio, PEM_STRING_X509, "", der, der_len) ||
            (len = BIO_get_mem_data(bio, &data)) <= 0) {
            BIO_free(bio);
            OPENSSL_free(der);
            CM_ERROR(505, CM_E_CERT, "Unable to PEM write X509 cert");
            return CM_E_CERT;
        }
        // Both strings are replaced after the encoding succeeded, so a failed encoding leaves the
        // previous pair in use.
        last_text.assign(data, size_t(len));
        last_der.assign(reinterpret_cast<const char*>(der), size_t(der_len));
        BIO_free(bio);
    }
    OPENSSL_free(der);
    *out = to_block(last_text.data(), last_text.size(), parent);
    if (!*out) {
        CM_ERROR(505, ZELKAT_ERR_NOMEM, "Unable to alloc zelkat_credential_t");
        return ZELKAT_ERR_NOMEM;
    }
    return AT_OK;
}

// Reads a PEM public key of whatever type the SSL library accepts; nothing here compares the type
// with RSA. The caller owns *out, and set_public_key frees it for that reason.
int to_RSA(const at_string_t* text, EVP_PKEY** out)
{
    if (out)
        *out = nullptr;
    if (!text || !text->data || !out) {
        CM_ERROR(517, ZELKAT_ERR_INVALIDARG, "to_RSA");
        return ZELKAT_ERR_INVALIDARG;
    }
    BIO* bio = BIO_new_mem_buf(text->data, int(text->length));
    EVP_PKEY* key = bio ? PEM_read_bio_PUBKEY(bio, nullptr, nullptr, nullptr) : nullptr;
    BIO_free(bio);
    if (!key) {
        ERR_clear_error();
        CM_ERROR(517, CM_E_PUBKEY, "Failed to read the public key from a buffer");
        return CM_E_PUBKEY;
    }
    *out = key;
    return AT_OK;
}

// ---- making certificates -----------------------------------------------------------

int make_cert(const zelkat_userinfo_t* user, int type, long validity, const at_string_t* groups,
              const at_string_t* gss_name, const at_string_t* uuid, EVP_PKEY* pubkey, const at_string_t* pubkey_text,
              X509* signer, void* reserved, X509_NAME* issuer_name, const at_string_t* issuer_cn,
              EVP_PKEY* signing_key, X509** out)
{
    (void)reserved;
    int rc;
    X509* cert = nullptr;
    if (!out) {
        CM_ERROR(521, ZELKAT_ERR_INVALIDARG, "make_cert");
        rc = ZELKAT_ERR_INVALIDARG;
    } else if (!(cert = X509_new())) {
        CM_ERROR(521, ZELKAT_ERR_NOMEM, "Unable to alloc X509");
        rc = ZELKAT_ERR_NOMEM;
    } else {
        rc = build_cert(cert, user, type, validity, groups, gss_name, uuid, pubkey, pubkey_text, signer, issuer_name,
                        issuer_cn, signing_key);
    }
    // Drops one reference on each key on success and failure alike, even with a null out. A caller
    // that goes on using a key needs a further reference, and one that passes the same key in both
    // places must supply two. signer and issuer_name stay the caller's.
    EVP_PKEY_free(pubkey);
    EVP_PKEY_free(signing_key);
    if (rc != AT_OK) {
        X509_free(cert);
        if (out)
            *out = nullptr;
        CM_ERROR(521, rc, "make_cert");
        return rc;
    }
    *out = cert;
    return AT_OK;
}

} // extern "C"
