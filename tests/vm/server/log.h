// Timestamped lines on standard error, which the VM test keeps as the server's log.
#pragma once

namespace ktvm {

void logLine(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace ktvm
