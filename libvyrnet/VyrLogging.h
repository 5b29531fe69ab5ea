#pragma once

#include <chrono>
#include <string>
#include <string_view>

namespace libvyrnet {

// The process's log: Write formats one line and queues it; a background thread appends the queued
// lines to <storage>/logs/<program><pid>.log, each batch in one write straight to the file (no
// buffer in the process), at most about 10 ms after the line was queued. When the process ends,
// the lines queued so far are written before it goes: by the library's end (VyrLibrary) or, for a
// program without one, by the process-exit hook. A line still queued when the process is killed,
// or written after that point, is lost.
class VyrLogging {
public:
    // Never fails towards its caller; an empty source or message is written as empty text.
    static void Write(std::string_view message, std::string_view source) noexcept;

    // Waits, at most for the limit, until the lines queued so far are in the file: for a program
    // that ends right after writing (the writer thread does not hold the process open).
    static void Flush(std::chrono::milliseconds limit) noexcept;

    // Switches the log to the given file, or switches file logging off for an empty path.
    // Throws when the file cannot be opened; the previous file has been closed by then.
    static void SetFilename(std::string_view path);

    // Opens the default file in the storage folder's "logs" folder, creating both folders when
    // missing; a failure goes to standard output and leaves logging off.
    static void SetDefaultLogFilename();

    // The main module's file name followed by the process id (the process id alone when the
    // main module is not known).
    static std::string GetProcessNameAndId();

private:
    friend class VyrLibrary;

    // The library's end: the lines queued so far are written, the writer thread ends and is joined;
    // later lines are dropped.
    static void End() noexcept;

    struct State;
    static State& GetState();
    // Appends the line to the queue under LogLock; true when the writer is to be woken.
    static bool Queue(State& state, std::chrono::system_clock::time_point now, std::string_view message,
                      std::string_view source);
    static void ProcessLog(State& state);
};

} // namespace libvyrnet
