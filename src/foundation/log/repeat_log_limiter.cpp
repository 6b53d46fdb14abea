#include "foundation/log/repeat_log_limiter.h"

namespace kt {

namespace {

void logAt(wxLogLevel level, const wxString& text) {
    wxLogGeneric(level, "%s", text);
}

}  // namespace

void LimitedLogLine::log(wxLogLevel level, const wxString& text, Clock::time_point now) {
    uint64_t count;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        count = limiter_.note(now);
        if (count == 0) {
            latestLevel_ = level;
            latest_ = text;
            return;
        }
        latest_.clear();
    }
    logAt(level, withCount(text, count));
}

void LimitedLogLine::flush(Clock::time_point now) {
    uint64_t count;
    wxLogLevel level;
    wxString text;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        count = limiter_.due(now);
        if (count == 0) {
            return;
        }
        level = latestLevel_;
        text.swap(latest_);
    }
    logAt(level, withCount(text, count));
}

wxString LimitedLogLine::withCount(const wxString& text, uint64_t count) {
    if (count <= 1) {
        return text;
    }
    return text + wxString::Format(
                      " (the latest of %llu such lines since the last one logged; "
                      "they are logged at most once a minute)",
                      static_cast<unsigned long long>(count));
}

}  // namespace kt
