/*
 * Writes one line to standard error: monotonic seconds and milliseconds, the program's name, the
 * printf-formatted message and a newline.
 */
#include "log.h"

#include <cstdarg>
#include <cstdio>
#include <ctime>

namespace ktvm {

void logLine(const char* format, ...) {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    std::fprintf(stderr, "%ld.%03ld kt_vm_server: ", long(now.tv_sec), now.tv_nsec / 1000000);
    va_list args;
    va_start(args, format);
    std::vfprintf(stderr, format, args);
    va_end(args);
    std::fputc('\n', stderr);
}

}  // namespace ktvm
