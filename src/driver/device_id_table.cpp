/*
 * Hands out and takes back the one-byte ids of DeviceIdTable. compressAddress holds the table's
 * mutex while takeSlot finds the pair's slot or claims the lowest free one against the
 * connection's account in the shared QueueBudget. Any refusal is logged only after the mutex is
 * released. release and freeConnection clear slots and return one unit each through giveBack,
 * which erases an account once it holds nothing, so accounts_ only ever lists connections that
 * hold ids.
 */
#include "driver/device_id_table.h"

#include <wx/log.h>

namespace kt {

DeviceIdTable::DeviceIdTable()
    : shares_(QueueBudget::Limits{kIdsPerConnection, 0, kIdCount, kManualRoom}) {}

uint8_t DeviceIdTable::compressAddress(uint32_t address, uint16_t connectionId,
                                       QueueBudget::Kind kind) {
    Refusal refusal = Refusal::none;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        const uint8_t id = takeSlot(address, connectionId, kind, refusal);
        if (id != 0) {
            return id;
        }
    }
    // The lock_guard's scope has closed here, so wxLog is never called with mutex_ held; refusal
    // was set by takeSlot whenever it returned 0.
    logRefusal(refusal, address, connectionId);
    return 0;
}

uint8_t DeviceIdTable::takeSlot(uint32_t address, uint16_t connectionId, QueueBudget::Kind kind,
                                Refusal& refusal) {
    unsigned firstFree = 0;
    // The whole scan comes first: a pair stored above a free slot keeps its own id.
    for (unsigned id = kFirstId; id <= kLastId; ++id) {
        const Slot& slot = slots_[id];
        if (slot.address == address && slot.connectionId == connectionId && !slot.isFree()) {
            return static_cast<uint8_t>(id);
        }
        // firstFree of 0 means none found yet; ids start at 4, so 0 is never a real slot.
        if (firstFree == 0 && slot.isFree()) {
            firstFree = id;
        }
    }
    // Every slot from 4 to 254 is taken; logRefusal's default branch reports this as the internal
    // error.
    if (firstFree == 0) {
        refusal = Refusal::tableFull;
        return 0;
    }
    // try_emplace builds an account only for a connection without one, so `kind` counts only on
    // its first id and later calls keep that kind.
    QueueBudget::Account& account = accounts_.try_emplace(connectionId, kind).first->second;
    if (!shares_.takeNow(account, 1)) {
        // Decides which bound to name in the log: a connection already at 64 ids hit its own cap,
        // any other refusal is put down to the found servers' common bound (251 - 64 = 187 ids).
        const bool overOwn = shares_.queued(account) >= kIdsPerConnection;
        refusal = overOwn ? Refusal::connectionShare : Refusal::foundShare;
        // An account just created for this call that got no unit is erased again, so a refused
        // connection leaves no empty account behind.
        if (shares_.queued(account) == 0) {
            accounts_.erase(connectionId);
        }
        return 0;
    }
    slots_[firstFree] = Slot{address, connectionId};
    return static_cast<uint8_t>(firstFree);
}

void DeviceIdTable::logRefusal(Refusal refusal, uint32_t address, uint16_t connectionId) {
    switch (refusal) {
        case Refusal::connectionShare:
            wxLogError(
                "Connection %u holds %zu device ids, the most one server may hold; device %u is "
                "not attached",
                static_cast<unsigned>(connectionId), kIdsPerConnection,
                static_cast<unsigned>(address));
            break;
        case Refusal::foundShare:
            wxLogError(
                "Servers found by lookups hold %zu of the %zu device ids, the most they may hold "
                "together (%zu are kept for the servers of the manual list); device %u of "
                "connection %u is not attached",
                kIdCount - kManualRoom, kIdCount, kManualRoom, static_cast<unsigned>(address),
                static_cast<unsigned>(connectionId));
            break;
        default:
            wxLogError("Internal error, out of addresses!");
            break;
    }
}

bool DeviceIdTable::lookup(uint32_t id, Slot& slot) const {
    if (id < kFirstId || id > kLastId) {
        return false;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    slot = slots_[id];
    return !slot.isFree();
}

void DeviceIdTable::release(uint32_t id, uint32_t address, uint16_t connectionId) {
    if (id < kFirstId || id > kLastId) {
        return;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    Slot& slot = slots_[id];
    // The pair must still match: a slot already freed and reused by another pair must not be
    // cleared, or the new owner would lose its id and its connection would be credited a unit it
    // still uses.
    if (!slot.isFree() && slot.address == address && slot.connectionId == connectionId) {
        slot = Slot{};
        giveBack(connectionId);
    }
}

void DeviceIdTable::freeConnection(uint16_t connectionId) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (unsigned id = kFirstId; id <= kLastId; ++id) {
        if (slots_[id].connectionId == connectionId && !slots_[id].isFree()) {
            slots_[id] = Slot{};
            giveBack(connectionId);
        }
    }
}

void DeviceIdTable::giveBack(uint16_t connectionId) {
    auto it = accounts_.find(connectionId);
    // A connection without an account holds no units, so nothing is given back.
    if (it == accounts_.end()) {
        return;
    }
    shares_.giveBack(it->second, 1);
    if (shares_.queued(it->second) == 0) {
        accounts_.erase(it);
    }
}

size_t DeviceIdTable::heldBy(uint16_t connectionId) const {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = accounts_.find(connectionId);
    return it != accounts_.end() ? shares_.queued(it->second) : 0;
}

}  // namespace kt
