// test-platforms: posix
#include "ThreadCount.h"

#include "WaitUntil.h"

#include <unistd.h>

#include <filesystem>
#include <iterator>
#include <string>
#include <thread>

namespace vyrtest {

namespace {

std::size_t ListedThreads()
{
    const std::filesystem::directory_iterator tasks("/proc/self/task");
    return static_cast<std::size_t>(std::distance(begin(tasks), end(tasks)));
}

void StartRuntimeThreads()
{
    pid_t id = 0;
    std::thread([&id] { id = ::gettid(); }).join();
    const std::string listed = "/proc/self/task/" + std::to_string(id);
    WaitUntil([&listed] { return !std::filesystem::exists(listed); });
}

} // namespace

std::size_t ThreadCount()
{
    static const bool runtimeThreadsStarted = (StartRuntimeThreads(), true);
    (void)runtimeThreadsStarted;
    return ListedThreads();
}

bool ThreadCountReturnsTo(std::size_t count)
{
    return WaitUntil([count] { return ThreadCount() == count; }, std::chrono::seconds(1));
}

} // namespace vyrtest
