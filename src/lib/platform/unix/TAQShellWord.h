// Placing outside values into "/bin/sh -c" command texts.
#pragma once

#include <string>

#include "TAQPlatformTypes.h"

// Appends value to out as exactly one literal shell word: enclosed in double
// quotes with every character the shell still interprets there ($ ` " \)
// escaped. A null value gives the empty word "".
void TAQAppendShellWord(std::string& out, const char* value);

// Copies text into a command buffer of size bytes (at most size - 1
// characters, always terminated); returns false when it was cut.
bool TAQCopyCommand(char* buf, u32 size, const std::string& text);
