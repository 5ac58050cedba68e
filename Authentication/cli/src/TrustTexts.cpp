/*
 * Turns text from the command line, files and the resolver into checked values for the trust
 * commands. Root hashes come either as hexadecimal digits or as raw bytes in a file, and both ways
 * fill a buffer of kRootHashSize bytes supplied by the caller. Certificate files are cut into text
 * blocks by a line reader that works on any open stream, with a wrapper that opens and closes the
 * file. The remaining functions pick a host out of a name, tell addresses from names and look up
 * the name of an address. No state is kept between calls.
 */
#include "TrustTexts.h"

#include <ctype.h>
#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include "CredentialDisplay.h"
#include "Messages.h"

// The length test comes first, so a text of the wrong size leaves hash untouched. A bad digit
// further on returns false with the earlier bytes already written, so hash counts only when the
// result is true.
bool parseRootHashText(const std::string& text, unsigned char* hash)
{
    if (text.size() != 2 * kRootHashSize) return false;
    for (unsigned i = 0; i < kRootHashSize; ++i) {
        char high = text[2 * i], low = text[2 * i + 1];
        if (!isxdigit(static_cast<unsigned char>(high)) || !isxdigit(static_cast<unsigned char>(low))) return false;
        // The first digit of a pair is the high half: "a3" gives 10 << 4 | 3, which is 163.
        hash[i] = static_cast<unsigned char>(hex2byte(high) << 4 | hex2byte(low));
    }
    return true;
}

int readRootHashFile(const char* path, unsigned char* hash)
{
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        PrintI18NFormattedStringMessage(0xc0000048, "Error Opening File:");
        printf("%s\n", path);
        return 7130;
    }
    // One byte more than a hash tells a longer file apart.
    unsigned char buffer[kRootHashSize + 1];
    size_t have = 0;
    // read may return fewer bytes than asked, so the loop goes on until end of file or a full
    // buffer. A signal that interrupts the call just repeats it.
    while (have < sizeof buffer) {
        ssize_t n = read(fd, buffer + have, sizeof buffer - have);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            close(fd);
            PrintI18NFormattedStringMessage(0xc00000c1, "Failed to read file : ");
            printf("%s\n", path);
            return 7130;
        }
        if (n == 0) break;
        have += static_cast<size_t>(n);
    }
    close(fd);
    if (have != kRootHashSize) return 7128;
    memcpy(hash, buffer, kRootHashSize);
    return 0;
}

void readPEMBlocks(FILE* in, std::list<std::string>& certs)
{
    std::string block;
    bool inside = false;
    char* buffer = nullptr;
    size_t capacity = 0;
    ssize_t n;
    // Lines are taken whole, whatever their length or bytes.
    while ((n = getline(&buffer, &capacity, in)) > 0) {
        std::string line(buffer, static_cast<size_t>(n));
        if (line.back() == '\n') line.pop_back();
        // A second BEGIN line inside a block starts over, and the unfinished text before it is
        // lost.
        if (line.find("BEGIN CERTIFICATE") != std::string::npos) {
            block = line + "\n";
            inside = true;
        } else if (inside) {
            block += line + "\n";
            if (line.find("END CERTIFICATE") != std::string::npos) {
                certs.push_back(block);
                block.clear();
                inside = false;
            }
        }
    }
    free(buffer);
}

int readPEMCertsInfoBufs(const char* path, std::list<std::string>& certs)
{
    FILE* in = fopen(path, "r");
    if (!in) {
        PrintI18NFormattedStringUMIMessage(0xc0000048, 7157, "importrootcred", "Error Opening File:", 1);
        printf("%s\n", path);
        return 7157;
    }
    // Blocks are gathered apart and then moved to the end of certs, so entries already there stay
    // in front. A file without any block still returns 0.
    std::list<std::string> found;
    readPEMBlocks(in, found);
    fclose(in);
    certs.splice(certs.end(), found);
    return 0;
}

// "A=B/C=D@host" splits into A, B, C, D and host, so the result is "host". A colon is no separator
// and stays in the part.
bool issuedToHost(const char* issuedTo, std::string& host)
{
    if (!issuedTo) return false;
    int part = 0;
    const char* p = issuedTo;
    while (*p) {
        size_t skip = strspn(p, "/=@");
        p += skip;
        size_t length = strcspn(p, "/=@");
        if (length == 0) break;
        if (++part == 5) {
            host.assign(p, length);
            return true;
        }
        p += length;
    }
    return false;
}

bool isipaddress(const std::string& text)
{
    // The colon is tested before the letters because IPv6 addresses such as "fe80::1" contain
    // both.
    if (text.find(':') != std::string::npos) return true;
    for (char c : text)
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z')) return false;
    return true;
}

int IP2FQDN(const char* text, std::string& name)
{
    if (!text) return -1;
    struct addrinfo hints;
    memset(&hints, 0, sizeof hints);
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_family = AF_UNSPEC;
    struct addrinfo* found = nullptr;
    if (getaddrinfo(text, nullptr, &hints, &found) != 0 || !found) return -1;
    struct sockaddr_storage address;
    socklen_t length = found->ai_addrlen;
    // The first address is copied out so that the list can be freed before the second lookup.
    memcpy(&address, found->ai_addr, length);
    freeaddrinfo(found);
    char host[1025];
    // NI_NAMEREQD makes the lookup fail when there is no name; without it the numeric address
    // would come back as if it were one.
    if (getnameinfo(reinterpret_cast<struct sockaddr*>(&address), length, host, sizeof host, nullptr, 0,
                    NI_NAMEREQD) != 0)
        return -1;
    // Cuts at the first dot: "web1.example.com" becomes "web1".
    name.assign(host, strcspn(host, "."));
    return 0;
}
