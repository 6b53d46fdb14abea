// Records about one server: its configuration, its reverse clients, a rename by host and port.
#pragma once

#include <wx/object.h>
#include <wx/string.h>

#include <cstdint>

#include "foundation/records/bytes16.h"

namespace kt {

// ID_LIST_REVERSE_CLIENTS_ACK.
struct ListReverseClientsAckPayload : public wxObject {
    wxString serverSerial;
    wxString clients;
};

// ID_RENAME_SERVER_BY_HOST_PORT.
struct RenameServerByHostnamePortEvent : public wxObject {
    wxString host;
    int32_t port = 0;
    wxString newName;
};

// ID_SERVER_CONFIG_CHANGED.
struct ServerConfigChangedEvent : public wxObject {
    uint16_t connectionId = 0;
    wxString serverName;
    wxString serverSerial;
    bool farReachAvailable = false;
    bool farReachEnabled = false;
    Bytes16 farReachId{};
    uint32_t farReachPin = 0;
    uint8_t farReachAuthorized = 0;
};

}  // namespace kt
