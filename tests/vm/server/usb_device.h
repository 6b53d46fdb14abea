// A USB device of this machine as the test server sees it: its identity from sysfs, and, while a
// client uses it, its usbfs node with every interface claimed and asynchronous URBs in flight.
// Single-threaded: the server's loop owns it.
#pragma once

#include <linux/usbdevice_fs.h>

#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <string>
#include <vector>

namespace ktvm {

// What the device says about itself, read from /sys/bus/usb/devices/NAME.
struct UsbIdentity {
    uint16_t idVendor = 0;
    uint16_t idProduct = 0;
    std::string manufacturer, product, serial;
    std::vector<uint8_t> descriptors;  // device descriptor, then every configuration
    uint8_t numConfigurations = 0;
    uint8_t numInterfaces = 0;  // of the first configuration
    uint8_t interfaceClass = 0, interfaceSubClass = 0, interfaceProtocol = 0;  // first interface
};

bool readIdentity(const std::string& name, UsbIdentity* identity, std::string* error);

// One transfer in flight: the URB and the buffers it points into. The owner keeps it alive, at
// a fixed address, until it has been reaped.
struct Transfer {
    uint8_t kind = 0;  // the request's message type
    uint64_t requestTag = 0;
    uint32_t deviceAddress = 0;
    bool aborted = false;         // discarded on the client's request: answer nothing
    std::vector<uint8_t> buffer;  // IN data or control setup+data, or the request that holds OUT
    size_t dataOffset = 0;        // where urb.buffer points inside `buffer`
    // Bulk and interrupt data goes here instead when the device could map a buffer: usbfs then
    // uses it as it is, without a kernel buffer of its own and the copies to and from it, and the
    // buffer is used again.
    uint8_t* mapped = nullptr;
    size_t mappedSize = 0;
    usbdevfs_urb urb{};  // last: it ends in the (unused) isochronous packet array
};

class UsbDevice {
  public:
    // Opens /dev/bus/usb/BUS/DEV of sysfs device NAME and claims every interface of its
    // configuration, taking them from any kernel driver.
    static std::unique_ptr<UsbDevice> open(const std::string& name, std::string* error);
    ~UsbDevice();

    int fd() const { return fd_; }
    // Speed in the protocol's code: 0 low, 1 full, 2 high, 3 super.
    uint8_t speedCode() const;

    // Gives T a buffer of at least SIZE bytes mapped from usbfs (a spare one when there is one);
    // false when usbfs cannot map one, and T keeps using its own buffer.
    bool mapBuffer(Transfer* t, size_t size);
    // Takes back T's mapped buffer for later transfers (a reaped transfer only).
    void returnBuffer(Transfer* t);

    // Takes ownership of T and submits it; a negative errno when the kernel refused it.
    int submit(std::unique_ptr<Transfer> t);
    // Hands every completed transfer to DONE; false when reaping failed (device gone).
    bool reapCompleted(const std::function<void(std::unique_ptr<Transfer>)>& done);
    // Discards the transfers in flight on ENDPOINT (all of them when ALL); they are reaped as
    // aborted and answer nothing.
    void discard(uint8_t endpoint, bool all);
    size_t inFlight() const { return inFlight_.size(); }

    // Standard requests that usbfs must do itself, each a negative errno or 0.
    int setConfiguration(unsigned value);
    int setInterface(unsigned interface, unsigned altSetting);
    int clearHalt(unsigned endpoint);

  private:
    UsbDevice(int fd, std::string name) : fd_(fd), name_(std::move(name)) {}
    bool claimAll(std::string* error);
    void releaseAll();

    int fd_;
    std::string name_;
    std::vector<unsigned> claimed_;
    std::list<std::unique_ptr<Transfer>> inFlight_;
    struct Mapping {
        uint8_t* address;
        size_t size;
    };
    std::vector<Mapping> spare_;  // mapped buffers no transfer holds
    bool mappingFailed_ = false;  // usbfs refused once: no further attempts
};

}  // namespace ktvm
