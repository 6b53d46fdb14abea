// The system-log target: every record goes to the system log through syslogSink(), with priority
// 1 whatever its level, under the identity, options and facility that start-up opened the system
// log with. On an Android-style installation records go to standard output instead.
#pragma once

#include <string>

#include "foundation/log/custom_log.h"

namespace kt {

class PosixEventLog : public CustomLog {
  public:
    static constexpr int kPriority = 1;

    // The system log is never cleared.
    void clearLog() override {}

  protected:
    void DoLogRecord(wxLogLevel level, const wxString& message,
                     const wxLogRecordInfo& info) override;
};

// The message as UTF-8; empty when it cannot be converted.
std::string logMessageUtf8(const wxString& message);

// The message as the targets write it: UTF-8 on one line, its control characters escaped
// (escapeControlCharacters). A target cannot tell a server's text inside a message from the
// system's own, so every record is written so: a line end a server sent can never start what
// reads as a record of its own, and the system's own multi-line texts (some message-box texts of
// the language table) keep their whole text in one record, their line breaks shown as "\n".
std::string logRecordText(const wxString& message);

}  // namespace kt
