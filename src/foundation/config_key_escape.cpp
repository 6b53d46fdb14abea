/*
 * Rewrites server text into one configuration key component: each character that could open a
 * group, end a name, move within the tree or break a line becomes "%" and two hex digits.
 */
#include "foundation/config_key_escape.h"

namespace kt {

namespace {

bool needsEscape(wxUniChar c, bool first) {
    const wxUint32 code = c.GetValue();
    return code == '/' || code == '=' || (first && code == '.') || code < 0x20 || code == 0x7F;
}

}  // namespace

wxString escapeConfigKeyPart(const wxString& text) {
    wxString escaped;
    escaped.reserve(text.length());
    bool first = true;
    for (const wxUniChar c : text) {
        if (needsEscape(c, first)) {
            escaped += wxString::Format("%%%02X", static_cast<unsigned>(c.GetValue()));
        } else {
            escaped += c;
        }
        // Only the text's very first character counts as leading, so "..x" becomes "%2E.x".
        first = false;
    }
    return escaped;
}

}  // namespace kt
