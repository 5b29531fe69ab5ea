#pragma once

#include <cstdint>
#include <string_view>

namespace vyrtest {

// A number of /proc/self/status by its key ("VmRSS:", "Threads:"); 0 when it cannot be read.
int64_t ProcessStatus(std::string_view key);

// This process's resident memory in KiB (VmRSS of /proc/self/status); 0 when it cannot be read.
inline int64_t ResidentKiB() { return ProcessStatus("VmRSS:"); }

} // namespace vyrtest
