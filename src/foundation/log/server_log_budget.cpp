/*
 * Charges each server-caused line against a per-minute budget. A Share joins the budget when built
 * and leaves when destroyed. admit() measures the line as written and asks take() to charge one
 * line and its bytes, under one lock, against both the share's usage and the pools. take() rolls
 * the minute over first and checks both units before charging either, so a line counts in full or
 * not at all. Refused lines are counted in a RepeatLogLimiter and reported after the lock is
 * released.
 */
#include "foundation/log/server_log_budget.h"

#include <algorithm>

#include "foundation/log/posix_event_log.h"

namespace kt {

ServerLogBudget& ServerLogBudget::shared() {
    static ServerLogBudget* const budget = new ServerLogBudget;  // never destroyed, see the header
    return *budget;
}

ServerLogBudget::ServerLogBudget(const Limits& limits, Clock::duration minute)
    : limits_(limits), minute_(minute), refused_(minute) {}

ServerLogBudget::Share::Share(ServerLogBudget& budget, QueueBudget::Kind kind,
                              uint16_t connectionId)
    : budget_(budget), kind_(kind), connectionId_(connectionId) {
    budget_.join(*this);
}

ServerLogBudget::Share::~Share() {
    budget_.leave(*this);
}

bool ServerLogBudget::Share::admit(const wxString& text, Clock::time_point now) {
    if (budget_.take(*this, lineBytes(text), now)) {
        return true;
    }
    budget_.refuse(*this, now);
    return false;
}

void ServerLogBudget::Share::log(wxLogLevel level, const wxString& text, Clock::time_point now) {
    if (admit(text, now)) {
        wxLogGeneric(level, "%s", text);
    }
}

size_t ServerLogBudget::lineBytes(const wxString& text) {
    // Measured as the target writes it: "abcdefghi" plus a line break is 10 bytes, 11 once the
    // break is escaped, plus 28 gives 39.
    return logRecordText(text).size() + kLineOverheadBytes;
}

void ServerLogBudget::join(Share& share) {
    std::lock_guard<std::mutex> lock(mutex_);
    shares_.push_back(&share);
}

void ServerLogBudget::leave(Share& share) {
    bool last;
    {
        // What it took this minute stays in the pool's count until the minute ends.
        std::lock_guard<std::mutex> lock(mutex_);
        shares_.erase(std::remove(shares_.begin(), shares_.end(), &share), shares_.end());
        last = shares_.empty();
    }
    if (last) {
        logRefused(refused_.takeHeld());  // no share is left to report them later
    }
}

void ServerLogBudget::turnMinuteLocked(Clock::time_point now) {
    // A minute is not on a fixed grid: with one-minute minutes, takes at 0 s and 59 s share a
    // minute, and a take at 61 s starts a new one there.
    if (minuteBegun_ && now - minuteStart_ < minute_) {
        return;
    }
    for (Share* share : shares_) {
        share->lines_ = Usage();
        share->bytes_ = Usage();
    }
    lines_ = Pool();
    bytes_ = Pool();
    minuteBegun_ = true;
    minuteStart_ = now;
}

bool ServerLogBudget::fits(const QueueBudget::Limits& limits, const Share& share, const Usage& used,
                           const Pool& pool, size_t units, size_t& fromOwn) const {
    // taken > 0 lets a share's first unit of a minute pass even when it alone exceeds
    // perConnection: a 300 KiB line of a manual share fits when the pool has 296 KiB free.
    if (used.taken > 0 && used.taken + units > limits.perConnection) {
        return false;
    }
    const bool found = share.kind_ == QueueBudget::Kind::found;
    size_t ownLeft = limits.ownPart - std::min(used.own, limits.ownPart);
    if (found) {
        const size_t ownParts = limits_.foundOwnParts;
        // Guards the product against overflow; with the defaults, 64 parts of 5 lines give found
        // shares 320 own lines together.
        const size_t foundOwn = limits.ownPart != 0 && ownParts > kNoBound / limits.ownPart
                                    ? kNoBound
                                    : ownParts * limits.ownPart;
        // Once found shares used their 320 own lines, ownLeft is 0 and every further found line
        // comes from the pool.
        ownLeft = std::min(ownLeft, foundOwn - std::min(pool.foundOwn, foundOwn));
    }
    fromOwn = std::min(units, ownLeft);
    const size_t fromPool = units - fromOwn;
    if (pool.shared + fromPool > limits.shared) {
        return false;
    }
    // Found shares get the pool only up to shared minus manualRoom: 320 - 64 = 256 lines, and none
    // when manualRoom is at least shared.
    const size_t foundPool =
        limits.shared > limits.manualRoom ? limits.shared - limits.manualRoom : 0;
    return !found || pool.foundShared + fromPool <= foundPool;
}

void ServerLogBudget::add(const Share& share, Usage& used, Pool& pool, size_t units,
                          size_t fromOwn) {
    const bool found = share.kind_ == QueueBudget::Kind::found;
    used.taken += units;
    used.own += fromOwn;
    pool.shared += units - fromOwn;
    if (found) {
        pool.foundShared += units - fromOwn;
        pool.foundOwn += fromOwn;
    }
}

bool ServerLogBudget::take(Share& share, size_t bytes, Clock::time_point now) {
    std::lock_guard<std::mutex> lock(mutex_);
    turnMinuteLocked(now);
    size_t ownLine = 0;
    size_t ownBytes = 0;
    // A line refused for its bytes is charged no line, since nothing is added until both checks
    // pass.
    if (!fits(limits_.lines, share, share.lines_, lines_, 1, ownLine) ||
        !fits(limits_.bytes, share, share.bytes_, bytes_, bytes, ownBytes)) {
        return false;
    }
    add(share, share.lines_, lines_, 1, ownLine);
    add(share, share.bytes_, bytes_, bytes, ownBytes);
    return true;
}

void ServerLogBudget::refuse(const Share& share, Clock::time_point now) {
    latestRefused_.store(share.connectionId_);
    logRefused(refused_.note(now));
}

void ServerLogBudget::reportRefused(Clock::time_point now) {
    logRefused(refused_.due(now));
}

void ServerLogBudget::logRefused(uint64_t count) {
    if (count == 0) {
        return;
    }
    wxLogWarning(
        "Servers sent more than the log takes from them: %llu line(s) not logged since the last "
        "report, the latest of connection %u",
        static_cast<unsigned long long>(count), static_cast<unsigned>(latestRefused_.load()));
}

}  // namespace kt
