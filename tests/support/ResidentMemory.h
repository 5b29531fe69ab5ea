#pragma once

#include <cstdint>

namespace vyrtest {

// This process's resident memory in KiB (VmRSS of /proc/self/status); 0 when it cannot be read.
int64_t ResidentKiB();

} // namespace vyrtest
