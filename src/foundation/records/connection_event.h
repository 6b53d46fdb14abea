// A snapshot of one server connection, posted at each change of its state (payload of
// ID_CONNECTION_STATE_CHANGED).
#pragma once

#include <wx/object.h>
#include <wx/string.h>

#include <cstdint>

#include "foundation/records/bytes16.h"

namespace kt {

struct ConnectionEvent : public wxObject {
    wxString serverName;
    wxString interfaceName;
    wxString hostname;  // as the server reported it
    wxString host;      // what the transport connected to or accepted
    wxString serverSerial;
    uint8_t serverMajor = 0;
    uint8_t serverMinor = 0;
    uint8_t serverRevision = 0;
    bool remoteAdmin = false;
    int32_t port = 0;
    bool error = false;  // the connection's failed flag
    bool secure = false;
    uint16_t connectionId = 0;
    int32_t state = 0;  // the connection's state value
    uint32_t connectedTime = 0;
    Bytes16 uuid{};
    Bytes16 transportId{};
    bool farReachAvailable = false;
    bool farReachEnabled = false;
    Bytes16 farReachId{};
    uint32_t farReachPin = 0;
    uint8_t farReachAuthorized = 0;
};

}  // namespace kt
