/*
 * Builds the target the option asks for, hands it to the framework, drains records queued by
 * worker threads before exit, and stamps record information for records handed to a target
 * directly.
 */
#include "foundation/log/log_target.h"

#include <wx/thread.h>
#include <wx/time.h>

#include <syslog.h>

#include <cstdio>

#include "foundation/build_info.h"
#include "foundation/log/file_custom_log.h"
#include "foundation/log/memory_custom_log.h"
#include "foundation/log/posix_event_log.h"
#include "foundation/syslog_sink.h"

namespace kt {

std::unique_ptr<CustomLog> makeLogTarget(const wxString& logTarget, bool daemonMode) {
    // Tested first: only the foreground with no option keeps records in memory, while a daemon
    // with no option falls through to the system log.
    if (logTarget.empty() && !daemonMode) {
        return std::make_unique<MemoryCustomLog>();
    }
    if (logTarget.empty() || logTarget == kSystemLogTarget) {
        // openlog keeps the identity pointer: it must be a string that lives as long as the
        // process.
        syslogSink().open(kDisplayName, LOG_CONS, 0);
        return std::make_unique<PosixEventLog>();
    }
    return std::make_unique<FileCustomLog>(logTarget, "\n");
}

CustomLog* installLogTarget(std::unique_ptr<CustomLog> target) {
    CustomLog* installed = target.get();
    // release() hands ownership to the framework before the old target, which SetActiveTarget
    // returns, is deleted; the pointer returned stays valid while the framework holds the target.
    delete wxLog::SetActiveTarget(target.release());
    return installed;
}

void flushLogTarget() {
    if (!wxThread::IsMain()) {
        return;
    }
    wxLog::FlushActive();
    std::fflush(stdout);
    std::fflush(stderr);
}

wxLogRecordInfo recordInfoNow(const char* file, int line, const char* func) {
    wxLogRecordInfo info(file, line, func, "ktclient");
    info.timestampMS = wxGetUTCTimeMillis().GetValue();
#if WXWIN_COMPATIBILITY_3_0
    info.timestamp = static_cast<time_t>(info.timestampMS / 1000);
#endif
    return info;
}

}  // namespace kt
