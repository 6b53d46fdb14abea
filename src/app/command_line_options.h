// The command line: its declaration to the framework's parser and where each value goes.
#pragma once

#include <wx/cmdline.h>
#include <wx/string.h>

#include <string>

namespace kt {

struct CommandLineOptions {
    wxString languageOption;  // upper-cased
    wxString configPath;
    bool controlGiven = false;   // "-t", even with an empty command
    std::string controlCommand;  // its bytes as given, sent only when they are UTF-8
    wxString redirectFile;
    bool adminMode = false;
    bool preferIPv6 = false;
    bool autoFindDefault = true;
    bool daemonMode = false;
    wxString logTarget = "OSEventLog";
    bool traceMessages = false;
};

// The usage text's first line.
wxString usageLogo();

// Declares every option, in order, and the logo; only "-" introduces an option.
void describeOptions(wxCmdLineParser& parser);

// Reads the values of a parser that accepted the command line given byte for byte (see
// command_line_bytes.h): the command keeps its bytes, every other value is read as file names are
// (a path then names the very bytes given). Relative paths given to "config", "log" (a file) and
// "redirect" are made absolute here, against the directory the program was started in, because a
// daemon changes its directory before it uses them. False, with `problem` saying which, when a
// value is no such text.
bool storeOptions(const wxCmdLineParser& parser, bool isAndroid, CommandLineOptions& options,
                  wxString& problem);

// True when the "log" value names a file (not memory, not the system log).
bool logTargetIsFile(const wxString& logTarget);

}  // namespace kt
