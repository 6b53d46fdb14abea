// Process-wide platform values, set once by initPlatformPaths before the framework starts and only
// read afterwards (exitCode excepted: command mode sets it on the main thread).
#pragma once

namespace kt {

struct PlatformValues {
    int isAndroid = 0;
    char requestPipePath[64] = {};
    char responsePipePath[64] = {};
    int exitCode = 0;
};

PlatformValues& platformValues();

// Fills the block: the IPC FIFO paths, and the Android flag with its own FIFO paths when the
// kernel's version text says "ANDROID" or "/data/data" is a directory.
void initPlatformPaths();

// Testable core of initPlatformPaths: `kernelVersion` is uname's version text, or nullptr when
// uname failed (with `unameErrno`); `dataDataIsDirectory` tells whether "/data/data" is one.
void initPlatformPathsFrom(PlatformValues& values, const char* kernelVersion, int unameErrno,
                           bool dataDataIsDirectory);

}  // namespace kt
