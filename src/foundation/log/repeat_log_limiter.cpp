/*
 * Pairs a RepeatLogLimiter with the latest held text: log() either writes at once with its count
 * or keeps the text, and flush() or flushHeld() write the kept text when the limiter releases a
 * count; state is taken under the mutex and written only after it is released.
 */
#include "foundation/log/repeat_log_limiter.h"

namespace kt {

namespace {

void logAt(wxLogLevel level, const wxString& text) {
    wxLogGeneric(level, "%s", text);
}

}  // namespace

bool LimitedLogLine::log(wxLogLevel level, const wxString& text, Clock::time_point now) {
    uint64_t count;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        count = limiter_.note(now);
        // Held back: the newest text and level overwrite the ones held before, so the later line
        // shows only the latest.
        if (count == 0) {
            latestLevel_ = level;
            latest_ = text;
            return false;
        }
        latest_.clear();
    }
    write(level, withCount(text, count));
    return true;
}

bool LimitedLogLine::flush(Clock::time_point now) {
    return writeLatest(false, now);
}

void LimitedLogLine::flushHeld() {
    writeLatest(true, Clock::now());
}

bool LimitedLogLine::writeLatest(bool whateverTheInterval, Clock::time_point now) {
    uint64_t count;
    wxLogLevel level;
    wxString text;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        count = whateverTheInterval ? limiter_.takeHeld() : limiter_.due(now);
        if (count == 0) {
            return false;
        }
        level = latestLevel_;
        // Swapping empties latest_, so the same text cannot be written twice.
        text.swap(latest_);
    }
    write(level, withCount(text, count));
    return true;
}

void LimitedLogLine::write(wxLogLevel level, const wxString& text) const {
    if (writer_) {
        writer_(level, text);
    } else {
        logAt(level, text);
    }
}

wxString LimitedLogLine::withCount(const wxString& text, uint64_t count) {
    // A count of 1 means nothing was held before this line, so the text goes out unchanged.
    if (count <= 1) {
        return text;
    }
    return text + wxString::Format(
                      " (the latest of %llu such lines since the last one logged; "
                      "they are logged at most once a minute)",
                      static_cast<unsigned long long>(count));
}

}  // namespace kt
