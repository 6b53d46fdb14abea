/*
 * Turns the shared start, stop and refresh commands into calls on the concrete service, posts each
 * found server, and ends a service's worker thread. stopWorker pairs with the header's startWorker
 * through `stopped`, `stopRequested` and `workerThread`, all changed under `mutex`.
 */
#include "discovery/lookup_service.h"

#include "foundation/app_events.h"
#include "foundation/records/lookup_records.h"

namespace kt {

LookupService::LookupService(Application* app, const wxString& name, const wxString& description)
    : name(name), app(app), description(description) {
    bindAppEvent(ID_LOOKUP_STATE_CONTROL, &LookupService::handleLookupStateControl, this);
    bound_ = true;
}

LookupService::~LookupService() = default;

void LookupService::unbindEvents() {
    // The flag makes a second call do nothing, so the handler is unbound at most once.
    if (bound_) {
        unbindAppEvent(ID_LOOKUP_STATE_CONTROL, &LookupService::handleLookupStateControl, this);
        bound_ = false;
    }
}

void LookupService::handleLookupStateControl(wxThreadEvent& event) {
    // Skipped first so the event still reaches every other service, even when this one returns
    // early below.
    event.Skip();
    LookupStateControlEvent control;
    if (!readPayload(event, control, "LookupStateControlEvent")) {
        return;
    }
    // The name must match whole: an event for "Bonjour" does not act on "Bonjour SSL".
    if (!control.name.empty() && control.name != name) {
        return;
    }
    switch (control.op) {
        case LookupStateControlEvent::kStart:
            start();
            break;
        case LookupStateControlEvent::kStop:
            stop();
            break;
        case LookupStateControlEvent::kRefresh:
            refresh();
            break;
        default:
            break;
    }
}

void LookupService::postStateChange(std::shared_ptr<Transport> transport, const wxString& key) {
    LookupStateChangePayload payload;
    payload.transport = std::move(transport);
    payload.service = this;
    payload.key = key;
    postAppEvent(ID_SERVER_FOUND, payload);
}

bool LookupService::isStopped() {
    std::lock_guard<std::mutex> lock(mutex);
    return stopped;
}

void LookupService::stopWorker() {
    std::lock_guard<std::mutex> lock(mutex);
    if (stopped) {
        return;
    }
    // Set before the join so the worker's shouldStop sees it. `stopped` turns true only after the
    // join, so startWorker cannot start a second thread while the first still runs.
    stopRequested = 1;
    if (workerThread && workerThread->joinable()) {
        workerThread->join();
    }
    workerThread.reset();
    stopped = true;
}

}  // namespace kt
