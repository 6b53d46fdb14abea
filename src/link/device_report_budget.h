// The devices all servers together may list at once. Each connection's protocol handler takes a
// share for every device it lets through to the application and gives it back when the device
// is reported gone or the handler ends; a report beyond the budget is dropped where it is read,
// so that it costs neither an event, nor the main thread's time, nor a place in the registry.
//
// Threads: any thread.
#pragma once

#include <cstddef>
#include <mutex>

namespace kt {

class DeviceReportBudget {
  public:
    explicit DeviceReportBudget(size_t limit) : limit_(limit) {}
    DeviceReportBudget(const DeviceReportBudget&) = delete;
    DeviceReportBudget& operator=(const DeviceReportBudget&) = delete;

    // The process's budget: ServerRegistry::kMaxDevicesAllServers devices.
    static DeviceReportBudget& shared();

    // Takes one device; false, taking nothing, when all are taken.
    bool take();
    // Gives back `count` devices taken before.
    void giveBack(size_t count);
    size_t taken() const;
    size_t limit() const { return limit_; }

  private:
    const size_t limit_;
    mutable std::mutex mutex_;
    size_t taken_ = 0;
};

}  // namespace kt
