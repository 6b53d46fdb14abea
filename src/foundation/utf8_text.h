// UTF-8 texts from outside (the control channels, a server's messages, files). The framework's
// own converter is lenient: it lets encoded surrogates and sequences above U+10FFFF through, which
// leaves characters in a text that UTF-8 cannot write back (a configuration file holding one can
// no longer be saved). These decode by RFC 3629 only: no overlong forms, no surrogates, nothing
// above U+10FFFF.
//
// Pure functions; any thread.
#pragma once

#include <wx/string.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace kt {

// The replacement character that stands for bytes that are not UTF-8.
constexpr wchar_t kReplacementCharacter = 0xFFFD;

// Whether the `size` bytes at `data` are UTF-8 (a NUL byte is a character like any other).
bool isStrictUtf8(const char* data, size_t size);

// The text of `size` UTF-8 bytes; false, `out` untouched, when they are not UTF-8.
bool decodeStrictUtf8(const char* data, size_t size, wxString& out);

// The text of `size` bytes as a configuration value that names a file reads: UTF-8 when they are,
// else each byte as its ISO-8859-1 character.
wxString decodeUtf8OrLatin1(const char* data, size_t size);

// The text of `size` bytes, each maximal run that is not UTF-8 (as the Unicode standard counts
// them) replaced by one U+FFFD.
wxString decodeUtf8Replacing(const char* data, size_t size);

// Appends the UTF-8 bytes of `code` (at most U+10FFFF; not checked) to `out`.
void appendUtf8(std::string& out, uint32_t code);

// Whether UTF-8 can write every character of `text`: no surrogate, nothing above U+10FFFF.
bool isEncodableText(const wxString& text);

// `text` with every character UTF-8 cannot write replaced by U+FFFD.
wxString withUnencodableReplaced(const wxString& text);

// The length of the longest start of the `size` UTF-8 bytes at `data` that holds at most `limit`
// bytes and does not end inside a character (a cut there leaves whole characters only).
size_t utf8PrefixWithin(const char* data, size_t size, size_t limit);

}  // namespace kt
