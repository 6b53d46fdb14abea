#include "app/command_line_bytes.h"

#include <wx/strconv.h>

#include <strings.h>
#include <algorithm>
#include <cstring>
#include <string_view>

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

// What the parser may take for an option's letters or names (letters, digits, "_", "?", "-"):
// here anything but blanks and the bytes that end them or a command's field.
bool isOptionNameByte(char c) {
    return c != ',' && c != '=' && c != ':' && !isBlankByte(c);
}

// A command taken from anywhere in `argument` has its first field end at the argument's first
// comma, so one place only can begin a USE there: blanks, then "USE" in any case, then blanks.
// Blanks the password when that place is where the parser may begin an option's value.
void hideUsePassword(char* argument) {
    const std::string_view text(argument);
    const size_t comma = text.find(',');
    if (comma == std::string_view::npos) {
        return;
    }
    size_t use = comma;
    while (use > 0 && isBlankByte(text[use - 1])) {
        --use;
    }
    if (use < 3 || strncasecmp(argument + use - 3, "USE", 3) != 0) {
        return;
    }
    size_t first = use - 3;
    while (first > 0 && isBlankByte(text[first - 1])) {
        --first;
    }
    if (first > 0) {
        if (text[0] != '-') {
            return;
        }
        size_t names = 1;
        while (names < text.size() && isOptionNameByte(text[names])) {
            ++names;
        }
        const bool afterSeparator =
            first == names + 1 && (text[names] == '=' || text[names] == ':');
        if (first > names && !afterSeparator) {
            return;
        }
    }
    const size_t second = text.find(',', comma + 1);
    if (second == std::string_view::npos) {
        return;
    }
    const size_t end = std::min(text.find(',', second + 1), text.size());
    std::memset(argument + second + 1, 'x', end - second - 1);
}

}  // namespace

std::vector<std::string> takeArguments(int argc, char** argv) {
    std::vector<std::string> arguments(argv, argv + argc);
    for (int i = 1; i < argc; ++i) {
        hideUsePassword(argv[i]);
    }
    return arguments;
}

CommandLineBytes::CommandLineBytes(const std::vector<std::string>& arguments)
    : count_(static_cast<int>(arguments.size())) {
    wide_.reserve(arguments.size());
    for (size_t i = 0; i < arguments.size(); ++i) {
        const char* argument = arguments[i].c_str();
        wide_.push_back(i == 0 ? localeOrBytes(argument) : byteForByte(argument));
    }
    for (std::wstring& argument : wide_) {
        pointers_.push_back(argument.data());
    }
    pointers_.push_back(nullptr);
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

}  // namespace kt
