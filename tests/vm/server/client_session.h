// One client connection of the test USB server: login and hello, the one device it serves
// (device information, use and stop using), and the client's transfer requests performed on the
// real device through usbfs. Single-threaded: the server's loop calls it when the socket is
// readable or transfers have completed; it owns the device while the client uses it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "usb_device.h"
#include "wire.h"

namespace ktvm {

struct ServedDevice {
    std::string sysfsName;  // e.g. "1-1"
    uint32_t address = 1;   // the device's address on this server
    std::string hostname;   // reported in the hello; USE names the device by it
};

struct TransferCounts {
    uint64_t requests = 0, bytesIn = 0, bytesOut = 0;
};

class ClientSession {
  public:
    ClientSession(int socket, const ServedDevice& served);
    ~ClientSession();
    ClientSession(const ClientSession&) = delete;
    ClientSession& operator=(const ClientSession&) = delete;

    int socket() const { return socket_; }
    // The usbfs descriptor to poll for completed transfers, -1 while the device is not in use.
    int usbFd() const { return device_ ? device_->fd() : -1; }
    // Reads what arrived and handles every whole message; false when the connection is over.
    bool onReadable();
    // Answers every completed transfer; false when the connection is over.
    bool onTransfersDone();
    const TransferCounts& counts() const { return counts_; }

  private:
    bool handle(std::vector<uint8_t> message);
    bool sendHello();
    bool sendDeviceInfo();
    bool bind(uint32_t address);
    bool unbind(uint32_t address);
    void releaseDevice();
    bool bulkTransfer(std::vector<uint8_t> message);
    bool controlTransfer(const std::vector<uint8_t>& message);
    bool clearHalt(const std::vector<uint8_t>& message);
    bool abortEndpoint(const std::vector<uint8_t>& message);
    bool refuseTransfer(const std::vector<uint8_t>& message, int status);
    bool answer(Transfer* t);
    bool controlAck(const uint8_t* setup, uint64_t tag, uint32_t address, int status,
                    const uint8_t* data, uint32_t actual);
    bool statusAck(uint8_t type, uint64_t tag, uint32_t address, int32_t status);
    bool send(const OutFrame& frame) {
        return sendBytes(frame.bytes().data(), frame.bytes().size());
    }
    bool sendBytes(const uint8_t* data, size_t size);
    // HEAD then DATA, whole, in as few system calls as the socket allows.
    bool sendParts(const uint8_t* head, size_t headSize, const uint8_t* data, size_t dataSize);

    int socket_;
    ServedDevice served_;
    FrameReader reader_;
    bool loggedIn_ = false;
    std::string clientHost_;
    uint8_t connectionUuid_[16];
    std::unique_ptr<UsbDevice> device_;
    TransferCounts counts_;
};

}  // namespace ktvm
