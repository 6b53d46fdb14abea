// The table that compresses a (device address, connection id) pair into the one-byte device id the
// kernel sees. Ids 4 to 254 are handed out, lowest free first; a pair keeps its id for as long as
// its slot is occupied, and slots are given back only when the pair's connection closes.
//
// Threads: every operation takes the table's own mutex (the driver's deviceIdMutex); no other
// lock is taken while it is held. Called by the transmit thread (compressAddress, freeConnection)
// and the USB/IP receiver threads (lookup).
#pragma once

#include <array>
#include <cstdint>
#include <mutex>

namespace kt {

class DeviceIdTable {
  public:
    static constexpr unsigned kFirstId = 4;
    static constexpr unsigned kLastId = 254;
    static constexpr unsigned kSlotCount = 255;

    // A slot of address 0 and connection id 0 is free; connection ids are never 0, so an
    // occupied slot never looks free.
    struct Slot {
        uint32_t address = 0;
        uint16_t connectionId = 0;
        bool isFree() const { return address == 0 && connectionId == 0; }
    };

    // The pair's id: its own slot, else the lowest free one, which it then occupies. 0 when every
    // id is taken ("Internal error, out of addresses!" logged as an error).
    uint8_t compressAddress(uint32_t address, uint16_t connectionId);

    // The pair in slot `id`; false when `id` lies outside 4 to 254 or the slot is free.
    bool lookup(uint32_t id, Slot& slot) const;

    // Frees every slot of the connection.
    void freeConnection(uint16_t connectionId);

  private:
    mutable std::mutex mutex_;
    std::array<Slot, kSlotCount> slots_{};
};

}  // namespace kt
