// Events one source (a server's connection) posts to the main thread faster, perhaps, than the
// main thread handles them: what they hold while they wait there is bounded per source and over
// all sources by a QueueBudget. Each event is charged kEventOverhead plus what its payload holds
// beyond that (a text's characters, a copy of data); the charge is given back when the framework
// deletes the event, after its handlers ran (or unhandled, when the application goes). A source
// that has used up its part waits in post() until the main thread has caught up; for a server
// that wait reaches it as back-pressure through its connection's receive queue and TCP.
//
// An event that nothing on the main thread handles (no handler bound for its id) is not made: the
// post drops it without a charge. A source whose event copies much out of what it handles takes
// the room first (reserve(), then post() with the Room), so that while it waits it holds no copy
// that is not charged.
//
// Posts of every other kind (the main thread's own, timers, control commands, the exchanges a
// worker waits for the main thread in) do not go through a quota: nothing here holds them up.
//
// The wait never outlasts its reason: cancel() ends it for good (the source is closing; call it
// before anything joins the posting thread, as the main thread may be the one that joins), after
// which post() queues what fits at once and drops the rest; closeAppEventQueue() closes the
// process's budget, so that every wait ends and every later post is dropped.
//
// Threads: post() from the source's posting thread (never waiting on the main thread, which
// alone makes room: there it queues what fits and drops the rest); cancel() and queued() from any
// thread. The account is shared with the events still queued: the quota may go before they are
// handled.
#pragma once

#include <wx/event.h>
#include <wx/string.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "foundation/app_event_id.h"
#include "foundation/app_events.h"
#include "foundation/queue_budget.h"

namespace kt {

class AppEventQuota {
  public:
    // An event's own memory, its payload object's and its place in the queue, generously.
    static constexpr size_t kEventOverhead = 1024;
    // The process's bounds: 1 MiB per source (some 500 device reports, or a few of the longest
    // texts a server may send), each source's first 64 KiB its own, 64 MiB shared by all, of
    // which 8 MiB are kept for the sources of the user's own servers (the servers found by lookups
    // take at most 56 MiB of it, enough for the largest answer a server may send, 50 MiB of data,
    // to pass while others are queued): with the 64 servers found by lookups, at most 60 MiB for
    // them and 68 MiB in all, plus 64 KiB per manual server.
    static constexpr QueueBudget::Limits kDefaultLimits{size_t{1} << 20, size_t{64} << 10,
                                                        size_t{64} << 20, size_t{8} << 20};

    // The process's budget for these events; never destroyed (events may outlive everything).
    static QueueBudget& sharedBudget();

    // What a text costs besides the event's overhead: its characters as the string holds them.
    static size_t textBytes(const wxString& text) {
        return text.length() * sizeof(wxStringCharType);
    }

    // The account and its budget, shared by the quota and its events.
    struct Share;

    // Room for one event, taken before its payload is made. Gives its charge back when it goes
    // unused. One thread at a time.
    class Room {
      public:
        Room() = default;
        ~Room();
        Room(Room&& other) noexcept;
        Room& operator=(Room&& other) noexcept;
        Room(const Room&) = delete;
        Room& operator=(const Room&) = delete;
        // Whether room was taken: false, the event is not to be made.
        explicit operator bool() const { return share_ != nullptr; }

      private:
        friend class AppEventQuota;
        Room(std::shared_ptr<Share> share, size_t charge);
        std::shared_ptr<Share> share_;
        size_t charge_ = 0;
    };

    explicit AppEventQuota(QueueBudget& budget = sharedBudget());
    // Cancels; the events still queued give their charge back when they go.
    ~AppEventQuota();
    AppEventQuota(const AppEventQuota&) = delete;
    AppEventQuota& operator=(const AppEventQuota&) = delete;

    // Whose source this is from now on: a server of the user's own list, or one found by a lookup.
    void setKind(QueueBudget::Kind kind);

    // An event carrying a copy of `payload`, charged kEventOverhead + `payloadBytes`: waits for
    // room, then queues it as postAppEvent does. False when it was dropped: nothing on the main
    // thread handles `id` (not counted as a drop), no room after cancel(), or the application's
    // event queue closed.
    template <class T>
    bool post(AppEventId id, const T& payload, size_t payloadBytes = 0) {
        return queueWith(newEvent(id, payloadBytes), payload);
    }
    // An event carrying the event string, charged for it.
    bool postString(AppEventId id, const wxString& text);

    // Waits for room for an event of `id` whose payload will hold at most `payloadBytes`. The
    // empty Room when the event would be dropped: nothing on the main thread handles `id` (not
    // counted as a drop), or no room after cancel().
    Room reserve(AppEventId id, size_t payloadBytes);
    // Queues the event carrying `payload` in the room reserved for it (not empty), charged
    // kEventOverhead + `payloadBytes`: what the room holds beyond that is given back, what it
    // lacks is taken as post() takes it. False as post().
    template <class T>
    bool post(AppEventId id, Room room, const T& payload, size_t payloadBytes) {
        return queueWith(newEvent(id, std::move(room), payloadBytes), payload);
    }
    bool postString(AppEventId id, Room room, const wxString& text);

    // Ends a wait in post() now and for good. Any thread.
    void cancel();
    // The charge of this source's events not yet handled.
    size_t queued() const;
    // The posts dropped for want of room (after cancel(), or on the main thread). Any thread.
    uint64_t dropped() const { return dropped_.load(); }

  private:
    // The event, its charge taken (waiting for room meanwhile); null when there is none.
    wxThreadEvent* newEvent(AppEventId id, size_t payloadBytes);
    // The event, charged out of `room`.
    wxThreadEvent* newEvent(AppEventId id, Room room, size_t payloadBytes);
    // Takes `charge` for this source: waits for room, except on the main thread. False, taking
    // nothing, when it does not fit after cancel() (or on the main thread); counted as a drop.
    bool takeCharge(size_t charge);
    template <class T>
    static bool queueWith(wxThreadEvent* event, const T& payload) {
        if (event == nullptr) {
            return false;
        }
        event->SetPayload(payload);
        return queueAppEvent(event);
    }

    std::shared_ptr<Share> share_;
    std::atomic<uint64_t> dropped_{0};
};

}  // namespace kt
