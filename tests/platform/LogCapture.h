// The lines the platform layer hands to the process log, kept for a test to
// read back.
#pragma once

#include <string>
#include <vector>

#include "PlatformLog.h"

struct LoggedLine {
    zebplat::LogKind kind;
    s32 sev;
    s32 number;
    std::string text;
};

inline std::vector<LoggedLine> g_lines;

inline void keepLine(zebplat::LogKind kind, s32 sev, s32, s32 number, const char*, const char*, u32,
                     const char* text) {
    g_lines.push_back({kind, sev, number, text});
}

// Empties g_lines and sends each line there from now on; debugQuery answers
// for the debug tags (all off when null).
inline void captureLogLines(bool (*debugQuery)(s32) = nullptr) {
    g_lines.clear();
    zebplat::LogHooks h{};
    h.write = keepLine;
    h.debugEnabled = debugQuery;
    zebplat::setLogHooks(h);
}

inline void releaseLogLines() { zebplat::setLogHooks(zebplat::LogHooks{}); }
