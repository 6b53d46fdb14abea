// The debug-log collection: the system-log lines of one Debug Mode period, from the line that
// holds its start marker ("<marker>, 1") through the next line that holds its end marker
// ("<marker>, 0"), written to a file of their own.
//
// The output is made anew without ever following what sits at its path: any entry there is
// removed, and the file is then created exclusively, never through a link, with mode 0600 (it
// holds USB traffic). No shell is involved, so neither path is ever read as shell text.
//
// Threads: any; it blocks while it reads and writes.
#pragma once

#include <cstddef>
#include <string>

namespace kt {

struct DebugLogCollection {
    enum class Outcome {
        Collected,              // at least one line written
        SystemLogUnreadable,    // `error` says why
        NothingBetweenMarkers,  // no start marker in the system log: no file
        OutputNotCreated,       // `error` says why; what sits at the path is left alone
        OutputNotWritten,       // `error` says why; the part written is removed again
    };
    Outcome outcome = Outcome::Collected;
    int error = 0;
    size_t lines = 0;
};

// Copies every marker range of `systemLog` to `output`, as sed -n '/S/,/E/p' would with the
// markers taken as plain text: a range starts at a line that holds S and ends at the first later
// line that holds E (a range without its end runs to the end of the log). An empty marker (no
// period yet) collects nothing.
DebugLogCollection collectDebugLog(const std::string& systemLog, const std::string& output,
                                   const std::string& marker);

}  // namespace kt
