// Delivers the records that worker threads logged. The framework queues such a record for the
// main thread and wakes the main loop at once (wxWakeUpIdle); the loop's idle processing then
// hands every queued record on, in order. So nothing needs to wake the main thread periodically
// (a wake-up costs a walk through the application's handlers): this timer fires once, when the
// loop first runs, for records queued before there was a loop to wake.
//
// Main thread only; needs a running event loop to fire.
#pragma once

#include <wx/log.h>
#include <wx/timer.h>

namespace kt {

class LogDeliveryTimer : public wxTimer {
  public:
    void start() { StartOnce(kFirstDeliveryMs); }
    void Notify() override { wxLog::FlushActive(); }

  private:
    static constexpr int kFirstDeliveryMs = 1;
};

}  // namespace kt
