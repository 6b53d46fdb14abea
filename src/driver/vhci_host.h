// The kernel's USB/IP virtual host controller as the driver uses it: find a free port, attach a
// device socket to it, detach it again. SysfsVhciHost does this through vhci_hcd's sysfs files
// below the system root; tests put an in-process fake kernel in its place.
//
// Threads: the driver's transmit thread only.
#pragma once

#include <cstdint>
#include <string>

#include "driver/kernel_platform.h"

namespace kt {

class VhciHost {
  public:
    virtual ~VhciHost() = default;

    // The first free port for a device of this kernel speed code (super speed: a SuperSpeed
    // port; any other: a high-speed one), or -1 with the reason logged.
    virtual int findFreePort(uint32_t speedCode) = 0;
    // Hands the socket to the controller on that port. The controller keeps its own reference:
    // the caller closes its descriptor afterwards. False with the reason logged.
    virtual bool attach(uint32_t port, int socketFd, uint32_t devid, uint32_t speedCode) = 0;
    // Takes the device off the port; the controller then closes its end of the socket.
    virtual bool detach(uint32_t port) = 0;
};

// vhci_hcd's files: "attach" and "detach" under "/sys/devices/platform/vhci_hcd" (".0" from kernel
// 4.13 on), the port status in "vhci_hcd/status", or from 4.13 on in "vhci_hcd.0/status",
// "status.1", "status.2", ...
class SysfsVhciHost : public VhciHost {
  public:
    SysfsVhciHost(const SysfsRoot& root, KernelVersionNumbers kernel);

    int findFreePort(uint32_t speedCode) override;
    bool attach(uint32_t port, int socketFd, uint32_t devid, uint32_t speedCode) override;
    bool detach(uint32_t port) override;

    // The first free port in one status file's text: after the title line, lines of blank-separated
    // fields (hub, port, status from 4.13 on; port, status before); status 4 is free. Ports are
    // decimal. -1 when none fits.
    static int freePortInStatus(const std::string& text, bool newFormat, bool superSpeed);

  private:
    int findFreePortNewMethod(uint32_t speedCode);
    int findFreePortOldMethod();
    std::string controllerFile(const char* name) const;

    SysfsRoot root_;
    bool newNames_;
};

}  // namespace kt
