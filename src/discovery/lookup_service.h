// The common base of the five lookup services that find servers (manual list, two multicast DNS
// searches, two reverse-connection listeners). Each hands every server it finds to the connection
// manager as a transport in one ID_SERVER_FOUND event.
//
// Threads: construction, start, stop, refresh and the ID_LOOKUP_STATE_CONTROL handler run on the
// main thread; a service's worker runs on its own thread and never takes `mutex`, so a stop that
// joins the worker while holding the mutex cannot deadlock. postStateChange may be called from
// any thread. A service must not be destroyed while its worker runs or its handlers are bound:
// its owner stops it and calls unbindEvents first.
#pragma once

#include <wx/event.h>
#include <wx/string.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <thread>

#include "foundation/application.h"
#include "link/lookup_service_control.h"

namespace kt {

class Transport;

class LookupService : public wxEvtHandler, public LookupServiceControl {
  public:
    LookupService(Application* app, const wxString& name, const wxString& description);
    ~LookupService() override;
    LookupService(const LookupService&) = delete;
    LookupService& operator=(const LookupService&) = delete;

    void unbindEvents() override;
    virtual void start() = 0;
    virtual void refresh() = 0;

    // Main thread, ID_LOOKUP_STATE_CONTROL: acts when the event names this service (whole name)
    // or every service (empty name); always passes the event on.
    void handleLookupStateControl(wxThreadEvent& event);

    // Hands a found server's transport to the connection manager; ownership goes with the event.
    void postStateChange(std::shared_ptr<Transport> transport, const wxString& key);

    const wxString& getName() const { return name; }
    bool isStopped();

  protected:
    // The worker pattern of the services that have a worker thread. startWorker runs `routine` on
    // a new thread when none runs; stopWorker asks it to end and joins it. Both on the main thread.
    template <class Routine>
    void startWorker(Routine routine) {
        std::lock_guard<std::mutex> lock(mutex);
        if (!stopped) {
            return;
        }
        stopRequested = 0;
        workerThread = std::make_unique<std::thread>(std::move(routine));
        stopped = false;
    }
    void stopWorker();

    // A worker tests this at least once a second and returns when it is set.
    bool shouldStop() const { return stopRequested.load() != 0; }

    wxString name;
    Application* app;
    wxString description;
    bool stopped = true;
    std::mutex mutex;
    std::unique_ptr<std::thread> workerThread;
    std::atomic<int> stopRequested{0};

  private:
    bool bound_ = false;
};

}  // namespace kt
