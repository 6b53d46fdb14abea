#include "control/xml_attribute_text.h"

#include <cstdint>

namespace kt {

namespace {

constexpr uint32_t kReplacement = 0xFFFD;

bool allowedInXml(uint32_t code) {
    return code == 0x9 || code == 0xA || code == 0xD || (code >= 0x20 && code <= 0xD7FF) ||
           (code >= 0xE000 && code <= 0xFFFD) || (code >= 0x10000 && code <= 0x10FFFF);
}

void appendUtf8(std::string& out, uint32_t code) {
    if (code < 0x80) {
        out += static_cast<char>(code);
    } else if (code < 0x800) {
        out += static_cast<char>(0xC0 | (code >> 6));
        out += static_cast<char>(0x80 | (code & 0x3F));
    } else if (code < 0x10000) {
        out += static_cast<char>(0xE0 | (code >> 12));
        out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (code >> 18));
        out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code & 0x3F));
    }
}

}  // namespace

// Encoded here rather than by the string's own conversion, which gives up on the whole text at
// the first character it cannot encode.
std::string xmlAttributeText(const wxString& text) {
    std::string out;
    out.reserve(text.length());
    for (const wxUniChar c : text) {
        const auto code = static_cast<uint32_t>(c.GetValue());
        appendUtf8(out, allowedInXml(code) ? code : kReplacement);
    }
    return out;
}

}  // namespace kt
