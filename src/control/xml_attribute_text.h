// Texts from outside (server names, serials, nicknames) made safe for an XML attribute value.
#pragma once

#include <wx/string.h>

#include <string>

namespace kt {

// The UTF-8 form of `text` with every character that XML 1.0 forbids (controls other than tab,
// line feed and carriage return, surrogates, U+FFFE, U+FFFF, anything past U+10FFFF) replaced by
// U+FFFD, so that no such text can make a document unreadable. The XML printer escapes the rest.
std::string xmlAttributeText(const wxString& text);

}  // namespace kt
