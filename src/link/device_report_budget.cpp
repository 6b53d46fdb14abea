#include "link/device_report_budget.h"

namespace kt {

DeviceReportBudget& DeviceReportBudget::shared() {
    // Never destroyed: connections left behind at the exit may still hold accounts.
    static DeviceReportBudget* const budget = new DeviceReportBudget(kDefaultLimits);
    return *budget;
}

}  // namespace kt
