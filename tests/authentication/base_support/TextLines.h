// Splits captured output into its lines, for checking logs line by line.
#pragma once

#include <sstream>
#include <string>
#include <vector>

namespace authbase_test {

// The lines of text without their newlines; an empty line stays.
inline std::vector<std::string> lines(const std::string& text)
{
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);)
        out.push_back(l);
    return out;
}

}  // namespace authbase_test
