// What the lines that servers cause may add to the log, a minute at a time. The lines a server's
// messages bring about (its alerts and messages as the console shows them, its protocol errors),
// and the lines of a found server's connection once it has logged in (its stream's end, a failed
// send or receive), are bounded in lines and in bytes (as the log writes them: the text with its
// control characters escaped, and the date, time and level before it), over all servers together,
// with a share of its own for each connection and room kept for the servers of the user's own
// list:
//
// - one share takes at most `perConnection` in a minute (a line alone in its minute passes that,
//   as long as the pool has room);
// - what lies beyond each share's first `ownPart` comes out of a pool of `shared`, of which
//   `manualRoom` is kept for the shares of the user's own servers (Kind::manual): the servers
//   found by lookups together take at most `shared - manualRoom` of it;
// - the own parts of found servers' shares together give at most `foundOwnParts` own parts a
//   minute; past that a found share's lines come out of the pool too, so servers that come and go
//   cannot bring a fresh own part each.
// What a share took stays taken until its minute ends, also when its connection has gone; every
// share starts from nothing again when a minute ends (a minute begins with the first line after
// the last one ended). So in a minute the servers found by lookups add at most
// `shared - manualRoom` plus `foundOwnParts` own parts, however many come and go, while each
// server of the user's own list keeps its own part and the room kept for them.
//
// A line that does not fit is not logged. Such lines are counted over all servers and reported in
// one line: the first at once, later ones at most once a minute with their number, and at once
// when the last share goes.
//
// Threads: any thread. A Share belongs to one connection and is used from that connection's
// threads; the budget outlives its shares. Nothing is logged under the budget's lock.
#pragma once

#include <wx/log.h>
#include <wx/string.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <mutex>
#include <vector>

#include "foundation/log/repeat_log_limiter.h"
#include "foundation/queue_budget.h"

namespace kt {

class ServerLogBudget {
  public:
    using Clock = RepeatLogLimiter::Clock;

    static constexpr size_t kNoBound = std::numeric_limits<size_t>::max();

    // QueueBudget's fields, read as above.
    struct Limits {
        QueueBudget::Limits lines;
        QueueBudget::Limits bytes;
        size_t foundOwnParts = kNoBound;
    };
    // What the file log writes for a line besides its text: the date, the time, the level tag
    // and the line end.
    static constexpr size_t kLineOverheadBytes = 28;
    // The process's bounds a minute: one share at most 30 lines and 256 KiB (its ten alerts and
    // messages at the longest a found server's are shown, or four of 64 KiB from a server of the
    // user's own list); each share's first 5 lines and 4 KiB its own, for found servers 64 such
    // parts at most (as many as may be logged in at once); 320 lines and 512 KiB shared by all, of
    // which 64 lines and 256 KiB are kept for the user's own servers. So the servers found by
    // lookups add at most 576 lines and 512 KiB a minute in all, however many come and go.
    static constexpr Limits kDefaultLimits{
        {30, 5, 320, 64},
        {size_t{256} << 10, size_t{4} << 10, size_t{512} << 10, size_t{256} << 10},
        64};

    // The process's budget; never destroyed (connections left behind at the exit may still log).
    static ServerLogBudget& shared();

    // Minutes of `minute` (the tests' choice).
    explicit ServerLogBudget(const Limits& limits = kDefaultLimits,
                             Clock::duration minute = RepeatLogLimiter::kDefaultInterval);
    ServerLogBudget(const ServerLogBudget&) = delete;
    ServerLogBudget& operator=(const ServerLogBudget&) = delete;

  private:
    // What one share, or all shares together, took this minute of one unit (lines or bytes).
    struct Usage {
        size_t taken = 0;
        size_t own = 0;  // of that, out of the share's own part
    };
    struct Pool {
        size_t shared = 0;       // out of the pool, by every share
        size_t foundShared = 0;  // out of the pool, by found servers' shares
        size_t foundOwn = 0;     // out of found servers' own parts
    };

  public:
    // One connection's part.
    class Share {
      public:
        // `kind`: whose server the connection serves; `connectionId` names it in the report.
        Share(ServerLogBudget& budget, QueueBudget::Kind kind, uint16_t connectionId);
        // What it took stays counted until the minute ends; the last share to go reports the lines
        // not logged at once.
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
        const QueueBudget::Kind kind_;
        const uint16_t connectionId_;
        // This minute's, under the budget's mutex.
        Usage lines_;
        Usage bytes_;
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
    // Whether `units` more fit `share`'s usage `used` under `limits` now; `fromOwn` gets the part
    // that comes out of its own part.
    bool fits(const QueueBudget::Limits& limits, const Share& share, const Usage& used,
              const Pool& pool, size_t units, size_t& fromOwn) const;
    static void add(const Share& share, Usage& used, Pool& pool, size_t units, size_t fromOwn);
    // Takes one line of `bytes` for `share` when it fits this minute.
    bool take(Share& share, size_t bytes, Clock::time_point now);
    // Counts a line of `share` that did not fit; logs the count when due.
    void refuse(const Share& share, Clock::time_point now);
    void logRefused(uint64_t count);
    void join(Share& share);
    void leave(Share& share);
    // Under mutex_: starts a new minute when the last one is over, giving back what every share,
    // gone or not, took in it.
    void turnMinuteLocked(Clock::time_point now);

    const Limits limits_;
    const Clock::duration minute_;
    std::mutex mutex_;
    Pool lines_;                  // under mutex_
    Pool bytes_;                  // under mutex_
    std::vector<Share*> shares_;  // under mutex_
    bool minuteBegun_ = false;    // under mutex_
    Clock::time_point minuteStart_{};
    RepeatLogLimiter refused_;
    std::atomic<uint16_t> latestRefused_{0};  // the connection of the latest line not logged
};

}  // namespace kt
