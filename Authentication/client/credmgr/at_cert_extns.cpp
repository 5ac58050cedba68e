// The private certificate extensions: their object identifiers, writers,
// readers and the certificate types built on them. Every private extension
// holds its plain ASCII text as the extnValue, with no inner encoding.
#include <string.h>
#include <strings.h>

#include <openssl/err.h>
#include <openssl/objects.h>
#include <openssl/x509v3.h>

#include "at_cert.h"
#include "at_memory.h"
#include "at_trace.h"
#include "credmgr_status.h"
#include "credmgr_utils.h"

extern "C" {

// Registers private object identifiers, writes and reads the X.509 extensions that use them, and
// classifies certificates. register_OIDs has to run first: until it fills the NID variables they
// hold NID_undef, which the shared writer and reader both refuse. add_extensions turns a type code
// into a table row and writes that row's constraints and name; check_extensions finds the same row
// and compares both with the certificate. Most type predicates reduce that result to 1 or 0, while
// is_root and is_rb_auth_broker use no private extension.
int NID_ZELKAT_EXT = NID_undef;
int NID_ZELKAT_CREDENTIAL_VERSION = NID_undef;
int NID_ZELKAT_GROUPS = NID_undef;
int NID_ZELKAT_GSSNAME = NID_undef;
int NID_ZELKAT_UUID = NID_undef;
int NID_ZELKAT_AUTH_PLUGIN = NID_undef;

// Rows are found by code, not position: broker (3) stands before localbroker (2). The constraints
// text serves twice, as OpenSSL extension syntax when writing and as a literal compared with
// kCaTrue when checking, so a respelling such as "critical,CA:TRUE" would make a row count as
// non-CA.
const at_extn_row_t at_extn_table[8] = {
    {AT_CERT_ROOT, "critical, CA:true", "root"},
    {AT_CERT_BROKER, "critical, CA:true", "broker"},
    {AT_CERT_LOCALBROKER, "critical, CA:false", "localbroker"},
    {AT_CERT_CREDENTIAL, "critical, CA:false", "credential"},
    {AT_CERT_WEBCREDENTIAL, "critical, CA:false", "webcredential"},
    {AT_CERT_CANPROXY, "critical, CA:false", "canproxy"},
    {AT_CERT_CANACCEPTPROXY, "critical, CA:false", "canacceptproxy"},
    {AT_CERT_CANANDACCEPTPROXY, "critical, CA:false", "canandacceptproxy"},
};

} // extern "C"

namespace {

struct OidRow {
    const char* oid;
    const char* sn;
    const char* ln;
    int* nid;
};

// Registration order is fixed.
const OidRow kOids[] = {
    {"1.2.3.5", "ZELKext", "norvale extension", &NID_ZELKAT_EXT},
    {"1.2.3.6", "ZELKCredentialVersion", "norvale credential version", &NID_ZELKAT_CREDENTIAL_VERSION},
    {"1.2.3.4", "Groups", "User Groups", &NID_ZELKAT_GROUPS},
    {"1.2.3.7", "GSSName", "GSS-API exported name", &NID_ZELKAT_GSSNAME},
    {"1.2.3.8", "UUID", "UUID String", &NID_ZELKAT_UUID},
    {"1.2.3.9", "AuthPlugin", "Authenticated Plugin name", &NID_ZELKAT_AUTH_PLUGIN},
};

const char* const kCaTrue = "critical, CA:true";

// Before registration the table's variables all equal NID_undef, so without the first test an
// undefined NID would match a row.
bool is_private_nid(int nid)
{
    if (nid == NID_undef)
        return false;
    for (const OidRow& r : kOids)
        if (*r.nid == nid)
            return true;
    return false;
}

// Null means an unknown code; add_extensions reports it as CM_E_NOT_FOUND, check_extensions as
// ZELKAT_ERR_INVALIDARG.
const at_extn_row_t* find_row(int type)
{
    for (const at_extn_row_t& r : at_extn_table)
        if (r.code == type)
            return &r;
    return nullptr;
}

int add_basic_constraints(X509* cert, const at_extn_row_t* row)
{
    X509_EXTENSION* ext = X509V3_EXT_nconf_nid(nullptr, nullptr, NID_basic_constraints, row->constraints);
    if (!ext) {
        CM_ERROR(601, CM_E_CERT, "Unable to create basic constraints");
        return CM_E_CERT;
    }
    // X509_add_ext stores its own copy, so the local extension is freed whether or not the call
    // succeeds.
    int ok = X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
    if (!ok) {
        CM_ERROR(601, CM_E_CERT, "Unable to add basic constraints to cert");
        return CM_E_CERT;
    }
    return AT_OK;
}

// A key identifier the builder cannot make is left out; one it made but
// that cannot be added is a failure.
int add_key_identifiers(X509* cert, X509* signer)
{
    X509V3_CTX ctx;
    // "hash" is computed from the public key of cert, which must therefore be set already; "keyid"
    // comes from the signer. When both are the same certificate, the subject identifier has to be
    // added first so that the authority step can find it.
    X509V3_set_ctx(&ctx, signer, cert, nullptr, nullptr, 0);
    const struct {
        int nid;
        const char* value;
    } ids[] = {{NID_subject_key_identifier, "hash"}, {NID_authority_key_identifier, "keyid"}};
    for (const auto& id : ids) {
        X509_EXTENSION* ext = X509V3_EXT_nconf_nid(nullptr, &ctx, id.nid, id.value);
        if (!ext) {
            // Empties the OpenSSL error queue so that a skipped identifier is not taken later for
            // the cause of another failure.
            ERR_clear_error();
            continue;
        }
        int ok = X509_add_ext(cert, ext, -1);
        X509_EXTENSION_free(ext);
        if (!ok) {
            CM_ERROR(603, CM_E_CERT, "Unable to add extension to cert");
            return CM_E_CERT;
        }
    }
    return AT_OK;
}

// Filters optional texts: add_at_extn_with_nid rejects a zero length, so passing an empty one on
// would fail the whole certificate.
bool given(const at_string_t* s)
{
    return s && s->data && s->length > 0;
}

} // namespace

extern "C" {

int register_OIDs(void)
{
    // A failure stops the loop, leaving earlier rows with valid NIDs and later ones unchanged.
    for (const OidRow& r : kOids) {
        // Objects outlive an unload of the library: take one already made.
        int nid = OBJ_txt2nid(r.oid);
        if (nid == NID_undef)
            nid = OBJ_create(r.oid, r.sn, r.ln);
        if (nid == NID_undef) {
            CM_ERROR(0, CM_E_OID, "register_OIDs");
            return CM_E_OID;
        }
        *r.nid = nid;
    }
    return AT_OK;
}

// Registered objects and NID variables stay as they are, so a later register_OIDs finds the same
// NIDs.
int unregister_OIDs(void)
{
    return AT_OK;
}

// The text is taken by length and needs no terminating NUL. An existing extension with the same
// NID is not looked for, and the reader returns the first match, so write each NID once per
// certificate.
int add_at_extn_with_nid(X509* cert, int nid, const char* text, int length)
{
    if (!cert || !text || length <= 0 || !is_private_nid(nid)) {
        CM_ERROR(602, ZELKAT_ERR_INVALIDARG, "add_at_extn_with_nid");
        return ZELKAT_ERR_INVALIDARG;
    }
    ASN1_OCTET_STRING* os = ASN1_OCTET_STRING_new();
    X509_EXTENSION* ext = nullptr;
    // The chain stops at the first failure with ext still null if it was not created; both free
    // calls accept null. The 0 marks the extension non-critical, so software that does not know
    // these identifiers need not reject the certificate.
    int ok = os && ASN1_OCTET_STRING_set(os, reinterpret_cast<const unsigned char*>(text), length) &&
             (ext = X509_EXTENSION_create_by_NID(nullptr, nid, 0, os)) != nullptr && X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
    ASN1_OCTET_STRING_free(os);
    if (!ok) {
        CM_ERROR(602, CM_E_CERT, "Unable to add extension to cert");
        return CM_E_CERT;
    }
    return AT_OK;
}

int add_extensions(X509* cert, int version, int type, X509* signer, const at_string_t* groups,
                   const at_string_t* gss_name, const at_string_t* uuid)
{
    if (!cert) {
        CM_ERROR(604, ZELKAT_ERR_INVALIDARG, "add_extensions");
        return ZELKAT_ERR_INVALIDARG;
    }
    const at_extn_row_t* row = find_row(type);
    if (!row) {
        yublog_msg(1, "Unrecognized cert type %s(%d)\n", __FILE__, __LINE__);
        CM_ERROR(604, CM_E_NOT_FOUND, "add_extensions");
        return CM_E_NOT_FOUND;
    }
    char vtext[16];
    // Eight uppercase hex digits, zero padded: version 23 is stored as "00000017".
    snprintf(vtext, sizeof vtext, "%08X", unsigned(version));
    // Each step runs only if the previous ones succeeded. Extensions already added stay on cert
    // after a failure, so the caller should discard it.
    int rc = add_basic_constraints(cert, row);
    if (rc == AT_OK)
        rc = add_at_extn_with_nid(cert, NID_ZELKAT_EXT, row->name, int(strlen(row->name)));
    if (rc == AT_OK)
        rc = add_at_extn_with_nid(cert, NID_ZELKAT_CREDENTIAL_VERSION, vtext, int(strlen(vtext)));
    if (rc == AT_OK && given(groups))
        rc = add_at_extn_with_nid(cert, NID_ZELKAT_GROUPS, groups->data, int(groups->length));
    if (rc == AT_OK && given(gss_name))
        rc = add_at_extn_with_nid(cert, NID_ZELKAT_GSSNAME, gss_name->data, int(gss_name->length));
    if (rc == AT_OK && given(uuid))
        rc = add_at_extn_with_nid(cert, NID_ZELKAT_UUID, uuid->data, int(uuid->length));
    if (rc == AT_OK && signer)
        rc = add_key_identifiers(cert, signer);
    if (rc != AT_OK)
        CM_ERROR(604, rc, "add_extensions");
    return rc;
}

int get_at_extn_with_nid(const X509* cert, int nid, at_string_t* out)
{
    // Clearing before the checks keeps an old value from surviving a failure; out must therefore
    // arrive initialised, as check_extensions does with {nullptr, 0}.
    if (out)
        at_strfini(out);
    if (!cert || !out || !is_private_nid(nid)) {
        CM_ERROR(605, ZELKAT_ERR_INVALIDARG, "NID doesn't belong to AT");
        return ZELKAT_ERR_INVALIDARG;
    }
    // Starting at -1 searches from the first extension. The pointer obtained belongs to cert and
    // must not be freed.
    int pos = X509_get_ext_by_NID(cert, nid, -1);
    X509_EXTENSION* ext = pos >= 0 ? X509_get_ext(cert, pos) : nullptr;
    if (!ext) {
        CM_ERROR(605, CM_E_CERT, "Unable to find the extension for the specified NID");
        return CM_E_CERT;
    }
    const ASN1_OCTET_STRING* os = X509_EXTENSION_get_data(ext);
    int len = os ? ASN1_STRING_length(os) : 0;
    const unsigned char* data = os ? ASN1_STRING_get0_data(os) : nullptr;
    // An empty value, or one starting with NUL, counts as unreadable; the length is passed on
    // because the data is not treated as a C string.
    if (len <= 0 || !data || data[0] == '\0' ||
        at_strninit(out, reinterpret_cast<const char*>(data), size_t(len)) != AT_OK) {
        at_strfini(out);
        CM_ERROR(605, CM_E_CERT, "Unable to extract the data from extension");
        return CM_E_CERT;
    }
    return AT_OK;
}

// The NID is read when the reader is called, so it sees the registered value. A failure is traced
// twice, by the shared reader and then under the wrapper's own code and name.
#define EXTN_READER(fn, nid, code)                      \
    int fn(const X509* cert, at_string_t* out)          \
    {                                                   \
        int rc = get_at_extn_with_nid(cert, nid, out);  \
        if (rc != AT_OK)                                \
            CM_ERROR(code, rc, #fn);                    \
        return rc;                                      \
    }

EXTN_READER(get_cert_type, NID_ZELKAT_EXT, 609)
EXTN_READER(get_groups, NID_ZELKAT_GROUPS, 607)
EXTN_READER(get_gss_name, NID_ZELKAT_GSSNAME, 608)
EXTN_READER(get_uuid_name, NID_ZELKAT_UUID, 616)
EXTN_READER(get_auth_plugin_name, NID_ZELKAT_AUTH_PLUGIN, 617)

int get_is_CA(const X509* cert, int* out)
{
    if (!cert || !out) {
        CM_ERROR(606, ZELKAT_ERR_INVALIDARG, "get_is_CA");
        return ZELKAT_ERR_INVALIDARG;
    }
    *out = 0;
    // Null covers an absent as well as an undecodable extension, so a certificate without basic
    // constraints gives an error rather than "not a CA". The decoded structure is a new
    // allocation, freed below.
    auto* bc = static_cast<BASIC_CONSTRAINTS*>(X509_get_ext_d2i(cert, NID_basic_constraints, nullptr, nullptr));
    if (!bc) {
        CM_ERROR(606, CM_E_CERT, "get_is_CA");
        return CM_E_CERT;
    }
    *out = bc->ca ? 1 : 0;
    BASIC_CONSTRAINTS_free(bc);
    return AT_OK;
}

int check_extensions(const X509* cert, int type)
{
    const at_extn_row_t* row = find_row(type);
    if (!cert || !row) {
        CM_ERROR(610, ZELKAT_ERR_INVALIDARG, "check_extensions");
        return ZELKAT_ERR_INVALIDARG;
    }
    int ca = 0;
    int rc = get_is_CA(cert, &ca);
    if (rc != AT_OK)
        return rc;
    // The left side is whether the row expects a CA, the right whether the certificate is one: a
    // broker with CA:false fails, and so does a credential with CA:true.
    if ((strcmp(row->constraints, kCaTrue) == 0) != (ca == 1)) {
        CM_ERROR(610, CM_E_CERT, "constraints extensions don't match the certificate type");
        return CM_E_CERT;
    }
    at_string_t text{nullptr, 0};
    rc = get_cert_type(cert, &text);
    if (rc != AT_OK)
        return rc;
    // Comparing lengths first matters because strcasecmp stops at a NUL: a 6-byte value beginning
    // "root" and NUL differs from length 4 and fails. Letter case is ignored, so "Broker" matches
    // "broker".
    bool same = text.length == strlen(row->name) && strcasecmp(text.data, row->name) == 0;
    at_strfini(&text);
    if (!same) {
        CM_ERROR(610, CM_E_CERT, "tul extension doesn't match the certificate type");
        return CM_E_CERT;
    }
    return AT_OK;
}

int is_auth_broker(const X509* cert)
{
    // Every failure becomes 0, including a null certificate or a missing extension.
    return check_extensions(cert, AT_CERT_BROKER) == AT_OK;
}

int is_web_credential(const X509* cert)
{
    return check_extensions(cert, AT_CERT_WEBCREDENTIAL) == AT_OK;
}

int is_can_proxy(const X509* cert)
{
    int rc = check_extensions(cert, AT_CERT_CANPROXY);
    // CM_E_CERT is the mismatch status, so only then is the combined type tried; a null
    // certificate gives ZELKAT_ERR_INVALIDARG and skips it. A canandacceptproxy certificate
    // returns 1 but still leaves a traced error from the first check.
    if (rc == CM_E_CERT)
        rc = check_extensions(cert, AT_CERT_CANANDACCEPTPROXY);
    return rc == AT_OK;
}

int is_can_accept_proxy(const X509* cert)
{
    int rc = check_extensions(cert, AT_CERT_CANACCEPTPROXY);
    // The same fallback as in is_can_proxy, so a canandacceptproxy certificate satisfies both
    // predicates.
    if (rc == CM_E_CERT)
        rc = check_extensions(cert, AT_CERT_CANANDACCEPTPROXY);
    return rc == AT_OK;
}

int is_root(const X509* cert)
{
    if (!cert)
        return 0;
    // Equal subject and issuer names decide alone; neither the signature nor the stored type name
    // is consulted.
    return X509_NAME_cmp(X509_get_subject_name(cert), X509_get_issuer_name(cert)) == 0;
}

int is_rb_auth_broker(const X509* cert)
{
    int ca = 0;
    // The null test comes first, and is_root runs only for a CA. Unlike is_auth_broker this needs
    // no type name, so a self-issued CA of type root or broker passes alike.
    return cert && get_is_CA(cert, &ca) == AT_OK && ca == 1 && is_root(cert);
}

} // extern "C"
