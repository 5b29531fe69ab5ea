#pragma once

#include <chrono>
#include <functional>

namespace vyrtest {

// Polls a condition until it holds or the deadline passes; true when it held. Tests wait on
// conditions like this, never for a fixed time.
bool WaitUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout = std::chrono::seconds(15));

} // namespace vyrtest
