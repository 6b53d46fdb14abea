// Choosing, installing and draining the process's log target (start-up and exit).
//
// Main thread only.
#pragma once

#include <wx/log.h>
#include <wx/string.h>

#include <memory>

#include "foundation/log/custom_log.h"

namespace kt {

// The option "log" value that selects the system log.
inline constexpr const char kSystemLogTarget[] = "OSEventLog";

// The target for the option "log": the empty text gives the memory target in the foreground and
// the system-log target for a daemon, "OSEventLog" the system-log target, anything else the file
// target on that path (opened at once). Choosing the system log also opens it through
// syslogSink() with the display name as identity, LOG_CONS and facility 0.
std::unique_ptr<CustomLog> makeLogTarget(const wxString& logTarget, bool daemonMode);

// Makes `target` the framework's active log target, which owns it from then on (the framework
// deletes it during its cleanup, before the application object), and deletes the previous one.
// Returns the target.
CustomLog* installLogTarget(std::unique_ptr<CustomLog> target);

// Delivers every record still queued from worker threads to the active target and flushes the
// standard streams. Call it on the main thread before every exit of the process: records logged
// on other threads otherwise wait for the main loop's idle time and are lost by an exit. Does
// nothing on another thread, where the queue cannot be delivered.
void flushLogTarget();

// The record information of a record handed to a target directly, without the framework's
// logging calls (which stamp the time themselves): stamped with the current time. Any thread.
wxLogRecordInfo recordInfoNow(const char* file, int line, const char* func);

}  // namespace kt
