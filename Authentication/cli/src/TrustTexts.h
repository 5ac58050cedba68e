// The outside texts the trust commands read: a root hash typed in
// hexadecimal or held in a file, PEM certificate blocks, and the host part
// of a trusted credential's issued-to name.
#pragma once

#include <stdio.h>

#include <list>
#include <string>

const unsigned kRootHashSize = 20;

// Exactly 40 hexadecimal digits, either case, into 20 bytes.
bool parseRootHashText(const std::string& text, unsigned char* hash);

// The raw 20-byte hash of a file: 0; 7130 when the file cannot be read
// (after "Error Opening File:" or "Failed to read file : "); 7128 when it
// holds any other number of bytes. At most 21 bytes are read.
int readRootHashFile(const char* path, unsigned char* hash);

// Every complete block from a "BEGIN CERTIFICATE" line to its "END
// CERTIFICATE" line, each line ending in a newline; lines outside blocks and
// an unfinished block are dropped.
void readPEMBlocks(FILE* in, std::list<std::string>& certs);
// The same from a file: 0, or 7157 after the error line.
int readPEMCertsInfoBufs(const char* path, std::list<std::string>& certs);

// The fifth part of an issued-to name split at "/", "=" and "@" (empty parts
// skipped): the host the credential was issued to; false when there is none.
bool issuedToHost(const char* issuedTo, std::string& host);

// True when the text holds ":" or no letter (the empty text included).
bool isipaddress(const std::string& text);
// The short host name of an address: 0, or -1 when it has no name.
int IP2FQDN(const char* text, std::string& name);
