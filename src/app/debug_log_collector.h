// Runs the debug-log collections (see debug_log_collection.h) on a worker thread of their own, so
// that the control commands keep being answered while a large system log is read. Each request
// waits for the system logger to catch up (`settle`), has the file systems written out (sync) and
// collects the lines of its marker; its result goes to `report`, which posts it to the main
// thread. At most one request waits behind the one under way: a newer one replaces it (both
// would write the same file, the later one last).
//
// Ownership and threads: the application owns it; request() and stop() are called on the main
// thread. The worker starts with the first request. `report` runs on the worker and may only
// post events (it must not wait for the main thread). stop() ends a collection under way within
// a fraction of a second (at its next read, or during its settle wait), with no report and no
// file, drops the waiting one and joins the worker; only a sync that the kernel holds up can make
// it wait longer, and the exit's own time bound covers that.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "app/debug_log_collection.h"

namespace kt {

class DebugLogCollector {
  public:
    using Report = std::function<void(const DebugLogCollection&)>;

    DebugLogCollector(std::string systemLog, std::string output, std::chrono::milliseconds settle,
                      Report report);
    ~DebugLogCollector();
    DebugLogCollector(const DebugLogCollector&) = delete;
    DebugLogCollector& operator=(const DebugLogCollector&) = delete;

    // Collects the period of `marker`. False (nothing done) after stop, or when the worker
    // cannot be started (out of threads).
    bool request(const std::string& marker);
    // Idempotent.
    void stop();

  private:
    void run();
    // Waits out the settle time; false when stopped meanwhile.
    bool settled();

    const std::string systemLog_;
    const std::string output_;
    const std::chrono::milliseconds settle_;
    const Report report_;

    std::mutex mutex_;
    std::condition_variable wake_;
    std::optional<std::string> waiting_;  // guarded by mutex_
    bool stopped_ = false;                // guarded by mutex_
    std::atomic<bool> stopping_{false};   // read by the collection under way
    std::thread worker_;                  // started under mutex_, joined by stop
};

}  // namespace kt
