// What the server link needs of the client driver: the queue towards the driver's transmit thread
// and the hook called before a device is released. The platform driver derives from it.
//
// Ownership and life: the application owns the driver and keeps a pointer to it in one slot
// (`ClientDriver*&`, null until the driver exists) that it hands to every connection and protocol
// handler. The driver lives until after every connection has closed, so a handler that read a
// non-null slot may use the driver for as long as its connection runs.
//
// Threads: driverTxPut from any thread (protocol handler dispatch threads, the main thread, the
// driver's own threads); it has its own lock. stopUsingDevice on the main thread.
#pragma once

#include <wx/object.h>

#include <cstdint>

#include "link/message.h"

namespace kt {

class ClientDriver : public wxObject {
  public:
    ~ClientDriver() override = default;

    // Appends the message to the transmit queue; the driver owns it from now on. The empty message
    // tells the transmit thread to end. `connectionId` is the server connection it belongs to.
    virtual void driverTxPut(Message message, uint16_t connectionId) = 0;

    // Called just before a server is asked to release a device. Nothing needs doing on Linux.
    virtual void stopUsingDevice(uint32_t address, uint16_t connectionId) {
        (void)address;
        (void)connectionId;
    }
};

}  // namespace kt
