#pragma once

#include <cstddef>

namespace vyrtest {

// The threads of this process (the entries of /proc/self/task). The first call makes and joins a
// thread before it counts: a sanitizer starts its own background thread with the process's first
// thread, and it is to be counted from the start, not taken for one the code under test left.
std::size_t ThreadCount();

} // namespace vyrtest
