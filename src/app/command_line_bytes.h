// The command line as the process was given it: bytes, whatever the locale. The framework's parser
// gets every option byte for byte (one character per byte, U+0000 to U+00FF), so that no locale
// decides what an argument holds and none is dropped for not fitting it; each value is then read
// as what it is (see command_line_options.h): the "-t" command as UTF-8, paths and the other
// values as file names are, so that a path names the very bytes given, whatever the locale. The
// program's name, which the parser does not read, keeps the framework's own reading.
//
// The process's own argument list is what /proc/PID/cmdline shows every local user: a device
// password given with "-t" is blanked there as soon as the command has been read.
//
// Main thread only. The arguments must outlive the object (main's do).
#pragma once

#include <wx/string.h>

#include <string>
#include <vector>

namespace kt {

class CommandLineBytes {
  public:
    CommandLineBytes(int argc, char** argv);
    CommandLineBytes(const CommandLineBytes&) = delete;
    CommandLineBytes& operator=(const CommandLineBytes&) = delete;

    // The arguments for the framework's parser; the framework may change the count.
    int& count() { return count_; }
    wchar_t** wide() { return pointers_.data(); }

    // Overwrites, in the process's own arguments, the device password that `command` (the "-t"
    // value, as bytes) carries: USE's third field, in every argument that ends with the command.
    void hidePassword(const std::string& command);

  private:
    int argc_;
    char** argv_;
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

// Where USE's password lies in `command` (`begin`, `end` in bytes); false when the command is no
// USE with a password.
bool findUsePassword(const std::string& command, size_t& begin, size_t& end);

}  // namespace kt
