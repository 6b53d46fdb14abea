// The debug-log collection: the system-log lines of one Debug Mode period, from the line that
// holds its start marker ("<marker>, 1") through the next line that holds its end marker
// ("<marker>, 0"), written to a file of their own.
//
// The output's fixed name sits in a directory every user can write (/tmp), so nothing that stands
// there is ever followed or written through, and nothing another user plants there (before the
// collection, or again the moment the name was cleared) can keep a collection out: an earlier
// collection goes first, whatever stands at the name is moved aside and removed, and the lines
// are written to a new file (0600: it holds USB traffic) made beside the name with O_EXCL, which
// then takes the name whatever stands there (see control/owner_only_paths.h). A part is never
// left behind. No shell is involved, so neither path is ever read as shell text.
//
// The system log is read without ever blocking for good: its opening does not wait for a writer,
// a read waits in short slices, and a stop request ends the collection within one slice.
//
// Threads: any; it blocks while it reads and writes.
#pragma once

#include <atomic>
#include <cstddef>
#include <string>

namespace kt {

struct DebugLogCollection {
    enum class Outcome {
        Collected,              // at least one line written
        SystemLogUnreadable,    // `error` says why
        NothingBetweenMarkers,  // no start marker in the system log: no file
        OutputNotCreated,       // `error` says why
        OutputNotWritten,       // `error` says why; the part written is removed again
        Stopped,                // `stop` was set: nothing written
    };
    Outcome outcome = Outcome::Collected;
    int error = 0;
    size_t lines = 0;
};

// Copies every marker range of `systemLog` to `output`, as sed -n '/S/,/E/p' would with the
// markers taken as plain text: a range starts at a line that holds S and ends at the first later
// line that holds E (a range without its end runs to the end of the log). An empty marker (no
// period yet) collects nothing. A line longer than 1 MiB is taken in pieces of that size. Ends
// as Stopped soon after `stop` (when given) is set.
DebugLogCollection collectDebugLog(const std::string& systemLog, const std::string& output,
                                   const std::string& marker,
                                   const std::atomic<bool>* stop = nullptr);

}  // namespace kt
