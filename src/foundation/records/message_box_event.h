// A message box request: the text to show and its style (a kMessageBox* constant).
#pragma once

#include <wx/object.h>
#include <wx/string.h>

#include <cstdint>

namespace kt {

// wxOK with the error, information or warning icon.
constexpr int32_t kMessageBoxError = 0x204;
constexpr int32_t kMessageBoxInformation = 0x804;
constexpr int32_t kMessageBoxWarning = 0x104;

// Payload of ID_DISPLAY_SINGLE_MESSAGE_BOX and ID_DISPLAY_COALESCABLE_MESSAGE_BOX.
struct MessageBoxEvent : public wxObject {
    wxString text;  // already translated and formatted
    int32_t style = 0;

    MessageBoxEvent() = default;
    MessageBoxEvent(const wxString& text, int32_t style) : text(text), style(style) {}
};

}  // namespace kt
