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

#include <chrono>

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

// The child, as its start goes on: what it is doing now ("loading the kernel driver ..."), which
// the parent names should its wait end first. Does nothing outside a daemon's start.
void reportDaemonStep(const wxString& doing);

// How long the parent waits for the daemon's report: well past the longest step (modprobe's own
// limit of 30 seconds), so that only a daemon that hangs meets it.
constexpr std::chrono::seconds kDaemonStartBound{60};

// The parent's side. Copies what arrives on `textFd` (the child's standard output and error) to
// `errorFd` until `statusFd` brings the child's report or ends, for `bound` at most. Returns 0
// when the child reported its start; 1 when it reported a failure, or ended (or closed its end)
// without a report, in which case, when the child said nothing, a line saying how it ended is
// written to `errorFd`; 1 also when `bound` passed first, with a line naming the child's process
// id and the step it last named (the child is left running). Never waits once the child is gone:
// its end of both pipes closes with it. `child` is reaped when it ended.
int awaitDaemonStart(pid_t child, int statusFd, int textFd, int errorFd,
                     std::chrono::milliseconds bound = kDaemonStartBound);

// Writes the decimal process id, no line end, when "/var/run" is a directory. Returns why the file
// could not be written ("Error 30 creating daemon pid file /var/run/ktclient.pid, Read-only file
// system"), or an empty text: written, or no "/var/run". A file made but not written whole is
// removed again.
wxString writePidFile(const wxString& path);

// Removes the pid file; a missing file is not an error.
void removePidFile(const wxString& path);

// Standard input, output and error on the null device, so that later output never lands in a
// descriptor the daemon opens afterwards.
void redirectStandardStreamsToNull();

}  // namespace kt
