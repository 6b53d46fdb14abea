// What the server link needs of the client driver, and the slot through which it finds it.
//
// `DriverLink` is the link's whole view of the driver: the queue towards the driver's transmit
// thread, what a waiting isochronous request asked for, and the hook called before a device is
// released. The client driver implements it; the link knows nothing else of the driver.
//
// `DriverSlot` holds the driver once the application has created it (lazily, on the first use of
// a device). The application owns the slot and the driver; it publishes the driver with a
// release store after the driver is fully constructed and started, and clears the slot before it
// deletes the driver (after every connection has closed). Connections and protocol handlers hold
// a reference to the slot and load it with acquire each time they pass a message on, so a driver
// published by the main thread is seen whole by every dispatch thread.
//
// Threads: publish() and clear() on the main thread; load() from any thread. driverTxPut and
// findWaitingIsoRequest from any thread (they have their own locks); driverTxPutTransferAck from a
// connection's receiver thread; stopUsingDevice on the main thread.
#pragma once

#include <atomic>
#include <cstdint>

#include "link/message.h"

namespace kt {

// What an isochronous request that waits for a server's answer asked for.
struct IsoRequestShape {
    uint32_t packets = 0;  // its number of packets
    uint32_t length = 0;   // its transfer length in bytes
};

class DriverLink {
  public:
    virtual ~DriverLink() = default;

    // Appends the message to the transmit queue; the driver owns it from now on. The empty message
    // tells the transmit thread to end. `connectionId` is the server connection it belongs to.
    virtual void driverTxPut(Message message, uint16_t connectionId) = 0;

    // A transfer acknowledgement (control, bulk, interrupt or isochronous) from a connection's
    // receiver thread, in arrival order: the driver answers the kernel on the calling thread
    // where it can. By default it is queued as driverTxPut queues it.
    virtual void driverTxPutTransferAck(Message message, uint16_t connectionId) {
        driverTxPut(std::move(message), connectionId);
    }

    // True when the isochronous request `requestTag` of device `address` on connection
    // `connectionId` waits for its answer; `shape` then says what it asked for. A packed
    // isochronous result is expanded only for such a request, and never beyond what it asked for.
    virtual bool findWaitingIsoRequest(uint16_t connectionId, uint32_t address, uint64_t requestTag,
                                       IsoRequestShape& shape) = 0;

    // Called just before a server is asked to release a device. Nothing needs doing on Linux.
    virtual void stopUsingDevice(uint32_t address, uint16_t connectionId) {
        (void)address;
        (void)connectionId;
    }
};

class DriverSlot {
  public:
    DriverSlot() = default;
    // A slot that holds `driver` from the start (tests).
    explicit DriverSlot(DriverLink* driver) : driver_(driver) {}
    DriverSlot(const DriverSlot&) = delete;
    DriverSlot& operator=(const DriverSlot&) = delete;

    // The published driver, or null while there is none.
    DriverLink* load() const { return driver_.load(std::memory_order_acquire); }
    void publish(DriverLink* driver) { driver_.store(driver, std::memory_order_release); }
    void clear() { publish(nullptr); }

  private:
    std::atomic<DriverLink*> driver_{nullptr};
};

}  // namespace kt
