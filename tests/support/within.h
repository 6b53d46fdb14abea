// Test support: polls a condition for a bounded time.
#pragma once

#include <chrono>
#include <thread>

namespace kt::test {

// Polls `predicate` every 2 ms for at most `limit`; true once it holds.
template <class Predicate>
bool within(std::chrono::milliseconds limit, Predicate predicate) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!predicate()) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

}  // namespace kt::test
