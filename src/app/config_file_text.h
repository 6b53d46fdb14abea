// How the configuration file's bytes become text and back. The file holds hook commands and
// passwords byte for byte, and it may have been written by hand in another encoding: a line whose
// bytes are UTF-8 reads as UTF-8; any other line keeps its bytes. Each byte from 0x80 up of such a
// line is held as one kept-byte character (U+DC80 to U+DCFF: lone surrogates, which no UTF-8 text
// holds), and the writer turns it back into that byte, so a rewrite of the file leaves every line
// that was not set as it was. What reads a value as text sees the kept bytes as ISO-8859-1
// characters; what runs or opens a value uses its bytes.
//
// A file whose first bytes are a UTF-16 or UTF-32 byte-order mark is read in that encoding only
// when all of the rest is text in it (whole code units, no lone surrogate, nothing above U+10FFFF)
// with a line end of its own wherever its bytes hold a line-end byte at all (ISO-8859-1 lines
// read two bytes at a time are characters too, but never a line end); otherwise the mark is only
// bytes of the first line, and the file is read line by line as any other. A UTF-8 byte-order mark
// is kept apart from the first line. A file is written back in the encoding it was read in, with
// its mark.
//
// Threads: pure functions, any thread; a converter object serves one conversion at a time (the
// framework clones it per use).
#pragma once

#include <wx/strconv.h>
#include <wx/string.h>

#include <cstddef>
#include <string>

namespace kt {

enum class ConfigFileEncoding {
    Lines,       // line by line: UTF-8, or kept bytes
    Utf8Marked,  // the same after a UTF-8 byte-order mark
    Utf16LE,
    Utf16BE,
    Utf32LE,
    Utf32BE,
};

struct DecodedConfigFile {
    ConfigFileEncoding encoding = ConfigFileEncoding::Lines;
    std::wstring text;  // line ends ("\n", "\r") as they are; no byte-order mark
};

// The encoding and text of the `size` bytes of a file (see above).
DecodedConfigFile decodeConfigFile(const char* data, size_t size);

// The byte-order mark a file in `encoding` begins with; empty for Lines.
std::string configFileMark(ConfigFileEncoding encoding);

// Appends the bytes of `length` characters of `text` in `encoding`: kept bytes as themselves and
// everything else in UTF-8 (Lines, Utf8Marked), or in UTF-16 or UTF-32. False, `out` then holding
// part of it, when a character cannot be written in it: one UTF-8 cannot encode, or a kept byte in
// a UTF-16 or UTF-32 file.
bool appendConfigFileText(const wchar_t* text, size_t length, ConfigFileEncoding encoding,
                          std::string& out);

// Whether every character of `text` can be written: a kept byte or a character UTF-8 encodes.
bool isConfigFileText(const wxString& text);

// The bytes `text` is written as: kept bytes as themselves, everything else in UTF-8. Characters
// that cannot be written (see isConfigFileText) become U+FFFD.
std::string configFileBytes(const wxString& text);

// `text` with each kept byte as the ISO-8859-1 character of that byte: how a value that is not
// UTF-8 reads.
wxString keptBytesAsLatin1(const wxString& text);

// The framework's reader of the configuration files: decodeConfigFile's text.
class ConfigFileConv : public wxMBConv {
  public:
    size_t ToWChar(wchar_t* dst, size_t dstLen, const char* src,
                   size_t srcLen = wxNO_LEN) const override;
    // UTF-8 and kept bytes. Fails, without the framework's assertion, for a text that cannot be
    // written.
    size_t FromWChar(char* dst, size_t dstLen, const wchar_t* src,
                     size_t srcLen = wxNO_LEN) const override;
    size_t GetMBNulLen() const override { return 1; }
    wxMBConv* Clone() const override { return new ConfigFileConv; }
};

}  // namespace kt
