// Where a peer connects from, in the groups that one party usually holds together: a /24 of IPv4
// addresses, a /48 of IPv6 addresses (what one site is usually given, and so holds its many /64s
// together). A bound per prefix holds for a crowd that one party spreads over many addresses of
// its own.
//
// Pure functions, any thread.
#pragma once

#include <wx/string.h>

namespace kt {

// The prefix a numeric host text belongs to, as text: "10.1.2.0/24" for an IPv4 address (an
// IPv4-mapped IPv6 address counts as its IPv4 address), "fd00:1:2::/48" for an IPv6 address (a
// zone after "%" is ignored). Any other text (a host name) is a group of its own: the text in
// lower case.
wxString addressPrefix(const wxString& host);

}  // namespace kt
