// The table that compresses a (device address, connection id) pair into the one-byte device id the
// kernel sees. Ids 4 to 254 are handed out, lowest free first; a pair keeps its id while its
// device is attached, and gives it back when the device is detached, its stream ends or its
// connection closes.
//
// The 251 ids are shared by every server, so each connection has a share: it holds at most
// kIdsPerConnection ids, and the connections of servers found by lookups hold at most
// kIdCount - kManualRoom together, so that kManualRoom ids are always there for the servers of
// the user's own list (a QueueBudget with one unit per id). An id a share does not allow is
// refused as a full table is: 0, and a logged error that says which bound was reached.
//
// Threads: every operation takes the table's own mutex (the driver's deviceIdMutex), then the
// budget's; no other lock is taken while they are held. Called by the transmit thread
// (compressAddress, release, freeConnection), the USB/IP receiver threads (release, lookup).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>

#include "foundation/queue_budget.h"

namespace kt {

class DeviceIdTable {
  public:
    static constexpr unsigned kFirstId = 4;
    static constexpr unsigned kLastId = 254;
    static constexpr unsigned kSlotCount = 255;
    static constexpr size_t kIdCount = kLastId - kFirstId + 1;
    // What one connection may hold, and what is kept for the servers of the user's own list.
    static constexpr size_t kIdsPerConnection = 64;
    static constexpr size_t kManualRoom = 64;

    // A slot of address 0 and connection id 0 is free; connection ids are never 0, so an
    // occupied slot never looks free.
    struct Slot {
        uint32_t address = 0;
        uint16_t connectionId = 0;
        bool isFree() const { return address == 0 && connectionId == 0; }
    };

    DeviceIdTable();
    DeviceIdTable(const DeviceIdTable&) = delete;
    DeviceIdTable& operator=(const DeviceIdTable&) = delete;

    // The pair's id: its own slot, else the lowest free one, which it then occupies, when the
    // connection's share (a server of `kind`) allows one more. 0 when no id may be taken (logged
    // as an error: "Internal error, out of addresses!" when every id is taken).
    uint8_t compressAddress(uint32_t address, uint16_t connectionId,
                            QueueBudget::Kind kind = QueueBudget::Kind::found);

    // The pair in slot `id`; false when `id` lies outside 4 to 254 or the slot is free.
    bool lookup(uint32_t id, Slot& slot) const;

    // Frees slot `id` when it still holds the pair (its device went).
    void release(uint32_t id, uint32_t address, uint16_t connectionId);

    // Frees every slot of the connection.
    void freeConnection(uint16_t connectionId);

    // The ids the connection holds.
    size_t heldBy(uint16_t connectionId) const;

  private:
    enum class Refusal { none, tableFull, connectionShare, foundShare };

    // Takes a slot for the pair (under mutex_); 0 and the reason when none may be taken.
    uint8_t takeSlot(uint32_t address, uint16_t connectionId, QueueBudget::Kind kind,
                     Refusal& refusal);
    // Gives one id of the connection back (under mutex_).
    void giveBack(uint16_t connectionId);
    static void logRefusal(Refusal refusal, uint32_t address, uint16_t connectionId);

    mutable std::mutex mutex_;
    std::array<Slot, kSlotCount> slots_{};
    QueueBudget shares_;
    std::map<uint16_t, QueueBudget::Account> accounts_;  // connections holding ids
};

}  // namespace kt
