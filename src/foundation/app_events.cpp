#include "foundation/app_events.h"

#include <wx/debug.h>

#include <array>
#include <atomic>
#include <mutex>

#include "foundation/counted_app_events.h"

namespace kt {

namespace {

// wxThreadEvent keeps its wxAny protected; a pointer to that member, formed inside a derived class,
// reads it without any cast of the event object itself.
struct PayloadAccess : wxThreadEvent {
    static constexpr wxAny wxEventAnyPayloadMixin::*member() { return &PayloadAccess::m_payload; }
};

// Whether posts may reach the application object. Never destroyed: threads left behind at the
// process's end may still post while static objects are being destroyed.
struct QueueState {
    std::mutex mutex;  // held for a whole post, so that closing waits for one in progress
    bool closed = false;
};

QueueState& queueState() {
    static QueueState* const state = new QueueState;
    return *state;
}

// Handlers bound per event id. Never destroyed, as the queue state.
constexpr size_t kHandlerCounts = 256;
std::array<std::atomic<int>, kHandlerCounts>& handlerCounts() {
    static auto* const counts = new std::array<std::atomic<int>, kHandlerCounts>{};
    return *counts;
}

}  // namespace

bool queueAppEvent(wxThreadEvent* event) {
    QueueState& state = queueState();
    {
        std::lock_guard<std::mutex> lock(state.mutex);
        if (state.closed) {
            delete event;
            return false;
        }
        // Read under the lock: the application object closes the queue before the framework
        // lets go of it, so the object read here lives until this post is done.
        if (wxAppConsole* app = wxTheApp) {
            wxQueueEvent(app, event);
            return true;
        }
    }
    const int id = event->GetId();
    delete event;
    wxFAIL_MSG(wxString::Format("event %d posted with no application object; dropped", id));
    return false;
}

void openAppEventQueue() {
    {
        std::lock_guard<std::mutex> lock(queueState().mutex);
        queueState().closed = false;
    }
    AppEventQuota::sharedBudget().setOpen(true);
}

void closeAppEventQueue() {
    {
        std::lock_guard<std::mutex> lock(queueState().mutex);
        queueState().closed = true;
    }
    // A source waiting for room would wait for a main thread that handles no more events.
    AppEventQuota::sharedBudget().setOpen(false);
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

bool appEventHandled(AppEventId id) {
    const auto index = static_cast<size_t>(id);
    return index >= kHandlerCounts || handlerCounts()[index].load() > 0;
}

bool processAppEventNow(wxThreadEvent& event) {
    wxAppConsole* app = nullptr;
    {
        QueueState& state = queueState();
        std::lock_guard<std::mutex> lock(state.mutex);
        if (!state.closed) {
            app = wxTheApp;
        }
    }
    // The handlers run without the lock: they may post.
    if (app == nullptr) {
        return false;
    }
    app->ProcessEvent(event);
    return true;
}

bool processAppEventNow(AppEventId id) {
    wxThreadEvent event(wxEVT_THREAD, id);
    return processAppEventNow(event);
}

bool processAppEventStringNow(AppEventId id, const wxString& text) {
    wxThreadEvent event(wxEVT_THREAD, id);
    event.SetString(text);
    return processAppEventNow(event);
}

namespace detail {

const wxAny& payloadOf(const wxThreadEvent& event) {
    return event.*PayloadAccess::member();
}

void countAppEventHandler(AppEventId id, int change) {
    const auto index = static_cast<size_t>(id);
    if (index < kHandlerCounts) {
        handlerCounts()[index].fetch_add(change);
    }
}

void reportPayloadMismatch(const wxThreadEvent& event, const char* expected) {
    const char* name = appEventName(event.GetId());
    wxFAIL_MSG(wxString::Format("event %d (%s) does not carry a %s", event.GetId(),
                                name != nullptr ? name : "unassigned", expected));
}

}  // namespace detail

}  // namespace kt
