// The configuration file as the store last read or wrote it: its encoding and byte-order mark,
// and each line's text with the line end it had ("\n", "\r\n", "\r", or none after the last).
// A rewrite gives every line that stayed the line end it had, and a line that is new or changed
// the line end of the line it took the place of, else the file's first; the file keeps its mark
// and its encoding, and gets no final line end that it did not have.
//
// Lines are split as the framework splits them (config_file_text.h for the decoding): at "\r\n",
// "\n" or "\r", the last line only when it holds something.
//
// Threads: a value; whoever holds it guards it.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "app/config_file_text.h"

namespace kt {

class ConfigFileImage {
  public:
    // The image of a file holding `bytes`.
    static ConfigFileImage of(const std::string& bytes);

    // The texts of its lines, without their ends.
    std::vector<std::wstring> lineTexts() const;
    ConfigFileEncoding encoding() const { return encoding_; }
    // The file's bytes.
    const std::string& bytes() const { return bytes_; }

    // The image of the file with `lines` as its lines (see above). False, with why in `problem`,
    // when a line holds what the file's encoding cannot write.
    bool rewrite(const std::vector<std::wstring>& lines, ConfigFileImage& out,
                 std::string& problem) const;

  private:
    struct Line {
        std::wstring text;
        std::wstring end;
    };

    // The line end a new line takes where none is known.
    std::wstring usualEnd() const;

    ConfigFileEncoding encoding_ = ConfigFileEncoding::Lines;
    std::vector<Line> lines_;
    std::string bytes_;
};

}  // namespace kt
