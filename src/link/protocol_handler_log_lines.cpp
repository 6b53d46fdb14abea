// The protocol handler's log lines: what its server's messages make the client log goes through
// the connection's share of what all servers may log, its protocol errors through a limiter first.
#include <utility>

#include "foundation/records/message_box_event.h"
#include "link/connection.h"
#include "link/protocol_handler.h"

namespace kt {

size_t ProtocolHandler::shownTextBytes() const {
    return connection_.serverKind() == QueueBudget::Kind::found ? kFoundServerShownTextBytes
                                                                : kMaxServerTextBytes;
}

void ProtocolHandler::showUserMessage(AppEventId id, const MessageBoxEvent& box) {
    if (logShare_.admit(box.text)) {
        events_.post(id, box, AppEventQuota::textBytes(box.text));
    }
}

void ProtocolHandler::showUserMessage(AppEventId id, AppEventQuota::Room room,
                                      const MessageBoxEvent& box) {
    if (logShare_.admit(box.text)) {
        events_.post(id, std::move(room), box, AppEventQuota::textBytes(box.text));
    }
}

void ProtocolHandler::logServerLine(wxLogLevel level, const wxString& text) {
    logShare_.log(level, text);
}

void ProtocolHandler::logProtocolError(wxLogLevel level, const wxString& text) {
    if (!protocolErrors_.log(level, text)) {
        protocolErrorsHeld_ = true;
    }
}

bool ProtocolHandler::holdsLines() const {
    return userMessagesHeld_ || protocolErrorsHeld_ || logBudget_.holdsRefused();
}

void ProtocolHandler::reportHeldLines(bool ending) {
    reportHeldUserMessages(ending);
    if (ending) {
        protocolErrors_.flushHeld();
        protocolErrorsHeld_ = false;
    } else if (protocolErrorsHeld_ && protocolErrors_.flush()) {
        protocolErrorsHeld_ = false;
    }
    logBudget_.reportRefused();
}

}  // namespace kt
