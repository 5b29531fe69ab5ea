/*
 * Counts this process's threads, from a Toolhelp snapshot on Windows or from the entries of
 * /proc/self/task elsewhere. On POSIX the first ThreadCount call first starts, joins and waits out
 * one short thread, so every count sees the same background threads. ThreadCountReturnsTo polls
 * the count for up to a second.
 */
#include "ThreadCount.h"

#include "WaitUntil.h"

#ifdef _WIN32
#include <windows.h>
#include <tlhelp32.h>
#else
#include <unistd.h>

#include <filesystem>
#include <iterator>
#include <string>
#include <thread>
#endif

namespace vyrtest {

namespace {

#ifdef _WIN32
// The threads of this process in a snapshot of the system's threads.
std::size_t ListedThreads()
{
    // A snapshot with TH32CS_SNAPTHREAD lists the threads of every process in the system, so the
    // loop below keeps only those whose owner is this process.
    const HANDLE snapshot = ::CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
    // A failed snapshot gives 0 threads.
    if (snapshot == INVALID_HANDLE_VALUE) return 0;
    const DWORD process = ::GetCurrentProcessId();
    std::size_t count = 0;
    THREADENTRY32 entry{};
    // Thread32First requires dwSize to be set to the structure's size before the first call.
    entry.dwSize = sizeof entry;
    for (BOOL more = ::Thread32First(snapshot, &entry); more; more = ::Thread32Next(snapshot, &entry))
        if (entry.th32OwnerProcessID == process) ++count;
    ::CloseHandle(snapshot);
    return count;
}
#else
std::size_t ListedThreads()
{
    // /proc/self/task holds one entry per thread of the process, so the number of entries is the
    // thread count.
    const std::filesystem::directory_iterator tasks("/proc/self/task");
    return static_cast<std::size_t>(std::distance(begin(tasks), end(tasks)));
}

void StartRuntimeThreads()
{
    pid_t id = 0;
    // The thread records its own kernel id so that its /proc entry can be watched after the join.
    std::thread([&id] { id = ::gettid(); }).join();
    const std::string listed = "/proc/self/task/" + std::to_string(id);
    // A joined thread stays listed until the kernel reaps it; waiting for its entry to go keeps it
    // out of the first count.
    WaitUntil([&listed] { return !std::filesystem::exists(listed); });
}
#endif

} // namespace

std::size_t ThreadCount()
{
#ifndef _WIN32
    // A function-local static is initialised once, even under concurrent calls, so the helper
    // thread is made only on the first call.
    static const bool runtimeThreadsStarted = (StartRuntimeThreads(), true);
    (void)runtimeThreadsStarted;
#endif
    return ListedThreads();
}

bool ThreadCountReturnsTo(std::size_t count)
{
    // ThreadCountReturnsTo uses a one-second limit instead of WaitUntil's default.
    return WaitUntil([count] { return ThreadCount() == count; }, std::chrono::seconds(1));
}

} // namespace vyrtest
