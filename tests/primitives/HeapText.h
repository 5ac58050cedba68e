// New[] copies of texts for the structures under test, which take over and
// release the texts they are given.
#pragma once

#include <cstring>
#include <string>

inline char* heap_copy(const std::string& s)
{
    char* p = new char[s.size() + 1];
    std::memcpy(p, s.c_str(), s.size() + 1);
    return p;
}
