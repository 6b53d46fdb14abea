// The devices a connection asked its server to bind (a use request or a device password went out)
// whose answer has not come. A bind acknowledgement for any other device is none this client asked
// for: it takes nothing of the client (no device id, no attach, no hooks) and is dropped.
//
// Holds one entry per device the client asked for, which only the user's requests and automatic
// use (for devices the registry lists) add.
//
// Threads: note() on the main thread (the request handlers), answer() on the dispatch thread;
// the object's own mutex is held for a few instructions only.
#pragma once

#include <cstdint>
#include <mutex>
#include <unordered_set>

namespace kt {

class BindRequests {
  public:
    // A request to bind the device went out.
    void note(uint32_t address) {
        std::lock_guard<std::mutex> lock(mutex_);
        asked_.insert(address);
    }

    // A bind acknowledgement for the device came: whether it was asked for. It answers the
    // request, unless the server `deferred` it (a deferred request is answered later).
    bool answer(uint32_t address, bool deferred) {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = asked_.find(address);
        if (it == asked_.end()) {
            return false;
        }
        if (!deferred) {
            asked_.erase(it);
        }
        return true;
    }

  private:
    std::mutex mutex_;
    std::unordered_set<uint32_t> asked_;
};

}  // namespace kt
