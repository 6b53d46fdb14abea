/*
 * Fills the process-wide PlatformValues block with the IPC FIFO paths and the Android flag.
 * initPlatformPaths gathers uname's version text and whether /data/data is a directory, and
 * initPlatformPathsFrom turns those facts into values, so the decision can be driven without the
 * real system.
 */
#include "foundation/platform_values.h"

#include <sys/stat.h>
#include <sys/utsname.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

namespace kt {

namespace {

// Cuts the path to 63 characters plus the terminating NUL rather than writing past the fixed
// array.
void copyPath(char (&target)[64], const char* path) {
    std::snprintf(target, sizeof target, "%s", path);
}

bool isDirectory(const char* path) {
    struct stat st {};
    return ::stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

PlatformValues& platformValues() {
    static PlatformValues values;
    return values;
}

void initPlatformPathsFrom(PlatformValues& values, const char* kernelVersion, int unameErrno,
                           bool dataDataIsDirectory) {
    // Resets every field, exitCode included, so a repeated call starts from the defaults.
    values = PlatformValues{};
    copyPath(values.requestPipePath, "/tmp/ktclient");
    copyPath(values.responsePipePath, "/tmp/ktclient_response");
    if (kernelVersion == nullptr) {
        std::fprintf(stderr, "Warning, error %d (%s) calling uname, using platform defaults",
                     unameErrno, std::strerror(unameErrno));
        return;
    }
    // An upper-cased copy, so "Android" or "android" matches as well.
    std::string upper(kernelVersion);
    for (char& c : upper) {
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    if (upper.find("ANDROID") != std::string::npos || dataDataIsDirectory) {
        values.isAndroid = 1;
        copyPath(values.requestPipePath, "/data/data/ktclient_ipc");
        copyPath(values.responsePipePath, "/data/data/ktclient_ipc_response");
    }
}

void initPlatformPaths() {
    struct utsname names {};
    if (::uname(&names) != 0) {
        // Saved at once, before a later call can overwrite errno.
        const int error = errno;
        initPlatformPathsFrom(platformValues(), nullptr, error, false);
        return;
    }
    initPlatformPathsFrom(platformValues(), names.version, 0, isDirectory("/data/data"));
}

}  // namespace kt
