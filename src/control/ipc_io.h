// Small descriptor helpers shared by the IPC server and client: bounded waits that a stop can
// wake, whole writes with a stall limit, and writes that never raise SIGPIPE.
#pragma once

#include <signal.h>

#include <cstddef>
#include <string>

#include "foundation/unique_fd.h"

namespace kt {

// Wakes every wait given its fd; stays set once signalled. Thread-safe.
class WakeEvent {
  public:
    WakeEvent();
    void signal();
    int fd() const { return fd_.get(); }

  private:
    UniqueFd fd_;
};

enum class WaitResult { Ready, TimedOut, Woken, Failed };

// Waits until `fd` reports one of `events` (or a hang-up or error), `wakeFd` (may be -1) becomes
// readable, or `timeoutMs` passes (-1: no limit). Interrupted waits go on with the time left.
WaitResult waitForFd(int fd, short events, int wakeFd, int timeoutMs);

// While it lives, SIGPIPE is blocked in the calling thread; a SIGPIPE that a failed write raised
// meanwhile is taken away before the old mask comes back, so it is never delivered. A write to a
// departed reader then only fails with EPIPE.
class SigpipeBlock {
  public:
    SigpipeBlock();
    ~SigpipeBlock();
    SigpipeBlock(const SigpipeBlock&) = delete;
    SigpipeBlock& operator=(const SigpipeBlock&) = delete;

  private:
    sigset_t previous_;
};

// Writes all of `data` to the non-blocking `fd`, waiting for room as long as the reader keeps
// taking data at least every `stallMs`. Returns the bytes written; `error` is 0 when all were,
// else the errno value (ETIMEDOUT for a stalled reader, ECANCELED when `wakeFd` fired). The
// caller holds a SigpipeBlock.
size_t writeAllWithin(int fd, const char* data, size_t size, int wakeFd, int stallMs, int& error);

// The system's text for an errno value.
std::string errorText(int error);

}  // namespace kt
