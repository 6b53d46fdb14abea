// Delivers the records that worker threads logged. The framework queues such a record for the
// main thread and calls the application's WakeUpIdle from the logging thread, but its console
// event loop does not hand the queue on by itself. The application passes those calls on to
// deliverSoon(), which queues one event for the main thread; its handler delivers everything
// queued by then, in order. So the main thread wakes only when there are records to deliver,
// never periodically (a wake-up costs a walk through the application's handlers).
//
// Threads: start() and the handler on the main thread; deliverSoon() from any thread.
#pragma once

#include <wx/event.h>
#include <wx/log.h>
#include <wx/thread.h>

#include <atomic>

namespace kt {

class LogDelivery : public wxEvtHandler {
  public:
    LogDelivery() { Bind(wxEVT_THREAD, &LogDelivery::deliver, this); }
    ~LogDelivery() override { Unbind(wxEVT_THREAD, &LogDelivery::deliver, this); }
    LogDelivery(const LogDelivery&) = delete;
    LogDelivery& operator=(const LogDelivery&) = delete;

    // Main thread: delivers, once the event loop runs, what worker threads logged before it.
    void start() { deliverSoon(); }

    // Any thread: the main thread delivers the queued records soon. One event stands for every
    // record queued until its handler runs; queueing it calls WakeUpIdle again, which then finds
    // the event pending and queues nothing.
    void deliverSoon() {
        if (!pending_.exchange(true)) {
            wxQueueEvent(this, new wxThreadEvent());
        }
    }

  private:
    void deliver(wxThreadEvent&) {
        // Cleared first: a record queued from here on asks for an event of its own.
        pending_.store(false);
        wxLog::FlushActive();
    }

    std::atomic<bool> pending_{false};
};

}  // namespace kt
