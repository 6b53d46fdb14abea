// Records that carry a byte buffer of their own. Each copy owns a separate copy of the bytes, so
// every handler may keep or change its copy; length() is the buffer's size, so the two can never
// disagree.
#pragma once

#include <wx/object.h>
#include <wx/string.h>

#include <cstdint>
#include <vector>

namespace kt {

// ID_REMOTE_EXEC_REQUEST and ID_ENCRYPTED_REQUEST.
struct EncryptedRequest : public wxObject {
    std::vector<uint8_t> data;
    int32_t connectionId = 0;  // the connection to send it on

    uint32_t length() const { return static_cast<uint32_t>(data.size()); }
};

// ID_START_SERVER_ADMIN: the server's answer bytes.
struct StartServerAdminPayload : public wxObject {
    std::vector<uint8_t> data;
    int32_t connectionId = 0;
    wxString serverName;

    uint32_t length() const { return static_cast<uint32_t>(data.size()); }
};

// ID_REMOTE_EXEC_RESPONSE: the server's answer bytes.
struct RemoteExecResponse : public wxObject {
    std::vector<uint8_t> data;

    uint32_t length() const { return static_cast<uint32_t>(data.size()); }
};

}  // namespace kt
