// Small requests to the application and the client driver.
#pragma once

#include <wx/object.h>
#include <wx/string.h>

#include <cstdint>

namespace kt {

// ID_APP_EXIT_REQUEST.
struct AppExitRequestPayload : public wxObject {
    bool askIfDevicesInUse = false;
};

// ID_CLEAR_AUTO_USE.
struct ClearAutoUsePayload : public wxObject {
    wxString scope;  // "*" for every automatic-use setting
};

// ID_SET_DRIVER_DEBUG_LEVEL and ID_SET_SERVER_DEBUG_LEVEL.
struct SetDebugLevelPayload : public wxObject {
    uint8_t level = 0;  // 1 debug mode on, 0 off
    wxString marker;    // written to the system log when debug mode starts and ends
};

// ID_COM_PORT_ADDED.
struct ComPortAddedPayload : public wxObject {
    wxString comPortName;
    uint16_t comPortKey = 0;
};

}  // namespace kt
