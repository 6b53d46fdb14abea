// How the configuration file's bytes become text and back. The file is read with the framework's
// detection (a byte-order mark, else UTF-8, else its fallback encoding for the whole file) and
// always written in UTF-8, so that whatever was read can be written. The framework's UTF-8
// reading is lenient: it takes encoded surrogates and sequences above U+10FFFF, characters that
// no UTF-8 writer accepts; one of them in the file would make every later write of the file fail.
// Such characters read as U+FFFD instead.
//
// Threads: a converter object serves one conversion at a time (the framework clones it per use).
#pragma once

#include <wx/convauto.h>
#include <wx/strconv.h>

#include <cstddef>

namespace kt {

class ConfigFileConv : public wxMBConv {
  public:
    size_t ToWChar(wchar_t* dst, size_t dstLen, const char* src,
                   size_t srcLen = wxNO_LEN) const override;
    // Fails, without the framework's assertion, for a text UTF-8 cannot write.
    size_t FromWChar(char* dst, size_t dstLen, const wchar_t* src,
                     size_t srcLen = wxNO_LEN) const override;
    size_t GetMBNulLen() const override { return 1; }  // what it writes is UTF-8
    wxMBConv* Clone() const override { return new ConfigFileConv; }

  private:
    wxConvAuto read_;
};

}  // namespace kt
