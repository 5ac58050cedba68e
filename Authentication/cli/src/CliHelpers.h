// Small helpers every joqat command may use: checked numbers, bounded
// answers, printable broker prompts, terminal reads without echo and the
// wiping of secrets.
#pragma once

#include <stddef.h>

#include <string>

// Overwrites the text and empties the string.
void wipeString(std::string& s);
void wipeBuffer(void* p, size_t n);

// Clears a string when the scope ends (a password's last copy).
class WipeOnExit {
public:
    explicit WipeOnExit(std::string& s) : s_(s) {}
    ~WipeOnExit() { wipeString(s_); }
    WipeOnExit(const WipeOnExit&) = delete;
    WipeOnExit& operator=(const WipeOnExit&) = delete;

private:
    std::string& s_;
};

// Decimal digits only, within range; anything else (signs, blanks, an
// empty text, an overflow) is not a number.
bool toLongChecked(const std::string& text, long minimum, long maximum, long& out);
bool toIntChecked(const std::string& text, int& out);

// One word from standard input, at most 64 characters (a longer line is
// refused as empty); end of input answers "no".
std::string readAnswerWord();

// A prompt from the broker as it may be shown: control characters other
// than line feed and tab become "?".
std::string printablePrompt(const char* text, size_t length);

// Reads one line from standard input with echo off (count - 1 characters at
// most); the count read, 0 for an empty line, -1 when too long or at end of
// input (after "Error: Input long").
int get_input(char* buffer, int count);

// Prompts on the controlling terminal and reads a line with echo off; a new
// array (delete[] after wiping) or NULL when nothing could be read or the
// line is longer than 1023 characters.
char* readPassword(const char* prompt);

// Overwrites in argv the password values of the command's options (and the
// middle part of its principal text), so that no other process sees them.
void scrubPasswordArguments(const char* command, int argc, char** argv);
