// Helpers of the cli/ test client library's files beside
// zelkat_cli_standin.cpp: its block layout (so that its zelkAtFree releases
// what these files hand out, with every chained child), the state directory,
// its settings file and the call log.
#pragma once

#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

namespace clistandin {

struct alignas(16) Block {
    Block* child;
    Block* sibling;
};

inline void* blockAlloc(void* parent, size_t size)
{
    // Zeroed memory leaves unset struct fields and spare array slots null; a size of 0 still gets
    // one payload byte.
    Block* b = static_cast<Block*>(calloc(1, sizeof(Block) + (size ? size : 1)));
    if (!b) return nullptr;
    if (parent) {
        // Steps back from payload to header, so parent must be a pointer that blockAlloc returned,
        // not one into the middle of a block.
        Block* p = static_cast<Block*>(parent) - 1;
        b->sibling = p->child;
        p->child = b;
    }
    return b + 1;
}

inline char* text(void* parent, const std::string& s)
{
    char* p = static_cast<char*>(blockAlloc(parent, s.size() + 1));
    memcpy(p, s.c_str(), s.size() + 1);
    return p;
}

inline std::string stateDir()
{
    const char* d = getenv("ZELKAT_CLI_STANDIN_DIR");
    return d ? d : "/nonexistent";
}

inline std::string readWhole(const std::string& path)
{
    // A file that cannot be opened gives the same empty string as an empty file.
    std::string out;
    FILE* f = fopen(path.c_str(), "rb");
    if (!f) return out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
    fclose(f);
    return out;
}

inline bool exists(const std::string& path)
{
    return access(path.c_str(), F_OK) == 0;
}

inline void writeWhole(const std::string& path, const std::string& content)
{
    if (FILE* f = fopen(path.c_str(), "wb")) {
        fwrite(content.data(), 1, content.size(), f);
        fclose(f);
    }
}

typedef std::map<std::string, std::string> Pairs;

inline Pairs parsePairs(const std::string& s)
{
    Pairs out;
    size_t pos = 0;
    while (pos < s.size()) {
        size_t nl = s.find('\n', pos);
        std::string line = s.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
        pos = nl == std::string::npos ? s.size() : nl + 1;
        size_t eq = line.find('=');
        // The first '=' splits the line, so "a=b=c" maps a to "b=c". emplace keeps the first of
        // two equal keys, and lines that start with '-' or have no '=' are dropped.
        if (eq != std::string::npos && line[0] != '-') out.emplace(line.substr(0, eq), line.substr(eq + 1));
    }
    return out;
}

inline std::string setting(const std::string& key, const std::string& otherwise = "")
{
    Pairs s = parsePairs(readWhole(stateDir() + "/settings"));
    auto it = s.find(key);
    return it == s.end() ? otherwise : it->second;
}

inline void changeSetting(const std::string& key, const std::string& value)
{
    Pairs s = parsePairs(readWhole(stateDir() + "/settings"));
    s[key] = value;
    std::string out;
    // The file is rebuilt from the map: keys come out sorted, and lines parsePairs dropped are
    // gone.
    for (const auto& [k, v] : s) out += k + "=" + v + "\n";
    writeWhole(stateDir() + "/settings", out);
}

inline int forced(const std::string& call)
{
    std::string v = setting(call + "_result");
    // 0 means nothing is forced and the caller carries on.
    return v.empty() ? 0 : atoi(v.c_str());
}

inline void logCall(const char* format, ...)
{
    char line[2048];
    va_list ap;
    va_start(ap, format);
    vsnprintf(line, sizeof line, format, ap);
    va_end(ap);
    if (FILE* f = fopen((stateDir() + "/calls.log").c_str(), "a")) {
        fprintf(f, "%s\n", line);
        fclose(f);
    }
}

inline std::vector<std::string> split(const std::string& list, char separator)
{
    std::vector<std::string> out;
    size_t pos = 0;
    // Empty fields are kept: "a,,b" gives three entries and "a," gives two, but an empty list
    // gives none.
    while (!list.empty() && pos <= list.size()) {
        size_t at = list.find(separator, pos);
        out.push_back(list.substr(pos, at == std::string::npos ? std::string::npos : at - pos));
        if (at == std::string::npos) break;
        pos = at + 1;
    }
    return out;
}

// Removes a setting.
inline void dropSetting(const std::string& key)
{
    Pairs s = parsePairs(readWhole(stateDir() + "/settings"));
    s.erase(key);
    std::string out;
    for (const auto& [k, v] : s) out += k + "=" + v + "\n";
    writeWhole(stateDir() + "/settings", out);
}

}  // namespace clistandin
