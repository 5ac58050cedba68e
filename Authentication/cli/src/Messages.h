// Message output of joqat: every text has a catalogue identifier and a
// built-in English form; error lines carry the program name, the function,
// the error word and "R-18-" with the UMI number.
#pragma once

#include <stdint.h>
#include <wchar.h>

#include <string>

extern const char* g_at_cli_name;
extern std::string PROGRAM_NAME;
extern const std::string PRODUCT_ID;

// The catalogue file of joqat.
extern const char kJoqatCatalogue[];

// Finds the catalogue base directory and starts the catalogue library.
void initI18n();

// The catalogue text of an identifier as a wide text, or empty when none.
bool lookupCatalogueText(uint32_t id, std::wstring& text);

void PrintI18NSimpleStringMessage(uint32_t id, const char* text, int newline);
void PrintI18NFormattedStringMessage(uint32_t id, const char* text);
// kind 1: an error line with the UMI number; other kinds (3 for usage): no number.
void PrintUMIString(int umi, const char* function, const char* text, int kind);
void PrintUMIWideString(int umi, const char* function, const wchar_t* text, int kind);
void PrintI18NSimpleStringUMIMessage(uint32_t id, int umi, const char* function, const char* text, int flag);
void PrintI18NFormattedStringUMIMessage(uint32_t id, int umi, const char* function, const char* text, int flag);
