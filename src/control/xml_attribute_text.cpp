#include "control/xml_attribute_text.h"

#include <cstdint>

#include "foundation/utf8_text.h"

namespace kt {

namespace {

constexpr uint32_t kReplacement = 0xFFFD;

bool allowedInXml(uint32_t code) {
    return code == 0x9 || code == 0xA || code == 0xD || (code >= 0x20 && code <= 0xD7FF) ||
           (code >= 0xE000 && code <= 0xFFFD) || (code >= 0x10000 && code <= 0x10FFFF);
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
