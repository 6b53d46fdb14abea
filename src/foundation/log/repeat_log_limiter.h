// Keeps a refusal that others can repeat at will (connections, attempts) from flooding the log:
// the first is logged at once, later ones at most once per interval (a minute by default), each
// line with how many came since the line before. (Or a handful per interval, the owner's choice.) A
// flood costs one line a minute, and the count says how large it was.
//
// LimitedLogLine puts one such line behind a limiter: the line that is due carries the latest
// text and the count. It logs through the framework's log calls, or through a writer of the
// owner's (which may bound it further).
//
// Threads: any thread; every call takes the object's own mutex, held for a few instructions only
// (never while logging). The clock is the caller's, so that tests need not wait a minute.
#pragma once

#include <wx/log.h>
#include <wx/string.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <utility>

namespace kt {

class RepeatLogLimiter {
  public:
    using Clock = std::chrono::steady_clock;

    static constexpr Clock::duration kDefaultInterval = std::chrono::minutes(1);

    // At most `linesPerInterval` lines in each interval (counted from the first of them).
    explicit RepeatLogLimiter(Clock::duration interval = kDefaultInterval,
                              uint64_t linesPerInterval = 1)
        : interval_(interval), linesPerInterval_(linesPerInterval > 0 ? linesPerInterval : 1) {}
    RepeatLogLimiter(const RepeatLogLimiter&) = delete;
    RepeatLogLimiter& operator=(const RepeatLogLimiter&) = delete;

    // Counts one event at `now`. Returns the count to log in a line now (this event and those
    // held back since the last line), or 0 while the last line is younger than the interval.
    uint64_t note(Clock::time_point now = Clock::now()) {
        std::lock_guard<std::mutex> lock(mutex_);
        ++held_;
        return dueLocked(now);
    }

    // The events held back, once the interval since the last line has passed (for a line of
    // their own, so that none goes unreported when the flood stops); else 0. A non-zero result
    // counts as a line.
    uint64_t due(Clock::time_point now = Clock::now()) {
        std::lock_guard<std::mutex> lock(mutex_);
        return dueLocked(now);
    }

    // The events held back, at once and whatever the interval (the one who counts them is going,
    // so their line is due now); 0 when there are none.
    uint64_t takeHeld() {
        std::lock_guard<std::mutex> lock(mutex_);
        return std::exchange(held_, 0);
    }

    // Whether events are held back, waiting for their line.
    bool holds() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return held_ != 0;
    }

  private:
    uint64_t dueLocked(Clock::time_point now) {
        if (held_ == 0) {
            return 0;
        }
        if (logged_ && now - firstLine_ < interval_) {
            if (lines_ >= linesPerInterval_) {
                return 0;
            }
            ++lines_;
        } else {
            logged_ = true;
            firstLine_ = now;
            lines_ = 1;
        }
        return std::exchange(held_, 0);
    }

    const Clock::duration interval_;
    const uint64_t linesPerInterval_;
    mutable std::mutex mutex_;
    uint64_t held_ = 0;
    bool logged_ = false;
    Clock::time_point firstLine_{};  // of the current interval
    uint64_t lines_ = 0;             // in the current interval
};

// One kind of line that others can make the client write once per attempt, over and over (a
// peer's failed set-up, a connection that fails before its server logged in): the first is
// logged at once, later ones at most once per interval, as the latest text followed by how many
// such lines came since the last one logged.
class LimitedLogLine {
  public:
    using Clock = RepeatLogLimiter::Clock;
    // Writes a line that is due (called without the object's lock held).
    using Writer = std::function<void(wxLogLevel level, const wxString& text)>;

    // Lines that are due go to `writer`; without one, to the framework's log calls.
    explicit LimitedLogLine(Clock::duration interval = RepeatLogLimiter::kDefaultInterval,
                            Writer writer = {})
        : limiter_(interval), writer_(std::move(writer)) {}
    LimitedLogLine(const LimitedLogLine&) = delete;
    LimitedLogLine& operator=(const LimitedLogLine&) = delete;

    // Logs `text` at `level` now (true), or holds it back as the latest of its kind (false).
    bool log(wxLogLevel level, const wxString& text, Clock::time_point now = Clock::now());
    // Logs the latest line held back, once the interval since the last line has passed (true).
    // Call it now and then (a periodic sweep), so that the count of a flood that stopped is not
    // lost.
    bool flush(Clock::time_point now = Clock::now());
    // Logs the latest line held back at once, whatever the interval (its owner is going).
    void flushHeld();

    // The line logged for `text` when it stands for `count` such lines.
    static wxString withCount(const wxString& text, uint64_t count);

  private:
    // Writes the latest line held back when it is due (or, `whateverTheInterval`, when there is
    // one): true when it wrote one.
    bool writeLatest(bool whateverTheInterval, Clock::time_point now);
    void write(wxLogLevel level, const wxString& text) const;

    std::mutex mutex_;
    RepeatLogLimiter limiter_;
    const Writer writer_;
    wxLogLevel latestLevel_ = wxLOG_Message;
    wxString latest_;  // the latest text held back
};

}  // namespace kt
