#include "foundation/log/custom_log.h"

#include <wx/app.h>

#include "foundation/app_events.h"

namespace kt {

CustomLog::CustomLog() {
    if (wxTheApp != nullptr) {
        bindAppEvent(ID_CLEAR_LOG, &CustomLog::handleClearLog, this);
        bound_ = true;
    }
}

CustomLog::~CustomLog() {
    // The framework deletes its active target before the application object, but a target
    // outliving the application must not touch it.
    if (bound_) {
        unbindAppEvent(ID_CLEAR_LOG, &CustomLog::handleClearLog, this);
    }
}

void CustomLog::handleClearLog(wxThreadEvent&) {
    clearLog();
}

}  // namespace kt
