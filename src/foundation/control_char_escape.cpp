/*
 * Escapes C0 control characters and DEL for display, once for wxString and once byte by byte for
 * UTF-8, both through one shared escape writer. Line feed, carriage return and tab get their
 * letter forms, and every other control code gets a "\xNN" form.
 */
#include "foundation/control_char_escape.h"

#include <cstdint>

namespace kt {

namespace {

bool isControl(uint32_t code) {
    return code < 0x20 || code == 0x7F;
}

template <class Text>
void appendEscape(Text& out, uint32_t code) {
    switch (code) {
        case '\n':
            out += "\\n";
            return;
        case '\r':
            out += "\\r";
            return;
        case '\t':
            out += "\\t";
            return;
        default:
            break;
    }
    static const char kHex[] = "0123456789ABCDEF";
    // Only the low byte is used, which covers every code isControl admits: DEL (0x7F) gives
    // "\x7F".
    const char escape[] = {'\\', 'x', kHex[(code >> 4) & 0xF], kHex[code & 0xF], '\0'};
    out += escape;
}

}  // namespace

wxString escapeControlCharacters(const wxString& text) {
    // Text without control characters is returned as it is, without building a second string.
    if (!hasControlCharacters(text)) {
        return text;
    }
    wxString out;
    // The eight extra characters leave room for the first few escapes, each of which grows one
    // character to two or four.
    out.reserve(text.length() + 8);
    for (const wxUniChar c : text) {
        const auto code = static_cast<uint32_t>(c.GetValue());
        if (isControl(code)) {
            appendEscape(out, code);
        } else {
            out += c;
        }
    }
    return out;
}

std::string escapeControlCharacters(const std::string& utf8) {
    std::string out;
    out.reserve(utf8.size());
    for (const char c : utf8) {
        // Going through unsigned char keeps the bytes of multi-byte characters (0x80 and above)
        // out of the control range instead of letting them turn negative.
        const auto code = static_cast<uint32_t>(static_cast<unsigned char>(c));
        if (isControl(code)) {
            appendEscape(out, code);
        } else {
            out += c;
        }
    }
    return out;
}

bool hasControlCharacters(const wxString& text) {
    for (const wxUniChar c : text) {
        if (isControl(static_cast<uint32_t>(c.GetValue()))) {
            return true;
        }
    }
    return false;
}

}  // namespace kt
