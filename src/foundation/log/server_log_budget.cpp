#include "foundation/log/server_log_budget.h"

#include <algorithm>

#include "foundation/log/posix_event_log.h"

namespace kt {

ServerLogBudget& ServerLogBudget::shared() {
    static ServerLogBudget* const budget = new ServerLogBudget;  // never destroyed, see the header
    return *budget;
}

ServerLogBudget::ServerLogBudget(const Limits& limits, Clock::duration minute)
    : limits_(limits),
      minute_(minute),
      lines_(limits.lines),
      bytes_(limits.bytes),
      refused_(minute) {}

ServerLogBudget::Share::Share(ServerLogBudget& budget, QueueBudget::Kind kind,
                              uint16_t connectionId)
    : budget_(budget), connectionId_(connectionId), lines_(kind), bytes_(kind) {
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
    return logRecordText(text).size() + kLineOverheadBytes;
}

void ServerLogBudget::join(Share& share) {
    std::lock_guard<std::mutex> lock(mutex_);
    shares_.push_back(&share);
}

void ServerLogBudget::leave(Share& share) {
    bool last;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        shares_.erase(std::remove(shares_.begin(), shares_.end(), &share), shares_.end());
        lines_.close(share.lines_);
        bytes_.close(share.bytes_);
        last = shares_.empty();
    }
    if (last) {
        logRefused(refused_.takeHeld());  // no share is left to report them later
    }
}

void ServerLogBudget::turnMinuteLocked(Clock::time_point now) {
    if (minuteBegun_ && now - minuteStart_ < minute_) {
        return;
    }
    for (Share* share : shares_) {
        lines_.giveBack(share->lines_, lines_.queued(share->lines_));
        bytes_.giveBack(share->bytes_, bytes_.queued(share->bytes_));
    }
    minuteBegun_ = true;
    minuteStart_ = now;
}

bool ServerLogBudget::take(Share& share, size_t bytes, Clock::time_point now) {
    std::lock_guard<std::mutex> lock(mutex_);
    turnMinuteLocked(now);
    if (!lines_.takeNow(share.lines_, 1)) {
        return false;
    }
    if (!bytes_.takeNow(share.bytes_, bytes)) {
        lines_.giveBack(share.lines_, 1);
        return false;
    }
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
