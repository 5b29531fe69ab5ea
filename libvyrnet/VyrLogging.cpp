#include "VyrLogging.h"

#include "detail/VyrAutoResetEvent.h"
#include "detail/VyrLogTimestamp.h"
#include "detail/VyrProcessExit.h"
#include "VyrCulture.h"
#include "VyrFailure.h"
#include "VyrPlatform.h"
#include "detail/VyrUtils.h"

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>
#ifdef _WIN32
#include <io.h>
#include <share.h>
#include <sys/stat.h>
#else
#include <sys/file.h>
#endif

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <iostream>
#include <mutex>
#include <system_error>
#include <thread>

namespace libvyrnet {

namespace {

#ifdef _WIN32
constexpr std::string_view LineBreak = "\r\n";
#else
constexpr std::string_view LineBreak = "\n";
#endif

constexpr std::size_t MaxKeptBatch = 64 * 1024;
// Once it has written, the writer looks again after this long instead of being woken: a thread that
// logs while lines come in often then pays no wake-up (several microseconds), and lines reach the
// file at most this much later.
constexpr std::chrono::milliseconds WriterLinger{10};
// How long the process-exit hook waits for the queued lines to reach the file.
constexpr std::chrono::seconds ExitFlushLimit{1};

// An open log file: appended to, locked against writers in other processes (readers may read it).
class LogFile {
public:
    explicit LogFile(const std::string& path)
    {
#ifdef _WIN32
        // Denying other writers is the lock: readers may still open the file. Not inherited by
        // child processes, and written byte for byte (the line break is already \r\n).
        const std::wstring widePath = VyrUtils::PathFromUTF8(path).wstring();
        const errno_t error = ::_wsopen_s(&descriptor, widePath.c_str(),
                                          _O_WRONLY | _O_CREAT | _O_APPEND | _O_NOINHERIT | _O_BINARY, _SH_DENYWR,
                                          _S_IREAD | _S_IWRITE);
        if (error == EACCES && std::filesystem::exists(std::filesystem::path(widePath)))
            throw std::system_error(error, std::generic_category(), "Log file in use " + path);
        if (error != 0)
            throw std::system_error(error, std::generic_category(), "Cannot open log file " + path);
#else
        descriptor = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        if (descriptor < 0)
            throw std::system_error(errno, std::generic_category(), "Cannot open log file " + path);
        if (::flock(descriptor, LOCK_EX | LOCK_NB) != 0) {
            const int error = errno;
            ::close(descriptor);
            throw std::system_error(error, std::generic_category(), "Log file in use " + path);
        }
#endif
    }
    LogFile(const LogFile&) = delete;
    LogFile& operator=(const LogFile&) = delete;
    ~LogFile() { ::close(descriptor); }

    // Writes the lines (each ending in its line break) straight to the file in one call, so nothing
    // written waits in a buffer.
    void Write(std::string_view text) const
    {
        while (!text.empty()) {
            const ssize_t written = ::write(descriptor, text.data(), text.size());
            if (written < 0 && errno == EINTR)
                continue;
            if (written <= 0)
                throw std::system_error(errno, std::generic_category(), "Cannot write log file");
            text.remove_prefix(static_cast<std::size_t>(written));
        }
    }

private:
    int descriptor = -1;
};

} // namespace

struct VyrLogging::State {
    std::recursive_mutex LogLock;
    // The queued lines, each ending in its line break, in the order their Write took LogLock.
    std::string LogQueue;
    VyrLogTimestamp Timestamp;
    VyrAutoResetEvent LogReady;
    // Notified under LogLock whenever the writer has written what it took or has ended.
    std::condition_variable_any LogDrained;
    // Set while the writer writes lines it took from the queue, outside LogLock.
    bool Writing = false;
    // Set while the writer waits without a time-out: the next line queued wakes it.
    bool WriterAsleep = true;
    // Callers of SetFilename waiting for the writer: it takes no new lines until they are done.
    int Switching = 0;
    // Cleared by the library's end: the writer then writes what is queued and ends.
    bool LogRunning = false;
    bool LogFileChosen = false;
    // Set when the writer thread has ended: later lines could never reach the file, so they are
    // not kept either.
    bool WriterEnded = false;
    std::unique_ptr<LogFile> LogWriter;
    // Whether a line written now would be dropped: read without LogLock, so that such a line costs
    // its caller nothing; set under LogLock by Refresh.
    std::atomic<bool> Dropping{false};
    // Joined by the library's end; a process that ends without it leaves the thread running.
    std::thread Writer;
    // The process that started Writer: a forked child has no such thread to join.
    int WriterProcess = 0;

    // Under LogLock, after any of the fields Dropping follows has changed.
    void Refresh() { Dropping = !LogRunning || WriterEnded || (LogFileChosen && !LogWriter); }
};

VyrLogging::State& VyrLogging::GetState()
{
    // Never destroyed: lines may still be written while the process ends.
    static State& state = [] () -> State& {
        auto* created = new State();
        created->LogRunning = true;
        created->WriterProcess = ::getpid();
        created->Writer = std::thread(&VyrLogging::ProcessLog, std::ref(*created));
        // A program that ends without a VyrLibrary still has the lines it wrote last in the file:
        // the writer would otherwise take them only after its linger, by which time the process may
        // be gone. A forked child has no writer of its own.
        VyrProcessExit::Subscribe([owner = created->WriterProcess] {
            if (::getpid() == owner) Flush(ExitFlushLimit);
        });
        return *created;
    }();
    return state;
}

void VyrLogging::Write(std::string_view message, std::string_view source) noexcept
{
    try {
        const auto now = std::chrono::system_clock::now();
        State& state = GetState();
        if (state.Dropping.load(std::memory_order_relaxed))
            return;
        if (Queue(state, now, message, source))
            // Outside LogLock, which the woken writer takes at once.
            state.LogReady.Set();
    } catch (...) {
        // The log never fails its caller; only this line is lost.
    }
}

bool VyrLogging::Queue(State& state, std::chrono::system_clock::time_point now, std::string_view message,
                       std::string_view source)
{
    std::scoped_lock guard(state.LogLock);
    // After the library's end no line could reach the file.
    if (!state.LogRunning)
        return false;
    if (!state.LogFileChosen)
        SetDefaultLogFilename();
    if (!state.LogWriter || state.WriterEnded)
        return false;
    std::string& queue = state.LogQueue;
    const std::size_t start = queue.size();
    try {
        state.Timestamp.AppendTo(queue, now);
        queue += ",[";
        queue += source;
        queue += "],";
        queue += message;
        queue += LineBreak;
    } catch (...) {
        // Never half a line in the file.
        queue.resize(start);
        throw;
    }
    // A writer that is not asleep takes the line when its linger ends.
    const bool wake = state.WriterAsleep;
    state.WriterAsleep = false;
    return wake;
}

void VyrLogging::Flush(std::chrono::milliseconds limit) noexcept
{
    try {
        State& state = GetState();
        std::unique_lock guard(state.LogLock);
        // The lines are taken now, not when the writer's linger ends.
        if (!state.LogQueue.empty())
            state.LogReady.Set();
        state.LogDrained.wait_for(guard, limit, [&state] {
            return (state.LogQueue.empty() && !state.Writing) || !state.LogWriter || state.WriterEnded;
        });
    } catch (...) {
        // Flushing is a courtesy towards the file; it never fails its caller.
    }
}

void VyrLogging::SetDefaultLogFilename()
{
    State& state = GetState();
    {
        std::scoped_lock guard(state.LogLock);
        state.LogFileChosen = true;
    }
    // Not held across SetFilename, which may wait for the writer: a recursive lock held twice would
    // stay held while it waits. Write calls this holding the lock once, before any file exists, so
    // the writer has nothing to write then.
    try {
        const std::filesystem::path folder =
            VyrUtils::PathFromUTF8(VyrPlatform::GetInstance().GetStoragePath()) / "logs";
        std::filesystem::create_directories(folder);
        const std::u8string file = (folder / VyrUtils::PathFromUTF8(GetProcessNameAndId() + ".log")).u8string();
        SetFilename(std::string(file.begin(), file.end()));
    } catch (const std::exception& failure) {
        std::cout << VyrFailure::Text(failure) << std::endl;
        std::scoped_lock guard(state.LogLock);
        state.Refresh();
    }
}

void VyrLogging::SetFilename(std::string_view path)
{
    State& state = GetState();
    std::unique_lock guard(state.LogLock);
    // The file the writer is writing to stays open until its lines are in.
    ++state.Switching;
    state.LogDrained.wait(guard, [&state] { return !state.Writing; });
    --state.Switching;
    state.LogDrained.notify_all();
    // Lines written while the old file was chosen belong in it, not in the next one.
    if (state.LogWriter && !state.LogQueue.empty()) {
        try {
            state.LogWriter->Write(state.LogQueue);
        } catch (const std::exception& failure) {
            std::cout << VyrFailure::Text(failure) << std::endl;
        }
        state.LogQueue.clear();
    }
    state.LogFileChosen = true;
    state.LogWriter.reset();
    // Dropping changes once the outcome is known: a file reopened drops no line meanwhile.
    try {
        if (!path.empty())
            state.LogWriter = std::make_unique<LogFile>(std::string(path));
    } catch (...) {
        state.Refresh();
        throw;
    }
    state.Refresh();
    if (!state.LogWriter)
        return;
    // Lines kept while there was no file may be waiting: the writer takes them now.
    state.LogReady.Set();
    Write("Log Started", "VyrLogging");
}

void VyrLogging::End() noexcept
{
    try {
        State& state = GetState();
        {
            std::scoped_lock guard(state.LogLock);
            if (!state.LogRunning)
                return;
            state.LogRunning = false;
            state.Refresh();
        }
        state.LogReady.Set();
        if (state.WriterProcess == ::getpid() && state.Writer.joinable())
            state.Writer.join();
    } catch (...) {
        // The end goes on without the log: its lines may then be lost.
    }
}

std::string VyrLogging::GetProcessNameAndId()
{
    return VyrPlatform::GetInstance().GetProgramFileName() + std::to_string(::getpid());
}

void VyrLogging::ProcessLog(State& state)
{
    // Named so that it can be told apart in a debugger or a process listing.
    ::pthread_setname_np(::pthread_self(), "VyrLogging");
    try {
        // Swapped with the queue: each holds on to the other's capacity, so writing allocates nothing
        // once warm.
        std::string batch;
        bool asleep = true;
        for (bool last = false; !last;) {
            state.LogReady.Wait(asleep ? VyrAutoResetEvent::Infinite : WriterLinger);
            const LogFile* file = nullptr;
            {
                std::unique_lock guard(state.LogLock);
                state.LogDrained.wait(guard, [&state] { return state.Switching == 0; });
                // Read with the batch: every line queued before the end is in this batch.
                last = !state.LogRunning;
                // Nothing came during the linger, or the lines wait for a file: the next line (or
                // file) wakes the writer.
                asleep = !state.LogWriter || state.LogQueue.empty();
                state.WriterAsleep = asleep;
                if (asleep)
                    continue;
                batch.swap(state.LogQueue);
                file = state.LogWriter.get();
                state.Writing = true;
            }
            // Written outside the lock: a thread that logs never waits for the file.
            file->Write(batch);
            batch.clear();
            // A burst's buffer is not kept for good.
            if (batch.capacity() > MaxKeptBatch)
                batch.shrink_to_fit();
            std::scoped_lock guard(state.LogLock);
            state.Writing = false;
            state.LogDrained.notify_all();
        }
    } catch (...) {
        std::scoped_lock guard(state.LogLock);
        state.Writing = false;
        state.WriterEnded = true;
        state.Refresh();
        state.LogQueue.clear();
        state.LogDrained.notify_all();
    }
}

} // namespace libvyrnet
