// The texts of the manual server list: "host:port" entries separated by ",", and port lists such
// as /General/SSLPort.
#pragma once

#include <wx/string.h>

#include <vector>

namespace kt {

// Splits at "," the way the framework's tokenizer does by default: empty entries between two
// commas are kept, a trailing empty entry is not.
std::vector<wxString> splitList(const wxString& list);

// True when `port` equals one of the entries of a ","-separated list that convert completely to a
// decimal number (leading blanks allowed, trailing ones not).
bool isPortInList(long port, const wxString& list);

// A list entry split at its last ":"; one pair of brackets around the host ("[::1]:17602") is
// removed, since the resolver does not take them. A port outside 1..65535 makes no entry: the
// resolver would cut it to 16 bits and reach another port (70000 is 4464).
struct HostPortEntry {
    wxString host;
    long port = 0;
};
bool parseListEntry(const wxString& entry, HostPortEntry& out);

// An entry in the relay address form: 21 to 29 characters, no ":" or ".", exactly one "-".
bool isRelayAddress(const wxString& entry);

// Two entries name the same server: equal text, compared without regard to case.
bool sameEntry(const wxString& a, const wxString& b);

}  // namespace kt
