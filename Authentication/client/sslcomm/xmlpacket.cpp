// Encrypted XML packets of a handed-over connection (STATELESS_SSL_WITH_XML_
// ENCRYPTION). One packet on the wire, with nothing between the parts:
//   the XML document of kTemplate (369 bytes with the values below),
//   "--" + 64-character boundary                         (66 bytes)
//   protected bytes of conninfo_encrypt                  (1 to 16480)
//   "--" + boundary + "--"                               (68 bytes)
// The MAC covers the sequence number, the XML, the start boundary, the data
// and the end boundary; with AES-GCM all but the data are the additional
// data.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <expat.h>
#include <openssl/crypto.h>

#include "at_memory.h"
#include "at_trace.h"
#include "conninfo.h"
#include "sslcomm_status.h"

namespace {

// Sends application data as framed, encrypted XML packets and reads them back. Writing lays the
// XML, the boundaries and the protected bytes out in one buffer, encrypts once, then sends.
// Reading feeds the XML to Expat, whose callbacks learn the document length, the cipher length and
// the boundary; the attachment is then read to that size, checked and decrypted, and
// xml_enc_take_packet hands out the plaintext. Progress is kept in records hanging off the
// connection and in its two packet states, so a call that ends with AT_COMM_RETRY is continued by
// calling again.
const char kTemplate[] =
    "<?xml version='1.0' encoding='us-ascii' standalone='yes'?>\n<ATPacket>\n<Version>1.0</Version>\n<Length>%0*d"
    "</Length>\n<Type>%s</Type>\n<Chunked>%d</Chunked>\n<EncryptedData>\n<CipherReference URI='cid:%s' "
    "Content-Transfer-Encoding='%s' boundary='%s' Length='%0*d'/>\n</EncryptedData>\n</ATPacket>";
// Exactly 64 characters, matching the modulus in make_boundary. None of them is a quote, an
// ampersand or an angle bracket, so the boundary goes into the XML attribute without escaping.
const char kBoundaryChars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+ ";
constexpr int kBoundary = 64;
constexpr int kStart = 2 + kBoundary;
constexpr int kEnd = 2 + kBoundary + 2;
// Until the Length element has been parsed the reader must not run into the attachment, so the
// first read stays below the document's size: of a 369-byte document 300 bytes come first, then
// the 69 that Length shows to be left.
constexpr int kFirstRead = 300;
constexpr int kMaxXml = 999;

struct xml_wpkt_t {
    char boundary[kBoundary + 1];
    unsigned char buffer[CONNINFO_XML_PKT_MAX];
    int to_write;
    int written;
    // Plaintext length, returned once the last byte is out; the caller is not told the size on the
    // wire.
    int app_len;
};

enum { P_ATPacket = 1, P_Version, P_Length, P_Type, P_Chunked, P_EncryptedData, P_EncryptionMethod,
       P_CipherReference };
// Indexed by the enum above, so both must keep the same order. Entry 0 is a filler, because 0
// means an unknown element or none open.
const char* const kElements[] = {"", "ATPacket", "Version", "Length", "Type", "Chunked", "EncryptedData",
                                 "EncryptionMethod", "CipherReference"};

struct xml_rpkt_t {
    unsigned char read_buffer[CONNINFO_XML_PKT_MAX];
    int xml_len;
    int xml_bytes_read;
    // Size of the next XML read: kFirstRead at the start, then set by read_xml, and corrected by
    // on_end when Length is parsed.
    int xml_bytes_to_read;
    int mime_bytes_to_read;
    int mime_bytes_read;
    int cipher_len;
    char mime_boundary[kBoundary + 1];
    int current_tag;
    char current_value[100];
    int current_value_length;
    int xml_parse_error;
    int chunked;
    int have_reference;
    XML_Parser parser;
    // Set by verify_packet after a successful decryption; the plaintext is pointed to, not copied.
    const unsigned char* app;
    int app_len;
};

void make_boundary(char out[kBoundary + 1])
{
    unsigned seed = unsigned(time(nullptr));
    out[0] = out[1] = out[kBoundary - 2] = out[kBoundary - 1] = '=';
    for (int i = 2; i < kBoundary - 2; ++i)
        out[i] = kBoundaryChars[rand_r(&seed) % 64];
    out[kBoundary] = '\0';
}

// The parser of a packet half read lives as long as its record, and a
// record may be released with zelkAtFree alone: its memory is made of
// blocks chained to the record. Expat's allocator takes no context, so the
// record is named for the thread while the read runs.
thread_local void* t_parser_owner = nullptr;

void* parser_malloc(size_t size)
{
    return at_chain_alloc(t_parser_owner, size);
}

void* parser_realloc(void* block, size_t size)
{
    // A null block belongs to no record yet, so it is allocated like a new one and chained to the
    // current owner.
    return block ? at_realloc(block, size) : at_chain_alloc(t_parser_owner, size);
}

void parser_free(void* block)
{
    at_free(block);
}

const XML_Memory_Handling_Suite kParserMemory = {parser_malloc, parser_realloc, parser_free};

// Names the record whose parser the enclosed calls may grow.
class ParserOwner {
public:
    explicit ParserOwner(zelkat_conn_info_t* info) : saved_(t_parser_owner) { t_parser_owner = info; }
    // Puts back the earlier owner on every way out of the scope, early returns included, so the
    // thread does not keep naming a record that may be gone.
    ~ParserOwner() { t_parser_owner = saved_; }
    ParserOwner(const ParserOwner&) = delete;
    ParserOwner& operator=(const ParserOwner&) = delete;

private:
    void* saved_;
};

int element_of(const char* name)
{
    for (int i = 1; i <= P_CipherReference; ++i)
        if (strcmp(name, kElements[i]) == 0)
            return i;
    return 0;
}

const char* attr(const XML_Char** atts, const char* name)
{
    // Expat passes names and values alternately and ends the array with a null, hence the step of
    // two.
    for (int i = 0; atts && atts[i]; i += 2)
        if (strcmp(atts[i], name) == 0)
            return atts[i + 1];
    return nullptr;
}

// Accepts a decimal number only when the whole text is used and the value lies within lo and hi;
// otherwise out keeps its value. "000369" gives 369, since base 10 ignores the padding zeros,
// while "12x" and an empty text fail. A number too large for long is clamped by strtol and then
// fails the range check, given bounds inside long's range.
bool parse_int(const char* v, long lo, long hi, int* out)
{
    if (!v || !*v)
        return false;
    char* end = nullptr;
    long x = strtol(v, &end, 10);
    if (*end || x < lo || x > hi)
        return false;
    *out = int(x);
    return true;
}

// Notes which element is open and clears the text gathered so far; for CipherReference it also
// takes over the size and boundary of the attachment. Errors are only recorded: Expat goes on
// calling, the handlers return at once, and read_xml looks at the code after XML_Parse.
void XMLCALL on_start(void* ud, const XML_Char* name, const XML_Char** atts)
{
    auto* r = static_cast<xml_rpkt_t*>(ud);
    if (r->xml_parse_error)
        return;
    r->current_tag = element_of(name);
    r->current_value_length = 0;
    r->current_value[0] = '\0';
    if (!r->current_tag) {
        yublog_msg(1, "Found Invalid XMLTag : <%s>", name);
        r->xml_parse_error = 1001;
        return;
    }
    if (r->current_tag != P_CipherReference)
        return;
    int len = 0;
    if (!parse_int(attr(atts, "Length"), 1, CONNINFO_MAX_CIPHER, &len)) {
        yublog_msg(1, "Invalid Encrypted data length <%d>", len);
        r->xml_parse_error = 1000;
        return;
    }
    const char* b = attr(atts, "boundary");
    if (!b || strlen(b) != size_t(kBoundary)) {
        yublog_msg(1, "Invalid Mime Boundary Length %d  <%s>", b ? int(strlen(b)) : 0, b ? b : "");
        r->xml_parse_error = 1;
        return;
    }
    // Needs xml_len, so Length must come before CipherReference in the document. Checking the
    // whole packet here keeps the later attachment read inside read_buffer.
    if (r->xml_len <= 0 || r->xml_len + kStart + len + kEnd > CONNINFO_XML_PKT_MAX) {
        yublog_msg(1, "packet of %d bytes does not fit the packet buffer", r->xml_len + kStart + len + kEnd);
        r->xml_parse_error = 1000;
        return;
    }
    // Expat's attribute strings last only for this callback, so the boundary is copied, with its
    // terminator.
    memcpy(r->mime_boundary, b, kBoundary + 1);
    r->cipher_len = len;
    // Everything after the XML: for 100 protected bytes, 100 + 66 + 68 = 234.
    r->mime_bytes_to_read = len + kStart + kEnd;
    r->have_reference = 1;
}

// Expat may deliver one element's text in several pieces, so they are appended. At most 99
// characters fit, leaving one byte for the terminator. Text after a closing tag finds current_tag
// at 0 and is dropped.
void XMLCALL on_chars(void* ud, const XML_Char* s, int len)
{
    auto* r = static_cast<xml_rpkt_t*>(ud);
    if (r->xml_parse_error || !r->current_tag)
        return;
    if (r->current_value_length + len >= int(sizeof r->current_value)) {
        yublog_msg(1, "pkt->current_value cannot accomodate the tag value thats recieved. %d",
                   r->current_value_length + len);
        r->xml_parse_error = 1;
        return;
    }
    memcpy(r->current_value + r->current_value_length, s, size_t(len));
    r->current_value_length += len;
    r->current_value[r->current_value_length] = '\0';
}

void XMLCALL on_end(void* ud, const XML_Char* name)
{
    auto* r = static_cast<xml_rpkt_t*>(ud);
    if (r->xml_parse_error)
        return;
    int tag = element_of(name);
    if (!tag) {
        yublog_msg(1, "Invalid tag  <%s>", name);
        r->xml_parse_error = 1;
        return;
    }
    if (tag == P_Length) {
        // xml_bytes_read already counts the chunk being parsed, so a Length below it would mean
        // that attachment bytes had been taken as XML. With 300 read, 369 leaves 69 to read and
        // 299 is refused.
        if (!parse_int(r->current_value, 1, kMaxXml, &r->xml_len) || r->xml_len < r->xml_bytes_read) {
            yublog_msg(1, "Invalid XML Length <%d>", atoi(r->current_value));
            r->xml_parse_error = 1;
        } else {
            r->xml_bytes_to_read = r->xml_len - r->xml_bytes_read;
        }
    } else if (tag == P_Chunked) {
        if (!parse_int(r->current_value, 0, 1, &r->chunked)) {
            yublog_msg(1, "Invalid Chunk value <%d>", atoi(r->current_value));
            r->xml_parse_error = 1;
        }
    } else if (tag == P_Version) {
        yublog_msg(3, "Version of the packet %s", r->current_value);
    }
    r->current_value_length = 0;
    r->current_value[0] = '\0';
    r->current_tag = 0;
}

// Ends the packet: the parser is freed and the state goes back to 0, so the next XML_ENC_read
// starts a new packet. It returns -1 so that callers can return its result directly. A retry must
// not come through here, as it would lose the bytes already read.
int fail(zelkat_conn_info_t* info, xml_rpkt_t* r, int* status, int code)
{
    if (r && r->parser) {
        XML_ParserFree(r->parser);
        r->parser = nullptr;
    }
    info->read_packet_state = 0;
    *status = code;
    dump_conninfo(info);
    return -1;
}

// Reads and parses XML until the document is complete; 1 when it is, 0 to
// be called again, -1 on failure.
int read_xml(zelkat_conn_info_t* info, xml_rpkt_t* r, int* status)
{
    int st = AT_OK;
    const int room = r->xml_bytes_to_read;
    // Bounds the document before the socket is touched. It also ends the case where 999 bytes went
    // by without a Length: the next size is then 0.
    if (room <= 0 || r->xml_bytes_read + room > kMaxXml + 1)
        return fail(info, r, status, CONNINFO_E_FRAMING);
    unsigned char* at = r->read_buffer + r->xml_bytes_read;
    int n = readn(info->socket, at, room, &st, 1);
    if (n <= 0) {
        // The parser, the state and the counters stay as they are, so the next call reads on at
        // the same offset.
        if (st == AT_COMM_RETRY) {
            *status = st;
            return -1;
        }
        yublog_msg(1, "readn returned error no %d while reading xml", st);
        return fail(info, r, status, st != AT_OK ? st : CONNINFO_E_FRAMING);
    }
    // Must be raised before XML_Parse, because on_end computes the remaining bytes from it.
    r->xml_bytes_read += n;
    // A first guess at the next size, which on_end replaces if Length is in this chunk. Without a
    // Length, a short read of 120 bytes is followed by one of up to 180; after 300 bytes the limit
    // becomes 999 - 300 = 699.
    if (r->xml_len > 0)
        r->xml_bytes_to_read = r->xml_len - r->xml_bytes_read;
    else
        r->xml_bytes_to_read = kFirstRead - r->xml_bytes_read > 0 ? kFirstRead - r->xml_bytes_read
                                                                  : kMaxXml - r->xml_bytes_read;
    // Length came in an earlier chunk and this one completes the document, so Expat is told that
    // no more input follows and reports an unclosed element as an error.
    bool final = r->xml_len > 0 && r->xml_bytes_read == r->xml_len;
    XML_Status ps = XML_Parse(r->parser, reinterpret_cast<const char*>(at), n, final);
    // The Length element arrived in this very chunk, which ends the document.
    if (ps == XML_STATUS_OK && !final && !r->xml_parse_error && r->xml_len > 0 && r->xml_bytes_read == r->xml_len) {
        final = true;
        ps = XML_Parse(r->parser, nullptr, 0, 1);
    }
    if (ps != XML_STATUS_OK) {
        yublog_msg(1, "XML Packet parsing Error has occured");
        yublog_msg(1, "%s at line %lu\n", XML_ErrorString(XML_GetErrorCode(r->parser)),
                   static_cast<unsigned long>(XML_GetCurrentLineNumber(r->parser)));
        return fail(info, r, status, CONNINFO_E_FRAMING);
    }
    if (r->xml_parse_error) {
        yublog_msg(1, "Error %d While parsing the xml that was being read.", r->xml_parse_error);
        return fail(info, r, status, CONNINFO_E_FRAMING);
    }
    // The Length element announced less than has been read already.
    if (r->xml_len > 0 && r->xml_bytes_read > r->xml_len)
        return fail(info, r, status, CONNINFO_E_FRAMING);
    if (!final)
        return 0;
    // Without a CipherReference there is neither a cipher length nor a boundary to read the
    // attachment with.
    if (!r->have_reference)
        return fail(info, r, status, CONNINFO_E_FRAMING);
    return 1;
}

// Finds the three parts of the attachment by offset, compares both boundaries with the one named
// in the XML, and decrypts. With 369 bytes of XML and 100 protected bytes, the start boundary is
// at 369, the data at 435, the end boundary at 535, and the packet ends at 603.
int verify_packet(zelkat_conn_info_t* info, xml_rpkt_t* r, int* status)
{
    unsigned char* start = r->read_buffer + r->xml_len;
    unsigned char* cipher = start + kStart;
    unsigned char* end = cipher + r->cipher_len;
    if (memcmp(start + 2, r->mime_boundary, kBoundary) != 0 || memcmp(end + 2, r->mime_boundary, kBoundary) != 0) {
        yublog_msg(1, "Recieved Mime Boundary in Cipher Reference %s", r->mime_boundary);
        yublog_msg(1, memcmp(start + 2, r->mime_boundary, kBoundary) != 0
                          ? "Starting Mime Boundary did not match with recieved Mime attachment"
                          : "Ending Mime Boundary did not match with recieved Mime attachment");
        return fail(info, r, status, CONNINFO_E_FRAMING);
    }
    conninfo_frame_t frame = {{{r->read_buffer, r->xml_len}, {start, kStart}}, 2, {end, kEnd}, nullptr};
    const unsigned char* data = nullptr;
    const int app = conninfo_decrypt(info, &frame, cipher, r->cipher_len, &data, status);
    if (app < 0)
        return fail(info, r, status, *status);
    r->app = data;
    r->app_len = app;
    return app;
}

} // namespace

extern "C" {

// Builds and protects a packet in state 0, then sends it; state 1 means that part of it is still
// to go. A call in state 1 ignores data and length, sends the rest of the stored packet, and
// returns the length given when it was built. A packet is thus encrypted once, however many calls
// sending it takes.
int XML_ENC_write(zelkat_conn_info_t* info, const unsigned char* data, int length, int* status)
{
    if (!info->wr_pkt)
        info->wr_pkt = at_calloc(sizeof(xml_wpkt_t), info);
    auto* w = static_cast<xml_wpkt_t*>(info->wr_pkt);
    if (!w) {
        yublog_msg(1, "Invalid write packet");
        *status = CONNINFO_E_WRITE_STATE;
        return -1;
    }
    if (info->write_packet_state == 0) {
        if (length < 0 || length > CONNINFO_MAX_APP) {
            *status = -1;
            return -1;
        }
        make_boundary(w->boundary);
        const int clen = conninfo_protected_len(info, length);
        if (clen < 1 || clen > CONNINFO_MAX_CIPHER) {
            yublog_msg(1, "Invalid cipher length %d", clen);
            *status = -1;
            return -1;
        }
        // Measures the document before its own length is known. Both numbers are padded to six
        // digits, so the 0 used here takes as much room as the real length in the second snprintf.
        int xml_len = snprintf(nullptr, 0, kTemplate, 6, 0, "appdata", info->write_chunked, "atmimeuri", "binary",
                               w->boundary, 6, clen);
        if (xml_len >= 1024) {
            yublog_msg(1, "Unsual XML length <%d> encountered", xml_len);
            *status = ZELKAT_ERR_NOMEM;
            return -1;
        }
        const int total = xml_len + kStart + clen + kEnd;
        if (total > CONNINFO_XML_PKT_MAX) {
            yublog_msg(1, "Invalid length %d for write buffer", total);
            *status = -1;
            return -1;
        }
        char* xml = reinterpret_cast<char*>(w->buffer);
        // The terminating zero falls on the first byte of the start boundary, so the boundary has
        // to be written afterwards.
        snprintf(xml, size_t(xml_len) + 1, kTemplate, 6, xml_len, "appdata", info->write_chunked, "atmimeuri",
                 "binary", w->boundary, 6, clen);
        unsigned char* start = w->buffer + xml_len;
        unsigned char* cipher = start + kStart;
        unsigned char* end = cipher + clen;
        start[0] = start[1] = '-';
        memcpy(start + 2, w->boundary, kBoundary);
        end[0] = end[1] = '-';
        memcpy(end + 2, w->boundary, kBoundary);
        end[2 + kBoundary] = end[3 + kBoundary] = '-';
        if (!info->mac)
            yublog_msg(3, "MAC disabled. HMAC wont be computed");
        if (!info->encrypt)
            yublog_msg(3, "Encryption is disabled.");
        // The frame points into the buffer, so the XML and both boundaries must be final before
        // conninfo_encrypt runs; changing them later would break the MAC.
        conninfo_frame_t frame = {{{w->buffer, xml_len}, {start, kStart}}, 2, {end, kEnd}, nullptr};
        if (conninfo_encrypt(info, &frame, data, length, cipher, status) != clen)
            return -1;
        w->to_write = total;
        w->written = 0;
        w->app_len = length;
        info->write_packet_state = 1;
    } else if (info->write_packet_state != 1) {
        yublog_msg(1, "XML_ENC_Write in Unknown state");
        *status = -1;
        return -1;
    }
    int st = AT_OK;
    // Goes on after what earlier calls sent: with 200 of 603 bytes written, 403 remain. A short
    // write leaves the state at 1.
    w->written += writen(info->socket, w->buffer + w->written, w->to_write - w->written, &st);
    if (w->written < w->to_write) {
        if (st == AT_OK)
            yublog_msg(1, "Error in XML_ENC_Write. aterrno is not set and wp->write!=0.");
        else if (st != AT_COMM_RETRY)
            yublog_msg(1, "writen returned error no %d while writing xml", st);
        *status = st != AT_OK ? st : -1;
        return -1;
    }
    yublog_msg(3, "Successfully sent the entire packet.");
    info->write_packet_state = 0;
    return w->app_len;
}

// Runs one packet through its states: 0 sets up the record and parser, 1 reads XML, 2 reads the
// attachment. A retry keeps the state and resumes there; success and failures reported through
// fail return it to 0. The result is the plaintext length, and the plaintext itself is fetched
// with xml_enc_take_packet.
int XML_ENC_read(zelkat_conn_info_t* info, void*, void*, int* status)
{
    if (!info->read_pkt)
        info->read_pkt = at_calloc(sizeof(xml_rpkt_t), info);
    auto* r = static_cast<xml_rpkt_t*>(info->read_pkt);
    if (!r) {
        yublog_msg(1, "Invalid read context.");
        *status = CONNINFO_E_READ_STATE;
        return -1;
    }
    // Has to stand before the parser is created, since creating it already allocates through
    // parser_malloc.
    const ParserOwner owner(info);
    if (info->read_packet_state == 0) {
        yublog_msg(3, "Read State is CONNINFO_PROCESS_PACKET_NEW. Initializing Packet");
        // The memset below would wipe the only pointer to a parser still held, so it is freed
        // first.
        if (r->parser)
            XML_ParserFree(r->parser);
        memset(r, 0, sizeof *r);
        r->xml_bytes_to_read = kFirstRead;
        r->parser = XML_ParserCreate_MM(nullptr, &kParserMemory, nullptr);
        if (!r->parser) {
            yublog_msg(1, "Error allocating memory for XML parser");
            *status = ZELKAT_ERR_NOMEM;
            return -1;
        }
        XML_SetUserData(r->parser, r);
        XML_SetElementHandler(r->parser, on_start, on_end);
        XML_SetCharacterDataHandler(r->parser, on_chars);
        info->read_packet_state = 1;
    }
    while (info->read_packet_state == 1) {
        int done = read_xml(info, r, status);
        if (done < 0)
            return -1;
        if (done == 1)
            info->read_packet_state = 2;
    }
    if (info->read_packet_state != 2) {
        yublog_msg(1, "Invalid read context.");
        return fail(info, r, status, CONNINFO_E_READ_STATE);
    }
    int st = AT_OK;
    // The attachment follows the XML directly in the same buffer, which lets verify_packet address
    // the packet as one piece.
    unsigned char* at = r->read_buffer + r->xml_len + r->mime_bytes_read;
    int n = readn(info->socket, at, r->mime_bytes_to_read - r->mime_bytes_read, &st, 0);
    r->mime_bytes_read += n;
    if (r->mime_bytes_read < r->mime_bytes_to_read) {
        if (st == AT_COMM_RETRY) {
            *status = st;
            return -1;
        }
        yublog_msg(1, "Error! pkt->mime_bytes_to_read != 0");
        return fail(info, r, status, st != AT_OK ? st : CONNINFO_E_FRAMING);
    }
    // The packet is complete on the wire, so the state and parser are finished with before the
    // checks; whatever verify_packet finds, the next call starts a new packet.
    info->read_packet_state = 0;
    XML_ParserFree(r->parser);
    r->parser = nullptr;
    int app = verify_packet(info, r, status);
    if (app < 0)
        return -1;
    // Passed on only once the packet has been verified and decrypted.
    info->read_chunked = r->chunked;
    return app;
}

// Frees a parser left by a half-read packet; the record itself stays. The mode is tested first
// because read_pkt is treated as an xml_rpkt_t only in XML mode. No ParserOwner is needed, as
// parser_free does not use the owner.
void xml_enc_release(zelkat_conn_info_t* info)
{
    auto* r = info && info->mode == CONNINFO_MODE_XML ? static_cast<xml_rpkt_t*>(info->read_pkt) : nullptr;
    if (r && r->parser) {
        XML_ParserFree(r->parser);
        r->parser = nullptr;
    }
}

// Lends out the plaintext of the last packet read. Use it before the next XML_ENC_read, which
// clears the record when it starts a packet; after a packet that failed, the result is therefore
// null and 0.
int xml_enc_take_packet(zelkat_conn_info_t* info, const unsigned char** data)
{
    auto* r = static_cast<xml_rpkt_t*>(info->read_pkt);
    *data = r ? r->app : nullptr;
    return r ? r->app_len : 0;
}

} // extern "C"
