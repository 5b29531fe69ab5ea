#include "ThreadCount.h"

#include <filesystem>
#include <iterator>
#include <thread>

namespace vyrtest {

std::size_t ThreadCount()
{
    static const bool runtimeThreadsStarted = [] {
        std::thread([] {}).join();
        return true;
    }();
    (void)runtimeThreadsStarted;
    const std::filesystem::directory_iterator tasks("/proc/self/task");
    return static_cast<std::size_t>(std::distance(begin(tasks), end(tasks)));
}

} // namespace vyrtest
