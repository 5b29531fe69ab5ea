#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

namespace vyrtest {

// A program started by a test, its standard output and error read through one pipe. The destructor
// ends it (SIGTERM, then SIGKILL) and reaps it, so no test leaves a process behind.
class ChildProcess {
public:
    // Starts argv[0] found on PATH; throws std::runtime_error when it cannot be started.
    explicit ChildProcess(const std::vector<std::string>& argv);
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;
    ~ChildProcess();

    // Runs a program to its end (killed at the deadline) and returns all it wrote.
    static std::string Run(const std::vector<std::string>& argv, std::chrono::milliseconds timeout);

    // Reads until a complete line containing text has arrived; false at the deadline or at end of
    // output.
    bool WaitForLine(std::string_view text, std::chrono::milliseconds timeout);

    // Reads until end of output or the deadline; true when the program closed its output.
    bool ReadToEnd(std::chrono::milliseconds timeout);

    const std::string& Output() const { return output; }

    // Stops the program and reaps it; returns its exit status or -1 when it died of a signal.
    int Stop();

private:
    // One poll-and-read step; false at end of output or deadline.
    bool ReadSome(std::chrono::steady_clock::time_point deadline);

    pid_t pid = -1;
    int fd = -1;
    bool ended = false;
    std::string output;
    size_t scanned = 0;
};

} // namespace vyrtest
