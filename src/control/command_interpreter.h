// The command interpreter of the control interface: turns one request line into its effect and
// its reply. Runs on the main thread (the IPC server hands it every request there).
#pragma once

#include <wx/string.h>

#include "control/ipc_server.h"

namespace kt {

// The command token (first ","-separated token, trimmed, upper case) and the arguments after it
// exactly as they stand.
struct CommandLine {
    wxString token;
    wxString argument1;
    wxString argument2;
    wxString argument3;
};

// Splits a request line (its line end removed first).
CommandLine splitCommandLine(const wxString& requestLine);

// Carries out one request. Commands this build does not know yet answer like unknown ones, and so
// does LIST on a server without an application (it has no registry or configuration to show).
IPCReply interpretCommand(IPCServer& server, const wxString& requestLine);

}  // namespace kt
