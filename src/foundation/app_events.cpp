#include "foundation/app_events.h"

#include <wx/debug.h>

namespace kt {

namespace {

// wxThreadEvent keeps its wxAny protected; a pointer to that member, formed inside a derived class,
// reads it without any cast of the event object itself.
struct PayloadAccess : wxThreadEvent {
    static constexpr wxAny wxEventAnyPayloadMixin::*member() { return &PayloadAccess::m_payload; }
};

}  // namespace

bool queueAppEvent(wxThreadEvent* event) {
    wxAppConsole* app = wxTheApp;
    if (app == nullptr) {
        wxFAIL_MSG(wxString::Format("event %d posted with no application object; dropped",
                                    event->GetId()));
        delete event;
        return false;
    }
    wxQueueEvent(app, event);
    return true;
}

bool postAppEvent(AppEventId id) {
    return queueAppEvent(new wxThreadEvent(wxEVT_THREAD, id));
}

bool postAppEventString(AppEventId id, const wxString& text) {
    auto* event = new wxThreadEvent(wxEVT_THREAD, id);
    event->SetString(text);
    return queueAppEvent(event);
}

bool postAppEventInt(AppEventId id, int value) {
    auto* event = new wxThreadEvent(wxEVT_THREAD, id);
    event->SetInt(value);
    return queueAppEvent(event);
}

namespace detail {

const wxAny& payloadOf(const wxThreadEvent& event) {
    return event.*PayloadAccess::member();
}

void reportPayloadMismatch(const wxThreadEvent& event, const char* expected) {
    const char* name = appEventName(event.GetId());
    wxFAIL_MSG(wxString::Format("event %d (%s) does not carry a %s", event.GetId(),
                                name != nullptr ? name : "unassigned", expected));
}

}  // namespace detail

}  // namespace kt
