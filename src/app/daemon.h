// The daemon steps and its pid file. Called on the main thread before any other thread exists.
#pragma once

#include <wx/string.h>

namespace kt {

// "/var/run/<base name of argv0>.pid", cut to 254 characters.
wxString pidFilePath(const wxString& argv0);

// Forks; the parent exits with 0 at once. In the child: umask 022, a new session, working
// directory "/". False, with the reason on standard error, when a step failed.
bool detachFromTerminal();

// Writes the decimal process id, no line end, when "/var/run" is a directory. Failures are
// reported on standard error and do not stop start-up. True when the file was written.
bool writePidFile(const wxString& path);

// Removes the pid file; a missing file is not an error.
void removePidFile(const wxString& path);

// Standard input, output and error on the null device, so that later output never lands in a
// descriptor the daemon opens afterwards.
void redirectStandardStreamsToNull();

}  // namespace kt
