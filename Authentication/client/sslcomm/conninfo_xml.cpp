// The serialised connection information: written with one template and read
// back with Expat, every value checked against the field it fills.
//
// <ConnectionInfo>
//   <Mode>                                decimal
//   <ProtocolVersion>                     decimal, 770 (TLS 1.1) or 771 (TLS
//                                         1.2); written only then, absent
//                                         means TLS 1.0 (769)
//   <Encryption> <HMAC>                   decimal
//   <EncryptContext> <rd_ctx>/<wr_ctx>     cipher short name, block_mask,
//       buf_len, buf (32 bytes), encrypt, final (32), final_used, flags, iv
//       (16), key_len, num, oiv (16), cipher_data (the raw key, key length);
//       for AES-GCM iv and oiv hold the salt, and the write iv the next
//       explicit nonce after it
//   <HMACContext> algorithm, wk (64), rk (64)
//   <rsn> <wsn> (8 bytes each)  <offset> (6 digits)  <ApplicationData>
// Byte strings are base64 with "=" padding and no line breaks.
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include <expat.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/objects.h>

#include "at_memory.h"
#include "at_trace.h"
#include "conninfo.h"
#include "sslcomm_status.h"

namespace {

// Element order matters to the reader: the offset has to come before ApplicationData, whose bytes
// are decoded to the offset already stored. The first %s takes a complete ProtocolVersion element
// or an empty string. The %0*d takes two arguments, so width 6 and offset 100 print as 000100.
const char kDoc[] =
    "<ConnectionInfo>\n\t<Mode>%d</Mode>%s\n\t<Encryption>%d</Encryption>\n\t<HMAC>%d</HMAC>\n\t<EncryptContext>%s\t"
    "</EncryptContext>\n\t<HMACContext>%s\t</HMACContext>\n\t<rsn>%s</rsn>\n\t<wsn>%s</wsn>\n\t<offset>%0*d</offset>\n\t"
    "<ApplicationData>%s</ApplicationData>\n</ConnectionInfo>";
const char kVersion[] = "\n\t<ProtocolVersion>%d</ProtocolVersion>";
const char kEncCtx[] = "\n\t\t<rd_ctx>%s\t\t</rd_ctx>\n\t\t<wr_ctx>%s\t\t</wr_ctx>\n";
// The cipher name has to precede cipher_data, because the reader takes the expected key length
// from the cipher it has already looked up.
const char kCipherCtx[] =
    "\n\t\t\t<cipher>%s</cipher>\n\t\t\t<block_mask>%d</block_mask>\n\t\t\t<buf_len>%d</buf_len>\n\t\t\t<buf>%s</buf>"
    "\n\t\t\t<encrypt>%d</encrypt>\n\t\t\t<final>%s</final>\n\t\t\t<final_used>%d</final_used>\n\t\t\t<flags>%d</flags>"
    "\n\t\t\t<iv>%s</iv>\n\t\t\t<key_len>%d</key_len>\n\t\t\t<num>%d</num>\n\t\t\t<oiv>%s</oiv>\n\t\t\t<cipher_data>%s"
    "</cipher_data>\n";
const char kHmacCtx[] = "\n\t\t<algorithm>%s</algorithm>\n\t\t<wk>%s</wk>\n\t\t<rk>%s</rk>\n";

// Formats into a std::string whose buffer is wiped on destruction.
struct Secret {
    std::string s;
    ~Secret()
    {
        if (!s.empty())
            OPENSSL_cleanse(&s[0], s.size());
    }
};

// Formats in two passes over the same arguments, one to measure and one to write. No argument may
// point into out, because its buffer is replaced between the passes.
template <typename... A>
bool format(Secret& out, const char* fmt, A... args)
{
    int n = snprintf(nullptr, 0, fmt, args...);
    if (n < 0)
        return false;
    // The extra byte holds the terminator that snprintf writes; the resize below drops it again,
    // so size() is the text length.
    out.s.assign(size_t(n) + 1, '\0');
    if (snprintf(&out.s[0], out.s.size(), fmt, args...) != n)
        return false;
    out.s.resize(size_t(n));
    return true;
}

bool b64(const unsigned char* p, int n, Secret& out)
{
    // Base64 turns each started group of 3 bytes into 4 characters, and EVP_EncodeBlock adds a
    // terminator. For 32 bytes that is 4 * 11 + 1 = 45 bytes of room, trimmed to 44 characters
    // afterwards. Zero bytes give an empty string.
    out.s.assign(size_t(4 * ((n + 2) / 3) + 1), '\0');
    int m = n ? EVP_EncodeBlock(reinterpret_cast<unsigned char*>(&out.s[0]), p, n) : 0;
    if (m < 0)
        return false;
    out.s.resize(size_t(m));
    return true;
}

// Decodes exactly `want` bytes, or up to `want` when `at_most`; -1 when the
// text is not base64 or has another length.
int unb64(const std::string& text, unsigned char* out, int want, bool at_most)
{
    const size_t n = text.size();
    // Bounding the decoded size here keeps EVP_DecodeBlock inside tmp, since it writes 3 bytes for
    // 4 characters and takes no output limit.
    if (n == 0 || n % 4 != 0 || n / 4 * 3 > size_t(CONNINFO_MAX_VALUE))
        return -1;
    // EVP_DecodeBlock counts padding as decoded zero bytes, so the padding is subtracted from its
    // result. An 8-byte sequence number arrives as 12 characters ending in one "=": 9 bytes
    // decoded, minus 1, gives 8.
    int pad = (text[n - 1] == '=') + (n > 1 && text[n - 2] == '=');
    unsigned char tmp[CONNINFO_MAX_VALUE];
    int m = EVP_DecodeBlock(tmp, reinterpret_cast<const unsigned char*>(text.data()), int(n));
    if (m < 0) {
        OPENSSL_cleanse(tmp, sizeof tmp);
        return -1;
    }
    m -= pad;
    // The length is checked before the copy, so a value of the wrong size leaves the destination
    // untouched.
    bool ok = at_most ? (m >= 1 && m <= want) : m == want;
    if (ok)
        memcpy(out, tmp, size_t(m));
    OPENSSL_cleanse(tmp, n / 4 * 3);
    return ok ? m : -1;
}

bool serialize_cipher(const conninfo_cipher_t* c, Secret& out)
{
    Secret buf, fin, iv, oiv, data;
    if (!c || !c->cipher || !b64(c->buf, 32, buf) || !b64(c->final, 32, fin) || !b64(c->iv, 16, iv) ||
        !b64(c->oiv, 16, oiv) || !b64(c->cipher_data, c->cipher_data_len, data))
        return false;
    // The flags are narrowed to int to match %d, so a value with bit 31 set is printed as a
    // negative number; the T_flags case reads that form back.
    return format(out, kCipherCtx, OBJ_nid2sn(EVP_CIPHER_get_nid(c->cipher)), c->block_mask, c->buf_len,
                  buf.s.c_str(), c->encrypt, fin.s.c_str(), c->final_used, int(c->flags), iv.s.c_str(), c->key_len,
                  c->num, oiv.s.c_str(), data.s.c_str());
}

enum Tag {
    T_NONE, T_ConnectionInfo, T_Mode, T_Encryption, T_HMAC, T_EncryptContext, T_rd_ctx, T_wr_ctx, T_cipher,
    T_block_mask, T_buf_len, T_buf, T_encrypt, T_final, T_final_used, T_flags, T_iv, T_key_len, T_num, T_oiv,
    T_cipher_data, T_HMACContext, T_algorithm, T_wk, T_rk, T_rsn, T_wsn, T_offset, T_ApplicationData,
    T_ProtocolVersion, T_COUNT
};

// Indexed by Tag, so both lists must keep the same order. A new element needs an entry at the same
// position in each, before T_COUNT.
const char* const kTagNames[T_COUNT] = {
    "", "ConnectionInfo", "Mode", "Encryption", "HMAC", "EncryptContext", "rd_ctx", "wr_ctx", "cipher",
    "block_mask", "buf_len", "buf", "encrypt", "final", "final_used", "flags", "iv", "key_len", "num", "oiv",
    "cipher_data", "HMACContext", "algorithm", "wk", "rk", "rsn", "wsn", "offset", "ApplicationData",
    "ProtocolVersion"};

// The parse state: the value of the element being read, the element, the
// cipher context being filled and the error flag.
struct atxml_context_t {
    std::string value;
    int tag = T_NONE;
    int error = 0;
    // Set when the ConnectionInfo element closes; without it a well-formed document with some
    // other known root element would be accepted.
    int seen_end = 0;
    zelkat_conn_info_t* info = nullptr;
    // Borrowed from info, which owns the context through read_ctx or write_ctx. It is null outside
    // rd_ctx and wr_ctx, which makes a cipher field found there an error.
    conninfo_cipher_t* cipher = nullptr;
    ~atxml_context_t()
    {
        if (!value.empty())
            OPENSSL_cleanse(&value[0], value.size());
    }
};

int tag_of(const char* name)
{
    // Starts at 1 to pass over the empty name that belongs to T_NONE. The comparison is
    // case-sensitive.
    for (int i = 1; i < T_COUNT; ++i)
        if (strcmp(name, kTagNames[i]) == 0)
            return i;
    return T_NONE;
}

// Accepts a number in lo..hi with nothing after it, and leaves *out alone on failure. The default
// base must stay 10 because the offset is zero-padded: 000100 means 100, whereas base 0 would read
// it as octal 64.
bool to_int(const std::string& v, long lo, long hi, int* out, int base = 10)
{
    if (v.empty())
        return false;
    // strtol reports overflow through errno and does not clear it on success, so an older error
    // has to be reset first.
    errno = 0;
    char* end = nullptr;
    long x = base == 0 ? long(strtoul(v.c_str(), &end, 0)) : strtol(v.c_str(), &end, 10);
    if (errno || *end || x < lo || x > hi)
        return false;
    *out = int(x);
    return true;
}

void XMLCALL on_start(void* ud, const XML_Char* name, const XML_Char**)
{
    auto* x = static_cast<atxml_context_t*>(ud);
    // Expat goes on calling the handlers after an error, so they return early once the flag is
    // set.
    if (x->error)
        return;
    int tag = tag_of(name);
    if (tag == T_NONE) {
        yublog_msg(1, "Invalid tag  <%s> while deserializing", name);
        x->error = 1;
        return;
    }
    x->tag = tag;
    // Drops the white space gathered between a container's start tag and its first child.
    x->value.clear();
    if (tag == T_rd_ctx || tag == T_wr_ctx) {
        x->cipher = static_cast<conninfo_cipher_t*>(at_calloc(sizeof(conninfo_cipher_t), x->info));
        if (!x->cipher) {
            x->error = 1;
            return;
        }
        // The context is attached to info at once, so it has an owner even if the parse fails
        // later. A repeated rd_ctx or wr_ctx replaces the earlier one, which is wiped before it is
        // freed because it may hold a key.
        conninfo_cipher_t*& slot = tag == T_rd_ctx ? x->info->read_ctx : x->info->write_ctx;
        if (slot) {
            OPENSSL_cleanse(slot, sizeof *slot);
            at_free(slot);
        }
        slot = x->cipher;
    }
}

void XMLCALL on_chars(void* ud, const XML_Char* s, int len)
{
    auto* x = static_cast<atxml_context_t*>(ud);
    // With no open element recorded, the text is the indentation that follows an end tag and is
    // dropped.
    if (x->error || x->tag == T_NONE)
        return;
    // The limit leaves room for the largest field: 16384 application bytes encode to 4 * 5462 =
    // 21848 characters.
    if (x->value.size() + size_t(len) > size_t(CONNINFO_MAX_VALUE)) {
        yublog_msg(1, "Error while parsing XML. context->current_value doesnt have enough memory to parse.");
        x->error = 1;
        return;
    }
    // Expat may deliver one value in several calls, so the pieces are appended and interpreted at
    // the end tag.
    x->value.append(s, size_t(len));
}

// Stores a base64 value of exactly `want` bytes; an empty value leaves the
// field as it is.
bool bytes(atxml_context_t* x, const char* name, unsigned char* field, int want)
{
    if (x->value.empty())
        return true;
    if (unb64(x->value, field, want, false) < 0) {
        yublog_msg(1, "Decoded bytes for %s of size %d doesnt match the expected size", name, want);
        return false;
    }
    return true;
}

bool store_cipher_field(atxml_context_t* x, int tag)
{
    conninfo_cipher_t* c = x->cipher;
    if (!c)
        return false;
    const std::string& v = x->value;
    switch (tag) {
    case T_cipher:
        c->cipher = EVP_get_cipherbyname(v.c_str());
        return c->cipher != nullptr;
    case T_block_mask: return to_int(v, 0, 31, &c->block_mask);
    case T_buf_len: return to_int(v, 0, 32, &c->buf_len);
    case T_encrypt: return to_int(v, 0, 1, &c->encrypt);
    case T_final_used: return to_int(v, 0, 1, &c->final_used);
    case T_key_len: return to_int(v, 0, CONNINFO_MAX_KEY, &c->key_len);
    case T_num: return to_int(v, 0, 31, &c->num);
    case T_flags: {
        int f = 0;
        // Base 0 also takes hexadecimal, and the range covers both signed and unsigned 32-bit
        // spellings. With a 64-bit long, -2147483648 wraps in strtoul and comes back as the same
        // negative number after the cast.
        if (!to_int(v, -0x7fffffffL - 1, 0xffffffffL, &f, 0))
            return false;
        c->flags = f;
        return true;
    }
    case T_buf: return bytes(x, "buf", c->buf, 32);
    case T_final: return bytes(x, "final", c->final, 32);
    case T_iv: return bytes(x, "iv", c->iv, 16);
    case T_oiv: return bytes(x, "oiv", c->oiv, 16);
    case T_cipher_data: {
        // The key length follows from the cipher, not from the key_len element, so cipher_data
        // fails when no cipher has been named before it.
        const int want = conninfo_get_cipher_data_len(c->cipher);
        if (!c->cipher || want > CONNINFO_MAX_KEY)
            return false;
        if (!bytes(x, "cipher_data", c->cipher_data, want))
            return false;
        c->cipher_data_len = want;
        return true;
    }
    default:
        return true;
    }
}

// Converts the finished value into the field its tag names; false makes the whole parse fail. Tags
// not listed here are taken as cipher fields and need an open rd_ctx or wr_ctx.
bool store(atxml_context_t* x, int tag)
{
    zelkat_conn_info_t* info = x->info;
    const std::string& v = x->value;
    switch (tag) {
    case T_Mode:
        if (!to_int(v, 0, 1, &info->mode)) {
            yublog_msg(1, "Invalid Mode %d", atoi(v.c_str()));
            return false;
        }
        return true;
    case T_ProtocolVersion: return to_int(v, 0x0301, 0x0303, &info->version);
    case T_Encryption: return to_int(v, 0, 1, &info->encrypt);
    case T_HMAC: return to_int(v, 0, 1, &info->mac);
    case T_algorithm:
        // One algorithm element serves both directions. The digest may not exceed 64 bytes, the
        // size of the MAC secret arrays.
        info->read_md = info->write_md = EVP_get_digestbyname(v.c_str());
        return info->read_md && conninfo_get_digest_len(info->read_md) <= 64;
    case T_wk: return bytes(x, "wk", info->write_mac_secret, 64);
    case T_rk: return bytes(x, "rk", info->read_mac_secret, 64);
    case T_rsn: return bytes(x, "rsn", info->read_seq, 8);
    case T_wsn: return bytes(x, "wsn", info->write_seq, 8);
    case T_offset: return to_int(v, 0, CONNINFO_MAX_APP - 1, &info->read_offset);
    case T_ApplicationData: {
        if (v.empty())
            return true;
        // The bytes go back to the position they had in the buffer, so an offset of 100 leaves
        // 16384 - 100 = 16284 bytes of room. The offset's upper limit of 16383 keeps the room at 1
        // or more.
        const int room = CONNINFO_MAX_APP - info->read_offset;
        int n = unb64(v, info->read_buffer + info->read_offset, room, true);
        if (n < 0) {
            yublog_msg(1, "Decoded bytes for %s of size %d is not less than expected size", "ApplicationData", room);
            return false;
        }
        // Counts the unread bytes from read_offset on, not from the start of the buffer.
        info->read_buffer_len = n;
        return true;
    }
    case T_rd_ctx:
    case T_wr_ctx:
        x->cipher = nullptr;
        return true;
    case T_ConnectionInfo:
        x->seen_end = 1;
        return true;
    case T_EncryptContext:
    case T_HMACContext:
        return true;
    default:
        return store_cipher_field(x, tag);
    }
}

void XMLCALL on_end(void* ud, const XML_Char* name)
{
    auto* x = static_cast<atxml_context_t*>(ud);
    if (x->error)
        return;
    int tag = tag_of(name);
    if (!store(x, tag))
        x->error = 1;
    // Clearing a string does not erase its characters, and this one may have held a key or MAC
    // secret.
    if (!x->value.empty())
        OPENSSL_cleanse(&x->value[0], x->value.size());
    x->value.clear();
    x->tag = T_NONE;
}

// What the record layer relies on after a parse: AES-CBC-like ciphers in
// every version, AES-GCM-like ones in TLS 1.2 without a MAC of their own.
bool usable_cipher(const conninfo_cipher_t* c, const zelkat_conn_info_t* info)
{
    if (!c || !c->cipher || c->cipher_data_len != EVP_CIPHER_get_key_length(c->cipher))
        return false;
    switch (EVP_CIPHER_get_mode(c->cipher)) {
    case EVP_CIPH_CBC_MODE:
        // The mask is the block size minus one, 16 - 1 = 15.
        return EVP_CIPHER_get_block_size(c->cipher) == 16 && c->block_mask == 15;
    case EVP_CIPH_GCM_MODE:
        // The 12-byte nonce is the 4-byte salt plus the 8-byte explicit part.
        return info->version == 0x0303 && !info->mac && EVP_CIPHER_get_iv_length(c->cipher) == 12 &&
               c->block_mask == 0;
    default:
        return false;
    }
}

// Runs after the parse because these rules tie together fields from different elements, such as
// the cipher, version and MAC flag. Cipher contexts are checked when encryption is on, digests
// when the MAC is on.
bool consistent(const zelkat_conn_info_t* info)
{
    if (info->encrypt && (!usable_cipher(info->read_ctx, info) || !usable_cipher(info->write_ctx, info)))
        return false;
    if (info->mac && (!info->read_md || !info->write_md))
        return false;
    return info->read_offset + info->read_buffer_len <= CONNINFO_MAX_APP;
}

} // namespace

extern "C" {

// Builds the pieces from the inside out, then fills the document template. After the argument
// check, a failure leaves *text null and *length 0. On success the caller owns the text, which
// contains the raw keys in base64.
int conninfo_serialize(zelkat_conn_info_t* info, char** text, int* length)
{
    if (!info || !text || !length)
        return ZELKAT_ERR_INVALIDARG;
    *text = nullptr;
    *length = 0;
    Secret enc, hmac, rd, wr, wk, rk, rsn, wsn, app;
    if (info->encrypt && !(serialize_cipher(info->read_ctx, rd) && serialize_cipher(info->write_ctx, wr) &&
                           format(enc, kEncCtx, rd.s.c_str(), wr.s.c_str()))) {
        yublog_msg(1, "conninfo_serialize: error b64 encoding cipher context");
        return AT_E_B64;
    }
    if (info->mac) {
        if (!info->write_md || !b64(info->write_mac_secret, 64, wk) || !b64(info->read_mac_secret, 64, rk) ||
            !format(hmac, kHmacCtx, OBJ_nid2sn(EVP_MD_get_type(info->write_md)), wk.s.c_str(), rk.s.c_str())) {
            yublog_msg(1, "conninfo_serialize: error b64 encoding mac secrets");
            return AT_E_B64;
        }
    }
    // The bounds test must stand before the last b64 call, which reads that range of the buffer.
    // Bytes already consumed are left out: offset 100 with 50 unread bytes gives 68 characters of
    // ApplicationData.
    if (!b64(info->read_seq, 8, rsn) || !b64(info->write_seq, 8, wsn) ||
        info->read_offset + info->read_buffer_len > CONNINFO_MAX_APP ||
        !b64(info->read_buffer + info->read_offset, info->read_buffer_len, app)) {
        yublog_msg(1, "conninfo_serialize: error b64 encoding read buffer");
        return AT_E_B64;
    }
    Secret version;
    if (info->version != 0x0301 && !format(version, kVersion, info->version))
        return -1;
    Secret doc;
    if (!format(doc, kDoc, info->mode, version.s.c_str(), info->encrypt, info->mac, enc.s.c_str(), hmac.s.c_str(),
                rsn.s.c_str(), wsn.s.c_str(), 6, info->read_offset, app.s.c_str())) {
        yublog_msg(1, "conninfo_serialize: possible overflow in snprintf, data truncated");
        return -1;
    }
    // The copy and the returned length include the terminator.
    char* out = static_cast<char*>(at_alloc(doc.s.size() + 1));
    if (!out)
        return ZELKAT_ERR_NOMEM;
    memcpy(out, doc.s.c_str(), doc.s.size() + 1);
    *text = out;
    *length = int(doc.s.size() + 1);
    return AT_OK;
}

// Fills info in place as elements close, so a failed parse can leave it partly changed. Elements
// that are absent keep the values info had on entry, including the version, so the caller must
// pass an initialised record.
int conninfo_deserialize(const char* text, int length, zelkat_conn_info_t* info)
{
    if (!text || length <= 0 || !info)
        return ZELKAT_ERR_INVALIDARG;
    atxml_context_t x;
    x.info = info;
    XML_Parser p = XML_ParserCreate(nullptr);
    if (!p) {
        yublog_msg(1, "Could not allocate memory for XML_parser for deserializing conninfo");
        return ZELKAT_ERR_NOMEM;
    }
    XML_SetUserData(p, &x);
    XML_SetElementHandler(p, on_start, on_end);
    XML_SetCharacterDataHandler(p, on_chars);
    // Stops at the terminator that conninfo_serialize counts in its length, since Expat would
    // reject a zero byte after the root element.
    const int n = int(strnlen(text, size_t(length)));
    int rc = AT_OK;
    if (XML_Parse(p, text, n, 1) != XML_STATUS_OK) {
        yublog_msg(1, "XML Packet parsing Error has occured");
        yublog_msg(1, "%s at line %lu\n", XML_ErrorString(XML_GetErrorCode(p)),
                   static_cast<unsigned long>(XML_GetCurrentLineNumber(p)));
        rc = CONNINFO_E_XML;
    } else if (x.error || !x.seen_end || !consistent(info)) {
        rc = CONNINFO_E_XML;
    }
    XML_ParserFree(p);
    // The framing functions are set after the checks pass, and they follow the parsed mode: 0
    // selects the XML pair, 1 the TLS pair.
    if (rc == AT_OK) {
        info->read_fn = info->mode == CONNINFO_MODE_XML ? XML_ENC_read : fast_ssl_read;
        info->write_fn = info->mode == CONNINFO_MODE_XML ? XML_ENC_write : fast_ssl_write;
    }
    return rc;
}

} // extern "C"
