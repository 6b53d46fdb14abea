// The base of the three log targets. One target is made the framework's active log target at
// start-up and stays so for the whole run.
//
// Threads: the framework queues records logged on worker threads and hands them to the active
// target on the main thread (from the main loop's idle time, or flushLogTarget()), so
// DoLogRecord and clearLog run on the main thread. Construction and destruction happen on the
// main thread too, because they bind and unbind on the application object.
#pragma once

#include <wx/event.h>
#include <wx/log.h>
#include <wx/object.h>

#include <mutex>

namespace kt {

class CustomLog : public wxLog, public wxObject {
  public:
    // Binds ID_CLEAR_LOG on the application object when one exists.
    CustomLog();
    // Unbinds ID_CLEAR_LOG, when it was bound and the application object still exists.
    ~CustomLog() override;

    CustomLog(const CustomLog&) = delete;
    CustomLog& operator=(const CustomLog&) = delete;

    // Answer to ID_CLEAR_LOG ("CLEAR LOG").
    virtual void clearLog() = 0;

  protected:
    mutable std::mutex mutex_;

  private:
    void handleClearLog(wxThreadEvent& event);

    bool bound_ = false;
};

}  // namespace kt
