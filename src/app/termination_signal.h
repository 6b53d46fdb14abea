// SIGTERM, carried out of signal context. The handler only writes one byte to a pipe (safe in a
// signal handler); a watcher thread of its own reads it and runs the reaction. The request is thus
// seen even while the main thread is busy for long (a hook command that does not return), which
// an event-loop signal handler would wait for.
//
// Threads: install() on the main thread before any other thread exists (the handler is
// process-wide and survives the daemon's fork). startWatching() and stopWatching() on the main
// thread; the reaction runs on the watcher thread, once per signal, and must only post, log and
// arm: it must not wait for the main thread.
#pragma once

#include <functional>
#include <thread>

#include "foundation/unique_fd.h"

namespace kt {

class TerminationSignal {
  public:
    // Ignores SIGPIPE (a write to a closed socket or pipe then fails instead of ending the
    // process) and installs the SIGTERM handler. Signals that arrive before the watcher starts
    // wait in the pipe. False when the pipe or the handler could not be made.
    static bool install();

    TerminationSignal() = default;
    ~TerminationSignal();
    TerminationSignal(const TerminationSignal&) = delete;
    TerminationSignal& operator=(const TerminationSignal&) = delete;

    // Starts the watcher (once): `onSignal` runs on it for every SIGTERM. False, with errno set,
    // when it cannot (no eventfd, no thread).
    bool startWatching(std::function<void()> onSignal);
    // Ends and joins the watcher; signals that come later wait unseen.
    void stopWatching();

  private:
    void watch();

    std::function<void()> onSignal_;
    UniqueFd stop_;  // an eventfd that ends the watcher
    std::thread watcher_;
};

}  // namespace kt
