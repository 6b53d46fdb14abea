/*
 * Decides when a server whose device reports were dropped is asked again for its list.
 */
#include "link/device_list_reask.h"

namespace kt {

bool DeviceListReask::askNow(Clock::time_point now, const std::function<bool()>& hasRoom) {
    // Checked in this order, so `hasRoom` is only called once drops are pending and the interval
    // has passed.
    if (!dropped_ || now - askedAt_ < interval_ || !hasRoom()) {
        return false;
    }
    dropped_ = false;
    askedAt_ = now;
    return true;
}

}  // namespace kt
