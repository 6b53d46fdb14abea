/*
 * Writes log records as timestamped, tagged lines to a file that is opened for appending, with
 * links refused. While no file is open, records go to standard error instead. The base class mutex
 * guards the descriptor. A failure to open is reported through a message box event, posted after
 * the lock is released. Clearing the log closes, deletes and reopens the file, creating it
 * exclusively when the deletion left no file behind.
 */
#include "foundation/log/file_custom_log.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "foundation/app_events.h"
#include "foundation/log/posix_event_log.h"
#include "foundation/records/message_box_event.h"
#include "foundation/translation.h"
#include "foundation/user_named_file.h"
#include "foundation/write_all.h"

namespace kt {

namespace {

constexpr mode_t kLogFileMode = 0640;

// Writes everything unless the descriptor fails; a failed write loses the record, unreported.
void writeAll(int fd, const std::string& data) {
    int error = 0;
    kt::writeAll(fd, data.data(), data.size(), error);
}

}  // namespace

NamedFileUse logFileUse() {
    NamedFileUse use;
    use.openFlags = O_WRONLY | O_APPEND;
    use.links = NamedFileLinks::Refuse;
    use.create = true;
    use.createMode = kLogFileMode;
    return use;
}

// Each tag is seven characters wide so that messages line up; every level other than the three
// named, debug and trace included, reads as INFO.
const char* logLevelTag(wxLogLevel level) {
    switch (level) {
        case wxLOG_FatalError:
            return "FATAL :";
        case wxLOG_Error:
            return "ERROR :";
        case wxLOG_Warning:
            return "WARN  :";
        default:
            return "INFO  :";
    }
}

std::string formatLogTime(std::time_t seconds) {
    std::tm local{};
    char text[64] = "";
    // When localtime_r fails, the time stays empty and the line begins with the space before its
    // tag.
    if (::localtime_r(&seconds, &local) != nullptr) {
        std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
    }
    return text;
}

std::string logLinePrefix(std::time_t seconds, wxLogLevel level) {
    return formatLogTime(seconds) + " " + logLevelTag(level);
}

wxString fillTwoPlaceholders(const wxString& text, const wxString& first, const wxString& second) {
    const wxString* values[] = {&first, &second};
    wxString out;
    size_t next = 0;
    size_t from = 0;
    // Only the first two "%s" are filled, in order: "open %s: %s" with "a" and "2" gives "open a:
    // 2", and a third "%s" stays as written.
    while (next < 2) {
        const size_t at = text.find("%s", from);
        if (at == wxString::npos) {
            break;
        }
        out += text.substr(from, at - from);
        out += *values[next++];
        from = at + 2;
    }
    out += text.substr(from);
    return out;
}

FileCustomLog::FileCustomLog(const wxString& path, const wxString& lineEnd)
    : path_(path), lineEnd_(lineEnd.utf8_string()) {
    openLogFile();
}

FileCustomLog::~FileCustomLog() {
    std::lock_guard<std::mutex> lock(mutex_);
    closeLocked();
}

bool FileCustomLog::isOpen() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return fd_ >= 0;
}

void FileCustomLog::openLogFile(bool createNew) {
    int error = 0;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        error = openLocked(createNew);
    }
    // The message is built and posted outside the lock, so nothing else waits on the mutex
    // meanwhile.
    if (error != 0) {
        const wxString text = fillTwoPlaceholders(translateString("LOGFILE_OPEN_ERROR_MSG"), path_,
                                                  wxString::Format("%i", error));
        postAppEvent(ID_DISPLAY_SINGLE_MESSAGE_BOX, MessageBoxEvent(text, kMessageBoxError));
    }
}

int FileCustomLog::openLocked(bool createNew) {
    if (createNew) {
        // O_CREAT with O_EXCL fails when anything, a link included, appeared at the path after the
        // deletion, rather than writing through it.
        fd_ = ::open(path_.fn_str(),
                     O_WRONLY | O_APPEND | O_CREAT | O_EXCL | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC,
                     kLogFileMode);
        if (fd_ < 0) {
            // A zero errno becomes EIO, so a failure never returns 0, which means success here.
            return errno != 0 ? errno : EIO;
        }
    } else {
        NamedFile file = openUserNamedFile(std::string(path_.fn_str()), logFileUse());
        if (!file.usable()) {
            return file.errorNumber() != 0 ? file.errorNumber() : EIO;
        }
        // The descriptor is released from the NamedFile so that it stays open after `file` goes.
        fd_ = file.fd.release();
    }
    writeAll(fd_, logLinePrefix(std::time(nullptr), wxLOG_Info) + "Log Started" + lineEnd_);
    return 0;
}

void FileCustomLog::closeLocked() {
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
}

void FileCustomLog::clearLog() {
    bool createNew = true;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        closeLocked();
        // Only a file that is really gone is made anew exclusively; one we could not delete is
        // appended to as before.
        if (::unlink(path_.fn_str()) != 0 && errno != ENOENT) {
            createNew = false;
        }
    }
    openLogFile(createNew);
}

void FileCustomLog::DoLogRecord(wxLogLevel level, const wxString& message,
                                const wxLogRecordInfo& info) {
    // timestampMS counts milliseconds; dividing by 1000 gives the whole seconds that formatLogTime
    // expects.
    const auto seconds = static_cast<std::time_t>(info.timestampMS / 1000);
    const std::string line = logLinePrefix(seconds, level) + logRecordText(message);
    std::lock_guard<std::mutex> lock(mutex_);
    if (fd_ < 0) {
        // Without an open file, the record goes to standard error with a plain "\n" rather than
        // the configured line end, and is flushed at once.
        const std::string withEnd = line + "\n";
        std::fwrite(withEnd.data(), 1, withEnd.size(), stderr);
        std::fflush(stderr);
        return;
    }
    writeAll(fd_, line + lineEnd_);
}

}  // namespace kt
