#include "app/command_line_bytes.h"

#include <wx/strconv.h>

#include <strings.h>
#include <algorithm>
#include <cstring>

namespace kt {

namespace {

std::wstring byteForByte(const char* argument) {
    std::wstring bytes;
    for (const char* at = argument; *at != '\0'; ++at) {
        bytes += static_cast<wchar_t>(static_cast<unsigned char>(*at));
    }
    return bytes;
}

// What the framework reads the program's name as; byte for byte when the locale cannot read it.
std::wstring localeOrBytes(const char* argument) {
    const wxWCharBuffer text = wxConvLocal.cMB2WC(argument);
    return text.data() != nullptr ? std::wstring(text.data()) : byteForByte(argument);
}

bool isBlankByte(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// The first ","-separated field, without blanks at either end, is "USE" in any case.
bool isUseCommand(const std::string& command, size_t firstComma) {
    size_t begin = 0;
    size_t end = firstComma;
    while (begin < end && isBlankByte(command[begin])) {
        ++begin;
    }
    while (end > begin && isBlankByte(command[end - 1])) {
        --end;
    }
    return end - begin == 3 && strncasecmp(command.c_str() + begin, "USE", 3) == 0;
}

}  // namespace

CommandLineBytes::CommandLineBytes(int argc, char** argv) : argc_(argc), argv_(argv), count_(argc) {
    wide_.reserve(static_cast<size_t>(argc));
    for (int i = 0; i < argc; ++i) {
        wide_.push_back(i == 0 ? localeOrBytes(argv[i]) : byteForByte(argv[i]));
    }
    for (std::wstring& argument : wide_) {
        pointers_.push_back(argument.data());
    }
    pointers_.push_back(nullptr);
}

void CommandLineBytes::hidePassword(const std::string& command) {
    size_t begin = 0;
    size_t end = 0;
    if (!findUsePassword(command, begin, end)) {
        return;
    }
    for (int i = 1; i < argc_; ++i) {
        char* argument = argv_[i];
        const size_t length = std::strlen(argument);
        if (length < command.size() ||
            std::memcmp(argument + length - command.size(), command.data(), command.size()) != 0) {
            continue;
        }
        char* start = argument + length - command.size();
        std::memset(start + begin, 'x', end - begin);
    }
}

std::string argumentBytes(const wxString& parsed) {
    std::string bytes;
    bytes.reserve(parsed.length());
    for (const wxUniChar c : parsed) {
        bytes += static_cast<char>(static_cast<unsigned char>(c.GetValue()));
    }
    return bytes;
}

bool fileNameText(const std::string& bytes, wxString& text) {
    text = wxString(bytes.c_str(), *wxConvFileName);
    // The converter may fall back to another reading that names other bytes.
    const wxCharBuffer back = text.fn_str();
    if (back.data() != nullptr && bytes == back.data()) {
        return true;
    }
    text.clear();
    return false;
}

bool findUsePassword(const std::string& command, size_t& begin, size_t& end) {
    const size_t first = command.find(',');
    if (first == std::string::npos || !isUseCommand(command, first)) {
        return false;
    }
    const size_t second = command.find(',', first + 1);
    if (second == std::string::npos) {
        return false;
    }
    begin = second + 1;
    end = std::min(command.find(',', begin), command.size());
    return end > begin;
}

}  // namespace kt
