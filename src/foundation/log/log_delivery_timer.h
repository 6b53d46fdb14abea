// Delivers the records that worker threads logged while the main loop runs. The framework queues
// such records for the main thread but its console event loop does not hand them on by itself,
// so without this they would wait until the process exits.
//
// Main thread only; needs a running event loop to fire.
#pragma once

#include <wx/log.h>
#include <wx/timer.h>

namespace kt {

class LogDeliveryTimer : public wxTimer {
public:
    static constexpr int kIntervalMs = 200;

    void start() { Start(kIntervalMs); }
    void Notify() override { wxLog::FlushActive(); }
};

}  // namespace kt
