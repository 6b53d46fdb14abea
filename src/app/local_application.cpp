#include "app/local_application.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <wx/log.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <limits>
#include <string>

#include "foundation/unique_fd.h"
#include "foundation/user_named_file.h"
#include "foundation/write_all.h"

#include "driver/linux_client_driver.h"
#include "foundation/build_info.h"

namespace kt {

namespace {

constexpr mode_t kOwnerOnly = 0600;

// A reply can hold secrets (a stored password read back): it goes only into a regular file of the
// user running the command (made 0600 with O_EXCL when missing, made owner-only when it existed),
// never through a link and never into a FIFO or device, which could also hold the command for
// ever. Returns why it could not be written, or an empty text.
std::string writeReplyFile(const wxString& path, const std::string& bytes) {
    NamedFileUse use;
    use.openFlags = O_WRONLY;
    use.links = NamedFileLinks::Refuse;
    use.create = true;
    use.createMode = kOwnerOnly;
    const NamedFile file = openUserNamedFile(std::string(path.fn_str()), use);
    if (!file.usable()) {
        return file.reason();
    }
    // Emptied only now that it is known to be ours.
    if (::ftruncate(file.fd.get(), 0) != 0 ||
        (!file.created && ::fchmod(file.fd.get(), kOwnerOnly) != 0)) {
        return std::strerror(errno);
    }
    int error = 0;
    if (!writeAll(file.fd.get(), bytes.data(), bytes.size(), error)) {
        return std::strerror(error);
    }
    return std::string();
}

void writeToStream(FILE* stream, const char* utf8, size_t size) {
    std::fwrite(utf8, 1, size, stream);
    if (size == 0 || utf8[size - 1] != '\n') {
        std::fputc('\n', stream);
    }
    std::fflush(stream);
}

}  // namespace

LocalApplication::LocalApplication(std::chrono::milliseconds exitBound)
    : exitWatchdog_(exitBound, [this] { endStalledExit(); }) {}

LocalApplication::~LocalApplication() {
    // Without an orderly exit (a failed start, tests): nothing may fire or post any more (no
    // delayed post may run while the object goes; its actions read it), and the driver's threads
    // end before what they use goes.
    delayedPosts_.stop();
    deviceRelease_.cancel();
    stopDebugLogCollection();
    exitWatchdog_.disarm();
    if (clientDriver) {
        clientDriver->stop();
    }
    clientDriverSlot.clear();
    connectionManager.reset();
    clientDriver.reset();
}

void LocalApplication::createClientDriver() {
    // Once the exit began no driver is started: the exit's stop step may already have passed.
    if (clientDriver || isShuttingDown()) {
        return;
    }
    auto driver = std::make_unique<LinuxClientDriver>(
        DriverContext{*this, driverConnections, [this] { return traceMessages(); },
                      [this] { return isShuttingDown(); }},
        *driverPlatform_);
    if (!driver->start()) {
        driver.reset();  // its destructor unbinds its handlers again
        responseOutputter(
            wxString::Format("The %s drivers could not be loaded.\n\nTry rebooting "
                             "your machine and running %s again.",
                             kDisplayName, kDisplayName));
        return;
    }
    // Published only once started: a dispatch thread that finds it may use it at once.
    clientDriver = std::move(driver);
    clientDriverSlot.publish(clientDriver.get());
}

bool LocalApplication::configWriteString(const wxString& key, const wxString& value) {
    return configuration.writeString(key, value);
}

bool LocalApplication::configWriteBool(const wxString& key, bool value) {
    return configuration.writeBool(key, value);
}

bool LocalApplication::configWriteInt(const wxString& key, long value, bool flush) {
    return configuration.writeInt(key, value, flush);
}

bool LocalApplication::configReadString(const wxString& key, wxString& out) {
    return configuration.readString(key, out);
}

unsigned long LocalApplication::configWriteFailures() {
    return configuration.failedWrites();
}

bool LocalApplication::configReadBytes(const wxString& key, std::string& out) {
    return configuration.readBytes(key, out);
}

bool LocalApplication::configReadStringDefault(const wxString& key, wxString& out,
                                               const wxString& defaultValue) {
    return configuration.readStringDefault(key, out, defaultValue);
}

wxString LocalApplication::configGetString(const wxString& key, const wxString& defaultValue) {
    wxString value;
    configuration.readStringDefault(key, value, defaultValue);
    return value;
}

bool LocalApplication::configReadLong(const wxString& key, long& out, long defaultValue) {
    return configuration.readLong(key, out, defaultValue);
}

int LocalApplication::configGetInt(const wxString& key, int defaultValue) {
    long value = defaultValue;
    configuration.readLong(key, value, defaultValue);
    // A number an int cannot hold does not convert: the default, never the number cut to 32 bits
    // (4294984896 would otherwise become port 17600, 4294967296 a time-out of 0).
    if (value < std::numeric_limits<int>::min() || value > std::numeric_limits<int>::max()) {
        return defaultValue;
    }
    return static_cast<int>(value);
}

long LocalApplication::configGetLong(const wxString& key, long defaultValue) {
    long value = defaultValue;
    configuration.readLong(key, value, defaultValue);
    return value;
}

bool LocalApplication::configGetBool(const wxString& key, bool defaultValue) {
    bool value = defaultValue;
    configuration.readBool(key, value, defaultValue);
    return value;
}

// Main thread (the control commands): the connection manager exists from the end of start-up
// until the teardown; before and after, no id names a connection.
wxString LocalApplication::getConnectionIpAsString(uint16_t connectionId) {
    return connectionManager ? connectionManager->getConnectionIPAsString(connectionId)
                             : wxString();
}

wxString LocalApplication::getSslPeerInfoString(uint16_t connectionId) {
    return connectionManager ? connectionManager->getSslPeerInfo(connectionId) : wxString();
}

wxString LocalApplication::toggleConfigValue(const wxString& key) {
    return configuration.toggle(key);
}

void LocalApplication::responseOutputter(const wxString& text) {
    const wxScopedCharBuffer utf8 = text.utf8_str();
    outputResponse(utf8.data(), utf8.length());
}

void LocalApplication::outputResponse(const char* utf8, size_t size) {
    if (!options_.redirectFile.empty()) {
        std::string bytes(utf8, size);
        bytes += '\n';
        const std::string problem = writeReplyFile(options_.redirectFile, bytes);
        if (problem.empty()) {
            return;
        }
        replyFileRefused_ = true;
        const wxString reason = wxString::Format(
            "Reply file %s cannot be used: %s", options_.redirectFile, wxString::FromUTF8(problem));
        const wxScopedCharBuffer utf8Reason = reason.utf8_str();  // lives as long as `reason`
        writeToStream(stderr, utf8Reason.data(), utf8Reason.length());
    }
    if (options_.daemonMode) {
        writeToStream(stderr, utf8, size);
        return;
    }
    std::fwrite(utf8, 1, size, stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

bool LocalApplication::initializeAndLoadConfig(const wxString& executablePath) {
    const ConfigFileChoice choice = chooseConfigFile(options_.configPath, executablePath);
    options_.configPath = choice.configPath;
    if (const wxString problem = configuration.open(choice); !problem.empty()) {
        wxLogError("%s", problem);
        responseOutputter(problem);
        return false;
    }
    wxLogMessage("%s", choice.logMessage);
    for (const wxString& notice : configuration.userNotices()) {
        responseOutputter(notice);
    }
    return true;
}

}  // namespace kt
