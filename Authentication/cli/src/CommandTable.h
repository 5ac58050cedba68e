// The registered commands, the help categories and their listings, the
// usage line of a command and the result block around a command's output.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "Handlers.h"

// A command whose handler is not part of this build has a NULL handler; it
// is listed but runs as an unknown command.
extern std::map<std::string, JoqHandler> joqAtCommands;
extern std::map<std::string, JoqHandler> joqAtHiddenCommands;
extern std::map<std::string, int> joqAtCategory;
extern std::map<std::string, JoqHandler> joqAtUsage;
extern std::vector<std::string> joqCategories[7];
extern const char* const cat_names[6];
extern unsigned char IS_BROKER;

const int kCategoryCommon = 1;
const int kCategoryAll = 6;

void init();
void init_category();
void init_usage(int category);
void usage(int category);
std::string create_usage_string(const std::string& synopsis);
void printHeader(const std::string& title);
void printFooter();

// The handler pattern's two error ends: the usage form and the
// unrecognized-token line followed by the usage.
void printUsageLine(const char* function, const std::string& usageText);
void printUnrecognizedTokens(const char* function, const std::string& usageText);
