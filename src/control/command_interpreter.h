// The command interpreter of the control interface: turns one request line into its effect and
// its reply. Runs on the main thread (the IPC server hands it every request there).
#pragma once

#include <wx/string.h>

#include "control/ipc_server.h"

namespace kt {

// One request split for the commands: `line` is the request line without blanks at either end
// (commands whose value runs to the end of the line take it from there); the command token is its
// first ","-separated token, trimmed and in upper case; the arguments are the next three tokens
// exactly as they stand in `line`.
struct CommandLine {
    wxString line;
    wxString token;
    wxString argument1;
    wxString argument2;
    wxString argument3;
};

// Trims the request line once and splits it.
CommandLine splitCommandLine(const wxString& requestLine);

// Carries out one request. Commands this build does not know yet answer like unknown ones, and so
// does LIST on a server without an application (it has no registry or configuration to show).
IPCReply interpretCommand(IPCServer& server, const wxString& requestLine);

}  // namespace kt
