// The package body and its stored forms.
//
// Body: text lines ("\n"), each trimmed; empty lines skipped.
//   "[name]"        a section; name one of setuptrust, configab, configrb,
//                   createpd, addprpl, authenticate; at most one of
//                   configab and configrb
//   key[=value]     a pair of the last section above it (none: invalid);
//                   key trimmed at its end, not empty; value trimmed at its
//                   start, one pair of enclosing double quotes removed, not
//                   empty; no "=": a flag
//   at most 20 pairs a section; the last section holds at least one.
// Stored forms: 0 the body; 1 zelkAtOb(body); 2 zelkAtObInCtx(body);
//   3 zelkAtObSeed("__TULAT_PACKAGE_HEADER__:" + body, seed = the numeric
//   text of the target host's address).
#include "Package.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ace/Sock_Connect.h>
#include <openssl/evp.h>

#include "CliHelpers.h"
#include "FileIO.h"
#include "Messages.h"
#include "OptionParser.h"
#include "zelkat_api.h"

namespace {

const char kHeader[] = "__TULAT_PACKAGE_HEADER__:";
// sizeof counts the terminating zero, which is not part of the stored header.
const size_t kHeaderLength = sizeof kHeader - 1;
const char* const kSections[] = {"setuptrust", "configab", "configrb", "createpd", "addprpl", "authenticate"};

bool isBlank(char c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f' || c == '\n';
}

std::string trimEnd(const std::string& s)
{
    size_t e = s.size();
    while (e > 0 && isBlank(s[e - 1])) --e;
    return s.substr(0, e);
}

std::string trimStart(const std::string& s)
{
    size_t b = 0;
    while (b < s.size() && isBlank(s[b])) ++b;
    return s.substr(b);
}

bool knownSection(const std::string& name)
{
    for (const char* s : kSections)
        if (name == s) return true;
    return false;
}

// The library's block copied into the string and released.
void takeBlock(char* block, int length, std::string& into)
{
    // The copy must come first, because the wipe destroys the source and the release ends its
    // life.
    into.assign(block, static_cast<size_t>(length));
    wipeBuffer(block, static_cast<size_t>(length));
    zelkAtFree(block);
}

void readFailed()
{
    PrintI18NSimpleStringUMIMessage(0xC00000C8, 7138, "readpkg", "Failed to read the package", 1);
}

}  // namespace

// Any value may be a password, so all of them are wiped when an action goes away.
joqatpkg::pkg_action::~pkg_action()
{
    for (pkg_pair& p : pairs) wipeString(p.value);
}

// Returns the first pair in file order whose key matches either name. Flags are passed over, so
// null can also mean that the key is there without a value. The pointer leads into pairs and may
// become invalid when a pair is added.
const std::string* joqatpkg::pkg_action::find(const char* key, const char* other) const
{
    for (const pkg_pair& p : pairs)
        if (p.hasValue && (p.key == key || (other && p.key == other))) return &p.value;
    return nullptr;
}

joqatpkg::joqatpkg()
{
    argv_[0] = nullptr;
}

joqatpkg::joqatpkg(const std::string& fileName, OBTYPE mode) : fileName_(fileName), mode_(mode)
{
    argv_[0] = nullptr;
}

joqatpkg::~joqatpkg()
{
    clearArgs();
    wipeString(body_);
    wipeString(stored_);
}

// The cursor goes back to the start because getline would otherwise continue at a position that
// belonged to the former body.
int joqatpkg::setData(const char* data, size_t length)
{
    wipeString(body_);
    body_.assign(data, length);
    cursor_ = 0;
    return 0;
}

// The host is needed only for the OB_SEED form, where its address becomes the seed.
int joqatpkg::setHostId(const char* host)
{
    if (!host || !*host) return -1;
    hostId_ = host;
    return 0;
}

// Converts body_ to the form chosen by mode_, keeps the result in stored_ and writes it to
// fileName_. PLAIN has no branch here and returns -1 with nothing written. For OB_SEED, setHostId
// must have been called, since getAnIP refuses an empty host.
int joqatpkg::obfuscate()
{
    char* out = nullptr;
    int outLength = 0;
    int rc;
    if (mode_ == OB) {
        rc = zelkAtOb(body_.data(), static_cast<int>(body_.size()), &out, &outLength);
    } else if (mode_ == OB_IN_CTX) {
        rc = zelkAtObInCtx(body_.data(), static_cast<int>(body_.size()), &out, &outLength);
    } else if (mode_ == OB_SEED) {
        ACE_INET_Addr address;
        if (getAnIP(hostId_.c_str(), address) != 0) return -1;
        std::string seed = addressText(address);
        // The header lets the reading side recognise the right seed.
        std::string buffer = std::string(kHeader) + body_;
        rc = zelkAtObSeed(buffer.data(), static_cast<int>(buffer.size()), seed.c_str(), static_cast<int>(seed.size()),
                          &out, &outLength);
        // The buffer is a second copy of the whole body, so it is wiped whether or not the call
        // succeeded.
        wipeString(buffer);
    } else {
        return -1;
    }
    // A zero result without a block is turned into -1, so that callers never take it for success.
    if (rc != 0 || !out) {
        if (out) zelkAtFree(out);
        return rc != 0 ? rc : -1;
    }
    takeBlock(out, outLength, stored_);
    return writePackageFile(fileName_, stored_);
}

// The writer used one address of the target host, and this host may have several, so each of its
// own addresses is tried as the seed. A result counts only if it begins with the header and has at
// least one byte after it; the header is then cut off.
int joqatpkg::unobfuscateSeeded()
{
    std::vector<ACE_INET_Addr> addresses;
    if (getAllIPs(addresses) != 0) return -1;
    for (const ACE_INET_Addr& a : addresses) {
        std::string seed = addressText(a);
        char* out = nullptr;
        int outLength = 0;
        int rc = zelkAtUnObSeed(stored_.data(), static_cast<int>(stored_.size()), seed.c_str(),
                                static_cast<int>(seed.size()), &out, &outLength);
        if (rc == 0 && out && outLength > static_cast<int>(kHeaderLength) && memcmp(out, kHeader, kHeaderLength) == 0) {
            body_.assign(out + kHeaderLength, static_cast<size_t>(outLength) - kHeaderLength);
            wipeBuffer(out, static_cast<size_t>(outLength));
            zelkAtFree(out);
            return 0;
        }
        // A failed attempt may still have produced a block, which must be released before out is
        // set up for the next address.
        if (out) {
            wipeBuffer(out, static_cast<size_t>(outLength));
            zelkAtFree(out);
        }
    }
    return -1;
}

// Fills body_ from stored_ according to mode_ and prints the failure message itself, so parse adds
// none for this step.
int joqatpkg::unobfuscate()
{
    wipeString(body_);
    cursor_ = 0;
    int rc = -1;
    char* out = nullptr;
    int outLength = 0;
    if (mode_ == PLAIN) {
        // Swapping hands the text over without making a second copy that would need wiping.
        body_.swap(stored_);
        return 0;
    }
    if (mode_ == OB || mode_ == OB_IN_CTX) {
        rc = mode_ == OB ? zelkAtUnOb(stored_.data(), static_cast<int>(stored_.size()), &out, &outLength)
                         : zelkAtUnObInCtx(stored_.data(), static_cast<int>(stored_.size()), &out, &outLength);
        if (rc == 0 && out) {
            takeBlock(out, outLength, body_);
            return 0;
        }
        if (out) zelkAtFree(out);
        // Success without a block must not reach the caller as 0.
        if (rc == 0) rc = -1;
    } else if (mode_ == OB_SEED) {
        rc = unobfuscateSeeded();
        if (rc == 0) return 0;
    }
    readFailed();
    return rc;
}

// Delivers the next line that is not blank, trimmed at both ends, which also drops the "\r" of
// "\r\n" files. For "a\n\n b" the first call returns "a" and leaves the cursor at 2; the second
// skips the empty line and returns "b".
bool joqatpkg::getline(std::string& line)
{
    while (cursor_ < body_.size()) {
        size_t end = body_.find('\n', cursor_);
        if (end == std::string::npos) end = body_.size();
        line = trimStart(trimEnd(body_.substr(cursor_, end - cursor_)));
        // After a last line without "\n" the cursor ends one past the size, which the loop
        // condition treats as the end.
        cursor_ = end + 1;
        if (!line.empty()) return true;
    }
    return false;
}

// Sorts the sections into one list per kind of action. File order is kept within a list but not
// between lists.
int joqatpkg::parseBody()
{
    cursor_ = 0;
    pkg_action* current = nullptr;
    bool brokerSection = false;
    std::string line;
    // Each line may hold a password, so the buffer is wiped on every way out.
    WipeOnExit wipe(line);
    while (getline(line)) {
        if (line.size() >= 3 && line.front() == '[' && line.back() == ']') {
            std::string name = line.substr(1, line.size() - 2);
            if (!knownSection(name)) return -1;
            // createpd needs no test of its own: knownSection has already refused unknown names,
            // and the other names replace this default.
            ActionList* list = &createPD_;
            if (name == "setuptrust") list = &setupTrust_;
            if (name == "addprpl") list = &addPrpl_;
            if (name == "authenticate") list = &authenticate_;
            if (name == "configab" || name == "configrb") {
                // configab and configrb share this flag and one list, so a second section of
                // either name makes the package invalid.
                if (brokerSection) return -1;
                brokerSection = true;
                list = &configBroker_;
            }
            list->emplace_back();
            current = &list->back();
            current->name = name;
            continue;
        }
        if (!current || current->pairs.size() >= kMaxPairs) return -1;
        pkg_pair pair;
        size_t eq = line.find('=');
        // The dashes turn the key into a command option: prplname = "a b" becomes "--prplname"
        // with the value a b. Without "=" the position is npos and the whole line is the key.
        pair.key = "--" + trimEnd(line.substr(0, eq));
        // Only the two dashes are left when the line starts with "=".
        if (pair.key.size() == 2) return -1;
        if (eq != std::string::npos) {
            pair.hasValue = true;
            pair.value = trimStart(line.substr(eq + 1));
            // The length test keeps a lone quote character from being taken as both ends of a
            // pair. Blanks inside the quotes survive, because trimming is already done.
            if (pair.value.size() >= 2 && pair.value.front() == '"' && pair.value.back() == '"')
                pair.value = pair.value.substr(1, pair.value.size() - 2);
            if (pair.value.empty()) return -1;
        }
        current->pairs.push_back(std::move(pair));
    }
    // Only the last section is checked here; prepareCLIArgs returns -1 for an earlier one without
    // pairs.
    if (current && current->pairs.empty()) return -1;
    return 0;
}

int joqatpkg::parse()
{
    // A package that someone else could have written is not run.
    if (readPackageFile(fileName_, stored_, true) != 0) return -1;
    // Starting from -1 makes an empty file end in the "Invalid File" message, just like a body
    // that breaks the rules.
    int rc = -1;
    if (!stored_.empty()) {
        if (unobfuscate() != 0) return -1;
        rc = parseBody();
    }
    if (rc != 0) {
        PrintI18NFormattedStringMessage(0xC00000C9, "Invalid File : ");
        printf("%s\n", fileName_.c_str());
        return -1;
    }
    return 0;
}

// Hands out the actions of a list in file order, removing each one. When the list is empty, out
// keeps its old contents.
bool joqatpkg::getAction(ActionList& list, pkg_action& out)
{
    if (list.empty()) return false;
    // The assignment would replace these values without wiping them.
    for (pkg_pair& p : out.pairs) wipeString(p.value);
    out = std::move(list.front());
    list.pop_front();
    return true;
}

// argv_ points into the strings of argStore_, so the two must be reset together.
void joqatpkg::clearArgs()
{
    for (std::string& s : argStore_) wipeString(s);
    argStore_.clear();
    argc_ = 0;
    argv_[0] = nullptr;
}

// Rebuilds a section as a command line and loads it into commandMap. An addprpl section with
// prplname=anna becomes joqat, addprpl, --prplname, anna, so the options start at index 2 as
// populateCommandMap expects.
int joqatpkg::prepareCLIArgs(const pkg_action* action)
{
    clearArgs();
    if (!action || action->pairs.empty()) return -1;
    // Room is reserved up front so that adding arguments does not move the strings and leave short
    // values behind in released memory.
    argStore_.reserve(kMaxArgs);
    argStore_.push_back("joqat");
    argStore_.push_back(action->name);
    for (const pkg_pair& p : action->pairs) {
        argStore_.push_back(p.key);
        if (p.hasValue) argStore_.push_back(p.value);
    }
    // Pointers are taken only after the last string is in, since a later addition could move the
    // texts they refer to.
    for (size_t i = 0; i < argStore_.size() && i < kMaxArgs; ++i) argv_[i] = &argStore_[i][0];
    argc_ = static_cast<int>(argStore_.size() < kMaxArgs ? argStore_.size() : kMaxArgs);
    argv_[argc_] = nullptr;
    // Options left from the section before would otherwise be reported as duplicates or mixed into
    // this command.
    clearCommandMap();
    return populateCommandMap(argc_, argv_);
}

namespace {

// "type:name" is compared by the name when the type is "tul".
bool sameDomain(const std::string& plain, const std::string& typed)
{
    // With plain "corp", both "corp" and "tul:corp" match, while "ab:corp" does not, although the
    // name is the same.
    size_t colon = typed.find(':');
    if (colon == std::string::npos) return typed == plain;
    return typed.compare(0, colon, "tul") == 0 && colon == 3 && typed.substr(colon + 1) == plain;
}

bool hasPassword(const joqatpkg::pkg_action& a)
{
    const std::string* p = a.find("--password", "-s");
    return p && !p->empty();
}

}  // namespace

// Gives an addprpl action and the first authenticate action for the same principal and domain one
// common random password, provided neither has one. Actions without such a partner are left as
// they are. Returns -1 when a section is full and 7038 when no random bytes can be had; pairs
// matched before that keep their passwords.
int joqatpkg::checkAndGenPass()
{
    if (addPrpl_.empty() || authenticate_.empty()) return 0;
    for (pkg_action& add : addPrpl_) {
        if (hasPassword(add)) continue;
        const std::string* principal = add.find("--prplname", "-p");
        const std::string* domain = add.find("--domain", "-d");
        if (!principal || !domain) continue;
        for (pkg_action& auth : authenticate_) {
            if (hasPassword(auth)) continue;
            const std::string* ap = auth.find("--prplname", "-p");
            const std::string* ad = auth.find("--domain", "-d");
            if (!ap || !ad || *ap != *principal || !sameDomain(*domain, *ad)) continue;
            // Both sections are checked before either is changed, so a password never ends up on
            // one side only.
            if (add.pairs.size() >= kMaxPairs || auth.pairs.size() >= kMaxPairs) return -1;
            pkg_pair pair;
            pair.key = "--password";
            pair.hasValue = true;
            if (!genPassText(pair.value)) return 7038;
            add.pairs.push_back(pair);
            auth.pairs.push_back(pair);
            wipeString(pair.value);
            // principal and domain point into add.pairs, which has just grown, so they must not be
            // used for another round.
            break;
        }
    }
    return 0;
}

// Produces 16 characters of base64 text. They come from the first 12 random bytes, since four
// characters carry three bytes, so the "=" padding at the end of the full text is never included.
// out is unchanged on failure.
bool genPassText(std::string& out)
{
    unsigned char random[16];
    size_t got = 0;
    // getrandom may be interrupted or deliver fewer bytes than asked, so the loop goes on until
    // the array is full.
    while (got < sizeof random) {
        ssize_t n = getrandom(random + got, sizeof random - got, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        got += static_cast<size_t>(n);
    }
    // 16 bytes encode to 24 characters, and EVP_EncodeBlock adds a terminating zero.
    unsigned char text[25];
    EVP_EncodeBlock(text, random, sizeof random);
    out.assign(reinterpret_cast<char*>(text), 16);
    wipeBuffer(random, sizeof random);
    wipeBuffer(text, sizeof text);
    return true;
}

// Hands the password out as a zero-terminated block from zelkAtAlloc, which the caller has to wipe
// and release with zelkAtFree. The length, 16, leaves out the zero.
int genPass(char** out, int* length)
{
    if (!out || !length) return 24578;
    *out = nullptr;
    *length = 0;
    std::string text;
    WipeOnExit wipe(text);
    if (!genPassText(text)) return -1;
    char* p = static_cast<char*>(allocMem(text.size() + 1));
    if (!p) return 7038;
    memcpy(p, text.c_str(), text.size() + 1);
    *out = p;
    *length = static_cast<int>(text.size());
    return 0;
}

int b64_encode(const unsigned char* data, int length, char** out, int* outLength)
{
    if (!data || length <= 0 || !out) return 24578;
    // Every started group of three bytes takes four characters, plus one for the zero: 16 bytes
    // give 18 / 3 * 4 + 1 = 25.
    size_t size = (static_cast<size_t>(length) + 2) / 3 * 4 + 1;
    auto* buffer = static_cast<unsigned char*>(zelkAtAlloc(static_cast<int>(size)));
    if (!buffer) return 24579;
    int n = EVP_EncodeBlock(buffer, data, length);
    *out = reinterpret_cast<char*>(buffer);
    if (outLength) *outLength = n;
    return 0;
}

// The message does not replace the caller's own check: null is still returned.
void* allocMem(size_t size)
{
    void* p = zelkAtAlloc(static_cast<int>(size));
    if (!p) {
        PrintI18NFormattedStringMessage(0xC00000C2, "Failed to allocate memory of size : ");
        printf("%zu\n", size);
    }
    return p;
}

// Collects this host's addresses without loopback and wildcard ones. An empty result is an error,
// so after a 0 the list has a first element.
int getAllIPs(std::vector<ACE_INET_Addr>& list)
{
    list.clear();
    size_t count = 0;
    ACE_INET_Addr* all = nullptr;
    if (ACE::get_ip_interfaces(count, all) != 0) return -1;
    for (size_t i = 0; i < count; ++i)
        if (!all[i].is_loopback() && !all[i].is_any()) list.push_back(all[i]);
    delete[] all;
    return list.empty() ? -1 : 0;
}

// Finds the address that seeds a package for the host. Only the first address found is used, and
// it must also resolve back to a name, or the call fails.
int getAnIP(const char* host, ACE_INET_Addr& address)
{
    if (!host || !*host) return -1;
    addrinfo hints;
    memset(&hints, 0, sizeof hints);
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    addrinfo* found = nullptr;
    // The port has no influence on the seed, because addressText prints the address alone.
    if (getaddrinfo(host, "2821", &hints, &found) != 0 || !found) return -1;
    int rc = address.set(reinterpret_cast<const sockaddr_in*>(found->ai_addr), static_cast<int>(found->ai_addrlen));
    freeaddrinfo(found);
    if (rc != 0) return -1;
    char name[NI_MAXHOST];
    if (getnameinfo(static_cast<const sockaddr*>(address.get_addr()), static_cast<socklen_t>(address.get_addr_size()),
                    name, sizeof name, nullptr, 0, NI_NAMEREQD) != 0)
        return -1;
    if (!address.is_loopback()) return 0;
    std::vector<ACE_INET_Addr> own;
    if (getAllIPs(own) != 0) return -1;
    address = own.front();
    return 0;
}

// inet_ntop's form: ACE's own text adds a zone to link-local addresses,
// which would change the seed.
std::string addressText(const ACE_INET_Addr& address)
{
    // Stays empty for an address that is neither IPv4 nor IPv6.
    char text[INET6_ADDRSTRLEN] = "";
    const void* raw = address.get_addr();
    if (address.get_type() == AF_INET)
        inet_ntop(AF_INET, &static_cast<const sockaddr_in*>(raw)->sin_addr, text, sizeof text);
    else if (address.get_type() == AF_INET6)
        inet_ntop(AF_INET6, &static_cast<const sockaddr_in6*>(raw)->sin6_addr, text, sizeof text);
    return text;
}

// Replaces data with the contents of the file; trusted selects the reading function. The old
// contents are wiped first, so they are lost even if reading fails.
int readPackageFile(const std::string& path, std::string& data, bool trusted)
{
    wipeString(data);
    unsigned char* file = nullptr;
    unsigned length = 0;
    if ((trusted ? readTrustedFile : readFromFile)(path.c_str(), &file, &length) != 0) return -1;
    data.assign(reinterpret_cast<char*>(file), length);
    // The buffer still holds the package after the copy, so it is wiped before it is released.
    wipeBuffer(file, length);
    free(file);
    return 0;
}

// Writes to a temporary file beside the target and renames it over the target at the end. Readers
// therefore see the old package or the complete new one, and a failure leaves the old one in
// place.
int writePackageFile(const std::string& path, const std::string& data)
{
    std::string temp = path + ".XXXXXX";
    int fd = mkstemp(&temp[0]);
    if (fd < 0) return -1;
    bool ok = fchmod(fd, 0600) == 0;
    size_t done = 0;
    while (ok && done < data.size()) {
        ssize_t n = write(fd, data.data() + done, data.size() - done);
        if (n < 0 && errno == EINTR) continue;
        // A write that returns 0 counts as a failure, which keeps the loop from running forever.
        // After a short write the loop continues at done.
        ok = n > 0;
        if (ok) done += static_cast<size_t>(n);
    }
    // The data must be on disk before the rename, or a crash could leave the final name on an
    // incomplete file.
    ok = ok && fsync(fd) == 0;
    // close stands first so that the descriptor is released even after an earlier error.
    ok = close(fd) == 0 && ok;
    if (ok && rename(temp.c_str(), path.c_str()) == 0) return 0;
    // Also reached when only the rename failed, so no temporary copy of the package stays behind.
    unlink(temp.c_str());
    return -1;
}
