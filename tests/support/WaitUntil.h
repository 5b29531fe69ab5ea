#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace vyrtest {

// Polls the condition until it holds; false at the deadline. For conditions that other threads or
// processes bring about, with a deadline generous enough for a loaded machine.
inline bool WaitUntil(const std::function<bool()>& condition,
                      std::chrono::milliseconds timeout = std::chrono::seconds(15))
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

} // namespace vyrtest
