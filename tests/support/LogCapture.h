#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

namespace vyrtest {

// Points the process's log at a fresh file for one test and reads back what reached it. The log is
// written by a background thread, so waits poll the file up to a deadline.
class LogCapture {
public:
    LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;
    ~LogCapture();

    // The log line's tail for a message from a source: "[source],message".
    static std::string Line(std::string_view source, std::string_view message);

    // Waits until every line written before this call has reached the file (the log keeps order).
    bool Flush() const;

    std::string Text() const;
    bool WaitFor(std::string_view text, std::chrono::milliseconds timeout) const;
    std::size_t Count(std::string_view text) const;

private:
    std::string path;
};

} // namespace vyrtest
