// Test support: a parameterised case's name made of its title, as GoogleTest takes names:
// letters and digits kept, everything else "_".
#pragma once

#include <cctype>
#include <string>

namespace kt::test {

inline std::string caseName(const char* title) {
    std::string name;
    for (const char* at = title; *at != '\0'; ++at) {
        name += std::isalnum(static_cast<unsigned char>(*at)) ? *at : '_';
    }
    return name.empty() ? std::string("empty") : name;
}

}  // namespace kt::test
