// Texts from outside (a server's names, serials and messages, the kernel's names) shown in the log
// and in report texts. A line end in such a text would start what reads as a record of its own in
// a log file, or a line of its own in LIST; other control characters drive terminals. Each of
// them is shown as an escape: "\n", "\r", "\t", and "\xNN" (two upper-case hexadecimal digits)
// for the other C0 characters and DEL. Everything else, valid UTF-8 included, stays as it is.
//
// Pure functions; any thread.
#pragma once

#include <wx/string.h>

#include <string>

namespace kt {

// `text` with its control characters escaped.
wxString escapeControlCharacters(const wxString& text);

// The same for UTF-8 bytes: only the bytes 0x00-0x1F and 0x7F change, so multi-byte characters
// are never touched.
std::string escapeControlCharacters(const std::string& utf8);

// Whether `text` holds a character escapeControlCharacters changes.
bool hasControlCharacters(const wxString& text);

}  // namespace kt
