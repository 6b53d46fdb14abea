// The file target: one line per record, "YYYY-MM-DD HH:MM:SS " (the record's local time), the
// level tag and the message, then the line end; every line is written at once with a single
// append, so nothing is left in a buffer.
//
// The file is opened without blocking, with O_NOFOLLOW and O_CLOEXEC, and created with mode 0640
// (O_EXCL): the process usually runs as root and the log may sit in a shared directory, so a
// planted symlink, FIFO or device, a file of another user or one that group or others can write,
// a second hard link to another file, a kernel file, or a file in a directory another user can
// change (where a clear command's removal and re-creation by path could be turned elsewhere) is
// refused (see foundation/user_named_file.h), other users cannot read or forge lines,
// and hook commands do not inherit the descriptor. When the file cannot be opened, a message box
// event (ID_DISPLAY_SINGLE_MESSAGE_BOX) says so and every record goes to standard error in the same
// line format until a clear command reopens the file.
//
// Threads: as every CustomLog, records and clear commands arrive on the main thread.
#pragma once

#include <wx/string.h>

#include <ctime>
#include <string>

#include "foundation/log/custom_log.h"
#include "foundation/user_named_file.h"

namespace kt {

class FileCustomLog : public CustomLog {
  public:
    // `path` exactly as the option "log" gives it. Opens the file at once.
    explicit FileCustomLog(const wxString& path, const wxString& lineEnd = "\n");
    ~FileCustomLog() override;

    // Closes and deletes the file (a failure to delete is ignored), then opens it again, which
    // starts the new file with the header line.
    void clearLog() override;

    const wxString& path() const { return path_; }
    // False while records go to standard error.
    bool isOpen() const;

  protected:
    void DoLogRecord(wxLogLevel level, const wxString& message,
                     const wxLogRecordInfo& info) override;

  private:
    // `createNew` after the old file was deleted: whatever appears at the path in between was not
    // made by us and is refused.
    void openLogFile(bool createNew = false);
    int openLocked(bool createNew);
    void closeLocked();

    const wxString path_;
    int fd_ = -1;
    const std::string lineEnd_;  // UTF-8
};

// How the log file is opened and judged; start-up judges "-l" the same way before anything is
// written.
NamedFileUse logFileUse();

// "FATAL :" (level 0), "ERROR :" (1), "WARN  :" (2), "INFO  :" (every other level).
const char* logLevelTag(wxLogLevel level);

// The date and time of `seconds` in local time: "YYYY-MM-DD HH:MM:SS".
std::string formatLogTime(std::time_t seconds);

// The start of a file line: the local time of `seconds`, a blank and the level's tag. The message
// follows it directly.
std::string logLinePrefix(std::time_t seconds, wxLogLevel level);

// The text with its "%s" placeholders replaced in order by `first` and `second`; the text is never
// used as a format.
wxString fillTwoPlaceholders(const wxString& text, const wxString& first, const wxString& second);

}  // namespace kt
