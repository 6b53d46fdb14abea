/*
 * Keeps, for each device key, a count of failed uses in a row, when the last one failed, and since
 * when the device has been bound, and turns that into a wait before automatic use asks again.
 * bound, failed, released and freed are fed as the server reports them; freed judges a use by how
 * long it lasted against kHoldsAfter. remainingWait reads the stored state against the injected
 * clock. startOver, startAllOver and forgetConnection drop entries.
 */
#include "app/auto_use_backoff.h"

#include <algorithm>

namespace kt {

namespace {

// Past this many failures in a row the wait has long reached its longest; the count stops there.
constexpr int kMostFailuresCounted = 64;

}  // namespace

// Doubles from the retry delay once per failure after the first, capped at the longest wait. For
// example, a retryDelay of 2 s with 4 failures gives 2, 4, 8, 16, so 16 s. A delay of 0 counts as
// 1 s, and a delay of 400 s raises the cap to 400 s. The loop stops once the cap is reached.
std::chrono::seconds AutoUseBackoff::waitAfter(int failures, std::chrono::seconds retryDelay) {
    if (failures <= 0) {
        return std::chrono::seconds(0);
    }
    const long long first = std::max<long long>(retryDelay.count(), 1);
    const long long longest = std::max<long long>(kLongestWait.count(), first);
    long long wait = first;
    for (int n = 1; n < failures && wait < longest; ++n) {
        wait = std::min(wait * 2, longest);
    }
    return std::chrono::seconds(wait);
}

void AutoUseBackoff::bound(uint64_t key) {
    devices_[key].boundSince = now_();
}

void AutoUseBackoff::failed(uint64_t key) {
    Device& device = devices_[key];
    device.boundSince.reset();
    addFailure(device);
}

void AutoUseBackoff::released(uint64_t key) {
    const auto it = devices_.find(key);
    if (it != devices_.end()) {
        it->second.boundSince.reset();
    }
}

// No entry, or no bind on record (never bound, or released by request), gives None. A use that
// lasted at least kHoldsAfter erases the whole entry, clearing the failures. A shorter one counts
// as a failure.
AutoUseBackoff::Ending AutoUseBackoff::freed(uint64_t key) {
    const auto it = devices_.find(key);
    if (it == devices_.end() || !it->second.boundSince) {
        return Ending::None;
    }
    Device& device = it->second;
    const Clock::time_point now = now_();
    if (now - *device.boundSince >= kHoldsAfter) {
        devices_.erase(it);
        return Ending::Held;
    }
    device.boundSince.reset();
    addFailure(device);
    return Ending::Failed;
}

void AutoUseBackoff::addFailure(Device& device) {
    // Capped so the count cannot grow without bound. waitAfter has reached its longest wait long
    // before 64.
    device.failures = std::min(device.failures + 1, kMostFailuresCounted);
    device.lastFailure = now_();
}

std::chrono::milliseconds AutoUseBackoff::remainingWait(uint64_t key,
                                                        std::chrono::seconds retryDelay) const {
    const auto it = devices_.find(key);
    if (it == devices_.end() || it->second.failures == 0) {
        return std::chrono::milliseconds(0);
    }
    const Device& device = it->second;
    const auto due = device.lastFailure + waitAfter(device.failures, retryDelay);
    const Clock::time_point now = now_();
    if (due <= now) {
        return std::chrono::milliseconds(0);
    }
    // Rounded up: a wait of a fraction of a millisecond is still a wait.
    return std::chrono::ceil<std::chrono::milliseconds>(due - now);
}

int AutoUseBackoff::failuresInRow(uint64_t key) const {
    const auto it = devices_.find(key);
    return it == devices_.end() ? 0 : it->second.failures;
}

void AutoUseBackoff::startOver(uint64_t key) {
    devices_.erase(key);
}

// The keys are collected before the second loop, because that loop erases exactly those entries
// that are not currently bound.
std::vector<uint64_t> AutoUseBackoff::startAllOver() {
    std::vector<uint64_t> waiting;
    for (const auto& entry : devices_) {
        if (entry.second.failures != 0) {
            waiting.push_back(entry.first);
        }
    }
    // A use bound now is still judged when it ends; only the failures go.
    for (auto it = devices_.begin(); it != devices_.end();) {
        if (it->second.boundSince) {
            it->second.failures = 0;
            ++it;
        } else {
            it = devices_.erase(it);
        }
    }
    return waiting;
}

void AutoUseBackoff::forgetConnection(uint16_t connectionId) {
    for (auto it = devices_.begin(); it != devices_.end();) {
        // The connection id is read from the upper 32 bits of the key, the same layout
        // resumeDroppedUses unpacks.
        it = (it->first >> 32) == connectionId ? devices_.erase(it) : std::next(it);
    }
}

}  // namespace kt
