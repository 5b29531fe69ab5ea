#pragma once

#include <cstddef>

namespace vyrtest {

// The threads of this process (the entries of /proc/self/task; on Windows those of a Toolhelp
// snapshot). On POSIX systems the first call makes and joins a thread before it counts: a sanitizer
// starts its own background thread with the process's first thread, and it is to be counted from
// the start, not taken for one the code under test left.
std::size_t ThreadCount();

// Waits, at most a second, until the process has the given number of threads: a thread that
// has just been joined is still listed for a moment, until the kernel has reaped it.
bool ThreadCountReturnsTo(std::size_t count);

} // namespace vyrtest
