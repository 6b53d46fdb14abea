#include "driver/device_id_table.h"

#include <wx/log.h>

namespace kt {

uint8_t DeviceIdTable::compressAddress(uint32_t address, uint16_t connectionId) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        unsigned firstFree = 0;
        // The whole scan comes first: a pair stored above a free slot keeps its own id.
        for (unsigned id = kFirstId; id <= kLastId; ++id) {
            const Slot& slot = slots_[id];
            if (slot.address == address && slot.connectionId == connectionId && !slot.isFree()) {
                return static_cast<uint8_t>(id);
            }
            if (firstFree == 0 && slot.isFree()) {
                firstFree = id;
            }
        }
        if (firstFree != 0) {
            slots_[firstFree] = Slot{address, connectionId};
            return static_cast<uint8_t>(firstFree);
        }
    }
    wxLogError("Internal error, out of addresses!");
    return 0;
}

bool DeviceIdTable::lookup(uint32_t id, Slot& slot) const {
    if (id < kFirstId || id > kLastId) {
        return false;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    slot = slots_[id];
    return !slot.isFree();
}

void DeviceIdTable::freeConnection(uint16_t connectionId) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (unsigned id = kFirstId; id <= kLastId; ++id) {
        if (slots_[id].connectionId == connectionId) {
            slots_[id] = Slot{};
        }
    }
}

}  // namespace kt
