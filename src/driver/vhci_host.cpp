/*
 * Drives the Linux vhci_hcd virtual host controller through sysfs: it looks for a free port in the
 * status files, then writes lines to the attach and detach control files. The constructor chooses
 * the platform directory and status layout by kernel version (newNames_), and every path goes
 * through root_. findFreePort must supply the port that attach then hands to the kernel, together
 * with the connected socket's descriptor, the device id and the speed. detach writes the port
 * number back. Every failure is logged through wxLog.
 */
#include "driver/vhci_host.h"

#include <fcntl.h>
#include <unistd.h>
#include <wx/log.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <vector>

#include "driver/bind_ack.h"
#include "foundation/unique_fd.h"

namespace kt {

namespace {

// A port whose status column reads this value is free.
constexpr int kFreePortStatus = 4;
// A status file holds one short line per port; more than this is not a status file.
constexpr size_t kMaxStatusSize = 64 * 1024;

// Reads the whole file (at most kMaxStatusSize bytes). False with the system error number when
// it cannot be opened (`opened` false) or read (`opened` true).
bool readStatusFile(const std::string& path, std::string& text, bool& opened, int& error) {
    text.clear();
    opened = false;
    const UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!file.valid()) {
        error = errno;
        return false;
    }
    opened = true;
    char buffer[4096];
    // Reading stops at end of file or once 64 KiB or more has been collected. A full 4096-byte
    // buffer can overshoot the limit slightly.
    while (text.size() < kMaxStatusSize) {
        const ssize_t n = ::read(file.get(), buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            error = errno;
            return false;
        }
        if (n == 0) {
            break;
        }
        text.append(buffer, static_cast<size_t>(n));
    }
    error = 0;
    // An empty file is reported as a failure, with `opened` true and error 0.
    return !text.empty();
}

// Writes the whole text to the sysfs file; false with the step that failed logged (`openText`
// or `writeText`, each taking the system error number).
bool writeControlFile(const std::string& path, const std::string& text, const char* openText,
                      const char* writeText) {
    const UniqueFd file(::open(path.c_str(), O_WRONLY | O_CLOEXEC));
    if (!file.valid()) {
        wxLogError(openText, static_cast<unsigned long>(errno));
        return false;
    }
    // The whole line goes out in a single write, and a short write is reported as EIO.
    const ssize_t n = ::write(file.get(), text.data(), text.size());
    if (n < 0 || static_cast<size_t>(n) != text.size()) {
        wxLogError(writeText, static_cast<unsigned long>(n < 0 ? errno : EIO));
        return false;
    }
    return true;
}

bool parseDecimal(const std::string& field, long& value) {
    if (field.empty()) {
        return false;
    }
    char* end = nullptr;
    errno = 0;
    value = std::strtol(field.c_str(), &end, 10);
    // The whole field must be a base-10 number that does not overflow. "12" gives 12, while "12x"
    // or an out-of-range value gives false.
    return errno == 0 && end != nullptr && *end == '\0';
}

}  // namespace

// newNames_ is set for kernels 4.13 and later. It selects the vhci_hcd.0 directory, the numbered
// status files and the hub column.
SysfsVhciHost::SysfsVhciHost(const SysfsRoot& root, KernelVersionNumbers kernel)
    : root_(root), newNames_(isKernel413OrLater(kernel)) {}

std::string SysfsVhciHost::controllerFile(const char* name) const {
    return root_.path(std::string(newNames_ ? "/sys/devices/platform/vhci_hcd.0/"
                                            : "/sys/devices/platform/vhci_hcd/") +
                      name);
}

int SysfsVhciHost::freePortInStatus(const std::string& text, bool newFormat, bool superSpeed) {
    std::istringstream lines(text);
    std::string line;
    // The first line holds only titles, so it is read and dropped.
    std::getline(lines, line);  // the column titles
    while (std::getline(lines, line)) {
        std::istringstream fields(line);
        std::string hub;
        std::string port;
        std::string status;
        if (newFormat) {
            fields >> hub;
        }
        // Lines with too few fields are skipped, not treated as an error.
        if (!(fields >> port >> status)) {
            continue;
        }
        long portNumber = 0;
        long statusNumber = 0;
        if (!parseDecimal(port, portNumber) || !parseDecimal(status, statusNumber) ||
            statusNumber != kFreePortStatus || portNumber < 0 || portNumber > INT32_MAX) {
            continue;
        }
        // When superSpeed is false, a new-format line reading "hs 0003 004" yields 3; an "ss" line
        // is passed over.
        if (newFormat && hub != (superSpeed ? "ss" : "hs")) {
            continue;
        }
        return static_cast<int>(portNumber);
    }
    return -1;
}

int SysfsVhciHost::findFreePort(uint32_t speedCode) {
    return newNames_ ? findFreePortNewMethod(speedCode) : findFreePortOldMethod();
}

int SysfsVhciHost::findFreePortNewMethod(uint32_t speedCode) {
    const bool superSpeed = speedCode == kSpeedCodeSuper;
    int lastError = 0;
    // The files are tried in order: status, status.1, status.2 and so on. The first free port
    // found is returned, and the loop ends at the first file that cannot be opened.
    for (int i = 0;; ++i) {
        const std::string path =
            i == 0 ? controllerFile("status") : controllerFile("status") + "." + std::to_string(i);
        std::string text;
        bool opened = false;
        int error = 0;
        // A file that opened but could not be read, or was empty, ends the search at once.
        if (!readStatusFile(path, text, opened, error)) {
            if (!opened) {
                lastError = error;
                break;
            }
            wxLogError("Error %lu determining free virtual port",
                       static_cast<unsigned long>(error));
            return -1;
        }
        const int port = freePortInStatus(text, true, superSpeed);
        if (port >= 0) {
            return port;
        }
    }
    // ENOENT means the next numbered file does not exist, so every file was searched without
    // finding a free port.
    if (lastError == ENOENT) {
        wxLogError("There are no more free vhci_hcd ports, this device cant be attached!");
    } else {
        wxLogMessage("Error %lu reading vhci_hcd status", static_cast<unsigned long>(lastError));
    }
    return -1;
}

int SysfsVhciHost::findFreePortOldMethod() {
    std::string text;
    bool opened = false;
    int error = 0;
    if (!readStatusFile(controllerFile("status"), text, opened, error)) {
        if (!opened) {
            wxLogError("Error %lu reading vhci_hcd status, is the vhci_hcd driver loaded?",
                       static_cast<unsigned long>(error));
        } else {
            wxLogError("Error %lu reading free virtual port", static_cast<unsigned long>(error));
        }
        return -1;
    }
    // The old layout has no hub column, so the speed plays no part in choosing the port.
    return freePortInStatus(text, false, false);
}

bool SysfsVhciHost::attach(uint32_t port, int socketFd, uint32_t devid, uint32_t speedCode) {
    // The line is port, socket descriptor, device id and speed, separated by spaces, for example
    // "3 17 65538 2".
    const std::string line = std::to_string(port) + " " + std::to_string(socketFd) + " " +
                             std::to_string(devid) + " " + std::to_string(speedCode);
    return writeControlFile(
        controllerFile("attach"), line,
        "Open error %lu while attaching device to the virtual host controller",
        "Write error %lu while attaching device to the virtual host controller");
}

bool SysfsVhciHost::detach(uint32_t port) {
    // Detaching writes only the port number.
    return writeControlFile(controllerFile("detach"), std::to_string(port),
                            "Open error %lu when detaching device from virtual host controller",
                            "Write error %lu when detaching device from virtual host controller");
}

}  // namespace kt
