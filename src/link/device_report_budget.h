// The devices servers may have the client list, counted one unit a device: a QueueBudget that is
// never waited for. Each connection's protocol handler takes a unit (takeNow) for every device it
// lets through to the application and gives it back when the device is reported gone or the
// handler ends; a report beyond the budget is dropped where it is read, so that it costs neither
// an event, nor the main thread's time, nor a place in the registry.
//
// - One server lists at most ServerRegistry::kMaxDevicesPerServer devices.
// - Each connection's first kOwnDevices are its own: however many servers list devices, each
//   gets those.
// - The rest come out of kSharedDevices shared by all, of which kManualRoom are kept for the
//   servers of the user's own list: the servers found by lookups together take at most
//   kSharedDevices - kManualRoom of it.
// So the 64 servers found by lookups that may be connected at once list at most 64 * kOwnDevices +
// kSharedDevices - kManualRoom devices, and all servers together at most 64 * kOwnDevices +
// kSharedDevices plus kOwnDevices for each server of the user's own list.
//
// Threads: as QueueBudget. An Account belongs to one connection's protocol handler (its dispatch
// thread) and has that connection's kind.
#pragma once

#include <cstddef>

#include "foundation/queue_budget.h"
#include "foundation/server_registry.h"

namespace kt {

class DeviceReportBudget : public QueueBudget {
  public:
    static constexpr size_t kOwnDevices = 64;
    static constexpr size_t kSharedDevices = 4096;
    static constexpr size_t kManualRoom = 1024;
    static constexpr Limits kDefaultLimits{ServerRegistry::kMaxDevicesPerServer, kOwnDevices,
                                           kSharedDevices, kManualRoom};

    // The process's budget, with kDefaultLimits.
    static DeviceReportBudget& shared();

    using QueueBudget::QueueBudget;
};

}  // namespace kt
