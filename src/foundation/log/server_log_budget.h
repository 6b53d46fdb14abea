// What the lines that servers cause may add to the log, a minute at a time. The lines a server's
// messages bring about (its alerts and messages as the console shows them, its protocol errors)
// are bounded in lines and in bytes (as the log writes them: the text with its control characters
// escaped, and the date, time and level before it), over all servers together, with a share of
// its own for each connection and room kept for the servers of the user's own list:
//
// - one connection takes at most `perConnection` in a minute (a line alone in its minute passes
//   that, as long as the pool has room);
// - what lies beyond each connection's first `ownPart` comes out of a pool of `shared`, of which
//   `manualRoom` is kept for the connections of the user's own servers (Kind::manual): the
//   servers found by lookups together take at most `shared - manualRoom` of it.
// These are QueueBudget's rules, one budget for lines and one for bytes, and every connection
// starts from nothing again when a minute ends (a minute begins with the first line after the last
// one ended). So in a minute the servers found by lookups add at most `shared - manualRoom` plus
// `ownPart` each, however many they are, while each server of the user's own list keeps its own
// part and the room kept for them.
//
// A line that does not fit is not logged. Such lines are counted over all servers and reported in
// one line: the first at once, later ones at most once a minute with their number, and at once
// when the last share goes.
//
// Threads: any thread. A Share belongs to one connection and is used from that connection's
// threads; the budget outlives its shares. Lock order: the budget's mutex, then the QueueBudgets'.
// Nothing is logged under a lock.
#pragma once

#include <wx/log.h>
#include <wx/string.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

#include "foundation/log/repeat_log_limiter.h"
#include "foundation/queue_budget.h"

namespace kt {

class ServerLogBudget {
  public:
    using Clock = RepeatLogLimiter::Clock;

    struct Limits {
        QueueBudget::Limits lines;
        QueueBudget::Limits bytes;
    };
    // What the file log writes for a line besides its text: the date, the time, the level tag
    // and the line end.
    static constexpr size_t kLineOverheadBytes = 28;
    // The process's bounds a minute: one server at most 30 lines and 256 KiB (its ten alerts and
    // messages at the longest a found server's are shown, or four of 64 KiB from a server of the
    // user's own list); each connection's first 5 lines and 4 KiB its own; 320 lines and 512 KiB
    // shared by all, of which 64 lines and 256 KiB are kept for the user's own servers. With the 64
    // servers found by lookups at most 576 lines and 512 KiB a minute in all.
    static constexpr Limits kDefaultLimits{
        {30, 5, 320, 64},
        {size_t{256} << 10, size_t{4} << 10, size_t{512} << 10, size_t{256} << 10}};

    // The process's budget; never destroyed (connections left behind at the exit may still log).
    static ServerLogBudget& shared();

    // Minutes of `minute` (the tests' choice).
    explicit ServerLogBudget(const Limits& limits = kDefaultLimits,
                             Clock::duration minute = RepeatLogLimiter::kDefaultInterval);
    ServerLogBudget(const ServerLogBudget&) = delete;
    ServerLogBudget& operator=(const ServerLogBudget&) = delete;

    // One connection's part.
    class Share {
      public:
        // `kind`: whose server the connection serves; `connectionId` names it in the report.
        Share(ServerLogBudget& budget, QueueBudget::Kind kind, uint16_t connectionId);
        // Gives back what it took; the last share to go reports the lines not logged at once.
        ~Share();
        Share(const Share&) = delete;
        Share& operator=(const Share&) = delete;

        // Takes room for a line of `text` in this minute (true), or counts it as not logged
        // (false).
        bool admit(const wxString& text, Clock::time_point now = Clock::now());
        // Logs `text` at `level` when admit() lets it through.
        void log(wxLogLevel level, const wxString& text, Clock::time_point now = Clock::now());

      private:
        friend class ServerLogBudget;
        ServerLogBudget& budget_;
        const uint16_t connectionId_;
        QueueBudget::Account lines_;
        QueueBudget::Account bytes_;
    };

    // Logs the count of the lines not logged once its line is due. Call it now and then while
    // holdsRefused(), so that the count of a flood that stopped is not lost.
    void reportRefused(Clock::time_point now = Clock::now());
    // Whether lines not logged wait to be counted in a line.
    bool holdsRefused() const { return refused_.holds(); }

    // What a line of `text` counts in bytes.
    static size_t lineBytes(const wxString& text);
    const Limits& limits() const { return limits_; }

  private:
    // Takes one line of `bytes` for `share` when it fits this minute.
    bool take(Share& share, size_t bytes, Clock::time_point now);
    // Counts a line of `share` that did not fit; logs the count when due.
    void refuse(const Share& share, Clock::time_point now);
    void logRefused(uint64_t count);
    void join(Share& share);
    void leave(Share& share);
    // Under mutex_: starts a new minute when the last one is over, giving back what every share
    // took in it.
    void turnMinuteLocked(Clock::time_point now);

    const Limits limits_;
    const Clock::duration minute_;
    QueueBudget lines_;
    QueueBudget bytes_;
    std::mutex mutex_;
    std::vector<Share*> shares_;  // under mutex_
    bool minuteBegun_ = false;    // under mutex_
    Clock::time_point minuteStart_{};
    RepeatLogLimiter refused_;
    std::atomic<uint16_t> latestRefused_{0};  // the connection of the latest line not logged
};

}  // namespace kt
