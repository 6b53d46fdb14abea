// The pipe client of a command invocation: sends one command line to the running client over the
// request FIFO and reads the reply, ended by 0x01 and the server's close, from the response FIFO.
//
// Invocations take turns: each holds an exclusive lock on the running client's lock file (the
// request FIFO's path with ".lock") from before its write until its reply is read or its wait
// ended, so two invocations never mix their requests or replies. While a running client (it
// holds a lock on that file's first byte) is still busy with an earlier request, the request FIFO
// has no reader and the invocation waits up to 4 seconds for it; without a running client it
// fails at once. Only FIFOs owned by root or by this user, and a lock file of the FIFO's owner,
// are used; nothing is written through anything else. The paths are looked at without following
// them and without asking any file system's server (channel_files.h): nothing another user puts
// or mounts there holds the command, nor stands for a running client. A request longer than 65,534
// bytes is not sent (the running client would drop it).
#pragma once

#include <wx/string.h>

#include <string>

namespace kt {

// True when a reply arrived (`reply` holds it, without the terminator); false with `error` set to
// the text to show the user. Waits about 4 seconds at most for the reply to begin, and as long
// as it keeps coming; a reply of any length is read whole.
bool sendIPCRequest(const wxString& request, wxString& reply, wxString& error);

// The same with the reply as UTF-8 bytes, for printing: a reply of megabytes (GET CLIENT STATE
// at the device cap) is then neither decoded nor copied. The running client sends UTF-8, which
// comes as it was sent; other bytes come as the text reply would print them.
bool sendIPCRequest(const wxString& request, std::string& reply, wxString& error);

// The same for a request given as bytes (a command line's, say): bytes that are not UTF-8 are
// never sent, and `error` is then what the running client answers to them ("ERROR: The request is
// not valid UTF-8").
bool sendIPCRequestBytes(const std::string& request, std::string& reply, wxString& error);

// The two with explicit FIFO paths.
bool sendIPCRequestViaPipes(const char* requestPath, const char* responsePath,
                            const wxString& request, wxString& reply, wxString& error);
bool sendIPCRequestViaPipes(const char* requestPath, const char* responsePath,
                            const wxString& request, std::string& reply, wxString& error);

}  // namespace kt
