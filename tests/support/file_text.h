// The whole content of a file, for tests that check what was written; empty when it cannot be
// read.
#pragma once

#include <fstream>
#include <sstream>
#include <string>

namespace kt::test {

inline std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

}  // namespace kt::test
