// The daemon steps and its pid file. Called on the main thread; the fork happens before any other
// thread exists.
//
// A daemon's start is reported to the process that started it: its parent waits until the daemon
// has started (exit code 0) or failed (exit code 1), and whatever the daemon writes to standard
// output or error until then (the reason of a failure, say) goes to the parent's standard error.
// Once the start is over the daemon's standard descriptors are the null device.
#pragma once

#include <sys/types.h>

#include <wx/string.h>

namespace kt {

// "/var/run/<base name of argv0>.pid", cut to 254 characters.
wxString pidFilePath(const wxString& argv0);

// Forks. The parent waits for the child's report (awaitDaemonStart) and exits with its code. In
// the child: standard input on the null device, standard output and error to the parent until
// the start is reported, umask 022, a new session, working directory "/". False, with the reason
// on standard error, when a step failed.
bool detachFromTerminal();

// The child, at the end of a start that worked: standard output and error on the null device,
// then the parent is told, which exits with 0. Does nothing outside a daemon's start.
void reportDaemonStarted();

// The child, when its start failed and the reason has been written: the parent exits with 1 once
// the child's standard output and error are closed (at the child's exit) or after a short wait.
// Does nothing outside a daemon's start.
void reportDaemonStartFailed();

// The parent's side. Copies what arrives on `textFd` (the child's standard output and error) to
// `errorFd` until `statusFd` brings the child's report or ends. Returns 0 when the child reported
// its start; 1 when it reported a failure, or ended (or closed its end) without a report, in
// which case, when the child said nothing, a line saying how it ended is written to `errorFd`.
// Never waits once the child is gone: its end of both pipes closes with it. `child` is reaped
// when it ended.
int awaitDaemonStart(pid_t child, int statusFd, int textFd, int errorFd);

// Writes the decimal process id, no line end, when "/var/run" is a directory. Failures are
// reported on standard error and do not stop start-up. True when the file was written.
bool writePidFile(const wxString& path);

// Removes the pid file; a missing file is not an error.
void removePidFile(const wxString& path);

// Standard input, output and error on the null device, so that later output never lands in a
// descriptor the daemon opens afterwards.
void redirectStandardStreamsToNull();

}  // namespace kt
