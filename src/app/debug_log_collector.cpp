/*
 * Feeds collection requests to one worker thread. request() stores the newest marker in a single
 * waiting slot and starts the worker on first use. run() takes that marker, waits out the settle
 * time, syncs, collects and reports, then loops. The mutex guards the slot and stopped_, while
 * stopping_ is read by the collection under way. stop() sets both flags, empties the slot and
 * joins, so both the settle wait and collectDebugLog return early.
 */
#include "app/debug_log_collector.h"

#include <unistd.h>

#include <system_error>
#include <utility>

namespace kt {

DebugLogCollector::DebugLogCollector(std::string systemLog, std::string output,
                                     std::chrono::milliseconds settle, Report report)
    : systemLog_(std::move(systemLog)),
      output_(std::move(output)),
      settle_(settle),
      report_(std::move(report)) {}

DebugLogCollector::~DebugLogCollector() {
    stop();
}

bool DebugLogCollector::request(const std::string& marker) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (stopped_) {
        return false;
    }
    if (!worker_.joinable()) {
        try {
            worker_ = std::thread([this] { run(); });
        } catch (const std::system_error&) {
            return false;  // out of threads (a task limit): the next request tries again
        }
    }
    // A marker still waiting is overwritten here, so only the latest request waits behind the one
    // under way.
    waiting_ = marker;
    wake_.notify_all();
    return true;
}

void DebugLogCollector::stop() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopped_ = true;
        waiting_.reset();
        // stopping_ is the atomic that the running collectDebugLog polls between reads; stopped_
        // reaches the worker only when it next takes the lock.
        stopping_ = true;
        wake_.notify_all();
    }
    if (worker_.joinable()) {
        worker_.join();
    }
}

bool DebugLogCollector::settled() {
    std::unique_lock<std::mutex> lock(mutex_);
    // wait_for with a predicate returns true only when stopped_ became true within settle_, so the
    // result is false exactly on a stop.
    return !wake_.wait_for(lock, settle_, [this] { return stopped_; });
}

void DebugLogCollector::run() {
    for (;;) {
        std::string marker;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            wake_.wait(lock, [this] { return stopped_ || waiting_.has_value(); });
            if (stopped_) {
                return;
            }
            marker = std::move(*waiting_);
            waiting_.reset();
        }
        if (!settled()) {
            return;
        }
        ::sync();
        const DebugLogCollection result = collectDebugLog(systemLog_, output_, marker, &stopping_);
        // A stopped collection gets no report; the worker just ends.
        if (result.outcome == DebugLogCollection::Outcome::Stopped) {
            return;
        }
        report_(result);
    }
}

}  // namespace kt
