// The command line: its declaration to the framework's parser and where each value goes.
#pragma once

#include <wx/cmdline.h>
#include <wx/string.h>

namespace kt {

struct CommandLineOptions {
    wxString languageOption;  // upper-cased
    wxString configPath;
    wxString controlCommand;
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

// Reads the values of a parser that accepted the command line. Relative paths given to "config",
// "log" (a file) and "redirect" are made absolute here, against the directory the program was
// started in, because a daemon changes its directory before it uses them.
CommandLineOptions storeOptions(const wxCmdLineParser& parser, bool isAndroid);

// True when the "log" value names a file (not memory, not the system log).
bool logTargetIsFile(const wxString& logTarget);

}  // namespace kt
