// The lock that says a client runs: a write lock (an open file description lock) on the first
// byte of the lock file beside the request FIFO, held from before a client makes anything at its
// control channels until they are gone. A start that finds it held by another process does not
// run beside that client: it ends as a second start does. Command invocations see the same lock
// (ipc_client.h). The lock goes with the open file description, so a daemon's fork keeps it.
//
// The lock file is made owner-only (owner_only_paths.h); a file that was moved aside or removed
// between its making and the lock is made and locked again, so two starts never hold locks on two
// different files at one path.
//
// Threads: one owner at a time (start-up, then the IPC server's start and stop on the main
// thread).
#pragma once

#include <string>

#include "foundation/unique_fd.h"

namespace kt {

class ClientLock {
  public:
    enum class Outcome {
        Held,           // this process holds it now
        HeldByAnother,  // another process holds it: a client runs
        Failed,         // the file could not be made, opened or locked (error())
    };

    ClientLock() = default;
    ~ClientLock();
    ClientLock(ClientLock&& other) noexcept;
    ClientLock& operator=(ClientLock&& other) noexcept;
    ClientLock(const ClientLock&) = delete;
    ClientLock& operator=(const ClientLock&) = delete;

    // Takes the lock at `path`, making the file when missing. Held again when already held.
    Outcome take(const std::string& path);
    bool held() const { return fd_.valid(); }
    const std::string& path() const { return path_; }
    // The errno value of the step that failed (after Failed).
    int error() const { return error_; }

    // Removes the lock file (while it is still ours) and lets the lock go. Idempotent.
    void release();

  private:
    // One try; `retry` when the file at the path is no longer the one locked.
    Outcome takeOnce(const std::string& path, bool& retry);

    UniqueFd fd_;
    std::string path_;
    int error_ = 0;
};

}  // namespace kt
