// The one shape of a worker thread waiting for the main thread: the worker posts an event that
// carries a shared exchange and waits; the main-thread handler stores the result and completes it.
//
// The state is shared (std::shared_ptr) so that a handler that runs after the waiter has given up
// never touches freed memory. Every wait has a cancel path: the owner of the worker (or shutdown)
// cancels the exchange, and a dropped event can therefore never leave a waiter hanging.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <set>
#include <utility>

namespace kt {

class ExchangeBase {
  public:
    virtual ~ExchangeBase() = default;

    // Wakes the waiter with no result. Later completion attempts are ignored.
    void cancel() {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!done_) {
            done_ = true;
            cancelled_ = true;
        }
        condition_.notify_all();
    }

    bool finished() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return done_;
    }

  protected:
    mutable std::mutex mutex_;
    std::condition_variable condition_;
    bool done_ = false;
    bool cancelled_ = false;
};

// Any thread (the waiter) -> main thread (the handler). Thread-safe in every operation.
template <class Result>
class BlockingExchange : public ExchangeBase {
  public:
    // Main thread: stores the result and wakes the waiter. Returns false when the exchange was
    // already completed or cancelled (the result is then discarded).
    bool complete(Result result) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (done_) {
            return false;
        }
        result_ = std::move(result);
        done_ = true;
        condition_.notify_all();
        return true;
    }

    // Waiter: blocks until completed or cancelled. True and the result when completed. The
    // result is handed over (moved out, never copied: a reply can be megabytes), so only the one
    // waiter takes it, once.
    bool wait(Result& out) {
        std::unique_lock<std::mutex> lock(mutex_);
        condition_.wait(lock, [this] { return done_; });
        if (cancelled_) {
            return false;
        }
        out = std::move(result_);
        return true;
    }

    // Waiter: as wait(), but gives up after `timeout`; returns false then too.
    template <class Duration>
    bool waitFor(Result& out, Duration timeout) {
        std::unique_lock<std::mutex> lock(mutex_);
        if (!condition_.wait_for(lock, timeout, [this] { return done_; }) || cancelled_) {
            return false;
        }
        out = std::move(result_);
        return true;
    }

  private:
    Result result_{};
};

// The exchanges an owner has in flight, so that its stop can cancel all of them. Once closed, an
// exchange added later is cancelled at once. Thread-safe.
class PendingExchanges {
  public:
    void add(const std::shared_ptr<ExchangeBase>& exchange) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (!closed_) {
                pending_.insert(exchange);
                return;
            }
        }
        exchange->cancel();
    }

    void remove(const std::shared_ptr<ExchangeBase>& exchange) {
        std::lock_guard<std::mutex> lock(mutex_);
        pending_.erase(exchange);
    }

    // Cancels every exchange in flight and every one added from now on.
    void closeAndCancelAll() {
        std::set<std::shared_ptr<ExchangeBase>> pending;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            closed_ = true;
            pending.swap(pending_);
        }
        for (const auto& exchange : pending) {
            exchange->cancel();
        }
    }

  private:
    std::mutex mutex_;
    std::set<std::shared_ptr<ExchangeBase>> pending_;
    bool closed_ = false;
};

}  // namespace kt
