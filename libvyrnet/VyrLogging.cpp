#include "VyrLogging.h"

#include "detail/VyrAutoResetEvent.h"
#include "VyrCulture.h"
#include "VyrFailure.h"
#include "VyrPlatform.h"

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

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <deque>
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

std::filesystem::path Utf8Path(const std::string& text)
{
    return std::filesystem::path(std::u8string(text.begin(), text.end()));
}

// An open log file: appended to, locked against writers in other processes (readers may read it).
class LogFile {
public:
    explicit LogFile(const std::string& path)
    {
#ifdef _WIN32
        // Denying other writers is the lock: readers may still open the file. Not inherited by
        // child processes, and written byte for byte (the line break is already \r\n).
        const std::wstring widePath = Utf8Path(path).wstring();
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

    // Writes the whole line straight to the file, so nothing written waits in a buffer.
    void WriteLine(const std::string& line) const
    {
        std::string text = line;
        text += LineBreak;
        std::string_view rest = text;
        while (!rest.empty()) {
            const ssize_t written = ::write(descriptor, rest.data(), rest.size());
            if (written < 0 && errno == EINTR)
                continue;
            if (written <= 0)
                throw std::system_error(errno, std::generic_category(), "Cannot write log file");
            rest.remove_prefix(static_cast<std::size_t>(written));
        }
    }

private:
    int descriptor = -1;
};

} // namespace

struct VyrLogging::State {
    std::recursive_mutex LogLock;
    std::deque<std::string> LogQueue;
    VyrAutoResetEvent LogReady;
    // Notified under LogLock whenever the writer has written what it took or has ended.
    std::condition_variable_any LogDrained;
    // Set while the writer writes lines it took from the queue, outside LogLock.
    bool Writing = false;
    // Callers of SetFilename waiting for the writer: it takes no new lines until they are done.
    int Switching = 0;
    // Cleared by the library's end: the writer then writes what is queued and ends.
    bool LogRunning = false;
    bool LogFileChosen = false;
    // Set when the writer thread has ended: later lines could never reach the file, so they are
    // not kept either.
    bool WriterEnded = false;
    std::unique_ptr<LogFile> LogWriter;
    // Joined by the library's end; a process that ends without it leaves the thread running.
    std::thread Writer;
    // The process that started Writer: a forked child has no such thread to join.
    int WriterProcess = 0;
};

VyrLogging::State& VyrLogging::GetState()
{
    // Never destroyed: lines may still be written while the process ends.
    static State& state = [] () -> State& {
        auto* created = new State();
        created->LogRunning = true;
        created->WriterProcess = ::getpid();
        created->Writer = std::thread(&VyrLogging::ProcessLog, std::ref(*created));
        return *created;
    }();
    return state;
}

void VyrLogging::Write(std::string_view message, std::string_view source) noexcept
{
    try {
        std::string line = VyrCulture::FormatGeneralDateTime(std::chrono::system_clock::now());
        line += ",[";
        line += source;
        line += "],";
        line += message;
        State& state = GetState();
        std::scoped_lock guard(state.LogLock);
        // After the library's end no line could reach the file.
        if (!state.LogRunning)
            return;
        if (!state.LogFileChosen)
            SetDefaultLogFilename();
        if (!state.LogWriter || state.WriterEnded)
            return;
        // A queue that already holds lines has woken the writer, which has yet to take them.
        const bool wake = state.LogQueue.empty();
        state.LogQueue.push_back(std::move(line));
        if (wake)
            state.LogReady.Set();
    } catch (...) {
        // The log never fails its caller; only this line is lost.
    }
}

void VyrLogging::Flush(std::chrono::milliseconds limit) noexcept
{
    try {
        State& state = GetState();
        std::unique_lock guard(state.LogLock);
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
        // Paths from UTF-8 text: a plain string would be read in the ANSI code page on Windows.
        const std::filesystem::path folder = Utf8Path(VyrPlatform::GetInstance().GetStoragePath()) / "logs";
        std::filesystem::create_directories(folder);
        const std::u8string file = (folder / Utf8Path(GetProcessNameAndId() + ".log")).u8string();
        SetFilename(std::string(file.begin(), file.end()));
    } catch (const std::exception& failure) {
        std::cout << VyrFailure::Text(failure) << std::endl;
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
    state.LogFileChosen = true;
    state.LogWriter.reset();
    if (path.empty())
        return;
    state.LogWriter = std::make_unique<LogFile>(std::string(path));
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
        for (bool last = false; !last;) {
            state.LogReady.Wait();
            std::deque<std::string> batch;
            const LogFile* file = nullptr;
            {
                std::unique_lock guard(state.LogLock);
                state.LogDrained.wait(guard, [&state] { return state.Switching == 0; });
                // Read with the batch: every line queued before the end is in this batch.
                last = !state.LogRunning;
                if (!state.LogWriter)
                    continue;
                batch.swap(state.LogQueue);
                file = state.LogWriter.get();
                state.Writing = true;
            }
            // Written outside the lock: a thread that logs never waits for the file.
            for (const std::string& line : batch)
                file->WriteLine(line);
            std::scoped_lock guard(state.LogLock);
            state.Writing = false;
            state.LogDrained.notify_all();
        }
    } catch (...) {
        std::scoped_lock guard(state.LogLock);
        state.Writing = false;
        state.WriterEnded = true;
        state.LogQueue.clear();
        state.LogDrained.notify_all();
    }
}

} // namespace libvyrnet
