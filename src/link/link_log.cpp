/*
 * Keeps the shared limiter for connections not yet logged in, and routes each connection's lines
 * to its limiter, its budget share, or straight to the log.
 */
#include "link/link_log.h"

namespace kt {

LimitedLogLine& beforeLoginLog() {
    static LimitedLogLine* const line = new LimitedLogLine;  // never destroyed, see the header
    return *line;
}

void logLinkLine(const ConnectionLinkState& link, wxLogLevel level, const wxString& text) {
    if (LimitedLogLine* line = link.limitedLog.load()) {
        line->log(level, text);
    } else if (LinkLineSink* sink = link.budgetedLog.load()) {
        sink->log(level, text);
    } else {
        wxLogGeneric(level, "%s", text);
    }
}

}  // namespace kt
