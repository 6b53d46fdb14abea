// Whether a server a lookup reports is one already connected. Each lookup knows a server by a key
// of its own kind, and keys are compared like with like, so that one server found by two lookups
// is connected once while no server can claim another's key:
// - a key that names an address (an entry of the user's list, "host:port"; the address a server
//   connected back from) matches only connections at that address: the same host (any case) and
//   port, or, for a server connecting back, another connection from that address that has not
//   logged in yet;
// - a key that is a serial (the TXT string of a multicast DNS answer) matches the serial a
//   connected server gave in its hello, and the serial key of another such answer whose server
//   has not logged in yet; a connection known by an address is not known by a serial until its
//   server has logged in.
// An entry of the user's list is never taken for another server because of a serial.
//
// Pure functions, any thread.
#pragma once

#include <wx/string.h>

namespace kt {

enum class LookupKeyKind {
    manualEntry,  // "host:port" of the user's list
    connectBack,  // the numeric address a server connected back from
    serial,       // a serial, as a multicast DNS answer gives it
};

// A server a lookup reports: its key and where its transport leads.
struct ReportedServer {
    LookupKeyKind kind;
    wxString key;
    wxString host;
    int port;
};

// A connected server: the key it was found by, where its transport leads, and once it has logged
// in the serial of its hello.
struct KnownServer {
    LookupKeyKind kind;
    wxString key;
    wxString host;
    int port;
    bool loggedIn;
    wxString helloSerial;
};

enum class ServerMatch {
    none,     // another server
    address,  // the same address
    serial,   // the same serial, at another address
};

ServerMatch matchReportedServer(const ReportedServer& reported, const KnownServer& known);

}  // namespace kt
