// Where the two IPC channels live: the request and response FIFOs, the client lock file beside the
// request FIFO, and the directory of the local socket. Production uses the process-wide values;
// tests pass their own paths so that they never meet each other or a running client.
#pragma once

#include <string>

namespace kt {

struct IPCPaths {
    std::string requestPipe;
    std::string responsePipe;
    std::string socketDirectory;

    // "%s/socket" with the socket directory.
    std::string socketPath() const { return socketDirectory + "/socket"; }
    // The lock with which command invocations take turns (see ipc_client.h).
    std::string lockFile() const { return clientLockPath(requestPipe); }

    static std::string clientLockPath(const std::string& requestPipe) {
        return requestPipe + ".lock";
    }

    // The FIFO paths of platformValues() (call initPlatformPaths first) and "/tmp/ktclient_ipc",
    // which is the socket directory on every platform.
    static IPCPaths fromPlatformValues();
};

}  // namespace kt
