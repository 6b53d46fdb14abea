// What automatic use remembers of each device's recent uses, so that a device whose use does not
// hold is not asked for again and again: how many uses of it failed in a row, when the last one
// failed, and since when the server has it bound to this client.
//
// A use fails when the server fails or refuses the bind, or when the device is reported free
// again less than kHoldsAfter after the server bound it to this client without this client having
// asked for its release: its stream ended (vhci_hcd dropped a faulty device, no port of its speed
// was free, the attach failed) and the driver gave it back. A use that lasted kHoldsAfter holds,
// and the device starts over. After n failures in a row automatic use waits the retry delay
// ("/General/RetryAutoUseDelaySec") times 2^(n-1), at most kLongestWait (or the retry delay itself
// when that is longer), counted from the last failure.
//
// Threads: main thread only (the application's handlers); no lock of its own.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <unordered_map>
#include <vector>

namespace kt {

class AutoUseBackoff {
  public:
    using Clock = std::chrono::steady_clock;
    using Now = std::function<Clock::time_point()>;

    // How long a device must stay bound to this client for its use to count as one that holds.
    static constexpr std::chrono::seconds kHoldsAfter{10};
    // The longest wait that failures in a row build up.
    static constexpr std::chrono::seconds kLongestWait{300};

    // `now` is the clock the uses are timed with (tests give their own).
    explicit AutoUseBackoff(Now now = &Clock::now) : now_(std::move(now)) {}

    // The wait after `failures` failed uses in a row (none for 0), for a retry delay of
    // `retryDelay` (at least one second).
    static std::chrono::seconds waitAfter(int failures, std::chrono::seconds retryDelay);

    // Keys are deviceKey(address, connectionId).
    // The server bound the device to this client.
    void bound(uint64_t key);
    // The server failed or refused a use of the device.
    void failed(uint64_t key);
    // This client asked the server to release the device: the end of that use is no failure.
    void released(uint64_t key);

    // How a use of the device ended, as a report of the device free tells.
    enum class Ending {
        None,    // no use of it was bound (or its release was asked for): nothing to judge
        Held,    // it lasted kHoldsAfter: the device starts over
        Failed,  // it ended sooner: one more failure in a row
    };
    Ending freed(uint64_t key);

    // How long automatic use must still wait before it asks for the device (zero when its last
    // use did not fail).
    std::chrono::milliseconds remainingWait(uint64_t key, std::chrono::seconds retryDelay) const;
    int failuresInRow(uint64_t key) const;

    // The device starts over: no failures, no use to judge (a use by hand, the device gone).
    void startOver(uint64_t key);
    // Every device starts over (a change of the automatic-use switches); returns the devices that
    // were waiting after failures.
    std::vector<uint64_t> startAllOver();
    // The connection's devices are forgotten (its record ended).
    void forgetConnection(uint16_t connectionId);

  private:
    struct Device {
        int failures = 0;
        Clock::time_point lastFailure{};
        std::optional<Clock::time_point> boundSince;
    };

    void addFailure(Device& device);

    Now now_;
    std::unordered_map<uint64_t, Device> devices_;
};

}  // namespace kt
