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

}  // namespace kt
