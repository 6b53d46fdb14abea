// Posting, binding and typed payload access for the in-process events.
//
// Every event is a newly allocated wxThreadEvent (type wxEVT_THREAD) whose id is an AppEventId and
// which carries at most one of: a payload object held by value in its wxAny, its string, or its
// integer. Any thread may post; posting never waits and never runs a handler. Handlers are bound
// and unbound on the main thread and run there, newest binding first.
#pragma once

#include <wx/app.h>
#include <wx/event.h>

#include "foundation/app_event_id.h"

namespace kt {

// Queues the event to the application object and takes ownership of it. Returns false and
// deletes the event when it cannot be queued, so that a caller about to wait for an answer never
// starts waiting: after the application object closed the queue (it is going or gone) the post
// does nothing else; when no application object exists yet it is also reported through the
// assertion handler. The one place where posting meets the application object's lifetime.
bool queueAppEvent(wxThreadEvent* event);

// The application object's lifetime as posting sees it (main thread). The application opens the
// queue when it is constructed and closes it before it goes: in the framework's clean-up, in its
// destructor and before a foreground exit. Closing waits for a post in progress; once it returns
// no post touches the application object again, and every later post is dropped without effect.
// Closing also ends every wait for room of an AppEventQuota.
void openAppEventQueue();
void closeAppEventQueue();

// An event with no payload.
bool postAppEvent(AppEventId id);

// An event carrying a copy of `payload`.
template <class T>
bool postAppEvent(AppEventId id, const T& payload) {
    auto* event = new wxThreadEvent(wxEVT_THREAD, id);
    event->SetPayload(payload);
    return queueAppEvent(event);
}

// An event carrying the event string (ids 8, 56, 64, 79, 103).
bool postAppEventString(AppEventId id, const wxString& text);

// An event carrying the event integer (ids 31, 65, 92: a connection id, -1 for every connection).
bool postAppEventInt(AppEventId id, int value);

// Main thread only: runs the handlers bound for `event` at once, as its dispatch from the queue
// would, and returns once they have; for a command whose answer depends on what they did (a
// setting written or not). False, nothing run, when the queue is closed or no application object
// exists. Events the handlers post are queued as usual.
bool processAppEventNow(wxThreadEvent& event);

bool processAppEventNow(AppEventId id);

template <class T>
bool processAppEventNow(AppEventId id, const T& payload) {
    wxThreadEvent event(wxEVT_THREAD, id);
    event.SetPayload(payload);
    return processAppEventNow(event);
}

bool processAppEventStringNow(AppEventId id, const wxString& text);

namespace detail {
const wxAny& payloadOf(const wxThreadEvent& event);
void reportPayloadMismatch(const wxThreadEvent& event, const char* expected);
// Counts the handlers bound through bindAppEvent per id (`change` +1 or -1).
void countAppEventHandler(AppEventId id, int change);
}  // namespace detail

// Whether any handler is bound for `id` now (through bindAppEvent). Any thread: a source may
// leave unmade what nothing would handle. A handler bound later sees only events posted later.
bool appEventHandled(AppEventId id);

// True when the event carries a payload of exactly class T.
template <class T>
bool hasPayload(const wxThreadEvent& event) {
    return detail::payloadOf(event).CheckType<T>();
}

// Copies the payload into `out` when it is exactly of class T. Otherwise reports the mismatch
// through the assertion handler, leaves `out` alone and returns false; the handler must then
// ignore the event.
template <class T>
bool readPayload(const wxThreadEvent& event, T& out, const char* expected = "payload") {
    const wxAny& any = detail::payloadOf(event);
    if (!any.CheckType<T>()) {
        detail::reportPayloadMismatch(event, expected);
        return false;
    }
    out = any.As<T>();
    return true;
}

// Binding on the application object (main thread only). For one id the most recently bound handler
// runs first; a handler that calls Skip() passes the event on to the next one.
template <class Class, class Handler>
void bindAppEvent(AppEventId id, void (Class::*method)(wxThreadEvent&), Handler* object) {
    wxTheApp->Bind(wxEVT_THREAD, method, object, id);
    detail::countAppEventHandler(id, 1);
}

// Unbinding needs the same (method, object, id) as the binding. Safe when no application exists.
template <class Class, class Handler>
bool unbindAppEvent(AppEventId id, void (Class::*method)(wxThreadEvent&), Handler* object) {
    if (wxTheApp == nullptr || !wxTheApp->Unbind(wxEVT_THREAD, method, object, id)) {
        return false;
    }
    detail::countAppEventHandler(id, -1);
    return true;
}

}  // namespace kt
