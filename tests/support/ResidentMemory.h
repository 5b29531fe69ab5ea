#pragma once

#include <cstdint>
#include <string_view>

namespace vyrtest {

#ifndef _WIN32
// A number of /proc/self/status by its key ("VmRSS:", "Threads:"); 0 when it cannot be read.
int64_t ProcessStatus(std::string_view key);
#endif

// This process's resident memory in KiB (VmRSS of /proc/self/status; the working set on Windows);
// 0 when it cannot be read.
int64_t ResidentKiB();

} // namespace vyrtest
