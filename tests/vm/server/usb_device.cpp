/*
 * Wraps one USB device through sysfs and usbfs. readIdentity parses sysfs attributes and the raw
 * descriptors; open finds the /dev/bus/usb node from the bus and device numbers and claims every
 * interface of the active configuration, detaching kernel drivers. Transfers are submitted as
 * asynchronous URBs and kept in inFlight_ until reapCompleted hands each back, matched by the
 * kernel's URB pointer. Data buffers may be usbfs mappings, recycled through spare_; destroying
 * the device closes the node before unmapping them.
 */
#include "usb_device.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>

namespace ktvm {
namespace {

std::string sysfsPath(const std::string& name, const char* file) {
    return "/sys/bus/usb/devices/" + name + "/" + file;
}

// Reads only the first line of the file, and returns true even when it is empty.
bool readText(const std::string& path, std::string* text) {
    std::ifstream in(path);
    if (!in)
        return false;
    std::getline(in, *text);
    return true;
}

// Fails on an empty file or when no digit could be parsed; trailing text is ignored.
bool readNumber(const std::string& path, int base, unsigned long* value) {
    std::string text;
    if (!readText(path, &text) || text.empty())
        return false;
    char* end = nullptr;
    *value = std::strtoul(text.c_str(), &end, base);
    return end != text.c_str();
}

std::string errnoText(const char* what) {
    return std::string(what) + ": " + std::strerror(errno);
}

// Interface numbers of configuration VALUE in the raw descriptors (alternate setting 0 only).
std::vector<unsigned> interfacesOf(const std::vector<uint8_t>& d, unsigned value) {
    std::vector<unsigned> numbers;
    // The first descriptor's bLength, 18 for a device descriptor, skips to the first configuration
    // descriptor; shorter input yields no numbers.
    size_t at = d.size() >= 18 ? d[0] : d.size();
    while (at + 9 <= d.size()) {
        // wTotalLength, little-endian, spans a configuration descriptor and all its interface and
        // endpoint descriptors; a descriptor that is not a configuration, or a total below 9,
        // stops the walk.
        const size_t total = d[at + 2] | d[at + 3] << 8;
        if (d[at + 1] != 2 || total < 9)
            break;
        const size_t end = std::min(d.size(), at + total);
        if (d[at + 5] == value) {
            // Steps through this configuration's descriptors by bLength, stopping at a zero
            // length, and keeps bInterfaceNumber of each interface descriptor (type 4) with
            // bAlternateSetting 0.
            for (size_t p = at + d[at]; p + 4 <= end && d[p] > 0; p += d[p]) {
                if (d[p + 1] == 4 && d[p + 3] == 0)
                    numbers.push_back(d[p + 2]);
            }
            break;
        }
        at += total;
    }
    return numbers;
}

}  // namespace

bool readIdentity(const std::string& name, UsbIdentity* id, std::string* error) {
    unsigned long vendor = 0, product = 0, configurations = 0;
    if (!readNumber(sysfsPath(name, "idVendor"), 16, &vendor) ||
        !readNumber(sysfsPath(name, "idProduct"), 16, &product) ||
        !readNumber(sysfsPath(name, "bNumConfigurations"), 10, &configurations)) {
        *error = "no USB device " + name + " in /sys/bus/usb/devices";
        return false;
    }
    id->idVendor = uint16_t(vendor);
    id->idProduct = uint16_t(product);
    id->numConfigurations = uint8_t(configurations);
    // Missing string attributes leave these fields as they were; only the numeric ones are
    // required.
    readText(sysfsPath(name, "manufacturer"), &id->manufacturer);
    readText(sysfsPath(name, "product"), &id->product);
    readText(sysfsPath(name, "serial"), &id->serial);
    std::ifstream raw(sysfsPath(name, "descriptors"), std::ios::binary);
    id->descriptors.assign(std::istreambuf_iterator<char>(raw), {});
    const auto& d = id->descriptors;
    // At least a device, a configuration and an interface descriptor, so the fixed offsets below
    // stay in range; they read the first configuration descriptor after the device descriptor and
    // the first interface descriptor after that.
    if (d.size() < 18 + 9 + 9) {
        *error = "the descriptors of " + name + " are too short";
        return false;
    }
    const size_t config = d[0];
    id->numInterfaces = d[config + 4];
    const size_t interface = config + d[config];
    id->interfaceClass = d[interface + 5];
    id->interfaceSubClass = d[interface + 6];
    id->interfaceProtocol = d[interface + 7];
    return true;
}

std::unique_ptr<UsbDevice> UsbDevice::open(const std::string& name, std::string* error) {
    unsigned long bus = 0, dev = 0;
    if (!readNumber(sysfsPath(name, "busnum"), 10, &bus) ||
        !readNumber(sysfsPath(name, "devnum"), 10, &dev)) {
        *error = "no USB device " + name;
        return nullptr;
    }
    char node[64];
    // Bus 1, device 5 gives /dev/bus/usb/001/005.
    std::snprintf(node, sizeof node, "/dev/bus/usb/%03lu/%03lu", bus, dev);
    const int fd = ::open(node, O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        *error = errnoText(node);
        return nullptr;
    }
    std::unique_ptr<UsbDevice> device(new UsbDevice(fd, name));
    // On a failed claim the device is destroyed here, which closes the node.
    if (!device->claimAll(error))
        return nullptr;
    return device;
}

UsbDevice::~UsbDevice() {
    // Closing the node kills what is in flight and releases the interfaces; the mappings go
    // after it, those of transfers still in flight included.
    ::close(fd_);
    for (const auto& t : inFlight_)
        returnBuffer(t.get());
    for (const Mapping& m : spare_)
        ::munmap(m.address, m.size);
}

// Hands out a mapping of at least SIZE bytes: the first large-enough spare, else a new one rounded
// up to 64 KiB, e.g. 100000 bytes maps 131072. At most 16 spares are kept, the oldest unmapped to
// make room. After one failed mmap every later call returns false, so callers use plain buffers.
bool UsbDevice::mapBuffer(Transfer* t, size_t size) {
    constexpr size_t kGranule = 64 * 1024;
    constexpr size_t kSpareLimit = 16;
    if (size == 0 || mappingFailed_)
        return false;
    for (auto it = spare_.begin(); it != spare_.end(); ++it) {
        if (it->size >= size) {
            t->mapped = it->address;
            t->mappedSize = it->size;
            spare_.erase(it);
            return true;
        }
    }
    if (spare_.size() >= kSpareLimit) {
        ::munmap(spare_.front().address, spare_.front().size);
        spare_.erase(spare_.begin());
    }
    const size_t rounded = (size + kGranule - 1) / kGranule * kGranule;
    void* address = ::mmap(nullptr, rounded, PROT_READ | PROT_WRITE, MAP_SHARED, fd_, 0);
    if (address == MAP_FAILED) {
        mappingFailed_ = true;  // an older kernel, or usbfs's memory limit: plain buffers
        return false;
    }
    t->mapped = static_cast<uint8_t*>(address);
    t->mappedSize = rounded;
    return true;
}

// Keeps the mapping for reuse instead of unmapping it; the transfer no longer points at it.
void UsbDevice::returnBuffer(Transfer* t) {
    if (!t->mapped)
        return;
    spare_.push_back({t->mapped, t->mappedSize});
    t->mapped = nullptr;
    t->mappedSize = 0;
}

bool UsbDevice::claimAll(std::string* error) {
    UsbIdentity id;
    unsigned long value = 0;
    if (!readIdentity(name_, &id, error))
        return false;
    if (!readNumber(sysfsPath(name_, "bConfigurationValue"), 10, &value)) {
        *error = name_ + " is not configured";
        return false;
    }
    for (unsigned number : interfacesOf(id.descriptors, unsigned(value))) {
        usbdevfs_disconnect_claim claim{};
        claim.interface = number;
        // DISCONNECT_CLAIM detaches any kernel driver and claims the interface in one call;
        // claimed_ records it for releaseAll.
        if (ioctl(fd_, USBDEVFS_DISCONNECT_CLAIM, &claim) != 0) {
            *error = errnoText("claiming an interface");
            return false;
        }
        claimed_.push_back(number);
    }
    return true;
}

void UsbDevice::releaseAll() {
    for (unsigned number : claimed_)
        ioctl(fd_, USBDEVFS_RELEASEINTERFACE, &number);
    claimed_.clear();
}

uint8_t UsbDevice::speedCode() const {
    // Maps the kernel's speed values 1 and 2 to 0 and 1, 3 and 4 to 2, and anything else, a failed
    // ioctl included, to 3.
    switch (ioctl(fd_, USBDEVFS_GET_SPEED)) {
        case 1:
            return 0;
        case 2:
            return 1;
        case 3:
        case 4:
            return 2;
        default:
            return 3;
    }
}

int UsbDevice::submit(std::unique_ptr<Transfer> t) {
    // usercontext points back at the transfer. Only an accepted URB enters inFlight_; a refused
    // one is destroyed with T on return.
    t->urb.usercontext = t.get();
    t->urb.buffer = t->mapped ? t->mapped : t->buffer.data() + t->dataOffset;
    if (ioctl(fd_, USBDEVFS_SUBMITURB, &t->urb) != 0)
        return -errno;
    inFlight_.push_back(std::move(t));
    return 0;
}

bool UsbDevice::reapCompleted(const std::function<void(std::unique_ptr<Transfer>)>& done) {
    for (;;) {
        usbdevfs_urb* urb = nullptr;
        // EAGAIN means nothing is left to reap, the normal end; any other error returns false.
        // Each reaped URB is matched to inFlight_ by address and leaves the list before DONE
        // receives it.
        if (ioctl(fd_, USBDEVFS_REAPURBNDELAY, &urb) != 0)
            return errno == EAGAIN;
        for (auto it = inFlight_.begin(); it != inFlight_.end(); ++it) {
            if (&(*it)->urb == urb) {
                std::unique_ptr<Transfer> t = std::move(*it);
                inFlight_.erase(it);
                done(std::move(t));
                break;
            }
        }
    }
}

void UsbDevice::discard(uint8_t endpoint, bool all) {
    for (auto& t : inFlight_) {
        if (all || t->urb.endpoint == endpoint) {
            // Marked before the discard; the URB is still reaped later and arrives flagged
            // aborted.
            t->aborted = true;
            ioctl(fd_, USBDEVFS_DISCARDURB, &t->urb);
        }
    }
}

int UsbDevice::setConfiguration(unsigned value) {
    // usbfs refuses while interfaces are claimed; the same value resets the configuration.
    releaseAll();
    const int result = ioctl(fd_, USBDEVFS_SETCONFIGURATION, &value) == 0 ? 0 : -errno;
    std::string error;
    // Interfaces are claimed again whether or not the change worked; a claim failure after a
    // successful change is reported as -EIO.
    if (!claimAll(&error) && result == 0)
        return -EIO;
    return result;
}

// Like clearHalt, returns 0 or a negative errno, which the session puts straight into its
// acknowledgement.
int UsbDevice::setInterface(unsigned interface, unsigned altSetting) {
    usbdevfs_setinterface request{interface, altSetting};
    return ioctl(fd_, USBDEVFS_SETINTERFACE, &request) == 0 ? 0 : -errno;
}

int UsbDevice::clearHalt(unsigned endpoint) {
    return ioctl(fd_, USBDEVFS_CLEAR_HALT, &endpoint) == 0 ? 0 : -errno;
}

}  // namespace ktvm
