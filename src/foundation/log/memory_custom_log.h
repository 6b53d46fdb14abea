// The memory target: keeps the records in arrival order and announces each with ID_LOG_ITEM.
//
// Threads: records arrive on the main thread; items() and size() may be called from any thread
// (the mutex guards the items).
#pragma once

#include <cstddef>
#include <deque>
#include <vector>

#include "foundation/log/custom_log.h"
#include "foundation/log/log_item.h"

namespace kt {

class MemoryCustomLog : public CustomLog {
  public:
    // Nothing reads the items back in this build, so a long run keeps only the newest ones.
    static constexpr size_t kDefaultMaxItems = 10000;

    explicit MemoryCustomLog(size_t maxItems = kDefaultMaxItems);

    // Empties the items and posts ID_LOG_CLEARED.
    void clearLog() override;

    std::vector<LogItem> items() const;
    size_t size() const;

  protected:
    void DoLogRecord(wxLogLevel level, const wxString& message,
                     const wxLogRecordInfo& info) override;

  private:
    // Oldest first; at most maxItems_, the oldest dropped first.
    std::deque<LogItem> items_;
    size_t maxItems_;
};

}  // namespace kt
