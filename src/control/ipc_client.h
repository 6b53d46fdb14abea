// The pipe client of a command invocation: sends one command line to the running client over the
// request FIFO and reads the reply, terminated by 0x01, from the response FIFO.
#pragma once

#include <wx/string.h>

namespace kt {

// True when a reply arrived (`reply` holds it, without the terminator); false with `error` set to
// the text to show the user. Never waits more than about 4 seconds for the reply.
bool sendIPCRequest(const wxString& request, wxString& reply, wxString& error);

// The same with explicit FIFO paths.
bool sendIPCRequestViaPipes(const char* requestPath, const char* responsePath,
                            const wxString& request, wxString& reply, wxString& error);

}  // namespace kt
