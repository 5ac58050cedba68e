/*
 * Splits the arguments after the command word into the global commandMap and lets a command take
 * its options out one at a time. The consume functions remove what they find, so the count from
 * allCommandsConsumed is the number of options nobody has asked for yet. populateCommandMap adds
 * to the map without emptying it, so clearCommandMap has to run before another command line is
 * loaded. Values are wiped before their entries go, and unusable input is reported through
 * JoqCliException.
 */
#include "OptionParser.h"

#include <string.h>
#include <unistd.h>

#include "CliHelpers.h"
#include "Messages.h"

std::map<std::string, std::string> commandMap;
const char* const commandprefix[2] = {"--", "-"};

JoqCliException::~JoqCliException() = default;

namespace {

// The single dash also covers the double one, so a token such as "-5" counts as an option and
// cannot be the value of the option before it.
bool isOptionToken(const char* token)
{
    for (const char* prefix : commandprefix)
        if (strncmp(token, prefix, strlen(prefix)) == 0) return true;
    return false;
}

// Erasing alone would free the memory with the value still in it. The iterator is invalid
// afterwards.
void eraseWiped(std::map<std::string, std::string>::iterator it)
{
    wipeString(it->second);
    commandMap.erase(it);
}

}  // namespace

int populateCommandMap(int argc, char** argv)
{
    // Entry 0 is the program and entry 1 the command, so options start at 2.
    int i = 2;
    while (i < argc) {
        const char* token = argv[i];
        if (!isOptionToken(token)) {
            PrintI18NSimpleStringUMIMessage(0xc0000001, 7002, "populateCommandMap", "Unrecognized tokens found.", 1);
            printf("%s\n", token);
            return -1;
        }
        const char* next = i + 1 < argc ? argv[i + 1] : nullptr;
        // An option at the end, or directly before another option, is a flag: "-a -b x" stores ""
        // for "-a" and "x" for "-b". Repeating a flag is accepted, while an option with a value
        // must not be in the map already.
        if (!next || isOptionToken(next)) {
            auto it = commandMap.find(token);
            if (it != commandMap.end()) wipeString(it->second);
            commandMap[token] = "";
            i += 1;
            continue;
        }
        if (commandMap.count(token)) {
            PrintI18NSimpleStringUMIMessage(0xc00000b4, 7123, "populateCommandMap", "Duplicate tokens found", 1);
            printf("%s\n", token);
            return -1;
        }
        commandMap.emplace(token, next);
        i += 2;
    }
    return 0;
}

void clearCommandMap()
{
    while (!commandMap.empty()) eraseWiped(commandMap.begin());
}

// Takes out a mandatory option. Absence and a missing value both throw; in the second case the
// entry stays in the map.
int consumeCommandOption(const std::string& option, std::string& value)
{
    auto it = commandMap.find(option);
    if (it == commandMap.end()) throw JoqCliException("Missing option " + option + "\n");
    if (it->second.empty()) throw JoqCliException("Value not specified for option " + option + "\n");
    value = it->second;
    eraseWiped(it);
    return 0;
}

// Returns 1 and leaves value alone when the option is absent, but an option given without a value
// still throws.
int consumeOptionalCommandOption(const std::string& option, std::string& value)
{
    auto it = commandMap.find(option);
    if (it == commandMap.end()) return 1;
    if (it->second.empty()) throw JoqCliException("Value not specified for option " + option + "\n");
    value = it->second;
    eraseWiped(it);
    return 0;
}

// flag becomes 0 for present and -1 for absent, so callers must compare it with 0 and not use it
// as a truth value.
int consumeBoolCommandOption(const std::string& option, int& flag)
{
    auto it = commandMap.find(option);
    if (it == commandMap.end()) {
        flag = -1;
        return -1;
    }
    // This has to be read before the entry is erased. The option is therefore gone from the map
    // even when the exception is thrown.
    bool hasValue = !it->second.empty();
    eraseWiped(it);
    flag = 0;
    if (hasValue) throw JoqCliException("Option " + option + " does not expect a value\n");
    return 0;
}

// Tells three cases apart without throwing: 2 for absent, 1 for present without a value, 0 for a
// value delivered.
int consumeOptCmdOptValue(const std::string& option, std::string& value)
{
    auto it = commandMap.find(option);
    if (it == commandMap.end()) return 2;
    value = it->second;
    eraseWiped(it);
    return value.empty() ? 1 : 0;
}

bool checkForHelp()
{
    int flag = -1;
    consumeBoolCommandOption("-h", flag);
    if (flag == 0) return true;
    consumeBoolCommandOption("--help", flag);
    return flag == 0;
}

int allCommandsConsumed()
{
    return static_cast<int>(commandMap.size());
}

int isValueNull(const std::string& value)
{
    return value.empty() ? 1 : 0;
}

bool isInteger(const char* text)
{
    for (const char* p = text; *p; ++p)
        if (*p < '0' || *p > '9') return false;
    return true;
}

int getCommandOptValue(const char* option, int argc, char** argv, std::string& value)
{
    size_t n = strlen(option);
    // Stops before the last argument so that argv[i + 1] is a real argument.
    for (int i = 2; i < argc - 1; ++i) {
        if (strncmp(argv[i], option, n) == 0) {
            value = argv[i + 1];
            return 0;
        }
    }
    return -1;
}

bool isCommandOptionPresent(const char* option, int argc, char** argv)
{
    size_t n = strlen(option);
    for (int i = 2; i < argc - 1; ++i)
        if (strncmp(argv[i], option, n) == 0) return true;
    return false;
}

bool issu()
{
    return geteuid() == 0;
}

// For "anna/web@dom" p is 4 and the last "@" is at 8, which gives "anna", "web" and "dom". Without
// a slash before the first "@" the middle part stays empty, and asking for an empty part throws.
int parseUserInfo(const std::string& text, std::string& part, int index)
{
    if (text.empty() || text.find('@') == std::string::npos) throw JoqCliException("incorrect input format");
    size_t p = text.find_first_of("/@");
    std::string parts[3];
    parts[0] = text.substr(0, p);
    if (text[p] == '@') {
        if (p == 0) throw JoqCliException("incorrect input format");
        parts[2] = text.substr(p + 1);
    } else {
        // The last "@" separates the domain, so the middle part may itself contain that character.
        size_t at = text.rfind('@');
        if (at == text.size() - 1 || at < p) throw JoqCliException("incorrect input format");
        parts[1] = text.substr(p + 1, at - p - 1);
        parts[2] = text.substr(at + 1);
    }
    if (index < 0 || index > 2) throw JoqCliException("invalid option");
    const std::string& chosen = parts[index];
    // chosen refers into parts, so its emptiness is noted before the wipe, and the wipe comes
    // before the throw so that no piece is left behind.
    bool empty = chosen.empty();
    if (!empty) part = chosen;
    for (std::string& s : parts) wipeString(s);
    if (empty) throw JoqCliException("invalid option");
    return 0;
}
