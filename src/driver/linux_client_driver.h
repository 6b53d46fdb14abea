// The client driver for Linux: attaches remote USB devices to the kernel's USB/IP virtual host
// controller vhci_hcd.
#pragma once

#include <wx/string.h>

#include <vector>

#include "driver/kernel_platform.h"
#include "foundation/application.h"

namespace kt {

class LinuxClientDriver {
  public:
    // --- Kernel driver loading and access checks (need no driver object) ---
    // Start-up calls these on the main thread before any other thread of the driver exists.

    // True when the process lacks any access the driver needs: the vhci_hcd platform driver is
    // registered, the controller's "attach" and "detach" files are writable and its "status" file
    // is readable, judged with the effective ids and by the names of the running kernel
    // ("vhci_hcd.0" from 4.13 on). Also true when the kernel version cannot be read.
    static bool isVhciAccessDenied(const KernelPlatform& platform = KernelPlatform::system());

    // Makes sure the vhci_hcd platform driver is present: "modprobe vhci-hcd" first, then the
    // module files "usbip-core.ko" and "vhci-hcd.ko" from the working directory or from
    // "/system/lib/modules". True when the driver is present afterwards.
    static bool preloadDriver(Application& app,
                              const KernelPlatform& platform = KernelPlatform::system());

    // Reads the module file at `path` (grab_file) and inserts it into the kernel. A module that
    // is already loaded counts as loaded. Failures are written through the application's
    // response output and logged as errors.
    static bool loadModule(const wxString& path, Application& app, const KernelPlatform& platform);

    // Reads the whole module file at `path` into `image`; returns 0, or a system error number
    // after writing the failure text. Only a regular file owned by root and not writable by group
    // or others is read, and it is checked and read through one descriptor.
    static int grab_file(const wxString& path, Application& app, std::vector<unsigned char>& image);
};

}  // namespace kt
