/*
 * Parses the manual server list's texts: splitting them at commas, matching a port against a port
 * list, splitting an entry into host and port, and checking an entry's shape.
 */
#include "foundation/host_port_list.h"

#include <wx/tokenzr.h>

namespace kt {

namespace {

constexpr long kHighestPort = 65535;

bool wholeDecimal(const wxString& text, long& out) {
    // ToLong accepts leading blanks and a sign and rejects anything after the digits.
    return !text.empty() && text.ToLong(&out, 10);
}

}  // namespace

std::vector<wxString> splitList(const wxString& list) {
    std::vector<wxString> entries;
    wxStringTokenizer tokens(list, ",");
    while (tokens.HasMoreTokens()) {
        entries.push_back(tokens.GetNextToken());
    }
    return entries;
}

bool isPortInList(long port, const wxString& list) {
    for (const wxString& entry : splitList(list)) {
        long value = 0;
        if (wholeDecimal(entry, value) && value == port) {
            return true;
        }
    }
    return false;
}

bool parseListEntry(const wxString& entry, HostPortEntry& out) {
    // Splitting at the last colon lets a bracketed IPv6 host keep its own colons: "[::1]:17602"
    // gives host "[::1]" and port 17602.
    const int colon = entry.Find(':', true);
    if (colon == wxNOT_FOUND) {
        return false;
    }
    long port = 0;
    // ToLong accepts a sign, but every port below 1 is refused, so "-1" and "0" make no entry.
    if (!wholeDecimal(entry.Mid(colon + 1), port) || port < 1 || port > kHighestPort) {
        return false;
    }
    wxString host = entry.Left(colon);
    // Only one outer pair of brackets is removed: "[[h]]" leaves "[h]".
    if (host.length() >= 2 && host.StartsWith("[") && host.EndsWith("]")) {
        host = host.Mid(1, host.length() - 2);
    }
    out.host = host;
    out.port = port;
    return true;
}

bool isRelayAddress(const wxString& entry) {
    return entry.length() >= 21 && entry.length() <= 29 && entry.Find(':') == wxNOT_FOUND &&
           entry.Find('.') == wxNOT_FOUND && entry.Freq('-') == 1;
}

bool sameEntry(const wxString& a, const wxString& b) {
    return a.CmpNoCase(b) == 0;
}

}  // namespace kt
