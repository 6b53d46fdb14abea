#include "link/device_report_budget.h"

#include "foundation/server_registry.h"

namespace kt {

DeviceReportBudget& DeviceReportBudget::shared() {
    static DeviceReportBudget budget(ServerRegistry::kMaxDevicesAllServers);
    return budget;
}

bool DeviceReportBudget::take() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (taken_ >= limit_) {
        return false;
    }
    ++taken_;
    return true;
}

void DeviceReportBudget::giveBack(size_t count) {
    std::lock_guard<std::mutex> lock(mutex_);
    taken_ -= count <= taken_ ? count : taken_;
}

size_t DeviceReportBudget::taken() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return taken_;
}

}  // namespace kt
