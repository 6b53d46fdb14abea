// How the configuration file's bytes become text and back, value by value. The file holds hook
// commands and passwords byte for byte, and it may have been written by hand in another encoding:
// a line whose bytes are UTF-8 reads as UTF-8; any other line keeps its bytes. Each byte from 0x80
// up of such a line is held as one kept-byte character (U+DC80 to U+DCFF: lone surrogates, which
// no UTF-8 text holds), and the writer turns it back into that byte, so a rewrite of the file
// leaves every line that was not set as it was. What reads a value as text sees the kept bytes as
// ISO-8859-1 characters; what runs or opens a value uses its bytes.
//
// A file that starts with a UTF-16 or UTF-32 byte-order mark is read whole in that encoding; a
// UTF-8 byte-order mark is dropped. The file is always written in UTF-8 (and kept bytes).
//
// Threads: pure functions, any thread; a converter object serves one conversion at a time (the
// framework clones it per use).
#pragma once

#include <wx/convauto.h>
#include <wx/strconv.h>
#include <wx/string.h>

#include <cstddef>
#include <string>

namespace kt {

// The text of `size` bytes of the file: line by line, UTF-8 or kept bytes (see above). Line ends
// ("\n", "\r") are kept as they are.
wxString decodeConfigFileText(const char* data, size_t size);

// Whether every character of `text` can be written: a kept byte or a character UTF-8 encodes.
bool isConfigFileText(const wxString& text);

// The bytes `text` is written as: kept bytes as themselves, everything else in UTF-8. Characters
// that cannot be written (see isConfigFileText) become U+FFFD.
std::string configFileBytes(const wxString& text);

// `text` with each kept byte as the ISO-8859-1 character of that byte: how a value that is not
// UTF-8 reads.
wxString keptBytesAsLatin1(const wxString& text);

class ConfigFileConv : public wxMBConv {
  public:
    size_t ToWChar(wchar_t* dst, size_t dstLen, const char* src,
                   size_t srcLen = wxNO_LEN) const override;
    // Fails, without the framework's assertion, for a text that cannot be written.
    size_t FromWChar(char* dst, size_t dstLen, const wchar_t* src,
                     size_t srcLen = wxNO_LEN) const override;
    size_t GetMBNulLen() const override { return 1; }  // what it writes is UTF-8
    wxMBConv* Clone() const override { return new ConfigFileConv; }

  private:
    wxConvAuto wide_;  // files marked as UTF-16 or UTF-32
};

}  // namespace kt
