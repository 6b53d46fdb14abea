#include "control/console_controller.h"

#include <wx/log.h>

#include "foundation/app_events.h"
#include "foundation/records/message_box_event.h"

namespace kt {

namespace {

// The text goes to the log as the message itself, never as a format: a "%" in it stays as it is.
void logMessageBox(const wxThreadEvent& event, const char* handlerName) {
    MessageBoxEvent box;
    if (!readPayload(event, box, "MessageBoxEvent")) {
        return;
    }
    if (wxLog::IsLevelEnabled(wxLOG_Message, wxLOG_COMPONENT)) {
        // The logger stamps the record with the time, as every log call does.
        wxLogger(wxLOG_Message, "ConsoleController", __LINE__, handlerName, wxLOG_COMPONENT)
            .Log("%s", box.text);
    }
}

}  // namespace

ConsoleController::ConsoleController(const wxString& logTarget, Application* app, bool adminMode)
    : Controller(logTarget, app, adminMode) {
    bindAppEvent(ID_DISPLAY_SINGLE_MESSAGE_BOX, &ConsoleController::handleDisplaySingleMessageBox,
                 this);
    bindAppEvent(ID_DISPLAY_COALESCABLE_MESSAGE_BOX,
                 &ConsoleController::handleDisplayCoalescableMessageBox, this);
}

void ConsoleController::unbindEvents() {
    unbindAppEvent(ID_DISPLAY_SINGLE_MESSAGE_BOX, &ConsoleController::handleDisplaySingleMessageBox,
                   this);
    unbindAppEvent(ID_DISPLAY_COALESCABLE_MESSAGE_BOX,
                   &ConsoleController::handleDisplayCoalescableMessageBox, this);
}

void ConsoleController::handleDisplaySingleMessageBox(wxThreadEvent& event) {
    logMessageBox(event, "handleDisplaySingleMessageBox");
}

void ConsoleController::handleDisplayCoalescableMessageBox(wxThreadEvent& event) {
    logMessageBox(event, "handleDisplayCoalescableMessageBox");
}

}  // namespace kt
