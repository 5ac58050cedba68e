// The library's two log entry points, recorded instead of written: a test
// program defines them, so the plug-ins' log lines (through their compiled-in
// code or, when the program exports them, from a loaded plug-in) land here.
#pragma once

#include <string>
#include <vector>

namespace plugintest {

struct LogLine {
    int level;
    std::string text;
};

std::vector<LogLine> logLines();
void clearLog();
// True when a line at the level contains the text.
bool logged(int level, const std::string& text);
// Every recorded line, one per row, for failure messages.
std::string logText();

}  // namespace plugintest
