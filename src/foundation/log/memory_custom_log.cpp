#include "foundation/log/memory_custom_log.h"

#include "foundation/app_events.h"

namespace kt {

MemoryCustomLog::MemoryCustomLog(size_t maxItems) : maxItems_(maxItems > 0 ? maxItems : 1) {}

void MemoryCustomLog::DoLogRecord(wxLogLevel level, const wxString& message,
                                  const wxLogRecordInfo& info) {
    const int itemLevel = static_cast<int>(level);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (items_.size() >= maxItems_) {
            items_.pop_front();
        }
        items_.emplace_back(itemLevel, message, info);
    }
    // Posted outside the lock: a failed post reports through the assertion handler, which must
    // never find the log's own mutex held.
    postAppEvent(ID_LOG_ITEM, LogItemEvent(itemLevel, message, info));
}

void MemoryCustomLog::clearLog() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        items_.clear();
    }
    postAppEvent(ID_LOG_CLEARED);
}

std::vector<LogItem> MemoryCustomLog::items() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return std::vector<LogItem>(items_.begin(), items_.end());
}

size_t MemoryCustomLog::size() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return items_.size();
}

}  // namespace kt
