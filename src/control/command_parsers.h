// Parsers for the device addresses, host names and numbers that the control interface's commands
// take. Main thread (parseQualifiedAddress reads the server registry through the application);
// the others are pure.
#pragma once

#include <cstdint>

#include <wx/string.h>

namespace kt {

class Application;

// Blank, tab, line feed, vertical tab, form feed or carriage return: what trimming removes.
bool isBlank(wxUniChar c);

// `text` without blanks at either end. The one trim of the control interface: the request line,
// the command token and the arguments that are taken trimmed all go through it.
wxString trimBlanks(const wxString& text);

// The default port of a server named without one.
constexpr int kDefaultServerPort = 17602;

// A device address: either "<server hostname>.<device address>" (split at the last ".", the
// hostname as the server reported it, matched without regard to case, first match in registry
// order) or one unsigned 64-bit decimal number: bits 32-47 the connection id, bits 0-31 the
// address, bits 48-63 dropped. Both numbers must make up their whole text (leading white space
// and a sign aside) and fit their width. False when the text names no device; the outputs are
// then unchanged.
bool parseQualifiedAddress(Application& app, const wxString& text, uint32_t& address,
                           uint16_t& connectionId);

// The 64-bit form alone (no registry needed): false for any text that is not such a number.
bool parseNumericDeviceAddress(const wxString& text, uint32_t& address, uint16_t& connectionId);

// "host", "host:port", "[v6]" or "[v6]:port" (the brackets stay in the host) or a bare IPv6
// address; the port defaults to 17602 and the text is trimmed first. The port is the decimal
// number at the start of the text after the colon. False when that text does not start with a
// number or the number is not a port (1-65535); an empty host is accepted.
bool parseHostPort(const wxString& text, wxString& host, int& port);

// A relay ("FarReach") address: 21 to 29 characters, no ":", no "." and exactly one "-".
bool isFarReachAddress(const wxString& text);

// The signed decimal number at the start of `text`: leading white space and a sign are skipped,
// then the digits that follow count ("12x" gives 12). False when there are no digits or the
// number does not fit an int; `value` is then unchanged.
bool parseDecimalPrefix(const wxString& text, int& value);

}  // namespace kt
