// The user-facing side of the client: whatever shows the user the messages the other parts raise
// as message-box events. This console client has only ConsoleController.
//
// Threads: created, started, unbound and deleted on the main thread, after the application object
// exists and before it goes; its handlers run there too. Start-up owns it and shutdown deletes it.
#pragma once

#include <wx/event.h>
#include <wx/string.h>

#include "foundation/application.h"

namespace kt {

class Controller : public wxEvtHandler {
  public:
    // `app` is not owned and must outlive the controller.
    Controller(const wxString& logTarget, Application* app, bool adminMode)
        : logTarget(logTarget), app(app), adminMode(adminMode) {}
    Controller(const Controller&) = delete;
    Controller& operator=(const Controller&) = delete;

    // Called once by start-up, after the connection manager exists.
    virtual void start() = 0;
    // Removes the controller's bindings on the application object. Deleting the controller does
    // the same (the framework drops the bindings of a destroyed handler object).
    virtual void unbindEvents() = 0;

  protected:
    wxString logTarget;  // the "log" option chosen at start-up
    Application* app;
    bool adminMode;
};

}  // namespace kt
