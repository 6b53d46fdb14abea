// The command line as the process was given it: bytes, whatever the locale. The framework's parser
// gets every option byte for byte (one character per byte, U+0000 to U+00FF), so that no locale
// decides what an argument holds and none is dropped for not fitting it; each value is then read
// as what it is (see command_line_options.h): the "-t" command as UTF-8, paths and the other
// values as file names are, so that a path names the very bytes given, whatever the locale. The
// program's name, which the parser does not read, keeps the framework's own reading.
//
// The process's own argument list is what /proc/PID/cmdline shows every local user: main copies
// the arguments at its first step, before any library starts, and blanks there the device
// password a "-t" command carries; the parser reads the copies.
//
// Main thread only.
#pragma once

#include <wx/string.h>

#include <string>
#include <vector>

namespace kt {

// The arguments as given, copied; then, in the process's own arguments, USE's password (the third
// ","-separated field) blanked with "x" wherever the parser may take the "-t" value from: a whole
// argument, or the rest of one that begins with "-" after the option letters or names and the "="
// or ":" that may end them ("-tUSE,...", "-et USE,...", "--control=USE,..."). What else reads
// like such a command is blanked too: only what other users see changes.
std::vector<std::string> takeArguments(int argc, char** argv);

class CommandLineBytes {
  public:
    // `arguments` as takeArguments copied them, the program's name first.
    explicit CommandLineBytes(const std::vector<std::string>& arguments);
    CommandLineBytes(const CommandLineBytes&) = delete;
    CommandLineBytes& operator=(const CommandLineBytes&) = delete;

    // The arguments for the framework's parser; the framework may change the count.
    int& count() { return count_; }
    wchar_t** wide() { return pointers_.data(); }

  private:
    int count_;
    std::vector<std::wstring> wide_;
    std::vector<wchar_t*> pointers_;
};

// The bytes of a value that the parser read from arguments given byte for byte.
std::string argumentBytes(const wxString& parsed);

// The text of `bytes` read as file names are, so that the path it names is made of the very
// bytes given; false (`text` empty) when no text names them (bytes that are not UTF-8 where file
// names are).
bool fileNameText(const std::string& bytes, wxString& text);

}  // namespace kt
