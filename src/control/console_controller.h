// The console client's controller: it has no window to show a message box in, so each one
// becomes one log record at the message level, its text exactly as given. The style (error,
// warning, information) is not shown and like messages are not merged.
//
// Threads: as Controller; message boxes posted from any thread reach the log in queue order.
#pragma once

#include "control/controller.h"

namespace kt {

class ConsoleController : public Controller {
  public:
    // Binds ID_DISPLAY_SINGLE_MESSAGE_BOX and ID_DISPLAY_COALESCABLE_MESSAGE_BOX on the
    // application object.
    ConsoleController(const wxString& logTarget, Application* app, bool adminMode);

    void start() override {}
    void unbindEvents() override;

    // Each logs the event's MessageBoxEvent text and stops the event there.
    void handleDisplaySingleMessageBox(wxThreadEvent& event);
    void handleDisplayCoalescableMessageBox(wxThreadEvent& event);
};

}  // namespace kt
