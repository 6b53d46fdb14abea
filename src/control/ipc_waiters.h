// The wait objects of the IPC round trip. A request thread waits for the command interpreter in a
// SyncClass (the shared exchange carried by ID_IPC_REQUEST); a command that completes later (USE,
// STOP USING, LIST REVERSE) hands back a ListenFor, on which the request thread then waits for the
// server's confirming event (for USE, also for the client driver's attach: a use that could not
// attach its device never answers "OK").
//
// Ownership and threads: a ListenFor is shared (std::shared_ptr) between the waiter list, the
// interpreter's reply and the waiting request thread, so a handler that completes it late, or a
// stop that cancels it, never touches freed memory. Lock order: the list's mutex, then a waiter's.
#pragma once

#include <wx/string.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "foundation/records/waiting_requests.h"

namespace kt {

// One request's wait for the interpreter's reply.
using SyncClass = IPCRequestExchange;

class ListenFor {
  public:
    // What completes a waiter. Device waiters are completed only by device reports, LIST REVERSE
    // waiters only by reverse client lists: a report of one kind never confirms the other.
    enum class Kind { DeviceInUse, DeviceReleased, ListReverse };

    // "USE" (mode 0) and "STOP USING" (mode 1).
    ListenFor(uint32_t address, int connectionId, int mode);
    // "LIST REVERSE": `key` is the server serial; the reply becomes the server's client list.
    explicit ListenFor(const wxString& key);

    // Fixed at construction; read from any thread.
    const uint32_t address;
    const int connectionId;  // compared as the 16-bit id it is
    const wxString key;
    const int mode;
    const bool useAnswer;
    const wxString defaultAnswer{"FAILED"};

    Kind kind() const;

    // Main thread, under the list's mutex: completes the waiter (`answer` is kept only for a
    // LIST REVERSE waiter). False when it had already ended (done, timed out or cancelled).
    bool complete(const wxString& answer = wxString());

    // What completes a USE waiter: the server's report of the device in use by this client, and
    // the client driver's attach of it, in either order.
    enum class UseStep { reported, attached };
    // Main thread, under the list's mutex: notes one step of a USE waiter and completes it once
    // both came. True when this completed it.
    bool noteUseStep(UseStep step);

    // Ends a wait that must not go on (shutdown). False when it had already ended.
    bool cancel();

    // The request thread: waits in steps of `step` until the waiter is done, a whole step passes
    // without it, or it is cancelled. Returns the interpreter's reply (or the answer for LIST
    // REVERSE) when done, `defaultAnswer` after a time-out, `cancelledReply` when cancelled. A
    // completion that races the time-out is decided under the waiter's mutex: whichever came
    // first counts, and complete() tells the completer which one it was.
    wxString await(const wxString& interpreterReply, std::chrono::milliseconds step,
                   const wxString& cancelledReply);

    bool isDone() const;

  private:
    enum class State { Waiting, Done, TimedOut, Cancelled };

    mutable std::mutex mutex_;
    std::condition_variable condition_;
    State state_ = State::Waiting;
    wxString answer_;
    bool reported_ = false;  // USE steps seen
    bool attached_ = false;
};

// The waiters in flight (the server's `waiters` with `waitersMutex`). Thread-safe.
class IPCWaiterList {
  public:
    // Main thread. Appends the waiter; after closeAndCancelAll it is cancelled at once instead.
    void add(const std::shared_ptr<ListenFor>& waiter);
    // Any thread: removes every entry for `waiter`.
    void remove(const std::shared_ptr<ListenFor>& waiter);

    // Main thread, for a device report: completes each device waiter it matches (all of them,
    // in list order); a USE waiter only once the client driver has attached the device too.
    // Returns how many it completed.
    int completeForDevice(uint32_t address, uint16_t connectionId, bool usedByThisClient,
                          bool inUse);
    // Main thread, for a bind result that says the client driver attached the device: notes it
    // for each USE waiter of the device, completing those the server's report came for. Returns
    // how many it completed.
    int noteAttached(uint32_t address, uint16_t connectionId);
    // Main thread, for a reverse client list: completes each LIST REVERSE waiter whose key is
    // exactly `serial`, with `clients` as its answer. Returns how many.
    int completeForListReverse(const wxString& serial, const wxString& clients);

    // Shutdown: cancels every waiter in the list and every one added later.
    void closeAndCancelAll();

    size_t size() const;

  private:
    mutable std::mutex waitersMutex;
    std::vector<std::shared_ptr<ListenFor>> waiters;
    bool closed_ = false;
};

}  // namespace kt
