/*
 * Builds the production IPCPaths from the process-wide platform values and a fixed socket
 * directory.
 */
#include "control/ipc_paths.h"

#include "foundation/platform_values.h"

namespace kt {

IPCPaths IPCPaths::fromPlatformValues() {
    const PlatformValues& values = platformValues();
    return IPCPaths{values.requestPipePath, values.responsePipePath, "/tmp/ktclient_ipc"};
}

}  // namespace kt
