/*
 * Reads this process's resident memory: on Windows the working set in bytes is divided down to
 * KiB; elsewhere /proc/self/status is scanned for a key.
 */
#include "ResidentMemory.h"

#ifdef _WIN32
#include <windows.h>
#include <psapi.h>
#else
#include <fstream>
#include <string>
#endif

namespace vyrtest {

#ifdef _WIN32
int64_t ResidentKiB()
{
    PROCESS_MEMORY_COUNTERS counters{};
    // A failed query gives 0.
    if (!::GetProcessMemoryInfo(::GetCurrentProcess(), &counters, sizeof counters)) return 0;
    return static_cast<int64_t>(counters.WorkingSetSize / 1024);
}
#else
int64_t ProcessStatus(std::string_view key)
{
    std::ifstream status("/proc/self/status");
    std::string word;
    // Each status line starts with its key word, for example "VmRSS:", followed by the value. On a
    // line that does not match, getline skips the rest of the line.
    while (status >> word) {
        if (word == key) {
            int64_t value = 0;
            status >> value;
            return value;
        }
        std::getline(status, word);
    }
    return 0;
}

int64_t ResidentKiB() { return ProcessStatus("VmRSS:"); }
#endif

} // namespace vyrtest
