/*
 * Translates broker and domain texts into library records, and a record's packed host back into
 * parts. A broker text is split into host, port, TREL port and service id, and the TREL parts are
 * then joined to the host with "!", the form that parseBrokerInfoHost takes apart again. Ownership
 * differs by route: makeBrokerInfoStruct returns a library allocation with its host chained to it,
 * which the caller frees as one. The domain and TREL-id functions instead fill a caller's record
 * with pointers into a list kept for the whole process, which must not be freed.
 */
#include "BrokerArgs.h"

#include <ctype.h>
#include <string.h>

#include <list>

#include "Messages.h"

namespace {

// Filled in only by parseAndAssignBrokerTrelid; makeBrokerInfoStruct leaves a missing port at 0.
const int kDefaultPort = 2821;

// Texts the records point into; they live as long as the process.
std::list<std::string>& keptTexts()
{
    // A list, because push_back does not move the elements already there. A vector could move its
    // strings as it grows and leave the records with dangling pointers.
    static std::list<std::string> texts;
    return texts;
}

// Returns a writable copy, as the callers cut it up by writing terminators into it. Each call adds
// an entry that stays.
char* keep(const std::string& text)
{
    keptTexts().push_back(text);
    return &keptTexts().back()[0];
}

// Leading decimal digits; none give 0, too many stop short of an overflow.
int leadingNumber(const std::string& text)
{
    long value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') break;
        value = value * 10 + (c - '0');
        // Checked after each digit, so the value never grows far past the int range: "80a1" gives
        // 80, "2147483648" gives 0.
        if (value > 0x7fffffff) return 0;
    }
    return static_cast<int>(value);
}

// The text from pos up to the next ":" (or the end); pos moves past that ":"
// or to npos.
std::string nextField(const std::string& text, size_t& pos)
{
    // With "h:1:2" and pos 2 this returns "1" and moves pos to 4; the next call returns "2" and
    // sets pos to npos. Callers must test for npos before calling again, since substr would throw.
    size_t colon = text.find(':', pos);
    std::string field = text.substr(pos, colon == std::string::npos ? std::string::npos : colon - pos);
    pos = colon == std::string::npos ? std::string::npos : colon + 1;
    return field;
}

}  // namespace

// "h:2821" gives a port, "h:1:2" a TREL port and a service id, and "h::2" a service id alone. Each
// output may be null if not wanted. A "]" without "[" fails before *record is written, so callers
// should start it at null.
int parseAndAssignBrokerInfo(const std::string& text, zelkat_brokerinfo_t** record, std::string* host,
                             std::string* port, std::string* trelport, std::string* serviceid)
{
    std::string h, field2, field3;
    size_t scan = std::string::npos;   // just after the ":" that starts the fields
    size_t close = text.find(']');
    if (close == std::string::npos) {
        size_t colon = text.find(':');
        h = text.substr(0, colon);
        if (colon != std::string::npos) scan = colon + 1;
    } else {
        size_t open = text.find('[');
        if (open == std::string::npos) return kBrokerTextError;
        if (open < close) h = text.substr(open + 1, close - open - 1);
        // Searching from the "]" skips the colons inside a bracketed address: "[fe80::1]:2821"
        // gives host "fe80::1" and port "2821".
        size_t colon = text.find(':', close);
        if (colon != std::string::npos) scan = colon + 1;
    }
    if (scan != std::string::npos) {
        field2 = nextField(text, scan);
        if (scan != std::string::npos) field3 = nextField(text, scan);
    }
    std::string p, tp, sid;
    // Only when both fields are filled is the first one a TREL port; otherwise it is the plain
    // port.
    if (!field2.empty() && !field3.empty()) {
        tp = field2;
        sid = field3;
    } else {
        p = field2;
        sid = field3;
    }
    if (record) {
        *record = makeBrokerInfoStruct(h, p, tp, sid);
        if (!*record) return kBrokerTextError;
    }
    if (host) *host = h;
    if (port) *port = p;
    if (trelport) *trelport = tp;
    if (serviceid) *serviceid = sid;
    return 0;
}

// Returns null for an empty host or a failed allocation. Host "h" with TREL port "1" and service
// id "2" is stored as "h!1!2"; with the id alone it is "h:!2".
zelkat_brokerinfo_t* makeBrokerInfoStruct(const std::string& host, const std::string& port,
                                          const std::string& trelport, const std::string& serviceid)
{
    if (host.empty()) return nullptr;
    auto* record = static_cast<zelkat_brokerinfo_t*>(zelkAtAlloc(sizeof(zelkat_brokerinfo_t)));
    if (!record) return nullptr;
    memset(record, 0, sizeof *record);
    std::string text = host;
    if (!trelport.empty()) text += "!" + trelport;
    if (!serviceid.empty()) {
        if (trelport.empty()) text += ":";
        text += "!" + serviceid;
    }
    // Keeps the size plus its terminator within the int that zelkAtChainAlloc takes.
    if (text.size() > 0x7ffffff0) {
        zelkAtFree(record);
        return nullptr;
    }
    // Chained to the record, so freeing the record releases the host text with it.
    char* copy = static_cast<char*>(zelkAtChainAlloc(record, static_cast<int>(text.size() + 1)));
    if (!copy) {
        zelkAtFree(record);
        return nullptr;
    }
    memcpy(copy, text.c_str(), text.size() + 1);
    record->host = copy;
    record->port = port.empty() ? 0 : leadingNumber(port);
    return record;
}

// "h!1!2" gives "h", "1" and "2". Parts that are absent leave their outputs untouched, and an
// empty text leaves all three so; callers should pass empty strings.
int parseBrokerInfoHost(const std::string& hosttext, std::string& host, std::string& trelport,
                        std::string& serviceid)
{
    if (hosttext.empty()) return 0;
    size_t bang = hosttext.find('!');
    if (bang == std::string::npos) {
        host = hosttext;
    } else {
        host = hosttext.substr(0, bang);
        size_t second = hosttext.find('!', bang + 1);
        trelport = hosttext.substr(bang + 1, second == std::string::npos ? std::string::npos : second - bang - 1);
        if (second != std::string::npos) serviceid = hosttext.substr(second + 1);
    }
    // A host with colons gets brackets so that a port can follow it without ambiguity.
    if (host.find(':') != std::string::npos) host = "[" + host + "]";
    return 0;
}

// "tul:acme" gives type "tul" and name "acme"; "localhost:" gives a null name. If no type is found
// the record is not written, so callers zero it beforehand.
void parseAndAssignDomain(zelkat_domaininfo_t* record, const std::string& text)
{
    char* copy = keep(text.empty() ? "unixpwd" : text);
    char* save = nullptr;
    char* type = strtok_r(copy, ":", &save);
    if (!type) {
        PrintI18NSimpleStringUMIMessage(0xc000002d, 7114, "parseAndAssignDomain",
                                        "Error Parsing Domain Name,Domain Type not specified.", 1);
        return;
    }
    char* name = strtok_r(nullptr, ":", &save);
    record->domaintype = type;
    record->domainname = name;
}

void parseAndAssignBrokerTrelid(zelkat_brokerinfo_t* record, const std::string& text, std::string& serviceid)
{
    char* copy = keep(text);
    size_t hostEnd;
    char* hostStart = copy;
    if (copy[0] == '[') {
        hostStart = copy + 1;
        char* close = strchr(hostStart, ']');
        hostEnd = close ? static_cast<size_t>(close - copy) : strlen(copy);
    } else {
        char* colon = strchr(copy, ':');
        hostEnd = colon ? static_cast<size_t>(colon - copy) : strlen(copy);
    }
    char* rest = copy + hostEnd;
    // Read before the terminator is written at hostEnd, which would erase the "]". For
    // "[::1]:1234" the host becomes "::1", and rest steps over "]" and ":" to "1234".
    bool bracketed = copy[0] == '[' && *rest == ']';
    if (*rest) ++rest;
    if (bracketed && *rest == ':') ++rest;   // after "]" comes the ":" of the next piece
    copy[hostEnd] = '\0';
    record->host = hostStart;
    std::string piece(rest, strcspn(rest, ":"));
    if (piece.empty()) {
        record->port = kDefaultPort;
    } else if (isdigit(static_cast<unsigned char>(piece[0]))) {
        record->port = leadingNumber(piece);
    } else {
        record->port = kDefaultPort;
        serviceid = piece;
    }
}
