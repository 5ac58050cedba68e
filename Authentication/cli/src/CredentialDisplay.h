// The labelled block every credential command prints for one credential,
// and the 40-digit text form of a 20-byte hash.
#pragma once

#include <ostream>

#include "zelkat_api.h"

int printCredentials(const zelkat_credential_details_t* details, zelkat_credential_t credential);
void printRootHash(const unsigned char* hash);
// The same digits on any stream; the stream is decimal again afterwards.
void writeRootHash(std::ostream& out, const unsigned char* hash);
unsigned char hex2byte(char c);
bool normalized_compare(const char* a, const char* b);
