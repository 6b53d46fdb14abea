/*
 * Converts messages to escaped one-line UTF-8 and writes each record, whatever its level, either
 * to standard output or to the system log.
 */
#include "foundation/log/posix_event_log.h"

#include <cstdio>
#include <ctime>

#include "foundation/control_char_escape.h"
#include "foundation/platform_values.h"
#include "foundation/syslog_sink.h"

namespace kt {

std::string logMessageUtf8(const wxString& message) {
    const wxScopedCharBuffer utf8 = message.utf8_str();
    // A null buffer from a failed conversion gives empty text rather than a string built from
    // null.
    if (utf8.data() == nullptr) {
        return std::string();
    }
    return std::string(utf8.data(), utf8.length());
}

std::string logRecordText(const wxString& message) {
    return escapeControlCharacters(logMessageUtf8(message));
}

void PosixEventLog::DoLogRecord(wxLogLevel, const wxString& message, const wxLogRecordInfo&) {
    const std::string text = logRecordText(message);
    if (platformValues().isAndroid != 0) {
        char now[1000] = "";
        const std::time_t seconds = std::time(nullptr);
        std::tm local{};
        // If localtime_r fails the stamp stays empty and the line starts with ": ".
        if (::localtime_r(&seconds, &local) != nullptr) {
            std::strftime(now, sizeof now, "%c", &local);
        }
        std::fprintf(stdout, "%s: %s\n", now, text.c_str());
        std::fflush(stdout);
        return;
    }
    syslogSink().write(kPriority, text);
}

}  // namespace kt
