// The driver debug level: a marker line in the system log and the kernel's usbfs snooping on or
// off, through the shell.
#include <wx/log.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>

#include "driver/linux_client_driver.h"
#include "foundation/app_events.h"
#include "foundation/records/app_requests.h"

namespace kt {

namespace {

bool isPlainWord(const std::string& text) {
    for (unsigned char c : text) {
        if (!std::isalnum(c) && c != '/' && c != '.' && c != '_' && c != '-') {
            return false;
        }
    }
    return !text.empty();
}

// `text` as one shell word: as it is when it holds nothing the shell would act on, else in single
// quotes.
std::string shellWord(const std::string& text) {
    if (isPlainWord(text)) {
        return text;
    }
    std::string quoted = "'";
    for (char c : text) {
        quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    }
    return quoted + "'";
}

std::string debugLevelCommand(int level, const std::string& marker, const std::string& snoopPath) {
    // The marker is produced as a decimal number; should it ever hold anything else, the shell
    // still takes it as text only.
    const std::string markerText = isPlainWord(marker) ? marker : "\"" + shellWord(marker) + "\"";
    const bool on = level == 1;
    return std::string("logger \"ktcl debug ") + (on ? "on " : "off ") + markerText + ", " +
           std::to_string(on ? 1 : level) + "\";echo \"" + (on ? "Y" : "N") + "\" > " +
           shellWord(snoopPath);
}

}  // namespace

void LinuxClientDriver::setDebugLevel(wxThreadEvent& event) {
    SetDebugLevelPayload request;
    if (!readPayload(event, request, "SetDebugLevelPayload")) {
        return;
    }
    const std::string command =
        debugLevelCommand(request.level, request.marker.utf8_string(),
                          platform_.root.path("/sys/module/usbcore/parameters/usbfs_snoop"));
    const CommandRunner::Result result = platform_.commands.run(command);
    if (result.status == -1 || result.error != 0) {
        std::fprintf(stderr, "Error %d setting driver debug level, %s", result.error,
                     std::strerror(result.error));
        std::fflush(stderr);
    }
}

}  // namespace kt
