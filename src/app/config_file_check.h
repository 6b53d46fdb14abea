// What the framework's reading of the configuration files skips, misreads or takes in a way the
// user may not mean, each as one text naming the file, the line and what is wrong. The framework
// reports these itself only in part: its messages lose the line and the offending character (a
// NUL cuts them short), and an entry without a name or a group header given twice raises its
// internal assertion instead. The store reads the files with those reports held back and logs
// these instead, once per start.
//
// The files are read as the framework reads them (a line that does not parse is skipped and the
// rest is read); nothing here changes what is read or written. Lines that are not UTF-8 are named
// in one text per file, which start-up also shows the user.
//
// Pure function of the files' contents; any thread.
#pragma once

#include <wx/string.h>

#include <vector>

namespace kt {

struct ConfigFileProblem {
    enum class Severity { Warning, Error };
    Severity severity = Severity::Error;
    wxString text;
    bool shownToUser = false;  // told to the person who started the client too, not only logged
};

// The problems of the global file (may be empty: none) and then of the local file, in the order
// the framework reads them. Files that do not exist have none. At most a few per file are listed
// one by one; a last text counts the others.
std::vector<ConfigFileProblem> configFileProblems(const wxString& globalFile,
                                                  const wxString& localFile);

struct ConfigEntryLocation {
    wxString file;
    size_t line = 0;
};

// The file and line of the entry that sets `key` ("/General/AutoFind"): the last one in the local
// file, else in the global file. False when neither has one.
bool configEntryLocation(const wxString& globalFile, const wxString& localFile, const wxString& key,
                         ConfigEntryLocation& out);

}  // namespace kt
